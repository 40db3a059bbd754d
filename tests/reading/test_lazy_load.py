"""`vesk.load` builds the tree from the call index and reads a call's values only when asked:
on a table of real traced programs, on both engines, every attribute of every call, of every
thread, task and traceback frame must equal what the whole-trace reader
(`vesk.reader.load_whole`, over `from_records`) gives; and what the index holds is given
without reading the document."""
import math
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import msgpack
import pytest

import vesk
from vesk import db as store
from vesk import reader
from vesk.index import lazy
from vesk.store import connections
from vesk.store.location import is_server_url

from conftest import decode, fresh_postgres_database
from trace_programs import FAILING_TEST, REPO, TIMEOUT
from trace_programs import vesk as run_vesk

VARIED = '''
import asyncio
import threading
import helper


class Ledger:
    currency = "EUR"

    def __init__(self, owner):
        self.owner = owner
        self.entries = []

    def add(self, amount):
        if amount < 0:
            raise ValueError(f"negative amount {amount}")
        self.entries.append(amount)
        return len(self.entries)


def factorial(n):
    return 1 if n <= 1 else n * factorial(n - 1)


def countdown(n):
    while n > 0:
        yield n
        n -= 1


def left_open():
    yield "first"
    yield "second"


async def fetch(delay, value):
    await asyncio.sleep(delay)
    await asyncio.sleep(0)
    return value * 2


async def gather_all():
    return await asyncio.gather(fetch(0, 1), fetch(0, 2))


def worker(ledger, amounts):
    for amount in amounts:
        try:
            ledger.add(amount)
        except (ValueError, TypeError):
            pass


def long_message():
    raise KeyError("k" * 5000)


def main():
    ledger = Ledger("ann")
    for amount in (5, -1, 7):
        try:
            ledger.add(amount)
        except ValueError:
            pass
    factorial(6)
    total = sum(countdown(4))
    kept = left_open()
    next(kept)

    class Local:
        size = 3

    helpers = [threading.Thread(target=worker, args=(Ledger(f"t{i}"), [1, -2, "x" * 2000]), name=f"helper-{i}")
               for i in range(2)]
    for thread in helpers:
        thread.start()
    for thread in helpers:
        thread.join()
    try:
        long_message()
    except KeyError:
        pass
    print(asyncio.run(gather_all()), helper.twice([1] * 300), total, Local.size)
    return kept


held = main()
'''

HELPER = '''
def twice(values):
    return [value * 2 for value in values]


class Settings:
    level = 2
'''

TASKS = '''
import asyncio


def label(kind, n):
    return f"{kind}-{n}"


async def leaf(n):
    await asyncio.sleep(0)
    return label("leaf", n)


async def countdown(n):
    while n:
        await asyncio.sleep(0)
        yield label("count", n)
        n -= 1


async def never_suspends():
    return label("quick", 1)


async def spawner(n):
    children = [asyncio.create_task(leaf(10 * n + i), name=f"leaf-{n}-{i}") for i in range(2)]
    parts = [await leaf(n)]
    parts += [item async for item in countdown(2)]
    parts += await asyncio.gather(*children)
    return parts


async def failing():
    await asyncio.sleep(0)
    raise ValueError("task failed")


async def main():
    spawners = [asyncio.create_task(spawner(n), name=f"spawner-{n}") for n in range(2)]
    bad = asyncio.create_task(failing(), name="failing")
    await never_suspends()
    results = await asyncio.gather(*spawners)
    try:
        await bad
    except ValueError:
        pass
    return results


print(asyncio.run(main()))
'''

QUICK_TASK = '''
import asyncio


async def main():
    return 1


print(asyncio.run(main()))
'''

FAILS = '''
class Broken(Exception):
    pass


def parse(text):
    if not text.isdigit():
        raise Broken(f"not a number: {text!r}")
    return int(text)


def total(texts):
    return sum(parse(text) for text in texts)


def run():
    return total(["1", "2", "x"])


run()
'''

EXITS = '''
import sys


def finish(code):
    sys.exit(code)


def main():
    print("working")
    finish(3)


main()
'''

BUDGET = '''
def step(n):
    return n + 1


def loop(count):
    total = 0
    for i in range(count):
        total += step(i)
    return total


loop(40)
'''

