"""The viewer's flame chart, function table, keyboard, links and comparison, in a real headless Chromium."""
import json
import subprocess
import sys
import urllib.parse

import pytest

from browser import start_browser
from trace_programs import vesk
from vesk.reader import load_whole
from viewer_process import running_viewer

WAIT = 30

PROGRAM = """
import threading
import time

def tiny():
    return 1

def slow():
    time.sleep(0.15)
    tiny()
    time.sleep(0.15)
    return 2

def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

def leaf(i):
    return i * 2

def branch(base):
    return sum(leaf(base + j) for j in range(5))

def refuse(order_id):
    raise KeyError(f"no order {order_id}")

def main():
    slow()
    fib(6)
    for base in range(3):
        branch(base)
    for order_id in ("A-17", "B-99"):
        try:
            refuse(order_id)
        except KeyError:
            pass

worker = threading.Thread(target=fib, args=(4,), name="worker")
worker.start()
main()
worker.join()
"""

# Texts a page would run if it put them into its HTML: in names, values, keys, threads and exceptions.
PAYLOADS = """
import threading

PAYLOADS = [
    "<img src=x onerror=window.pwned=1>",
    "<script>window.pwned=2</script>",
    "\\"><svg onload=window.pwned=3>",
    "javascript:window.pwned=4",
]

def handle(payload, options):
    return payload

def named(payload):
    return payload

named.__code__ = named.__code__.replace(co_qualname=PAYLOADS[0], co_name="named")

def fails(payload):
    raise ValueError(payload)

for payload in PAYLOADS:
    handle(payload, {payload: payload})
    named(payload)
    try:
        fails(payload)
    except ValueError:
        pass
thread = threading.Thread(target=named, args=(PAYLOADS[1],), name=PAYLOADS[2])
thread.start()
thread.join()
"""

TASKS = """
import asyncio
import threading

def work(n):
    return sum(range(n))

async def fetch(n):
    work(n)
    await asyncio.sleep(0.005)
    return work(n + 1)

async def stream(n):
    for i in range(n):
        await asyncio.sleep(0)
        yield work(i)

async def crawler(name):
    pages = await asyncio.gather(fetch(10), asyncio.create_task(fetch(20), name=f"{name}-deep"))
    items = [item async for item in stream(3)]
    return pages, items

async def main():
    jobs = [asyncio.create_task(crawler(f"crawler-{i}"), name=f"crawler-{i}") for i in range(2)]
    await asyncio.gather(*jobs)
    work(5)

helper = threading.Thread(target=lambda: asyncio.run(crawler("in-thread")), name="loop-thread")
helper.start()
helper.join()
asyncio.run(main())
work(1)
"""

CHECK = """
import os

def price(amount):
    return amount * 3

def test_price():
    assert price(int(os.environ["AMOUNT"])) < 10
"""


@pytest.fixture(scope="module")
def traces(tmp_path_factory, vesk_env):
    """The program above, the payload program and two runs of one test (passed, then failed), in one store."""
    root = tmp_path_factory.mktemp("viewer_chart")
    db = root / "chart.sqlite3"
    (root / "chart.py").write_text(PROGRAM)
    (root / "payloads.py").write_text(PAYLOADS)
    (root / "check_price.py").write_text(CHECK)
    (root / "tasks.py").write_text(TASKS)
    for program in ("payloads.py", "chart.py", "tasks.py"):
        run = vesk(["run", "--db", str(db), "--budget", "0", program], root, vesk_env)
        assert run.returncode == 0, run.stderr
    for amount, code in (("2", 0), ("5", 1)):
        tests = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--vesk", "--vesk-db",
                                str(db), "check_price.py"], cwd=root, env=dict(vesk_env, AMOUNT=amount),
                               capture_output=True, text=True, timeout=120)
        assert tests.returncode == code, tests.stdout + tests.stderr
    from vesk import db as store

    infos = store.list_traces(str(db))
    ids = {"chart": next(i.trace_id for i in infos if i.command_line and "chart.py" in i.command_line),
           "payloads": next(i.trace_id for i in infos if i.command_line and "payloads.py" in i.command_line),
           "tasks": next(i.trace_id for i in infos if i.command_line and "tasks.py" in i.command_line),
           "passed": next(i.trace_id for i in infos if i.outcome == "passed"),
           "failed": next(i.trace_id for i in infos if i.outcome == "failed")}
    with running_viewer(db, root, vesk_env) as (url, _):
        yield url, db, ids


