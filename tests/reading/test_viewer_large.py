"""The viewer's large-trace mode (forced on a small trace), in a real headless Chromium, on both engines:
the first screen from the outline, the deeper calls as merged blocks (from the coverage stored with the
index, or without it), a zoomed range's calls fetched and drawn, the function table summed by the server,
a name search, and a deep call's values."""
import contextlib
import struct

import pytest

from browser import start_browser
from conftest import fresh_postgres_database
from test_viewer_chart import python_totals
from trace_programs import vesk
from vesk import db as store
from viewer_process import running_viewer

WAIT = 60

# Calls down to depth 6: the outline holds depths 0 to 3 (down to level2), so level3(),
# deep() and tiny() are drawn as blocks until a zoom fetches them.
PROGRAM = """
import time

def tiny(i):
    return i + 1

def deep(i):
    if i == 0:
        time.sleep(0.2)
    return tiny(i)

def level3(n):
    total = 0
    for i in range(n):
        total += deep(i)
    return total

def level2(n):
    return level3(n)

def level1(n):
    return level2(n)

def planted(i):
    return i

def main():
    time.sleep(0.05)
    level1(40)
    for i in range(250):
        planted(i)
    time.sleep(0.05)

main()
"""


@contextlib.contextmanager
def store_on(engine, root):
    if engine == "sqlite":
        yield str(root / "large.sqlite3")
        return
    with fresh_postgres_database() as url:
        yield url


# The program's traces in the store: saved in one part, in many parts (the coverage of each part
# merged), and as a trace saved before the chart coverage was stored (its rows deleted).
TRACES = {"one part": [], "in parts": ["--memory-limit", "3000"], "without coverage": []}


def record(db, root, vesk_env, options) -> str:
    before = {info.trace_id for info in store.list_traces(db)}
    run = vesk(["run", "--db", db, "--budget", "0", *options, "deep.py"], root, vesk_env)
    assert run.returncode == 0, run.stderr
    (trace_id,) = {info.trace_id for info in store.list_traces(db)} - before
    return trace_id


def forget_coverage(db, trace_id) -> None:
    from vesk.store.saving import open_for_writing

    connection = open_for_writing(db, 10)
    with connection.lock, connection.transaction():
        connection.execute("DELETE FROM chart_coverage WHERE trace_id = ?", (trace_id,))


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def large_store(request, tmp_path_factory, vesk_env):
    """{url, db, engine, traces: name -> trace id} of the program's traces, the viewer forced into its
    large-trace mode."""
    root = tmp_path_factory.mktemp("viewer_large")
    (root / "deep.py").write_text(PROGRAM)
    with store_on(request.param, root) as db:
        traces = {name: record(db, root, vesk_env, options) for name, options in TRACES.items()}
        forget_coverage(db, traces["without coverage"])
        with running_viewer(db, root, vesk_env, "--large-trace-calls", "0") as (url, _):
            yield {"url": url, "db": db, "engine": request.param, "traces": traces}


@pytest.fixture(scope="module")
def large(large_store):
    """(viewer URL, store, trace id, engine) of the trace saved in one part."""
    return large_store["url"], large_store["db"], large_store["traces"]["one part"], large_store["engine"]


@pytest.fixture(scope="module")
def browser():
    driver = start_browser(1400, 900)
    driver.implicitly_wait(0)
    yield driver
    driver.quit()


@contextlib.contextmanager
def index_held_back(db, engine):
    """On PostgreSQL, the call index locked against reading while the block runs: the viewer's first
    screen must come from the outline alone. (SQLite readers cannot be held back apart from the outline's.)"""
    if engine != "postgresql":
        yield False
        return
    import psycopg

    with psycopg.connect(db) as connection:
        connection.execute("LOCK TABLE call_index IN ACCESS EXCLUSIVE MODE")
        yield True
        connection.rollback()


def open_page(browser, url, trace_id):
    from selenium.webdriver.support.ui import WebDriverWait

    browser.get("about:blank")
    browser.get(f"{url}#trace={trace_id}")
    wait = WebDriverWait(browser, WAIT)
    wait.until(lambda driver: driver.execute_script("return !!(current && current.chart && current.table)"))
    wait.until(lambda driver: driver.find_elements("css selector", "#tree .call"))
    return wait


def index_read(browser, wait):
    wait.until(lambda driver: driver.execute_script("return document.body.dataset.indexRead === '1'"))