PROGRAMS = {
    "varied": (VARIED, []),
    "varied in parts": (VARIED, ["--memory-limit", "4000"]),
    "asyncio tasks": (TASKS, []),
    "asyncio tasks in parts": (TASKS, ["--memory-limit", "3000"]),
    "a task that never suspends": (QUICK_TASK, []),
    "uncaught exception": (FAILS, []),
    "sys.exit": (EXITS, []),
    "budget": (BUDGET, ["--budget", "5"]),
    "no threads": (VARIED, ["--no-threads"]),
}


def run_program(store_url, root, name, env):
    source, options = PROGRAMS[name]
    folder = root / name.replace(" ", "_")
    folder.mkdir()
    (folder / "program.py").write_text(source)
    (folder / "helper.py").write_text(HELPER)
    before = {info.trace_id for info in store.list_traces(store_url)} if _stored(store_url) else set()
    run = run_vesk(["run", "--db", store_url, *options, "program.py"], folder, env)
    assert "Traceback" not in run.stderr or name == "uncaught exception", run.stderr
    connections.close_all()
    (new,) = [info.trace_id for info in store.list_traces(store_url) if info.trace_id not in before]
    return new


def _stored(store_url):
    return is_server_url(store_url) or __import__("os").path.exists(store_url)


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def traced(request, tmp_path_factory, vesk_env):
    """A store on each engine holding a trace of every program (name -> trace id), and the
    pytest traces of the sample suite with a failing test."""
    root = tmp_path_factory.mktemp("lazy")
    if request.param == "sqlite":
        url = str(root / "traces.sqlite3")
        traces = _make_all(url, root, vesk_env)
        yield url, traces
        connections.close_all()
        return
    with fresh_postgres_database() as url:
        yield url, _make_all(url, root, vesk_env)


def _make_all(url, root, env):
    traces = {name: run_program(url, root, name, env) for name in PROGRAMS}
    suite = root / "suite"
    shutil.copytree(REPO / "tests" / "sample_suite", suite, ignore=shutil.ignore_patterns("__pycache__"))
    (suite / "check_failing.py").write_text(FAILING_TEST)
    before = {info.trace_id for info in store.list_traces(url)}
    tests = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--vesk", "--vesk-db", url,
                            "check_failing.py", "check_calc.py"], cwd=suite, env=env, capture_output=True, text=True,
                           timeout=TIMEOUT)
    assert tests.returncode == 1 and "1 failed, 3 passed" in tests.stdout, tests.stdout + tests.stderr
    connections.close_all()
    for number, info in enumerate(info for info in store.list_traces(url) if info.trace_id not in before):
        traces[f"pytest {number}"] = info.trace_id
    return traces


# ---------------------------------------------------------------- the comparison

def packed(value):
    """A value as comparable bytes (NaN equal to NaN, 1 not equal to True)."""
    return msgpack.packb(value, use_bin_type=True, default=repr)


def same_time(a, b):
    return a == b or (a is None and b is None) or (isinstance(a, float) and isinstance(b, float)
                                                  and math.isnan(a) and math.isnan(b))


def index_of(call):
    return None if call is None else call.index


def exception_facts(exception):
    if exception is None:
        return None
    return (type(exception).__name__, exception.type, packed(exception.message), exception.line, str(exception))


def run_facts(runs):
    if runs is None:
        return None
    return [(run.start, run.end, packed(run.yielded), run.suspended) for run in runs]


CALL_FIELDS = ("frame_id", "name", "path", "start", "end", "raised", "call_site_line", "index", "depth",
               "started_in_trace", "phase", "ended_by_exit", "body", "task_number", "task")
CALL_PROPERTIES = ("suspended", "label", "file", "line", "duration", "returned")
TIMES = ("running_time", "awaited_time", "shown_start")


def call_facts(call):
    facts = {name: getattr(call, name) for name in CALL_FIELDS + CALL_PROPERTIES}
    facts.update(
        args=packed(call.args), return_value=packed(call.return_value), locals=packed(call.locals),
        exception=exception_facts(call.exception), parent=index_of(call.parent),
        children=[child.index for child in call.children], runs=run_facts(call.runs),
        resumptions=run_facts(call.resumptions), walk=[each.index for each in call.walk()],
        repr=repr(call),
    )
    return facts


