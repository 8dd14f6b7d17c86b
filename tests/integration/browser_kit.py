"""Headless Debian chromium for the browser checks: one set of flags and the console check.

Chromium runs with a fresh profile in its own temporary directory and without its background
connections (this machine's network is closed to them).
"""

import contextlib
import shutil
import tempfile
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
    "--disable-client-side-phishing-detection",
    "--disable-domain-reliability",
    "--disable-features=Translate,OptimizationHints,MediaRouter",
    # The host the off-site checks name never resolves, so a browser led there stays here.
    "--host-resolver-rules=MAP evil.example ~NOTFOUND",
]


@contextlib.contextmanager
def chromium(extra_flags=()):
    """A driven chromium that records the browser console; quit and removed on the way out."""
    profile = tempfile.mkdtemp(prefix="nb-chromium-")
    opts = Options()
    opts.binary_location = "/usr/bin/chromium"
    for flag in FLAGS + list(extra_flags) + ["--user-data-dir=" + profile]:
        opts.add_argument(flag)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        driver.set_page_load_timeout(30)
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def assert_console_clean(driver, also=()):
    """Fails on a Content Security Policy refusal (or any of the texts in also) in the console."""
    words = ("Content Security Policy", "Refused to") + tuple(also)
    bad = [entry["message"] for entry in driver.get_log("browser")
           if any(w in entry["message"] for w in words)]
    assert not bad, bad


# Paths the agent answers with its path-cleaning redirect; followed naively, each Location
# would be "//evil.example/" to the browser.
OFF_SITE_PATHS = (
    "/%5Cevil.example//",
    "/%09/evil.example//",
    "/%5C%5Cevil.example/./",
    "/%0A/evil.example//",
)


def assert_redirects_stay(driver, base):
    """Opens each of OFF_SITE_PATHS on base and fails unless the browser stays on base's host."""
    want = urllib.parse.urlsplit(base).netloc
    for path in OFF_SITE_PATHS:
        try:
            driver.get(base + path)
        except WebDriverException as err:
            raise AssertionError((path, "left the agent", driver.current_url, err.msg)) from err
        got = urllib.parse.urlsplit(driver.current_url)
        assert got.netloc == want, (path, driver.current_url)
        assert "404 page not found" in driver.page_source, (path, driver.page_source)