def test_the_first_screen_shows_the_chart_and_tree_before_the_whole_index_is_read(browser, large):
    url, db, trace_id, engine = large
    with index_held_back(db, engine) as held:
        wait = open_page(browser, url, trace_id)
        first = browser.execute_script("""
            const calls = current.chart.coarse;
            return {kind: calls.header.kind, ready: current.summary.large.ready, read: document.body.dataset.indexRead || null,
                    labels: Array.from({length: calls.count}, (_, i) => calls.isBlock(i) ? null : calls.label(i)).filter((l) => l),
                    blocks: Array.from({length: calls.count}, (_, i) => i).filter((i) => calls.isBlock(i)).length,
                    tree: [...document.querySelectorAll('#tree .call > .row .name')].map((n) => n.textContent)};""")
        assert first["kind"] == "coarse"
        assert "__main__.level2" in first["labels"] and "__main__.level3" not in first["labels"]
        assert first["blocks"] >= 1
        assert first["tree"][:1] == ["module __main__"]
        if held:
            assert first["ready"] is False and first["read"] is None
            status = browser.execute_script(
                "return api(`/api/traces/${current.id}/status`).then((s) => s.ready);")
            assert status is False
    index_read(browser, wait)


def test_a_deep_call_narrower_than_a_pixel_is_drawn_in_a_merged_block(browser, large):
    url, _, trace_id, _ = large
    wait = open_page(browser, url, trace_id)
    index_read(browser, wait)
    drawn = browser.execute_script("""
        const chart = current.chart;
        chart.setView(0, chart.coarse.duration);
        chart.draw();
        const calls = chart.calls, scale = chart.width / (chart.t1 - chart.t0);
        const deep = current.calls.labels.indexOf('__main__.tiny');
        let block = -1;
        for (let i = 0; i < calls.count; i++) if (calls.isBlock(i) && calls.depth[i] === 6) { block = i; break; }
        if (block < 0) return null;
        const lane = chart.layout.lanes.find((l) => l.thread === calls.thread[block]);
        const shown = chart.screenRows().find((row) => row.row === lane.title + 1 + 6);
        const context = chart.canvas.getContext('2d');
        const pixel = (px, py) => Array.from(context.getImageData(Math.floor(px * chart.ratio), Math.floor(py * chart.ratio), 1, 1).data);
        const x = (calls.start[block] - chart.t0) * scale;
        // A block narrower than a pixel fills the pixel it starts in (not always the one half a pixel on).
        return {deep, merged: calls.merged[block], at: pixel(Math.floor(x) + 0.5, shown.y + 8),
                background: pixel(chart.width - 2, chart.height - 2)};""")
    assert drawn is not None, "no block at tiny()'s depth"
    assert drawn["deep"] >= 0
    assert drawn["merged"] >= 1
    assert drawn["at"] != drawn["background"]


def test_zooming_into_a_range_fetches_and_draws_its_calls(browser, large):
    url, _, trace_id, _ = large
    wait = open_page(browser, url, trace_id)
    index_read(browser, wait)
    # The first deep() call sleeps 0.2 s: zoomed onto it, it is wide enough to be drawn with its name.
    span = browser.execute_script("""
        const calls = current.chart.coarse;
        for (let i = 0; i < calls.count; i++) if (!calls.isBlock(i) && calls.label(i) === '__main__.level2')
          return [calls.start[i], calls.end[i]];
        return null;""")
    assert span is not None
    browser.execute_script("current.chart.setView(arguments[0], arguments[0] + (arguments[1] - arguments[0]) * 0.3);",
                           *span)
    wait.until(lambda driver: driver.execute_script("return !!document.body.dataset.pieceShown"))
    drawn = browser.execute_script("""
        const chart = current.chart;
        chart.draw();
        const calls = chart.calls;
        const wide = [];
        for (let i = 0; i < calls.count; i++) if (!calls.isBlock(i)) wide.push(calls.label(i));
        return {kind: calls.header.kind, wide, pixel: chart.detail.pixel, span: chart.t1 - chart.t0, width: chart.width};""")
    assert drawn["kind"] == "range"
    assert "__main__.deep" in drawn["wide"]
    assert drawn["pixel"] <= drawn["span"] / drawn["width"] * 1.5
    # Its name is written in its box.
    texts = browser.execute_script("""
        const chart = current.chart, context = chart.canvas.getContext('2d'), written = [];
        const fill = context.fillText.bind(context);
        context.fillText = (text, x, y) => { written.push(text); fill(text, x, y); };
        chart.draw();
        context.fillText = fill;
        return written;""")
    assert any(text in ("__main__.deep", "deep") for text in texts), [text for text in texts if "deep" in text]


