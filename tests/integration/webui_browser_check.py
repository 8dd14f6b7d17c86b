#!/usr/bin/python3
"""Drives headless Debian chromium through the agent's web UI.

Usage: webui_browser_check.py BASE_URL ROUTER_HOST

Opens BASE_URL/routers, follows the sign-in through the fake core back to the agent, checks the
router is listed, saves credentials through the form, logs out, and fails when the browser
console reports a Content Security Policy violation or a link whose cleaned path reads as
another host takes the browser off the agent. Prints "ok" on success.
"""

import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser_kit import assert_console_clean, assert_redirects_stay, chromium


def main():
    base, router_host = sys.argv[1], sys.argv[2]
    # The fake core and the agent present certificates from throw-away test CAs.
    with chromium(['--ignore-certificate-errors']) as driver:
        driver.get(base + "/routers")
        page = driver.page_source
        assert driver.current_url == base + "/routers", driver.current_url
        assert router_host in page, page
        assert "Test Operator" in page, page

        driver.find_element(By.LINK_TEXT, "Edit credentials").click()
        WebDriverWait(driver, 20).until(lambda d: "/credentials?" in d.current_url)
        assert "/credentials?router_id=" in driver.current_url, driver.current_url
        driver.find_element(By.NAME, "username").send_keys("netops")
        driver.find_element(By.NAME, "password").send_keys("pw-browser")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        WebDriverWait(driver, 20).until(lambda d: "saved=1" in d.current_url)
        page = driver.page_source
        assert "Saved. The agent picks these up" in page, page
        assert "Rotate credentials" in page, page

        driver.find_element(By.LINK_TEXT, "Log out").click()
        WebDriverWait(driver, 20).until(lambda d: d.current_url.endswith("/signed-out"))
        assert driver.current_url == base + "/signed-out", driver.current_url
        assert "Signed out" in driver.page_source
        # The cookie is gone: a guarded page sends the browser through sign-in again.
        cookies = [c["name"] for c in driver.get_cookies()]
        assert "nimbrook_session" not in cookies, cookies

        assert_console_clean(driver)
        # A link that cleans to "/\host" or "/<TAB>/host" leaves the browser on the agent.
        assert_redirects_stay(driver, base)
        print("ok")


if __name__ == "__main__":
    main()
