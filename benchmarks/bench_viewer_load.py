"""Time until the web viewer shows the call tree of a large trace.

Runs a program that makes about RECORDS frame records under `vesk run`, starts
`vesk view` on its database, opens the trace in a headless Chromium (Debian's
chromium and chromedriver, see scripts/install_chromium.sh) and measures, for
a cold server (the trace read for the first time) and a warm one (read
already), the time from opening the page to the tree being on screen. Also
prints how long `vesk.load` alone takes in this process, as the baseline.

    python benchmarks/bench_viewer_load.py [--records 1000000]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time

PROGRAM = textwrap.dedent(
    """
    def leaf(i):
        return i * 2

    def branch(n, base):
        total = 0
        for j in range(n):
            total += leaf(base + j)
        return total

    def main(batches):
        total = 0
        for i in range(batches):
            total += branch(99, i)
        return total

    main({batches})
    """
)


def make_trace(directory, records):
    """The program's trace of about ``records`` records under `vesk run`'s defaults: (db, its info)."""
    return _traced(directory, max(records // 200, 1))  # each batch: branch + 99 leaves, two records per call


def make_trace_of_calls(directory, calls):
    """The program's trace of about ``calls`` calls, every one recorded (``--budget 0``): (db, its info)."""
    return _traced(directory, max(calls // 100, 1), "--budget", "0")  # each batch: branch + 99 leaves


def _traced(directory, batches, *options):
    program = os.path.join(directory, "big.py")
    with open(program, "w") as file:
        file.write(PROGRAM.format(batches=batches))
    db = os.path.join(directory, "big.sqlite3")
    subprocess.run([sys.executable, "-m", "vesk", "run", *options, "--db", db, program], check=True,
                   capture_output=True)
    from vesk import db as store

    (info,) = store.list_traces(db)
    return db, info


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("VESK_CHROMIUM", "/usr/bin/chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    service = Service(executable_path=os.environ.get("VESK_CHROMEDRIVER", "/usr/bin/chromedriver"))
    return webdriver.Chrome(service=service, options=options)


def time_to_tree(driver, url):
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get("about:blank")
    start = time.perf_counter()
    driver.get(url)
    WebDriverWait(driver, 600, poll_frequency=0.01).until(
        lambda d: d.find_elements("css selector", "#tree .call")
    )
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        db, info = make_trace(directory, options.records)
        print(f"trace {info.trace_id}: {info.records} records, {info.size / 1e6:.0f} MB document")

        import vesk

        start = time.perf_counter()
        trace = vesk.load(info.trace_id, db=db)
        print(f"vesk.load in this process: {time.perf_counter() - start:.2f} s ({len(trace.calls())} calls)")
        del trace

        server = subprocess.Popen([sys.executable, "-m", "vesk", "view", "--db", db, "--port", "0"],
                                  stdout=subprocess.PIPE, text=True)
        driver = None
        try:
            url = None
            for line in server.stdout:
                match = re.search(r"open (\S+)", line)
                if match:
                    url = match.group(1)
                    break
            driver = browser()
            page = f"{url}#trace={info.trace_id}"
            cold = time_to_tree(driver, page)
            warm = time_to_tree(driver, page)
            print(f"viewer, page opened to tree shown: cold server {cold:.2f} s, warm server {warm:.2f} s")
        finally:
            if driver is not None:
                driver.quit()
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