@pytest.fixture(scope="module")
def browser():
    driver = start_browser(1400, 900)
    driver.implicitly_wait(0)
    yield driver
    driver.quit()


def css(driver, selector):
    return driver.find_elements("css selector", selector)


def open_page(browser, traces, trace, fragment=""):
    from selenium.webdriver.support.ui import WebDriverWait

    url, _, ids = traces
    browser.get("about:blank")
    browser.get(f"{url}#trace={ids[trace]}{fragment}")
    wait = WebDriverWait(browser, WAIT)
    wait.until(lambda driver: driver.execute_script("return !!(current && current.chart && current.table)"))
    return wait


def chart_view(browser):
    return browser.execute_script("return [current.chart.t0, current.chart.t1]")


def call_numbered(browser, label):
    """The number of the first call of the function labelled ``label``."""
    return browser.execute_script(
        "const c = current.calls; for (let i = 0; i < c.count; i++) if (c.label(i) === arguments[0]) return i; return null;",
        label)


def test_zoom_and_pan_change_the_visible_time_range(browser, traces):
    from selenium.webdriver.common.keys import Keys

    wait = open_page(browser, traces, "chart")
    whole = chart_view(browser)
    canvas = browser.find_element("id", "chart")
    canvas.click()
    canvas.send_keys("+")
    wait.until(lambda driver: chart_view(driver)[1] - chart_view(driver)[0] < (whole[1] - whole[0]) * 0.9)
    zoomed = chart_view(browser)
    canvas.send_keys(Keys.ARROW_RIGHT)
    wait.until(lambda driver: chart_view(driver)[0] > zoomed[0])
    panned = chart_view(browser)
    assert panned[1] - panned[0] == pytest.approx(zoomed[1] - zoomed[0])
    # The wheel zooms around the pointer; dragging pans.
    browser.execute_script("""
        const canvas = document.getElementById('chart');
        canvas.dispatchEvent(new WheelEvent('wheel', {deltaY: -400, clientX: canvas.getBoundingClientRect().left + 100,
                                                      clientY: canvas.getBoundingClientRect().top + 40, bubbles: true}));""")
    wait.until(lambda driver: chart_view(driver)[1] - chart_view(driver)[0] < (panned[1] - panned[0]) * 0.8)
    wheeled = chart_view(browser)
    from selenium.webdriver.common.action_chains import ActionChains

    ActionChains(browser).move_to_element(canvas).click_and_hold().move_by_offset(-200, 0).release().perform()
    wait.until(lambda driver: chart_view(driver)[0] > wheeled[0])
    wait.until(lambda driver: "zoom=" in driver.current_url)
    assert "shown)" in browser.find_element("id", "chart-range").text


def test_a_call_narrower_than_a_pixel_is_drawn_as_part_of_a_block(browser, traces):
    open_page(browser, traces, "chart")
    tiny = call_numbered(browser, "__main__.tiny")
    assert tiny is not None
    # The whole trace is on screen: tiny() lasts far less than a pixel.
    drawn = browser.execute_script("""
        const chart = current.chart, calls = current.calls, call = arguments[0];
        chart.draw();
        const scale = chart.width / (chart.t1 - chart.t0);
        const width = (calls.end[call] - calls.start[call]) * scale;
        const x = (calls.start[call] - chart.t0) * scale;
        const rowOfThread = chart.layout.lanes.find((lane) => lane.thread === calls.thread[call]).title + 1;
        const shown = chart.screenRows().find((row) => row.row === rowOfThread + calls.depth[call]);
        const context = chart.canvas.getContext('2d');
        const pixel = (px, py) => Array.from(context.getImageData(Math.floor(px * chart.ratio), Math.floor(py * chart.ratio), 1, 1).data);
        return {width, at: pixel(x, shown.y + 8), below: pixel(x, shown.y + 16 * 3 + 8),
                background: pixel(chart.width - 2, chart.height - 2)};""", tiny)
    assert drawn["width"] < 1
    assert drawn["at"] != drawn["background"]
    # Nothing is drawn where no call ran (deeper rows under tiny's spot), so the test above can tell.
    assert drawn["below"] == drawn["background"]


