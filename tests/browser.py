"""A real headless Chromium, driven through Debian's chromedriver.

The browser is found by path (VESK_CHROMIUM and VESK_CHROMEDRIVER override the
Debian paths; scripts/install_chromium.sh installs them). Without it the
browser tests are skipped, except in CI (VESK_CI=1), where they fail.
"""
import os

import pytest

CHROMIUM = os.environ.get("VESK_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("VESK_CHROMEDRIVER", "/usr/bin/chromedriver")
# What the sanitizer run preloads into Python must not reach the browser.
_NOT_FOR_THE_BROWSER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def start_browser(width=1400, height=900):
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not (os.path.isfile(path) and os.access(path, os.X_OK))]
    if missing:
        message = f"no browser for the viewer tests: {', '.join(missing)} missing (run scripts/install_chromium.sh)"
        if os.environ.get("VESK_CI") == "1":
            pytest.fail(message)
        pytest.skip(message)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--window-size={width},{height}", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    env = {key: value for key, value in os.environ.items() if key not in _NOT_FOR_THE_BROWSER}
    service = Service(executable_path=CHROMEDRIVER, env=env)
    return webdriver.Chrome(service=service, options=options)

