"""Takes the docs' screenshots of the web viewer with headless Chromium.

Traces the example shop and a small asyncio crawler under `vesk run` and two
runs of a small test (one passing, one failing) under `pytest --vesk`, serves
them with `vesk view` and
saves each view at 1400x900 and at 900x700 under docs/: the flame chart and
call tree with a raised call's values (viewer.png, the README's), the
per-function table with one function's callers and callees, the left-heavy
order, the comparison of the two runs, the dark theme, and the crawler's
lanes of asyncio tasks.

    python scripts/viewer_screenshot.py [OUTPUT_DIRECTORY]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
CHECK = """
import os

def price(amount, rate):
    return round(amount * (1 + rate), 2)

def test_price():
    assert price(int(os.environ["AMOUNT"]), 0.2) < 10
"""
CRAWL = """
import asyncio

def parse(page):
    return sum(ord(c) for c in page) % 97

async def fetch(site, number):
    await asyncio.sleep(0.002 * (number + 1))
    return parse(f"{site}/page-{number}" * 50)

async def crawl(site, pages):
    async with asyncio.TaskGroup() as group:
        fetches = [group.create_task(fetch(site, n), name=f"{site}-page-{n}") for n in range(pages)]
    return sum(task.result() for task in fetches)

async def main():
    crawlers = [asyncio.create_task(crawl(site, 3), name=f"crawl-{site}") for site in ("docs", "blog")]
    print(await asyncio.gather(*crawlers))

asyncio.run(main())
"""
SIZES = ((1400, 900, ""), (900, 700, "-900"))


def make_traces(directory: Path) -> Path:
    shop = directory / "shop"
    shutil.copytree(REPO / "examples", shop, ignore=shutil.ignore_patterns("__pycache__"))
    db = directory / "traces.sqlite3"
    subprocess.run([sys.executable, "-m", "vesk", "run", "--db", str(db), "shop.py", "alice", "50"],
                   cwd=shop, check=True, capture_output=True)
    (directory / "crawl.py").write_text(CRAWL)
    subprocess.run([sys.executable, "-m", "vesk", "run", "--db", str(db), "crawl.py"],
                   cwd=directory, check=True, capture_output=True)
    (directory / "check_price.py").write_text(CHECK)
    for amount in ("2", "9"):
        subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--vesk", "--vesk-db", str(db),
                        "check_price.py"], cwd=directory, env=dict(os.environ, AMOUNT=amount), capture_output=True)
    return db


def browser(width, height):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("VESK_CHROMIUM", "/usr/bin/chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", f"--window-size={width},{height}",
                     "--hide-scrollbars", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    service = Service(executable_path=os.environ.get("VESK_CHROMEDRIVER", "/usr/bin/chromedriver"))
    return webdriver.Chrome(service=service, options=options)


def open_page(driver, url, fragment):
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get("about:blank")
    driver.get(f"{url}#{fragment}")
    wait = WebDriverWait(driver, 30)
    wait.until(lambda d: d.execute_script("return !!(typeof current !== 'undefined' && current && current.chart)"))
    return wait


def shoot(driver, wait, url, ids, output: Path, suffix: str):
    from selenium.webdriver.support.ui import Select

    # The shop run: its chart, the tree down to a call that raised, that call's values.
    wait = open_page(driver, url, f"trace={ids['shop']}")
    driver.find_element("id", "search-input").send_keys("reserve")
    driver.find_element("css selector", "#search button").click()
    wait.until(lambda d: d.find_elements("css selector", "#search-results .hit"))
    raised = next(hit for hit in driver.find_elements("css selector", "#search-results .hit") if "raised" in hit.text)
    raised.click()
    wait.until(lambda d: "Raised" in d.find_element("id", "detail").text)
    time.sleep(0.3)
    save(driver, output / f"viewer{suffix}.png")

    wait = open_page(driver, url, f"trace={ids['shop']}&view=functions")
    rows = driver.find_elements("css selector", "#functions tr.function")
    next(row for row in rows if "Inventory.reserve" in row.text).click()
    wait.until(lambda d: d.find_elements("css selector", ".sandwich"))
    driver.execute_script("document.getElementById('views').scrollIntoView()")
    save(driver, output / f"viewer-functions{suffix}.png")

    wait = open_page(driver, url, f"trace={ids['shop']}&order=left-heavy")
    time.sleep(0.3)
    save(driver, output / f"viewer-left-heavy{suffix}.png")

    wait = open_page(driver, url, f"trace={ids['failed']}")
    wait.until(lambda d: d.find_element("id", "view-diff").is_displayed())
    driver.find_element("id", "view-diff").click()
    Select(driver.find_element("id", "diff-with")).select_by_value(ids["passed"])
    driver.find_element("css selector", ".diff-choose button").click()
    wait.until(lambda d: d.find_elements("css selector", "h4.diverges"))
    save(driver, output / f"viewer-diff{suffix}.png")

    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    wait = open_page(driver, url, f"trace={ids['shop']}&view=functions")
    time.sleep(0.3)
    save(driver, output / f"viewer-dark{suffix}.png")
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    # The crawler: a lane per asyncio task, each after the task that created it.
    wait = open_page(driver, url, f"trace={ids['crawl']}")
    time.sleep(0.3)
    save(driver, output / f"viewer-tasks{suffix}.png")


def save(driver, path: Path):
    driver.execute_script("document.getElementById('tooltip').hidden = true")
    driver.save_screenshot(str(path))
    print(f"saved {path}")


def main():
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "docs"
    output.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as directory:
        db = make_traces(Path(directory))
        from vesk import db as store

        infos = store.list_traces(str(db))
        ids = {"shop": next(i.trace_id for i in infos if i.command_line and "shop.py" in i.command_line),
               "crawl": next(i.trace_id for i in infos if i.command_line and "crawl.py" in i.command_line),
               "passed": next(i.trace_id for i in infos if i.outcome == "passed"),
               "failed": next(i.trace_id for i in infos if i.outcome == "failed")}
        server = subprocess.Popen([sys.executable, "-m", "vesk", "view", "--db", str(db), "--port", "0", "--no-open"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            url = next(re.search(r"open (\S+)", line).group(1) for line in server.stdout if "open " in line)
            for width, height, suffix in SIZES:
                driver = browser(width, height)
                try:
                    shoot(driver, None, url, ids, output, suffix)
                finally:
                    driver.quit()
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