@pytest.mark.parametrize("label, fits, shown", [
    ("shop.Inventory.reserve", 40, "shop.Inventory.reserve"),  # room for the whole name
    ("shop.Inventory.reserve", 10, "reserve"),                  # the function's own name
    ("shop.Inventory.reserve", 5, "rese…"),                     # even that cut
    ("app.main.<locals>.<genexpr>", 12, "<genexpr>"),
    ("module shop.inventory", 10, "module sh…"),                # a body keeps its words
])
def test_a_block_too_narrow_for_the_name_shows_the_functions_own_name(browser, traces, label, fits, shown):
    open_page(browser, traces, "chart")
    assert browser.execute_script("return blockText(arguments[0], arguments[1]);", label, fits) == shown


def python_totals(db, trace_id):
    """Per function: calls, total time (a recursive function counted once per outermost call), self time, raised.

    A generator's time is the time its frame ran, without its suspensions."""

    def time_of(call):
        return (call.running_time if call.runs else call.duration) or 0.0

    trace = load_whole(trace_id, db=str(db))
    totals = {}
    for thread in trace.threads:
        for call in thread.walk():
            row = totals.setdefault(call.label, {"calls": 0, "total": 0.0, "self": 0.0, "raised": 0})
            row["calls"] += 1
            time = time_of(call)
            above, recursive = call.parent, False
            while above is not None:
                recursive = recursive or above.label == call.label
                above = above.parent
            if not recursive:
                row["total"] += time
            row["self"] += max(time - sum(time_of(child) for child in call.children), 0.0)
            row["raised"] += bool(call.raised)
    return totals


def test_the_function_table_totals_match_the_trace(browser, traces):
    _, db, ids = traces
    wait = open_page(browser, traces, "chart")
    browser.find_element("id", "view-functions").click()
    wait.until(lambda driver: css(driver, "#functions tr.function"))
    shown = browser.execute_script(
        "return functionTotals(current.calls).map((r) => [r.label, r.calls, r.total, r.self, r.raised]);")
    expected = python_totals(db, ids["chart"])
    assert {row[0] for row in shown} == set(expected)
    for label, calls, total, self_time, raised in shown:
        assert (calls, raised) == (expected[label]["calls"], expected[label]["raised"]), label
        assert total == pytest.approx(expected[label]["total"], abs=1e-9), label
        assert self_time == pytest.approx(expected[label]["self"], abs=1e-9), label
    # 25 calls of fib(6) and 9 of fib(4) on the worker; refuse raised twice.
    rows = {row.find_element("css selector", ".fname").text: row.text for row in css(browser, "#functions tr.function")}
    assert rows["__main__.fib"].split()[1] == "34"
    assert rows["__main__.refuse"].split()[-1] == "2"
    # Sorting by calls puts fib first.
    browser.find_element("css selector", "button.sort[data-key='calls']").click()
    first = css(browser, "#functions tbody tr.function")[0]
    assert first.find_element("css selector", ".fname").text == "__main__.fib"


def test_a_chosen_function_shows_its_callers_and_callees_with_their_shares(browser, traces):
    wait = open_page(browser, traces, "chart")
    browser.find_element("id", "view-functions").click()
    row = next(row for row in css(browser, "#functions tr.function")
               if row.find_element("css selector", ".fname").text == "__main__.branch")
    row.click()
    wait.until(lambda driver: css(driver, ".sandwich"))
    sandwich = browser.find_element("css selector", ".sandwich").text
    caller = next(line for line in sandwich.splitlines() if line.startswith("__main__.main"))
    assert caller.split()[1] == "3" and caller.endswith("100.0%")
    assert any(line.startswith("__main__.branch.<locals>.<genexpr> 3 ") for line in sandwich.splitlines()), sandwich
    assert "in its own code and untraced calls" in sandwich
    assert "fn=" in browser.current_url and "view=functions" in browser.current_url