def assert_same_call(lazy_call, eager_call):
    assert isinstance(lazy_call, reader.Call)
    lazy_facts, eager_facts = call_facts(lazy_call), call_facts(eager_call)
    for name, value in eager_facts.items():
        assert lazy_facts[name] == value, f"{eager_call.name} #{eager_call.index}: {name}"
    for name in TIMES:
        assert same_time(getattr(lazy_call, name), getattr(eager_call, name)), f"{eager_call.name}: {name}"


def assert_same_trace(lazy_trace, eager_trace):
    for name in ("trace_id", "source", "command_line", "commit", "version", "started_at", "test_nodeid", "outcome",
                 "info", "exit_status", "outcome_detail", "incomplete", "missing_parts"):
        assert getattr(lazy_trace, name) == getattr(eager_trace, name), name
    assert [(cut.path, cut.qualname, cut.calls, cut.recorded) for cut in lazy_trace.cut_functions] == \
           [(cut.path, cut.qualname, cut.calls, cut.recorded) for cut in eager_trace.cut_functions]
    lazy_calls, eager_calls = lazy_trace.calls(), eager_trace.calls()
    assert len(lazy_calls) == len(eager_calls)
    for lazy_call, eager_call in zip(lazy_calls, eager_calls):
        assert_same_call(lazy_call, eager_call)
    assert [(t.name, t.native_id, t.started_at, t.started_by, t.call_count, [c.index for c in t.calls])
            for t in lazy_trace.threads] == \
           [(t.name, t.native_id, t.started_at, t.started_by, t.call_count, [c.index for c in t.calls])
            for t in eager_trace.threads]
    def task_facts(trace):
        return [(t.number, t.name, t.thread, t.created_by, t.created_by_number, [c.index for c in t.calls],
                 [c.index for c in t.walk()]) for t in trace.tasks]

    assert task_facts(lazy_trace) == task_facts(eager_trace)
    assert program_exception_facts(lazy_trace) == program_exception_facts(eager_trace)
    assert [c.index for c in lazy_trace.raised_calls()] == [c.index for c in eager_trace.raised_calls()]
    for call in eager_calls[:: max(1, len(eager_calls) // 7)]:
        if call.frame_id is not None:
            assert lazy_trace.find(call.frame_id).index == eager_trace.find(call.frame_id).index
    assert repr(lazy_trace) == repr(eager_trace)


def program_exception_facts(trace):
    return [(e.type, packed(e.message), e.frames_omitted, str(e),
             [(f.path, f.qualname, f.frame_id, f.file, f.line, index_of(f.call)) for f in e.frames])
            for e in trace.program_exceptions] + [str(trace.ending_exception)]


def lazy_and_eager(url, trace_id):
    """(vesk.load's trace, the whole trace's), each read afresh."""
    connections.close_all()
    lazy_trace = vesk.load(trace_id, db=url)
    connections.close_all()
    return lazy_trace, reader.load_whole(trace_id, db=url)


# ---------------------------------------------------------------- the table

@pytest.mark.parametrize("name", [*PROGRAMS, *(f"pytest {n}" for n in range(4))])
def test_the_lazy_trace_equals_the_whole_trace_on_every_call(traced, name):
    url, traces = traced
    lazy_trace, eager_trace = lazy_and_eager(url, traces[name])
    assert isinstance(lazy_trace, lazy.LazyTrace), "read from the index, not whole"
    assert len(eager_trace.calls()) >= 2
    assert_same_trace(lazy_trace, eager_trace)


def test_the_table_covers_what_it_is_meant_to(traced):
    """The programs give the cases named: threads, parts, resumed generators and coroutines,
    tasks, raised calls, bodies, program exceptions, exits, budget cuts, test phases."""
    url, traces = traced
    whole = {name: reader.load_whole(trace_id, db=url) for name, trace_id in traces.items()}
    calls = {name: trace.calls() for name, trace in whole.items()}
    assert len(whole["varied"].threads) == 3 and len(whole["no threads"].threads) == 1
    assert store.trace_info(url, traces["varied in parts"]).parts > 3
    assert store.trace_info(url, traces["asyncio tasks in parts"]).parts > 3
    assert any(call.runs and len(call.runs) > 2 for call in calls["varied"])
    assert any(call.suspended for call in calls["varied"])  # left_open, never finished
    assert len(whole["asyncio tasks"].tasks) >= 6 and len(whole["a task that never suspends"].tasks) == 1
    assert {call.body for call in calls["varied"]} >= {"module", "class"}
    if sys.version_info >= (3, 12):  # 3.11 tells only the exception that ended the program
        assert any(call.exception is not None and len(call.exception.message) > 100 for call in calls["varied"])
    assert [call.exception is not None for call in whole["uncaught exception"].raised_calls()] == [True]
    assert whole["uncaught exception"].program_exceptions[0].frames[-1].call is not None
    assert any(call.ended_by_exit for call in calls["sys.exit"])
    assert whole["budget"].cut_functions
    assert {call.phase for name in traces if name.startswith("pytest") for call in calls[name]} >= {"call"}
    assert [trace.outcome for name, trace in whole.items() if name.startswith("pytest")].count("failed") == 1


# ---------------------------------------------------------------- stores in other states

def stored_index_rows(url, trace_id):
    connection = connections.database(url, writable=False)
    with connection.lock:
        return connection.execute("SELECT count(*) FROM call_index WHERE trace_id = ?", (trace_id,)).fetchone()[0]


def sql(url, statement, params=()):
    connections.close_all()
    if is_server_url(url):
        import psycopg

        with psycopg.connect(url, autocommit=True) as connection:
            connection.execute(statement.replace("?", "%s"), params)
    else:
        connection = sqlite3.connect(url)
        try:
            with connection:
                connection.execute(statement, params)
        finally:
            connection.close()


@pytest.mark.parametrize("name", ["varied in parts", "asyncio tasks"])
def test_a_trace_stored_without_its_index_is_indexed_on_first_read(traced, name):
    url, traces = traced
    trace_id = traces[name]
    sql(url, "DELETE FROM call_index WHERE trace_id = ?", (trace_id,))
    lazy_trace, eager_trace = lazy_and_eager(url, trace_id)
    assert isinstance(lazy_trace, lazy.LazyTrace)
    assert_same_trace(lazy_trace, eager_trace)
    assert stored_index_rows(url, trace_id) > 0  # made by that first read, and kept


def test_a_trace_with_a_part_missing_reads_the_parts_stored(traced):
    """The index is made from the parts there are (numbered on as if none were missing):
    values are read from the stored part each entry came from."""
    url, traces = traced
    trace_id = traces["varied in parts"]
    sql(url, "DELETE FROM trace_parts WHERE trace_id = ? AND part = 2", (trace_id,))
    lazy_trace, eager_trace = lazy_and_eager(url, trace_id)
    assert eager_trace.missing_parts == [2] and eager_trace.incomplete
    assert_same_trace(lazy_trace, eager_trace)


def reshape_part(url, trace_id, change):
    """Part 1 of the trace stored again with ``change(record)`` applied to each record (the index
    left to be made again from it)."""
    document = decode(store.load_trace(url, trace_id, part=1))
    for record in document["frames_of_interest"]:
        change(record)
    packed_document = msgpack.packb(document, use_bin_type=True)
    sql(url, "DELETE FROM trace_chunks WHERE trace_id = ? AND part = 1", (trace_id,))
    sql(url, "INSERT INTO trace_chunks (trace_id, part, chunk, compression, data) VALUES (?, 1, 0, 'none', ?)",
        (trace_id, packed_document))
    sql(url, "UPDATE trace_parts SET chunks = 1, size = ? WHERE trace_id = ? AND part = 1",
        (len(packed_document), trace_id))
    sql(url, "DELETE FROM call_index WHERE trace_id = ?", (trace_id,))


def wrong_types(record):
    if record.get("type") == "frame" and str(record.get("qualname")).endswith("add"):
        record.update(timestamp="noon", qualname=7, co_name=None, path=["x"], user_code_call_site="here")


def odd_places(record):
    if record.get("type") == "frame" and str(record.get("qualname")).endswith("factorial"):
        record["path"] = record["path"].rpartition(":")[0]  # no line
    if record.get("type") == "exception" and "line" in record:
        record["line"] = 0
        record["message"] = {"not": "text"}


def nan_times(record):
    if record.get("type") == "frame" and str(record.get("qualname")).endswith("countdown"):
        record["timestamp"] = {"call": math.nan, "return": math.inf}[record["event"]]


@pytest.mark.parametrize("change, name", [(wrong_types, "varied"), (odd_places, "no threads"),
                                          (nan_times, "varied in parts")])
def test_records_of_odd_shapes_read_as_the_whole_trace_reads_them(traced, change, name):
    url, traces = traced
    trace_id = traces[name]
    reshape_part(url, trace_id, change)
    lazy_trace, eager_trace = lazy_and_eager(url, trace_id)
    assert isinstance(lazy_trace, lazy.LazyTrace)
    assert_same_trace(lazy_trace, eager_trace)


# ---------------------------------------------------------------- what is read, and when

class CountedReads:
    def __init__(self, monkeypatch):
        self.records = 0
        self.whole = 0
        real_record, real_whole = lazy._Documents.record, lazy._Source._decode_whole

        def record(documents, *args):
            self.records += 1
            return real_record(documents, *args)

        def whole(source):
            self.whole += 1
            return real_whole(source)

        monkeypatch.setattr(lazy._Documents, "record", record)
        monkeypatch.setattr(lazy._Source, "_decode_whole", whole)


def test_what_the_index_holds_is_given_without_reading_the_document(traced, monkeypatch):
    url, traces = traced
    counted = CountedReads(monkeypatch)
    trace = vesk.load(traces["varied"], db=url)
    for call in trace.calls():
        (call.name, call.start, call.end, call.raised, call.exception, call.depth, call.phase, call.body,
         call.started_in_trace, call.call_site_line, call.parent, call.children, call.index, call.ended_by_exit,
         call.duration, call.returned, call.label, call.shown_start, call.suspended)
        (call.file, call.line)
        if call.line:
            call.path
        if not lazy._empty(call, "runs"):  # not a generator that was suspended
            (call.runs, call.running_time, call.awaited_time, call.resumptions)
        (call.task_number, call.task)
    [(task.number, task.name, task.thread, task.calls) for task in trace.tasks]
    assert counted.records == 0 and counted.whole == 0
    # The values are read when asked, once.
    module = trace.threads[0].calls[0]
    module.locals, module.frame_id, module.locals
    assert counted.records == 2 and counted.whole == 0
    # A generator's runs: the whole trace, once.
    resumed = next(call for call in trace.calls() if call.name.endswith("countdown"))
    assert len(resumed.runs) == 5 and trace.tasks and module.task_number is None
    assert counted.whole == 1


def test_a_value_set_by_hand_is_kept(traced):
    url, traces = traced
    trace = vesk.load(traces["varied"], db=url)
    call = trace.threads[0].calls[0].children[0]
    call.args = {"mine": 1}
    call.return_value = "changed"
    assert (call.args, call.return_value) == ({"mine": 1}, "changed")
    assert call.locals is not None  # still read from the record


def test_an_index_that_cannot_be_read_falls_back_to_the_whole_trace(traced, monkeypatch):
    url, traces = traced
    monkeypatch.setattr(lazy, "_vesk", type("Broken", (), {"_call_children": staticmethod(
        lambda entries: (_ for _ in ()).throw(ValueError("damaged"))), "_subtree_sizes": None}))
    trace = vesk.load(traces["varied"], db=url)
    assert type(trace) is reader.Trace
    assert_same_trace(trace, reader.load_whole(traces["varied"], db=url))


def test_a_document_damaged_after_its_index_was_made_fails_when_its_values_are_read(tmp_path):
    """The tree comes from the index made at the save; a value read from a damaged document
    is one clear DamagedTraceError, as every reader gives it."""
    db = str(tmp_path / "traces.sqlite3")
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent('''
        def leaf(n):
            return {"n": n}

        for n in range(50):
            leaf(n)
    '''))
    subprocess.run([sys.executable, "-m", "vesk", "run", "--db", db, str(program)], cwd=tmp_path, check=True,
                   capture_output=True, timeout=TIMEOUT)
    (info,) = store.list_traces(db)
    document = store.load_trace(db, info.trace_id, part=1)
    cut = document[: len(document) // 2]
    with sqlite3.connect(db) as connection:
        connection.execute("UPDATE trace_chunks SET compression = 'none', data = ? WHERE trace_id = ?",
                           (cut, info.trace_id))
        connection.execute("UPDATE trace_parts SET size = ? WHERE trace_id = ?", (len(cut), info.trace_id))
    connections.close_all()
    trace = vesk.load(info.trace_id, db=db)
    assert len(trace.calls()) == 51
    with pytest.raises(store.DamagedTraceError, match=info.trace_id):
        [call.locals for call in trace.calls()]
