"""The viewer serves a trace from its call index: the same answers as from the
whole trace, with a call's values read from its own records only."""
import json
import math
import sqlite3
import subprocess
import sys
import urllib.parse
import urllib.request

import pytest

from trace_programs import vesk
from viewer_process import running_viewer
from vesk import db as store
from vesk import reader
from vesk.index import tree
from vesk.index.reading import NOT_COPIED
from vesk.render import indexed_viewer_data, viewer_data
from vesk.render.json_values import jsonable
from vesk.store import reading as store_reading
from vesk.viewer import api

PROGRAM = '''
import sys
import threading


class Basket:
    limit = 3

    def add(self, item, items):
        if len(items) >= self.limit:
            raise ValueError(f"full: {item}")
        items.append(item)
        return len(items)


def countdown(n):
    while n:
        yield n
        n -= 1


def fill(names):
    basket, items = Basket(), []
    for name in names:
        try:
            basket.add(name, items)
        except ValueError:
            pass
    return items


def worker(label):
    return sum(countdown(4)) + len(fill([label] * 5))


def square(n):
    return n * n


def measure(values):
    return len(values)


def leave():
    sys.exit(0)


def main():
    threads = [threading.Thread(target=worker, args=(f"w{n}",), name=f"worker-{n}") for n in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    steps = countdown(3)
    next(steps)
    total = sum(square(n) for n in range(300))
    measure([f"item number {n}" for n in range(400)])
    fill(["a", "b", "c", "d"])
    leave()


main()
'''

ASYNC_PROGRAM = '''
import asyncio


def note(*values):
    return values


async def step(n):
    note("step", n)
    await asyncio.sleep(0)
    return n


async def counting(n):
    while n:
        await asyncio.sleep(0)
        yield note("count", n)
        n -= 1


async def failing():
    await step(0)
    raise ValueError("failed")


async def spawner(n):
    child = asyncio.create_task(step(10 * n), name=f"child-{n}")
    items = [item async for item in counting(2)]
    return items, await child


async def main():
    spawners = [asyncio.create_task(spawner(n), name=f"spawner-{n}") for n in range(3)]
    bad = asyncio.create_task(failing(), name="failing")
    print(await asyncio.gather(*spawners, step(99)))
    try:
        await bad
    except ValueError:
        note("caught")


asyncio.run(main())
'''

FAILING_TEST = '''
import pytest


@pytest.fixture
def stock():
    items = {"apple": 2}
    yield items
    items.clear()


def take(stock, name):
    return stock[name]


def test_missing(stock):
    assert take(stock, "apple") == 2
    take(stock, "pear")
'''


@pytest.fixture(scope="module")
def traces(tmp_path_factory, vesk_env):
    """The store, with the program's trace (exits with status 0) in one part, in several and
    under a small call budget, the asyncio program's in several, and the failing test's."""
    root = tmp_path_factory.mktemp("viewer_index")
    db = root / "traces.sqlite3"
    (root / "tasks.py").write_text(ASYNC_PROGRAM)
    run = vesk(["run", "--db", str(db), "--memory-limit", "4000", "tasks.py"], root, vesk_env)
    assert run.returncode == 0, run.stderr
    (root / "program.py").write_text(PROGRAM)
    # A small budget cuts the generators between their runs, and some functions whole.
    run = vesk(["run", "--db", str(db), "--budget", "3", "program.py"], root, vesk_env)
    assert run.returncode == 0, run.stderr
    # Saved in parts of about 64 KiB: its generators' runs lie in several parts.
    run = vesk(["run", "--db", str(db), "--memory-limit", "65536", "program.py"], root, vesk_env)
    assert run.returncode == 0, run.stderr
    run = vesk(["run", "--db", str(db), "program.py"], root, vesk_env)
    assert run.returncode == 0, run.stderr
    (root / "test_stock.py").write_text(FAILING_TEST)
    tests = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--vesk", "--vesk-db",
                            str(db), "test_stock.py"], cwd=root, env=vesk_env, capture_output=True, text=True,
                           timeout=120)
    assert tests.returncode == 1 and "1 failed" in tests.stdout, tests.stdout + tests.stderr
    newest_first = [info.trace_id for info in store.list_traces(str(db))]
    named = {"failing test": newest_first[0], "program": newest_first[1], "program in parts": newest_first[2],
             "program under a budget": newest_first[3], "asyncio in parts": newest_first[4]}
    assert store.trace_info(str(db), named["program in parts"]).parts > 3
    assert store.trace_info(str(db), named["asyncio in parts"]).parts > 3
    return named, db, root, vesk_env