def test_left_heavy_order_merges_the_calls_of_a_function_under_one_caller(browser, traces):
    wait = open_page(browser, traces, "chart")
    browser.find_element("id", "order-left-heavy").click()
    wait.until(lambda driver: driver.execute_script("return current.chart.order") == "left-heavy")
    boxes = browser.execute_script("""
        const layout = current.chart.layout, labels = current.calls.labels, rows = layout.rows;
        const found = {};
        for (let s = 0; s < rows.call.length; s++) {
            const label = labels[layout.nameOf(rows.call[s])];
            (found[label] = found[label] || []).push([layout.nodeCalls[rows.call[s]], rows.end[s] - rows.start[s]]);
        }
        return found;""")
    # 15 calls of leaf, all under branch under main: one box holding all of them.
    assert [calls for calls, _ in boxes["__main__.leaf"]] == [15]
    assert [calls for calls, _ in boxes["__main__.refuse"]] == [2]
    assert "order=left-heavy" in browser.current_url


def test_the_keyboard_alone_opens_a_calls_values(browser, traces):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    wait = open_page(browser, traces, "chart")
    body = browser.find_element("css selector", "body")
    for _ in range(80):
        if browser.execute_script("return document.activeElement.matches('#tree .row')"):
            break
        ActionChains(browser).send_keys(Keys.TAB).perform()
    else:
        pytest.fail("Tab never reached the call tree")
    focused = lambda driver: driver.execute_script("return document.activeElement.textContent")  # noqa: E731
    assert "module __main__" in focused(browser)
    def press(key, then):
        ActionChains(browser).send_keys(key).perform()
        wait.until(then)

    press(Keys.ARROW_RIGHT, lambda driver: css(driver, "#tree .children .row"))  # opens the module's calls
    press(Keys.ARROW_RIGHT, lambda driver: focused(driver).startswith("▸__main__.main"))  # moves into them
    press(Keys.ARROW_RIGHT, lambda driver: len(css(driver, "#tree .children .children .row")) >= 4)
    press(Keys.ARROW_RIGHT, lambda driver: focused(driver).startswith("▸__main__.slow"))
    press(Keys.ARROW_DOWN, lambda driver: focused(driver).startswith("▸__main__.fib(n=6)"))
    press(Keys.ARROW_LEFT, lambda driver: focused(driver).startswith("▾__main__.main"))  # up to the caller
    press(Keys.ARROW_DOWN, lambda driver: focused(driver).startswith("▸__main__.slow"))
    press(Keys.ARROW_DOWN, lambda driver: focused(driver).startswith("▸__main__.fib(n=6)"))
    press(Keys.ENTER, lambda driver: "__main__.fib" in driver.find_element("id", "detail").text)
    detail = browser.find_element("id", "detail").text
    assert "Arguments" in detail and "Returned" in detail
    # "/" goes to the search, Escape leaves it and then closes the call.
    body.send_keys("/")
    assert browser.execute_script("return document.activeElement.id") == "search-input"
    ActionChains(browser).send_keys(Keys.ESCAPE).perform()
    ActionChains(browser).send_keys(Keys.ESCAPE).perform()
    wait.until(lambda driver: not driver.find_element("id", "detail").is_displayed())


