"""The viewer on a large trace in a headless Chromium: first screen, zoom and pan frames, search, memory.

Records a program of about CALLS calls under `vesk run --budget 0`, starts `vesk
view` on its store (a cold server: the trace not read yet), opens the trace's
page and measures:

* the time from opening the page to the call tree, and to the flame chart
  (every call) on screen, and, as the baseline, how long the chart's data
  alone takes to fetch once the server has the trace open;
* the time to draw a frame of the chart over a sequence of zooms (in to the
  deepest level and out again) and pans, 50th and 90th percentile and the
  longest; a frame is the chart's draw, which is all the page does per
  wheel or key event;
* a search by name (server and highlight) and one of values;
* the tab's memory: the JavaScript heap and the renderer process's resident size;
* for a trace the viewer opens as a large one (2 million calls or more: its
  first screen from the outline, the chart in pieces), also how long the whole
  index takes to be read after the page opened, how long a zoomed range's
  calls take to be fetched and drawn, and the function table's totals.

Each measure runs ROUNDS times on a new page (the server warm after the first);
the cold first screen is reported apart.

    python benchmarks/bench_viewer_chart.py [--calls 1000000] [--rounds 3] [--store PATH]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

# The same program as the first-screen benchmark's: a branch and its 99 leaves per batch.
from bench_viewer_load import make_trace_of_calls

FRAMES_SCRIPT = """
const chart = current.chart, times = [];
const steps = [];
for (let k = 0; k < 30; k++) steps.push(() => chart.zoom(0.6, chart.width * 0.37));
for (let k = 0; k < 20; k++) steps.push(() => chart.pan(chart.width / 7));
for (let k = 0; k < 30; k++) steps.push(() => chart.zoom(1 / 0.6, chart.width * 0.61));
for (let k = 0; k < 20; k++) steps.push(() => chart.pan(-chart.width / 5));
for (const step of steps) {
  step();
  const began = performance.now();
  chart.draw();
  times.push(performance.now() - began);
}
return times;
"""


def start_viewer(db):
    server = subprocess.Popen([sys.executable, "-m", "vesk", "view", "--db", db, "--port", "0", "--no-open"],
                              stdout=subprocess.PIPE, text=True)
    for line in server.stdout:
        match = re.search(r"open (\S+)", line)
        if match:
            return server, match.group(1)
    raise SystemExit("vesk view printed no URL")


def browser():
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
    from browser import start_browser

    return start_browser(1400, 900)


def open_trace(driver, page):
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get("about:blank")
    start = time.perf_counter()
    driver.get(page)
    wait = WebDriverWait(driver, 600, poll_frequency=0.005)
    wait.until(lambda d: d.find_elements("css selector", "#tree .call"))
    tree = time.perf_counter() - start
    wait.until(lambda d: d.execute_script("return !!document.body.dataset.chartShownMs"))
    chart = time.perf_counter() - start
    return tree, chart


def fetch_chart_seconds(driver, trace_id):
    return driver.execute_async_script(
        """const done = arguments[arguments.length - 1], began = performance.now();
        apiBytes(`/api/traces/${arguments[0]}/chart`).then((buffer) => { parseChartData(buffer);
          done((performance.now() - began) / 1000); });""", trace_id)


def search_seconds(driver, pattern, where):
    return driver.execute_async_script(
        """const done = arguments[arguments.length - 1];
        document.getElementById('search-input').value = arguments[0];
        document.getElementById('search-in').value = arguments[1];
        const began = performance.now();
        runSearch(false).then(() => done((performance.now() - began) / 1000));""", pattern, where)


PIECE_SCRIPT = """
const done = arguments[arguments.length - 1], chart = current.chart, share = arguments[0];
delete document.body.dataset.pieceShown;
const middle = chart.coarse.duration * 0.37, span = chart.coarse.duration * share;
const began = performance.now();
chart.setView(middle, middle + span);
const poll = () => {
  if (document.body.dataset.pieceShown) { chart.draw(); done((performance.now() - began) / 1000); }
  else setTimeout(poll, 2);
};
poll();
"""


def piece_seconds(driver, share):
    """A large trace: from zooming onto `share` of the trace to its calls fetched and drawn."""
    return driver.execute_async_script(PIECE_SCRIPT, share)


def function_table_seconds(driver, trace_id):
    return driver.execute_async_script(
        """const done = arguments[arguments.length - 1], began = performance.now();
        api(`/api/traces/${arguments[0]}/functions`).then(() => done((performance.now() - began) / 1000));""", trace_id)


def wait_for_index(driver, began):
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(driver, 600, poll_frequency=0.01).until(
        lambda d: d.execute_script("return document.body.dataset.indexRead === '1'"))
    return time.perf_counter() - began


def renderer_resident_mb():
    """The largest resident size of a Chromium renderer process, in MB (None when /proc cannot tell)."""
    largest = None
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as file:
                if b"--type=renderer" not in file.read():
                    continue
            with open(f"/proc/{pid}/status") as file:
                for line in file:
                    if line.startswith("VmRSS:"):
                        size = int(line.split()[1]) / 1024
                        largest = size if largest is None else max(largest, size)
        except OSError:
            continue
    return largest


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(int(len(ordered) * share), len(ordered) - 1)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--store", help="measure the first trace of this store (made by this benchmark before) "
                        "instead of recording one")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        started = time.perf_counter()
        if options.store:
            from vesk import db as store

            db, info = options.store, store.list_traces(options.store)[0]
        else:
            db, info = make_trace_of_calls(directory, options.calls)
        print(f"trace {info.trace_id}: {info.records} records, {info.size / 1e6:.0f} MB of document, "
              f"recorded in {time.perf_counter() - started:.1f} s")
        server, url = start_viewer(db)
        driver = None
        try:
            driver = browser()
            page = f"{url}#trace={info.trace_id}"
            opened = time.perf_counter()
            cold_tree, cold_chart = open_trace(driver, page)
            print(f"cold server: tree on screen {cold_tree:.2f} s, flame chart {cold_chart:.2f} s after the page opened")
            heap = driver.execute_script("return performance.memory ? performance.memory.usedJSHeapSize / 1e6 : null")
            resident = renderer_resident_mb()
            large = driver.execute_script("return !!current.summary.large")
            if large:
                print(f"large trace: its whole index read {wait_for_index(driver, opened):.1f} s after the page opened")
            warm, fetches, frames, names, values, pieces, tables = [], [], [], [], [], [], []
            for _ in range(options.rounds):
                warm.append(open_trace(driver, page))
                if large:
                    wait_for_index(driver, time.perf_counter())
                    pieces.append((piece_seconds(driver, 1e-2), piece_seconds(driver, 1e-4)))
                    tables.append(function_table_seconds(driver, info.trace_id))
                    driver.execute_script("current.chart.setView(0, current.chart.coarse.duration)")
                fetches.append(fetch_chart_seconds(driver, info.trace_id))
                frames.extend(driver.execute_script(FRAMES_SCRIPT))
                names.append(search_seconds(driver, "leaf", "names"))
                values.append(search_seconds(driver, "12345", "values"))
            print(f"warm server: tree {statistics.median(t for t, _ in warm):.2f} s, chart "
                  f"{statistics.median(c for _, c in warm):.2f} s (median of {options.rounds}); "
                  f"the chart's data alone {statistics.median(fetches):.2f} s "
                  f"(chart/data {statistics.median(c for _, c in warm) / statistics.median(fetches):.2f}x)")
            print(f"frames ({len(frames)} zoom and pan steps): p50 {percentile(frames, 0.5):.1f} ms, "
                  f"p90 {percentile(frames, 0.9):.1f} ms, longest {max(frames):.1f} ms")
            print(f"search: names {statistics.median(names) * 1e3:.0f} ms, values {statistics.median(values) * 1e3:.0f} ms "
                  "(values: over their texts, made once per trace; a search before that waits 1.5 s at most)")
            if large:
                print(f"a zoomed range's calls fetched and drawn: 1/100 of the trace "
                      f"{statistics.median(a for a, _ in pieces) * 1e3:.0f} ms, 1/10000 "
                      f"{statistics.median(b for _, b in pieces) * 1e3:.0f} ms; function table "
                      f"{statistics.median(tables) * 1e3:.0f} ms (median of {options.rounds})")
            shown = f"{resident:.0f} MB" if resident is not None else "unknown"
            print(f"tab memory after the first screen: JavaScript heap {heap:.0f} MB, renderer resident {shown}")
        finally:
            if driver is not None:
                driver.quit()
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