@pytest.fixture(scope="module")
def viewer(traces):
    _, db, root, env = traces
    with running_viewer(db, root, env) as (url, _):
        yield url


def ask(url, path):
    parts = urllib.parse.urlsplit(url)
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    request = urllib.request.Request(f"http://127.0.0.1:{parts.port}{path}", headers={"X-Vesk-Token": token})
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


class Served:
    """The viewer's answers for one trace, over HTTP."""

    def __init__(self, url, trace_id):
        self.url, self.base = url, f"/api/traces/{trace_id}"

    def summary(self):
        return ask(self.url, self.base)

    def roots(self, thread, offset=0):
        return ask(self.url, f"{self.base}/threads/{thread}?offset={offset}")

    def children(self, number, offset=0):
        return ask(self.url, f"{self.base}/calls/{number}/children?offset={offset}")

    def detail(self, number):
        return ask(self.url, f"{self.base}/calls/{number}")

    def search(self, pattern):
        return ask(self.url, f"{self.base}/search?q={urllib.parse.quote(pattern)}")

    def timeline(self):
        return ask(self.url, f"{self.base}/timeline")


def whole_trace(db, trace_id):
    return viewer_data.LoadedTrace(reader.load_whole(trace_id, db=str(db)))


def every_page(ask_page):
    """The calls of every page of one level of the tree."""
    calls = []
    while True:
        page = ask_page(len(calls))
        calls += page["calls"]
        if len(calls) >= page["total"]:
            return calls


def paired_ids(served, whole):
    """served call id -> whole-trace call id, found by walking both trees side by side, page by page."""
    ids = {}

    def walk(served_calls, whole_calls):
        assert len(served_calls) == len(whole_calls)
        for served_call, whole_call in zip(served_calls, whole_calls):
            ids[served_call["i"]] = whole_call["i"]
            if whole_call["n"]:
                walk(every_page(lambda offset: served.children(served_call["i"], offset)),
                     every_page(lambda offset: viewer_data.children(whole, whole_call["i"], offset)))

    for thread in range(len(whole.trace.threads)):
        walk(every_page(lambda offset: served.roots(thread, offset)),
             every_page(lambda offset: viewer_data.roots(whole, thread, offset)))
    assert len(ids) == len(whole.calls)
    return ids


def in_whole_ids(answer, ids):
    """A served row or detail with its ids as the whole trace numbers them."""
    answer = dict(answer, i=ids[answer["i"]])
    if "path" in answer:
        answer["path"] = [ids[number] for number in answer["path"]]
    return answer


@pytest.fixture(scope="module",
                params=["program", "program in parts", "failing test", "program under a budget", "asyncio in parts"])
def compared(request, traces, viewer):
    """(served answers, whole-trace view, id pairs) of one trace."""
    trace_ids, db, _, _ = traces
    served = Served(viewer, trace_ids[request.param])
    whole = whole_trace(db, trace_ids[request.param])
    return served, whole, paired_ids(served, whole)


def test_summary_matches_the_whole_trace(compared):
    served, whole, ids = compared
    answer, expected = served.summary(), viewer_data.summary(whole)
    for thread in answer["threads"]:
        thread["calls"] = [in_whole_ids(row, ids) for row in thread["calls"]]
    answer["raised"] = [in_whole_ids(row, ids) for row in answer["raised"]]
    if answer["ending_exception"] is not None:
        for frame in answer["ending_exception"]["frames"]:
            frame["i"] = ids.get(frame["i"])
    assert answer == expected