def test_a_deep_link_reopens_the_same_call_and_zoom_and_back_returns(browser, traces):
    url, _, ids = traces
    wait = open_page(browser, traces, "chart")
    first, second = call_numbered(browser, "__main__.slow"), call_numbered(browser, "__main__.branch")
    browser.execute_script("openCall(arguments[0])", first)
    wait.until(lambda driver: "__main__.slow" in driver.find_element("id", "detail").text)
    browser.execute_script("openCall(arguments[0])", second)
    wait.until(lambda driver: "__main__.branch" in driver.find_element("id", "detail").text)
    browser.execute_script("current.chart.setView(0.05, 0.2)")
    wait.until(lambda driver: "zoom=0.05" in driver.current_url)
    link = browser.current_url
    assert f"call={second}" in urllib.parse.urlsplit(link).fragment

    browser.back()
    wait.until(lambda driver: "__main__.slow" in driver.find_element("id", "detail").text)
    assert f"call={first}" in browser.current_url

    browser.get("about:blank")
    browser.get(link)
    wait.until(lambda driver: "__main__.branch" in driver.find_element("id", "detail").text)
    wait.until(lambda driver: driver.execute_script("return current.chart.t0") > 0)
    assert chart_view(browser) == [pytest.approx(0.05, rel=1e-6), pytest.approx(0.2, rel=1e-6)]
    assert "__main__.branch" in browser.find_element("css selector", "#tree .row.selected").text


def test_searching_values_finds_the_call_and_marks_it_in_the_chart(browser, traces):
    from selenium.webdriver.support.ui import Select

    wait = open_page(browser, traces, "chart")
    browser.find_element("id", "search-input").send_keys("B-9.")
    Select(browser.find_element("id", "search-in")).select_by_value("values")
    browser.find_element("id", "search-regex").click()
    browser.find_element("css selector", "#search button").click()
    wait.until(lambda driver: css(driver, "#search-results .hit"))
    hits = css(browser, "#search-results .hit")
    assert len(hits) == 1 and "__main__.refuse(order_id='B-99')" in hits[0].text
    refuse = browser.execute_script("return [...current.chart.highlight.calls]")
    assert len(refuse) == 1
    assert browser.execute_script("return current.calls.label(arguments[0])", refuse[0]) == "__main__.refuse"
    # An expression that is not one is said so.
    search = browser.find_element("id", "search-input")
    search.clear()
    search.send_keys("(")
    browser.find_element("css selector", "#search button").click()
    wait.until(lambda driver: "not a regular expression" in driver.find_element("id", "search-results").text)


def test_searching_the_store_lists_the_calls_of_every_trace(browser, traces):
    from selenium.webdriver.support.ui import Select

    url, _, ids = traces
    wait = open_page(browser, traces, "chart")
    browser.find_element("id", "search-input").send_keys("price")
    Select(browser.find_element("id", "search-in")).select_by_value("store")
    browser.find_element("css selector", "#search button").click()
    wait.until(lambda driver: css(driver, "#search-results .hit"))
    hits = css(browser, "#search-results .hit")
    assert len(hits) == 2 and all("check_price.price" in hit.text for hit in hits)
    hits[0].click()  # the newest: the failed run
    wait.until(lambda driver: f"trace={ids['failed']}" in driver.current_url)
    wait.until(lambda driver: "check_price.price" in driver.find_element("id", "detail").text)


def test_a_failed_run_is_compared_with_the_passed_run_of_its_test(browser, traces):
    url, _, ids = traces
    wait = open_page(browser, traces, "failed")
    wait.until(lambda driver: driver.find_element("id", "view-diff").is_displayed())
    browser.find_element("id", "view-diff").click()
    assert browser.find_element("id", "diff-with").get_attribute("value") == ids["passed"]
    browser.find_element("css selector", ".diff-choose button").click()
    wait.until(lambda driver: css(driver, "h4.diverges"))
    result = browser.find_element("id", "diff-result").text
    assert "First divergence" in result and "other arguments" in result
    assert "check_price.price" in browser.find_element("css selector", ".diff-path li.diverges").text
    assert f"diff={ids['passed']}" in browser.current_url
    # A trace of no test offers no comparison.
    open_page(browser, traces, "chart")
    assert not browser.find_element("id", "view-diff").is_displayed()


@pytest.fixture(scope="module")
def narrow_browser():
    driver = start_browser(900, 700)
    driver.implicitly_wait(0)
    yield driver
    driver.quit()


