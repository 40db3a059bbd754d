"""Takes the README's screenshot of the web viewer with headless Chromium.

Traces the example shop under `vesk run`, serves it with `vesk view`, opens
the trace, expands the main call, selects a call that raised and saves the
page as docs/viewer.png.

    python scripts/viewer_screenshot.py [OUTPUT.png]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def main():
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "docs" / "viewer.png"
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait

    with tempfile.TemporaryDirectory() as directory:
        shop = Path(directory) / "shop"
        shutil.copytree(REPO / "examples", shop, ignore=shutil.ignore_patterns("__pycache__"))
        db = Path(directory) / "traces.sqlite3"
        subprocess.run([sys.executable, "-m", "vesk", "run", "--db", str(db), "shop.py", "alice", "50"],
                       cwd=shop, check=True, capture_output=True)
        server = subprocess.Popen([sys.executable, "-m", "vesk", "view", "last", "--db", str(db), "--port", "0"],
                                  stdout=subprocess.PIPE, text=True)
        driver = None
        try:
            url = next(re.search(r"open (\S+)", line).group(1) for line in server.stdout if "open " in line)
            options = webdriver.ChromeOptions()
            options.binary_location = os.environ.get("VESK_CHROMIUM", "/usr/bin/chromium")
            for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1500,900",
                             "--hide-scrollbars", "--force-device-scale-factor=1"):
                options.add_argument(argument)
            service = Service(executable_path=os.environ.get("VESK_CHROMEDRIVER", "/usr/bin/chromedriver"))
            driver = webdriver.Chrome(service=service, options=options)
            wait = WebDriverWait(driver, 30)
            driver.get(url)
            wait.until(lambda d: d.find_elements("css selector", "#tree .call"))
            wait.until(lambda d: d.find_elements("css selector", "#timeline canvas"))
            driver.find_element("id", "search-input").send_keys("reserve")
            driver.find_element("css selector", "#search button").click()
            wait.until(lambda d: d.find_elements("css selector", "#search-results .hit"))
            driver.find_elements("css selector", "#search-results .hit")[0].click()
            wait.until(lambda d: "Raised" in d.find_element("id", "detail").text)
            driver.execute_script("document.getElementById('main').scrollTop = 0")
            driver.save_screenshot(str(output))
            print(f"saved {output}")
        finally:
            if driver is not None:
                driver.quit()
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