def test_the_function_table_totals_match_the_trace(browser, large):
    url, db, trace_id, _ = large
    wait = open_page(browser, url, trace_id)
    browser.find_element("id", "view-functions").click()
    wait.until(lambda driver: driver.find_elements("css selector", "#functions tr.function"))
    shown = browser.execute_script(
        "return current.table.rows.map((r) => [r.label, r.calls, r.total, r.self, r.raised]);")
    expected = python_totals(db, trace_id)
    assert {row[0] for row in shown} == set(expected)
    for label, calls, total, self_time, raised in shown:
        assert (calls, raised) == (expected[label]["calls"], expected[label]["raised"]), label
        assert total == pytest.approx(expected[label]["total"], abs=1e-9), label
        assert self_time == pytest.approx(expected[label]["self"], abs=1e-9), label
    rows = {row.find_element("css selector", ".fname").text: row.text
            for row in browser.find_elements("css selector", "#functions tr.function")}
    assert rows["__main__.tiny"].split()[1] == "40"


def test_the_tree_opens_a_deep_calls_values(browser, large):
    url, _, trace_id, _ = large
    wait = open_page(browser, url, trace_id)
    number = browser.execute_script("""
        return api(`/api/traces/${current.id}/search?q=tiny`).then((found) => found.calls[3].i);""")
    browser.execute_script("openCall(arguments[0]);", number)
    wait.until(lambda driver: driver.find_elements("css selector", f"#tree .call[data-i='{number}'] > .row.selected"))
    wait.until(lambda driver: not driver.find_element("id", "detail").get_attribute("hidden"))
    detail = browser.find_element("id", "detail").text
    assert "__main__.tiny" in detail
    # The fourth call of tiny() had i = 3 and returned 4.
    arguments = detail.split("Arguments", 1)[1]
    assert "i: 3" in arguments.split("Returned", 1)[0]
    assert arguments.split("Returned", 1)[1].split()[0] == "4"


@pytest.mark.parametrize("pixels", [4, 100, 2000])
def test_a_range_of_the_chart_holds_every_call_as_itself_or_in_a_block_within_its_pixels(browser, large, pixels):
    url, _, trace_id, _ = large
    open_page(browser, url, trace_id)
    piece = browser.execute_async_script("""
        const done = arguments[arguments.length - 1], px = arguments[0], whole = current.chart.coarse;
        apiBytes(`/api/traces/${current.id}/chart?from=0&to=${whole.duration}&px=${px}`).then(parseChartData).then((calls) => {
          let merged = 0, kept = 0, narrowest = Infinity;
          for (let i = 0; i < calls.count; i++) {
            merged += calls.merged[i];
            if (!calls.isBlock(i)) { kept++; narrowest = Math.min(narrowest, calls.end[i] - calls.start[i]); }
          }
          done({items: calls.count, merged, kept, narrowest, pixel: whole.duration / px, rows: whole.header.threads.length * 8,
                calls: current.summary.calls});
        });""", pixels)
    assert piece["merged"] == piece["calls"]
    assert piece["kept"] == 0 or piece["narrowest"] >= piece["pixel"] * (1 - 1e-9)
    # Every item is a call at least a pixel wide or a block, at most one of each per pixel and row.
    assert piece["items"] <= 2 * piece["rows"] * (pixels + 1)


BLOCK = struct.Struct("<IIddII")


def whole_index_blocks(db, trace_id, from_depth):
    """[(thread, depth, start, end, calls)] of the trace's calls from ``from_depth`` on, merged as the
    coarse chart merges them, worked out from its whole index; times from the trace's first."""
    from vesk import _vesk
    from vesk.index.chart_coverage import COVERAGE_PER_SPAN
    from vesk.index.reading import load_index
    from vesk.render.indexed_viewer_data import IndexedTrace

    whole = IndexedTrace(db, trace_id)
    _kept, blocks, _earliest, _latest = _vesk._chart_blocks(
        load_index(db, trace_id).entries, float("-inf"), float("inf"), float("inf"), 0.0, COVERAGE_PER_SPAN, from_depth)
    return [(thread, depth, start - whole.first, end - whole.first, calls)
            for thread, depth, start, end, calls, _ in BLOCK.iter_unpack(blocks)], whole.last - whole.first