def test_every_calls_detail_matches_the_whole_trace(compared):
    served, whole, ids = compared
    for served_id, whole_id in ids.items():
        assert in_whole_ids(served.detail(served_id), ids) == viewer_data.detail(whole, whole_id)


@pytest.mark.parametrize("pattern", ["add", "count*", "MAIN", "<module>", "nothing-by-this-name"])
def test_search_matches_the_whole_trace(compared, pattern):
    served, whole, ids = compared
    answer, expected = served.search(pattern), viewer_data.search(whole, pattern)
    assert dict(answer, calls=[in_whole_ids(row, ids) for row in answer["calls"]]) == expected


def test_timeline_matches_the_whole_trace(compared):
    served, whole, ids = compared
    answer = served.timeline()
    for track in answer["tracks"]:
        for span in track["spans"]:
            span[3] = ids[span[3]]
    assert answer == viewer_data.timeline(whole)


def test_chart_columns_match_the_whole_trace(compared, traces):
    """The flame chart's columns from the index are those made from the whole trace, call for call."""
    from vesk.render.chart_data import chart_data, unpack

    served, whole, ids = compared
    trace_id = served.base.rsplit("/", 1)[1]
    indexed_header, indexed = unpack(chart_data(api.open_trace(str(traces[1]), trace_id)))
    whole_header, from_whole = unpack(chart_data(whole))

    def known(time):
        return None if math.isnan(time) else time  # NaN, a time not recorded, equals nothing

    def calls_of(header, columns, number_of):
        threads = [thread["name"] for thread in header["threads"]]
        tasks = {task["number"]: (task["name"], threads[task["thread"]]) for task in header["tasks"]}
        task_column = columns.get("task")
        rows = {}
        for number in range(header["calls"]):
            parent = columns["parent"][number]
            rows[number_of(number)] = (
                header["labels"][columns["name"][number]], columns["depth"][number],
                threads[columns["thread"][number]], number_of(parent - 1) if parent else None,
                known(columns["start"][number]), known(columns["end"][number]),
                columns["flags"][number] & ((1 << 31) | 0x33),
                tasks.get(task_column[number]) if task_column is not None else None)
        runs = sorted((number_of(call), known(start), known(end)) for call, start, end in
                      zip(columns["run_call"], columns["run_start"], columns["run_end"]))
        return rows, runs

    assert calls_of(indexed_header, indexed, ids.__getitem__) == calls_of(whole_header, from_whole, int)
    assert indexed_header["tasks"] == whole_header["tasks"]
    assert ("task" in indexed) == bool(whole.trace.tasks)
    assert indexed_header["first"] == whole_header["first"] and indexed_header["runs_placed"] == 0


def test_the_programs_trace_has_what_the_first_screen_must_get_right(traces, viewer):
    """The program's exit, its generators, class body and raised calls are in the compared trace."""
    trace_ids, _, _, _ = traces
    served = Served(viewer, trace_ids["program"])
    summary = served.summary()
    rows = [row for thread in summary["threads"] for row in thread["calls"]]
    assert len(summary["threads"]) == 3 and summary["exit_status"] == 0
    assert [row["ret"] for row in rows if row["exit"]] == ["exit 0"] and not any(row["raised"] for row in rows)
    found = {pattern: served.search(pattern)["calls"] for pattern in ("countdown", "Basket", "add")}
    # Each worker's countdown runs five times; main's runs once, and again when it is closed at
    # exit on 3.11 and 3.12 (3.13 closes a generator suspended outside a try without running it).
    assert {row["runs"] for row in found["countdown"]} == ({5, 1} if sys.version_info >= (3, 13) else {5, 2})
    assert "class Basket body" in {row["name"] for row in found["Basket"]}
    assert any(row["raised"] for row in found["add"])


@pytest.fixture
def read_ranges(monkeypatch):
    """(part, start, size) of every range read from stored documents, and the parts read whole."""
    asked = {"ranges": [], "whole": []}

    def reading_range(db, trace_id, part, start, size):
        asked["ranges"].append((part, start, size))
        return store_reading.read_range(db, trace_id, part, start, size)

    def reading_whole(db, trace_id, *, part=None):
        asked["whole"].append(part)
        return store_reading.load_trace(db, trace_id, part=part)

    for module in (tree, indexed_viewer_data):
        monkeypatch.setattr(module, "read_range", reading_range)
    monkeypatch.setattr(indexed_viewer_data, "load_trace", reading_whole)
    return asked