def test_at_900_pixels_the_tree_keeps_500_and_the_values_go_below(narrow_browser, traces):
    browser = narrow_browser
    wait = open_page(browser, traces, "chart")
    tree = browser.execute_script("return document.getElementById('tree').getBoundingClientRect().width")
    assert tree >= 500
    browser.execute_script("openCall(arguments[0])", call_numbered(browser, "__main__.slow"))
    wait.until(lambda driver: driver.find_element("id", "detail").is_displayed())
    tree, main, detail = browser.execute_script("""return ['tree', 'main', 'detail'].map((id) => {
        const box = document.getElementById(id).getBoundingClientRect(); return [box.width, box.top, box.bottom]; })""")
    assert tree[0] >= 500
    assert detail[1] >= main[2] - 1 and detail[0] >= 500  # below the tree, not beside it
    # The list of traces comes when asked for and goes when a trace is chosen.
    browser.find_element("id", "toggle-sidebar").click()
    item = css(browser, "#trace-list .trace")[0]
    wait.until(lambda driver: item.is_displayed())
    item.click()
    wait.until(lambda driver: not driver.find_element("id", "sidebar").is_displayed())


def test_payloads_in_names_and_values_are_shown_as_text(browser, traces):
    from selenium.webdriver.common.action_chains import ActionChains

    wait = open_page(browser, traces, "payloads")
    # Everything that shows names or values: the tree opened, a call's values, the function
    # table, search results, the tooltip.
    browser.execute_script("openCall(arguments[0])", call_numbered(browser, "__main__.handle"))
    wait.until(lambda driver: "__main__.handle" in driver.find_element("id", "detail").text)
    for number in browser.execute_script(
            "const c = current.calls; return [...Array(c.count).keys()].filter((i) => c.label(i).includes('fails'))"):
        browser.execute_script("openCall(arguments[0])", number)
    browser.find_element("id", "view-functions").click()
    browser.find_element("id", "search-input").send_keys("img")
    browser.find_element("css selector", "#search button").click()
    wait.until(lambda driver: css(driver, "#search-results .hit"))
    ActionChains(browser).move_to_element(browser.find_element("id", "chart")).perform()
    page = browser.find_element("css selector", "body").text
    assert "<img src=x onerror=window.pwned=1>" in page
    browser.find_element("id", "view-tree").click()
    tree = browser.find_element("id", "tree").text
    assert '<script>window.pwned=2</script>' in tree and '"><svg onload=window.pwned=3>' in tree
    assert browser.execute_script("return window.pwned === undefined && !document.querySelector("
                                  "'#main img, #main svg, #main script, #detail img, #detail svg, #detail script')")


def test_the_chart_api_answers_every_call_in_columns(traces):
    """The binary columns agree with the whole trace read by the reader."""

    url, db, ids = traces
    import urllib.request

    token = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["token"][0]
    request = urllib.request.Request(f"{url.split('?')[0]}api/traces/{ids['chart']}/chart",
                                     headers={"X-Vesk-Token": token})
    with urllib.request.urlopen(request, timeout=30) as response:
        assert response.headers["Content-Type"] == "application/octet-stream"
        body = response.read()
    from vesk.render.chart_data import unpack

    header, columns = unpack(body)
    trace = load_whole(ids["chart"], db=str(db))
    known = lambda time: None if time != time else time  # noqa: E731 - NaN: not recorded, as the reader's None
    served = sorted(
        (header["labels"][name], depth, known(start), known(end), bool(flags & (1 << 31)))
        for name, depth, start, end, flags in zip(columns["name"], columns["depth"], columns["start"],
                                                  columns["end"], columns["flags"]))
    recorded = sorted((call.label, call.depth, call.start, call.end, call.raised) for call in trace.calls())
    assert served == recorded
    assert {thread["name"] for thread in header["threads"]} == {thread.name for thread in trace.threads}


LANES_SCRIPT = """
const calls = current.calls, chart = current.chart, {facts, lane} = calls.lanes();
const lanes = chart.layout.lanes.map((l) => [l.task ? "task" : "thread", l.name]);
const members = chart.layout.lanes.map(() => []);
const at = new Map(chart.layout.lanes.map((l, k) => [l.lane, k]));
for (let c = 0; c < calls.count; c++) members[at.get(lane[c])].push(calls.label(c));
return {lanes, members};
"""