COARSE_BLOCKS_SCRIPT = """
    const calls = current.chart.coarse, blocks = [];
    for (let i = 0; i < calls.count; i++)
      if (calls.isBlock(i)) blocks.push([calls.thread[i], calls.depth[i], calls.start[i], calls.end[i], calls.merged[i]]);
    blocks.sort((a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2]);
    return {coverage: calls.header.coverage, depth: calls.header.outline_depth, blocks,
            tree: [...document.querySelectorAll('#tree .call > .row .name')].map((n) => n.textContent)};"""


@pytest.mark.parametrize("saved", ["one part", "in parts"])
def test_the_coarse_chart_draws_the_stored_coverage_as_the_whole_index_gives_it(browser, large_store, saved):
    url, db, trace_id = large_store["url"], large_store["db"], large_store["traces"][saved]
    with index_held_back(db, large_store["engine"]):
        wait = open_page(browser, url, trace_id)
        shown = browser.execute_script("return (() => {" + COARSE_BLOCKS_SCRIPT + "})();")
    assert shown["coverage"] == "stored"
    expected, span = whole_index_blocks(db, trace_id, shown["depth"])
    assert max(depth for _thread, depth, *_ in expected) == 6  # tiny(), below the first screen's levels
    # The same blocks, at the chart's resolution (a pixel of 8192 over the trace), with the same calls in each.
    assert [(thread, depth, calls) for thread, depth, _start, _end, calls in shown["blocks"]] == \
        [(thread, depth, calls) for thread, depth, _start, _end, calls in expected]
    for drawn, made in zip(shown["blocks"], expected):
        assert drawn[2:4] == pytest.approx(made[2:4], abs=span / 8192), drawn
    index_read(browser, wait)


def test_a_trace_saved_without_coverage_opens_and_draws_its_deeper_levels_from_the_outline(browser, large_store):
    from vesk.index.chart_coverage import load_stored_coverage

    url, db, trace_id = large_store["url"], large_store["db"], large_store["traces"]["without coverage"]
    assert load_stored_coverage(db, trace_id, 1.0) is None
    with index_held_back(db, large_store["engine"]) as held:
        wait = open_page(browser, url, trace_id)
        shown = browser.execute_script("return (() => {" + COARSE_BLOCKS_SCRIPT + "})();")
    # Before the whole index is read (held back), from the outline; after, from the whole index.
    assert shown["coverage"] in (("outline",) if held else ("outline", "whole index"))
    assert shown["tree"][:1] == ["module __main__"]
    assert shown["blocks"] and min(depth for _thread, depth, *_ in shown["blocks"]) == shown["depth"]
    index_read(browser, wait)


SEARCHES = {
    # pattern: the functions whose calls it finds
    "planted": ["__main__.planted"],
    "tiny": ["__main__.tiny"],
    "level": ["__main__.level1", "__main__.level2", "__main__.level3"],
    "no such function": [],
}