def test_a_calls_detail_reads_only_that_calls_records(traces, read_ranges):
    trace_ids, db, _, _ = traces
    trace_id = trace_ids["program"]
    document_size = len(store_reading.load_trace(str(db), trace_id))
    loaded = api.TraceCache(str(db)).get(trace_id)
    assert isinstance(loaded, indexed_viewer_data.IndexedTrace)
    measure = api.search(loaded, "measure")["calls"][0]
    read_ranges["ranges"].clear()

    detail = api.detail(loaded, measure["i"])

    recorded = next(call for call in whole_trace(db, trace_id).calls if call.name == "__main__.measure")
    assert loaded.index.args(loaded.index.entry(measure["i"])) is NOT_COPIED  # read from its call record
    assert detail["arguments"] == jsonable(recorded.args) and detail["return_value"] == 400
    assert read_ranges["whole"] == [] and read_ranges["ranges"]
    assert all(size * 20 < document_size for _, _, size in read_ranges["ranges"])


def test_a_trace_whose_index_cannot_be_read_is_indexed_again(traces, tmp_path):
    trace_ids, db, _, _ = traces
    damaged = tmp_path / "damaged.sqlite3"
    with sqlite3.connect(db) as source, sqlite3.connect(damaged) as copy:
        source.backup(copy)
    with sqlite3.connect(damaged) as connection:
        connection.execute("UPDATE call_index SET data = x'00ff' WHERE trace_id = ?", (trace_ids["program"],))

    loaded = api.TraceCache(str(damaged)).get(trace_ids["program"])

    whole = whole_trace(db, trace_ids["program"])
    assert api.summary(loaded)["calls"] == api.call_count(loaded) == len(whole.calls)
    with sqlite3.connect(damaged) as connection:
        stored = connection.execute("SELECT data FROM call_index WHERE trace_id = ?", (trace_ids["program"],)).fetchall()
    assert stored and all(row[0] != b"\x00\xff" for row in stored)  # made again and stored


def test_the_failing_tests_trace_has_its_phases_and_ending_exception(traces, viewer):
    trace_ids, _, _, _ = traces
    summary = Served(viewer, trace_ids["failing test"]).summary()
    roots = [row for thread in summary["threads"] for row in thread["calls"]]
    # The fixture, resumed for its teardown, keeps the phase it began in.
    assert {(row["name"], row["phase"], row["runs"]) for row in roots} >= {
        ("test_stock.stock", "setup", 2), ("test_stock.test_missing", "call", None)}
    ending = summary["ending_exception"]
    assert ending["type"] == "KeyError" and any(frame["i"] is not None for frame in ending["frames"])


class InProcess:
    """The index-backed answers for one trace, asked of the module directly."""

    def __init__(self, loaded):
        self.loaded = loaded

    def summary(self):
        return indexed_viewer_data.summary(self.loaded)

    def roots(self, thread, offset=0):
        return indexed_viewer_data.roots(self.loaded, thread, offset)

    def children(self, number, offset=0):
        return indexed_viewer_data.children(self.loaded, number, offset)


def test_the_ending_exception_comes_from_the_index_without_reading_a_document(traces, read_ranges):
    trace_ids, db, _, _ = traces
    answers = InProcess(indexed_viewer_data.IndexedTrace(str(db), trace_ids["failing test"]))
    whole = whole_trace(db, trace_ids["failing test"])
    ids = paired_ids(answers, whole)
    read_ranges["ranges"].clear()

    ending = answers.summary()["ending_exception"]

    assert read_ranges["whole"] == []
    assert ending is not None
    ending["frames"] = [dict(frame, i=ids.get(frame["i"])) for frame in ending["frames"]]
    assert ending == viewer_data.summary(whole)["ending_exception"]