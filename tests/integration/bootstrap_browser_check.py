#!/usr/bin/python3
"""Drives headless Debian chromium through the agent's bootstrap enrolment page.

Usage: bootstrap_browser_check.py BOOTSTRAP_URL AGENT_ID AGENT_TOKEN

Opens the logged bootstrap URL, checks the enrolment page arrives styled (its stylesheets
loaded, no Content Security Policy complaint) and that the bootstrap cookie now stands in for
the token, submits the two values and waits for the saved notice (an error notice, such as a
configuration file the agent could not edit, fails the check), and that links whose cleaned
path reads as another host leave the browser on the agent. Prints "ok" on success.
"""

import sys
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser_kit import assert_console_clean, assert_redirects_stay, chromium


def main():
    url, agent_id, agent_token = sys.argv[1], sys.argv[2], sys.argv[3]
    parts = urllib.parse.urlsplit(url)
    base = parts.scheme + "://" + parts.netloc
    with chromium() as driver:
        driver.get(url)
        assert driver.title == "Enrol agent — nimbrook agent", driver.title
        # The frame's stylesheets were served: tokens.css defines the accent colour and the
        # card takes its border from it.
        accent = driver.execute_script(
            "return getComputedStyle(document.documentElement)"
            ".getPropertyValue('--accent').trim()")
        assert accent, "tokens.css not applied"
        sheets = driver.execute_script(
            "return Array.from(document.styleSheets).filter(s => s.href)"
            ".map(s => [s.href, s.cssRules.length])")
        loaded = {href.rsplit("/", 1)[-1]: n for href, n in sheets}
        assert loaded.get("tokens.css", 0) > 0 and loaded.get("fonts.css", 0) > 0, sheets
        radius = driver.execute_script(
            "return getComputedStyle(document.querySelector('.card')).borderTopLeftRadius")
        assert radius not in ("", "0px"), radius

        cookies = {c["name"]: c for c in driver.get_cookies()}
        assert "nimbrook_bootstrap" in cookies, cookies
        assert cookies["nimbrook_bootstrap"]["httpOnly"], cookies

        # The cookie alone now opens the page.
        driver.get(base + "/enrol")
        assert driver.title == "Enrol agent — nimbrook agent", driver.title
        link = driver.find_element(By.CSS_SELECTOR, "ol.steps a")
        assert link.get_attribute("rel") == "noopener noreferrer", link.get_attribute("rel")

        driver.find_element(By.NAME, "agent_id").send_keys(agent_id)
        driver.find_element(By.NAME, "agent_token").send_keys(agent_token)
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        # Either answer ends the wait; only the saved notice passes.
        WebDriverWait(driver, 20).until(
            lambda d: "Config saved" in d.page_source
            or d.find_elements(By.CSS_SELECTOR, ".notice-err"))
        errors = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".notice-err")]
        assert not errors, errors
        page = driver.page_source
        assert "Config saved" in page, page
        assert "docker compose restart nimbrook-agent" in page, page

        assert_console_clean(driver, also=("404",))
        # A link that cleans to "/\host" or "/<TAB>/host" leaves the browser on the agent.
        assert_redirects_stay(driver, base)
        print("ok")


if __name__ == "__main__":
    main()