@pytest.mark.parametrize("saved", ["one part", "in parts"])
def test_a_name_search_finds_exactly_the_matching_calls(browser, large_store, saved):
    from vesk.index.reading import load_index
    from vesk.render.viewer_data import SEARCH_LIMIT

    url, db, trace_id = large_store["url"], large_store["db"], large_store["traces"][saved]
    open_page(browser, url, trace_id)
    index = load_index(db, trace_id)
    name_of = {number: index.names[index.entry(number).name][0] for number in range(len(index))}
    for pattern, functions in SEARCHES.items():
        found = browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            api(`/api/traces/${current.id}/search?q=${encodeURIComponent(arguments[0])}`).then(
              (found) => done({total: found.total, calls: found.calls.map((c) => [c.i, c.path])}));""", pattern)
        # One thread, numbered as the calls started: the listing's order is the numbers'.
        expected = sorted(number for number, name in name_of.items() if name in functions)
        assert found["total"] == len(expected), pattern
        assert [number for number, _path in found["calls"]] == expected[:SEARCH_LIMIT], pattern
        for number, path in found["calls"]:
            assert path[-1] == number and name_of[path[0]] == "__main__.<module>", pattern
    assert SEARCH_LIMIT < 250  # planted() has more calls than are sent


@pytest.mark.parametrize("saved", ["one part", "in parts"])
def test_a_range_looks_at_the_calls_by_start_and_gives_what_a_scan_of_every_call_gives(large_store, saved):
    from vesk import _vesk
    from vesk.render.indexed_viewer_data import IndexedTrace
    from vesk.render.start_order import StartOrder

    whole = IndexedTrace(large_store["db"], large_store["traces"][saved])
    entries, first, span = whole.index.entries, whole.first, whole.last - whole.first
    order = StartOrder(entries, span)
    assert len(order.overlapping(first + span * 0.4, first + span * 0.41)) < len(entries) // 144 * 4
    for start, end, pixels in [(0.0, 1.0, 1400), (0.0, 0.001, 300), (0.4, 0.41, 1400), (0.9, 1.0, 2),
                               (0.55, 0.5501, 1000), (1.0, 1.5, 100), (-0.5, 0.0, 100)]:
        at, to = first + span * start, first + span * end
        pixel = (to - at) / pixels
        assert order.chart_blocks(at, to, pixel, pixel) == _vesk._chart_blocks(entries, at, to, pixel, pixel, 0.0, 0), \
            (start, end, pixels)


def expected_links(db, trace_id, label):
    """({caller's name index or None for a thread's top: [calls, seconds]}, {callee's name index: [calls,
    seconds]}) of the function, from the trace's whole index."""
    from vesk.index.reading import load_index

    index = load_index(db, trace_id)
    entries = [index.entry(number) for number in range(len(index))]
    (wanted,) = [name for name, (qualname, _file) in enumerate(index.names) if qualname == label]
    callers, callees = {}, {}
    for entry in entries:
        seconds = entry.end - entry.start
        parent = entries[entry.parent] if entry.parent is not None else None
        if entry.name == wanted:
            caller = callers.setdefault(parent.name if parent else None, [0, 0.0])
            caller[0] += 1
            caller[1] += seconds
        if parent is not None and parent.name == wanted:
            callee = callees.setdefault(entry.name, [0, 0.0])
            callee[0] += 1
            callee[1] += seconds
    return callers, callees


@pytest.mark.parametrize("label", ["__main__.deep", "__main__.level3", "__main__.main", "__main__.tiny"])
def test_a_functions_callers_and_callees_are_summed_by_the_server(browser, large, label):
    url, db, trace_id, _ = large
    wait = open_page(browser, url, trace_id)
    browser.find_element("id", "view-functions").click()
    wait.until(lambda driver: driver.find_elements("css selector", "#functions tr.function"))
    browser.execute_script("current.table.choose(current.calls.labels.indexOf(arguments[0]));", label)
    wait.until(lambda driver: driver.find_elements("css selector", "#functions .sandwich"))
    shown = browser.execute_script("""
        const sides = [...document.querySelectorAll('#functions .sandwich .side')].map((side) =>
          [...side.querySelectorAll('tr')].map((row) => [...row.querySelectorAll('td')].map((cell) => cell.textContent)));
        return {title: document.querySelector('#functions .sandwich h3').textContent, sides};""")
    answer = browser.execute_script(
        "return api(`/api/traces/${current.id}/functions/${current.calls.labels.indexOf(arguments[0])}`);", label)
    callers, callees = expected_links(db, trace_id, label)
    labels = browser.execute_script("return current.calls.labels;")
    assert shown["title"] == label
    for side, sent, expected in (("callers", answer["callers"], callers), ("callees", answer["callees"], callees)):
        named = {(link["name"] if link["name"] >= 0 else None): link for link in sent}
        assert {other: link["calls"] for other, link in named.items()} == \
            {other: calls for other, (calls, _seconds) in expected.items()}, side
        for other, link in named.items():
            assert link["time"] == pytest.approx(expected[other][1], abs=1e-9), side
    assert answer["calls"] == sum(calls for calls, _ in callers.values())
    # The page lists them: each caller's and callee's name and calls.
    listed = [{row[0]: int(row[1]) for row in side} for side in shown["sides"]]
    assert listed == [{("(thread's top)" if other is None else labels[other]): calls
                       for other, (calls, _) in links.items()} for links in (callers, callees)]