def by_creator(tasks):
    """The tasks (in the order first seen), each followed by those it created, depth first."""
    numbers = {task.number for task in tasks}
    ordered = []

    def visit(task):
        ordered.append(task)
        for child in tasks:
            if child.created_by_number == task.number:
                visit(child)

    for task in tasks:
        if task.created_by_number not in numbers:
            visit(task)
    return ordered


def lanes_from_load(trace):
    """(kind, name) of each lane the chart should have, and the labels of the calls in each:
    a thread's lane with its calls on no task, then a lane per task first seen in it, a task's
    lane followed by those of the tasks it created."""
    lanes, members = [], []
    for thread in trace.threads:
        lanes.append(("thread", thread.name))
        members.append(sorted(call.label for call in thread.walk() if call.task_number is None))
        for task in by_creator([task for task in trace.tasks if task.thread == thread.name]):
            lanes.append(("task", task.name))
            members.append(sorted(call.label for call in task.walk()))
    return lanes, members


def test_asyncio_tasks_have_lanes_of_their_own_under_their_names(browser, traces):

    _, db, ids = traces
    open_page(browser, traces, "tasks")
    shown = browser.execute_script(LANES_SCRIPT)
    trace = load_whole(ids["tasks"], db=str(db))
    lanes, members = lanes_from_load(trace)
    assert [tuple(lane) for lane in shown["lanes"]] == lanes
    assert [sorted(labels) for labels in shown["members"]] == members
    named = [name for kind, name in lanes if kind == "task"]
    assert {"crawler-0", "crawler-1", "crawler-0-deep", "in-thread-deep"} <= set(named)
    # crawler-0's tasks come before crawler-1, though crawler-1 was first seen before them.
    first_seen = [task.name for task in trace.tasks]
    assert first_seen.index("crawler-1") < first_seen.index("crawler-0-deep")
    assert named.index("crawler-0") < named.index("crawler-0-deep") < named.index("crawler-1")
    # Each task's lane starts at depth 0 with its top call: one title row, then its depth's rows.
    rows = browser.execute_script("""
        const chart = current.chart;
        return chart.layout.lanes.map((lane) => [lane.name, chart.laneRows(lane)]);""")
    deepest = {task.name: max(call.depth - root.depth for root in task.calls for call in root.walk()
                              if call.task_number == task.number) for task in trace.tasks}
    assert {name: count for name, count in rows if name in deepest} == {name: d + 2 for name, d in deepest.items()}
    # The left-heavy order keeps the same lanes.
    browser.execute_script("setOrder('left-heavy', false)")
    assert [tuple(lane) for lane in browser.execute_script(
        "return current.chart.layout.lanes.map((l) => [l.task ? 'task' : 'thread', l.name]);")] == lanes


def test_the_task_filter_shows_only_that_tasks_lane(browser, traces):
    from selenium.webdriver.support.ui import Select

    open_page(browser, traces, "tasks")
    task_filter = Select(browser.find_element("id", "task-filter"))
    assert browser.find_element("id", "task-filter-label").is_displayed()
    assert [option.text for option in task_filter.options][:1] == ["all"]
    task_filter.select_by_visible_text("crawler-1")
    drawn = browser.execute_script("""
        const chart = current.chart;
        chart.draw();
        return chart.screenRows().filter((row) => row.depth >= 0).map((row) => row.lane.name);""")
    assert drawn and set(drawn) == {"crawler-1"}
    titles = browser.execute_script("return current.chart.screenRows().filter((r) => r.depth < 0).length")
    assert titles == browser.execute_script("return current.chart.layout.lanes.length")
    # The thread filter takes over: that thread's lane and its tasks', the task filter back to all.
    Select(browser.find_element("id", "thread-filter")).select_by_visible_text("loop-thread")
    drawn = browser.execute_script("""
        const chart = current.chart;
        return [...new Set(chart.screenRows().filter((row) => row.depth >= 0).map((row) => row.lane.name))];""")
    assert "loop-thread" in drawn and "in-thread-deep" in drawn and "crawler-1" not in drawn
    assert task_filter.first_selected_option.text == "all"
    Select(browser.find_element("id", "thread-filter")).select_by_visible_text("all")
    assert browser.execute_script("return current.chart.hiddenLanes.size") == 0


def test_the_task_totals_match_the_trace(browser, traces):

    _, db, ids = traces
    wait = open_page(browser, traces, "tasks")
    browser.find_element("id", "view-functions").click()
    wait.until(lambda driver: css(driver, "#functions tr.task"))
    trace = load_whole(ids["tasks"], db=str(db))
    expected = [(task.name, task.thread, len(list(task.walk())), sum(root.running_time for root in task.calls))
                for task in trace.tasks]
    shown = browser.execute_script(
        "return taskTotals(current.calls).map((t) => [t.name, t.thread, t.calls, t.running]);")
    assert [tuple(row[:3]) for row in shown] == [row[:3] for row in expected]
    for row, (name, _, _, running) in zip(shown, expected):
        assert row[3] == pytest.approx(running, abs=1e-6), name
    table = [row.find_element("css selector", ".fname").text for row in css(browser, "#functions tr.task")]
    assert table == [name for name, *_ in expected]
    cells = [[cell.text for cell in row.find_elements("css selector", "td")]
             for row in css(browser, "#functions tr.task")]
    assert [row[3] for row in cells] == [str(calls) for _, _, calls, _ in expected]
    assert [row[2] for row in cells] == [task.created_by or "" for task in trace.tasks]
    assert {row[2] for row in cells} >= {"crawler-0", "crawler-1"}


def test_a_trace_without_tasks_has_no_task_column_nor_task_filter(browser, traces):
    open_page(browser, traces, "chart")
    assert not browser.find_element("id", "task-filter-label").is_displayed()
    assert browser.execute_script("return current.calls.task === null && current.calls.tasks.length === 0")


MANY_VALUES = """
def step(i, label):
    return i * 3

for i in range(50_000):
    step(i, f"item {i}")
"""


def test_a_search_of_values_finds_calls_anywhere_in_a_long_trace(tmp_path, vesk_env):
    """Texts are kept in chunks of calls: matches in every chunk, once per call, anchored per call."""
    import time
    import urllib.request

    (tmp_path / "many.py").write_text(MANY_VALUES)
    run = vesk(["run", "--db", str(tmp_path / "many.sqlite3"), "--budget", "0", "many.py"], tmp_path, vesk_env)
    assert run.returncode == 0, run.stderr
    with running_viewer(tmp_path / "many.sqlite3", tmp_path, vesk_env) as (url, _):
        base, query = url.split("?")
        token = urllib.parse.parse_qs(query)["token"][0]
        (trace,) = json.load(urllib.request.urlopen(urllib.request.Request(
            f"{base}api/traces", headers={"X-Vesk-Token": token}), timeout=30))

        def search(pattern, regex):
            address = f"{base}api/traces/{trace['trace_id']}/search?in=values&q={urllib.parse.quote(pattern)}"
            request = urllib.request.Request(address + ("&regex=1" if regex else ""), headers={"X-Vesk-Token": token})
            return json.load(urllib.request.urlopen(request, timeout=60))

        deadline = time.monotonic() + 120
        while (found := search("'item 45678'", False))["scanned"] < found["of"] and time.monotonic() < deadline:
            pass
        cases = [
            ("'item 45678'", False, ["i=45678, label='item 45678'"]),
            ("i=4567[0-2],", True, [f"i=4567{k}, label='item 4567{k}'" for k in range(3)]),
            (r"→ 13\d$", True, [f"i={k}, label='item {k}'" for k in range(44, 47)]),
            ("^i=7,", True, ["i=7, label='item 7'"]),
            (r"item 4999\d'\s+→", True, [f"i=4999{k}, label='item 4999{k}'" for k in range(10)]),
        ]
        for pattern, regex, expected in cases:
            found = search(pattern, regex)
            assert [call["args"] for call in found["calls"]] == expected, pattern
            assert found["total"] == len(expected) and found["scanned"] == found["of"]
