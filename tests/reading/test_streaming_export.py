"""`vesk export` streams the stored records: its files hold the same events, with the
same fields, as the whole-trace renderers (`chrome.render`, `speedscope.render` of
`vesk.load`) give, for a varied program stored whole or in parts on either engine;
for the shop and test traces, for hand-made records no program makes, and for a
trace whose call index is damaged. The streamed speedscope profiles keep each call's
open before its close (the whole-trace ones sorted a call with no duration the other
way round). And the export's memory does not grow with the trace."""

import json
import sqlite3
import subprocess
import sys
import textwrap
import threading
from collections import Counter

import msgpack
import pytest

from vesk.reader import load_whole
import vesk
from vesk import db as store
from vesk.render import chrome, speedscope
from conftest import load_functions, tracing
from trace_programs import TIMEOUT, make_traces

RENDERERS = {"chrome": chrome, "speedscope": speedscope}

PROGRAM = textwrap.dedent("""
    import asyncio
    import sys
    import threading

    class Basket:
        limit = 3

        def __init__(self, owner):
            self.owner = owner
            self.items = []

        def add(self, item):
            if len(self.items) >= self.limit:
                raise OverflowError(f"{self.owner}'s basket is full")
            self.items.append(item)
            return len(self.items)

    def fill(basket, items):
        for item in items:
            try:
                basket.add(item)
            except OverflowError:
                return False
        return True

    def squares(n):
        for i in range(n):
            yield i * i

    async def fetch(value):
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        return value * 2

    async def fetch_both():
        return await asyncio.gather(fetch(1), fetch(2))

    def depth(n):
        return n if n == 0 else depth(n - 1)

    def waiting(forever):
        yield 1
        forever.wait()
        yield 2

    def blocked(forever):
        steps = waiting(forever)
        next(steps)
        next(steps)  # the generator's second run never ends

    KEPT = []

    def check(total):
        if sys.argv[1:] == ["raise"]:
            raise LookupError(f"no basket holds {total}")
        sys.exit(0 if total else 1)

    def main():
        fill(Basket("ann"), ["apple", "pear", "fig", "kiwi"])
        total = sum(squares(5))
        KEPT.append(squares(3))
        next(KEPT[0])  # suspended, never resumed: its call never finishes
        depth(30)
        asyncio.run(fetch_both())
        helper = threading.Thread(target=fill, args=(Basket("bob"), ["x" * 900] * 4), name="helper")
        helper.start()
        helper.join()
        # Still inside its calls when the program ends: they never return.
        threading.Thread(target=blocked, args=(threading.Event(),), name="sleeper", daemon=True).start()
        check(total)

    main()
""")


def run_program(db, directory, env, *extra, ending="exit"):
    """`vesk run` of the program into ``db``, ending through sys.exit or an uncaught exception; its trace id."""
    script = directory / "basket.py"
    script.write_text(PROGRAM)
    run = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", db, *extra, str(script), ending],
                         cwd=directory, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode == (0 if ending == "exit" else 1), run.stderr
    return store.list_traces(db, limit=1)[0].trace_id


def exported(db, trace_id, form, directory, env):
    """The document `vesk export` writes, parsed."""
    out = directory / f"{trace_id}.{form}.json"
    result = subprocess.run([sys.executable, "-m", "vesk", "export", trace_id, "--db", db, "--format", form,
                             "-o", str(out)], cwd=directory, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    document = json.loads(out.read_text(encoding="utf-8"))
    calls = len(load_whole(trace_id, db=db).calls())
    assert f"({form}, {calls} calls)" in result.stdout
    return document


def rendered(db, trace_id, form):
    """What the whole-trace renderer makes of the trace, as its JSON reads back."""
    document = RENDERERS[form].render(load_whole(trace_id, db=db))
    return json.loads(json.dumps(document, ensure_ascii=False, allow_nan=False))


def as_text(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=False)


def assert_same_chrome(new, old):
    assert {key: value for key, value in new.items() if key != "traceEvents"} == \
           {key: value for key, value in old.items() if key != "traceEvents"}
    assert Counter(map(as_text, new["traceEvents"])) == Counter(map(as_text, old["traceEvents"]))
    assert new["traceEvents"][0]["name"] == "process_name"


def resolved_events(document, profile):
    """A profile's events with each frame given by its fields rather than its number."""
    frames = document["shared"]["frames"]
    return [(event["type"], as_text(frames[event["frame"]]), event["at"]) for event in profile["events"]]


def assert_nested_in_time_order(events):
    """Each close ends the frame opened last, and times never go back."""
    stack, last_at = [], float("-inf")
    for kind, frame, at in events:
        assert at >= last_at
        last_at = at
        if kind == "O":
            stack.append(frame)
        else:
            assert kind == "C" and stack and stack.pop() == frame
    assert stack == []


def assert_same_speedscope(new, old):
    """The same document, but for the order of the frames table and of events at one instant."""
    unlisted = ("shared", "profiles")
    assert {k: v for k, v in new.items() if k not in unlisted} == {k: v for k, v in old.items() if k not in unlisted}
    new_frames = list(map(as_text, new["shared"]["frames"]))
    assert len(set(new_frames)) == len(new_frames)
    assert sorted(new_frames) == sorted(map(as_text, old["shared"]["frames"]))
    assert len(new["profiles"]) == len(old["profiles"])
    for new_profile, old_profile in zip(new["profiles"], old["profiles"]):
        assert {k: v for k, v in new_profile.items() if k != "events"} == \
               {k: v for k, v in old_profile.items() if k != "events"}
        events = resolved_events(new, new_profile)
        assert Counter(events) == Counter(resolved_events(old, old_profile))
        assert_nested_in_time_order(events)


def assert_same_document(form, new, old):
    (assert_same_chrome if form == "chrome" else assert_same_speedscope)(new, old)


@pytest.fixture
def stored_program(store_db, tmp_path, vesk_env):
    """The program's trace on each engine, stored whole and stored in small parts, and once
    ended by an uncaught exception."""
    ids = {"whole": run_program(store_db, tmp_path, vesk_env),
           "parts": run_program(store_db, tmp_path, vesk_env, "--memory-limit", "4000"),
           "uncaught": run_program(store_db, tmp_path, vesk_env, ending="raise")}
    assert store.trace_info(store_db, ids["whole"]).parts == 1
    assert store.trace_info(store_db, ids["parts"]).parts > 3
    return store_db, ids, tmp_path, vesk_env


def test_the_program_gives_every_kind_of_call(stored_program):
    """What the comparisons below rest on: the trace holds each case they are about."""
    db, ids, _, _ = stored_program
    for trace_id in ids.values():
        events = [event for event in rendered(db, trace_id, "chrome")["traceEvents"] if event["ph"] == "X"]
        names = Counter(event["name"] for event in events)
        assert names["__main__.depth"] == 31 and names["module __main__"] == 1 and names["class Basket body"] == 1
        assert {"raised", "call"} == {event["cat"] for event in events}
        assert any(event["args"].get("raised") for event in events if event["name"] == "__main__.Basket.add")
        assert any(event["args"].get("run") == "3 of 3" for event in events if event["name"] == "__main__.fetch")
        never_returned = {event["name"] for event in events if event["args"].get("returned") is False}
        assert {"__main__.blocked", "__main__.squares", "__main__.waiting"} <= never_returned
        assert any(event["args"].get("run") == "2 of 2" for event in events if event["name"] == "__main__.waiting")
        assert len({event["tid"] for event in events}) == 3
        raised = {event["name"]: event["args"].get("exception", {}).get("type") for event in events
                  if event["args"].get("raised")}
        if trace_id == ids["uncaught"]:
            assert raised["__main__.check"] == "LookupError"  # on 3.11 from the program's traceback
        if sys.version_info >= (3, 12):
            assert raised["__main__.Basket.add"] == "OverflowError"


@pytest.mark.parametrize("form", sorted(RENDERERS))
@pytest.mark.parametrize("stored_as", ["whole", "parts", "uncaught"])
def test_streamed_export_equals_the_whole_trace_render(stored_program, form, stored_as):
    db, ids, directory, env = stored_program
    trace_id = ids[stored_as]
    assert_same_document(form, exported(db, trace_id, form, directory, env), rendered(db, trace_id, form))


@pytest.fixture(scope="module")
def shop_and_tests(tmp_path_factory, vesk_env):
    """The example shop under `vesk run` (two threads) and a sample suite's tests under `pytest --vesk`."""
    root = tmp_path_factory.mktemp("streamed_shop")
    return str(make_traces(root, vesk_env)), root, vesk_env


@pytest.mark.parametrize("form", sorted(RENDERERS))
def test_streamed_export_equals_the_whole_trace_render_for_runs_and_tests(shop_and_tests, form):
    db, root, env = shop_and_tests
    traces = store.list_traces(db)
    assert {info.source for info in traces} == {"vesk run", "pytest"}
    for info in traces:
        new = exported(db, info.trace_id, form, root, env)
        assert_same_document(form, new, rendered(db, info.trace_id, form))
        if info.test_nodeid:  # the test names the document
            assert info.test_nodeid in json.dumps(new)


# A thread that is inside its calls when the first document is taken: the second
# holds their returns only, calls that began before tracing.
OUTLIVING = '''
def blocked(started, release):
    started.set()
    release.wait(10)
    return "released"

def waiter(started, release):
    return blocked(started, release)
'''


def test_calls_begun_before_tracing_open_before_they_close(store_db, make_profiler, tmp_path, vesk_env):
    """Such a call is placed at its return, with no duration; the whole-trace speedscope
    profile sorted its close before its open there, the streamed one keeps them in order."""
    functions = load_functions(OUTLIVING, "/p/app/outliving.py")
    started, release = threading.Event(), threading.Event()
    with tracing(make_profiler(config={"threading": True})) as profiler:
        worker = threading.Thread(target=functions["waiter"], args=(started, release), name="worker")
        worker.start()
        started.wait(10)
        profiler.build_trace()  # the calls, left behind
        release.set()
        worker.join(10)
        returns_only = profiler.build_trace()
    trace_id = "trc_01J0000000000000000000LONE"
    store.save_trace_in_sqlite(store_db, trace_id, timeout=5, msgpack=returns_only)

    for form in sorted(RENDERERS):
        new = exported(store_db, trace_id, form, tmp_path, vesk_env)
        assert_same_document(form, new, rendered(store_db, trace_id, form))
    worker_profile = next(profile for profile in new["profiles"] if profile["name"].startswith("worker"))
    kinds = [(event["type"], new["shared"]["frames"][event["frame"]]["name"]) for event in worker_profile["events"]]
    assert kinds == [("O", "fixture_module.blocked"), ("C", "fixture_module.blocked"),
                     ("O", "fixture_module.waiter"), ("C", "fixture_module.waiter")]


# What is wrong with a stored call index, as SQL over its rows.
INDEX_DAMAGE = {
    "a chunk that does not decompress": "UPDATE call_index SET data = X'00ff00ff' WHERE trace_id = ? AND part = 2",
    "no index (stored before there was one)": "DELETE FROM call_index WHERE trace_id = ?",
    "a part's index missing": "DELETE FROM call_index WHERE trace_id = ? AND part = 3",
}


@pytest.mark.parametrize("damage", sorted(INDEX_DAMAGE))
def test_a_damaged_call_index_is_made_anew_and_exports_the_same(tmp_path, vesk_env, damage):
    db = str(tmp_path / "traces.sqlite3")
    trace_id = run_program(db, tmp_path, vesk_env, "--memory-limit", "4000")
    with sqlite3.connect(db) as connection:
        assert connection.execute(INDEX_DAMAGE[damage], (trace_id,)).rowcount
    for form in sorted(RENDERERS):
        assert_same_document(form, exported(db, trace_id, form, tmp_path, vesk_env), rendered(db, trace_id, form))


def frame(event, frame_id, time, line=1, thread=(1, "MainThread")):
    """A frame record as the tracer writes it, of function f<frame id>."""
    return {"type": "frame", "event": event, "frame_id": frame_id, "co_name": f"f{frame_id}",
            "qualname": f"app.f{frame_id}", "path": f"app.py:{line}", "timestamp": time, "locals": {"n": line},
            "arg": line, "thread_native_id": thread[0], "thread": thread[1]}


def no_thread_id(record):
    return {key: value for key, value in record.items() if key != "thread_native_id"}


# Records no program of the tests' makes, as a damaged or unusual document may hold them:
# (name, main thread's records, another thread's records).
HAND_MADE = [
    ("returns without their calls, and calls left open under a return",
     [frame("call", "a", 1.0), frame("call", "b", 2.0), frame("call", "c", 3.0), frame("return", "x", 4.0),
      frame("return", "a", 5.0), frame("return", "y", 6.0)], []),
    ("calls whose start time is not recorded",
     [frame("call", "a", None), frame("call", "b", "noon"), frame("call", "c", 3.0), frame("return", "c", 4.0),
      frame("return", "b", 5.0), frame("return", "a", 6.0)], []),
    ("a generator resumed after its caller returned, then raising",
     [frame("call", "outer", 1.0), frame("call", "gen", 2.0), frame("return", "gen", 3.0),
      {"type": "suspension", "frame_id": "gen"}, frame("return", "outer", 4.0), frame("call", "later", 5.0),
      frame("call", "gen", 6.0), frame("return", "gen", 7.0),
      {"type": "exception", "frame_id": "gen", "exception_type": "ValueError", "message": "late", "line": 4},
      frame("return", "later", 8.0)], []),
    ("threads without a native id",
     [frame("call", "a", 1.0), frame("return", "a", 2.0)],
     [no_thread_id(frame("call", "t", 1.5, thread=(None, "worker"))),
      no_thread_id(frame("return", "t", 2.5, thread=(None, "worker")))]),
]


@pytest.mark.parametrize("name, main_records, other_records", HAND_MADE, ids=[case[0] for case in HAND_MADE])
def test_hand_made_records_export_as_the_whole_trace_renders_them(tmp_path, vesk_env, name, main_records,
                                                                  other_records):
    db = str(tmp_path / "traces.sqlite3")
    trace_id = "trc_01J0000000000000000000HAND"
    document = {"trace_id": trace_id, "main_thread_id": 1, "timestamp": 1.0, "meta": {"source": "tests"},
                "frames_of_interest": main_records, "frames": {2: other_records} if other_records else {}}
    store.save_trace(db, trace_id, msgpack.packb(document))
    for form in sorted(RENDERERS):
        new = exported(db, trace_id, form, tmp_path, vesk_env)
        old = rendered(db, trace_id, form)
        if form == "chrome":
            assert_same_chrome(new, old)
        else:  # the order of events at one instant is the streamed export's own: compare them as sets
            assert sorted(map(as_text, new["shared"]["frames"])) == sorted(map(as_text, old["shared"]["frames"]))
            assert [Counter(resolved_events(new, profile)) for profile in new["profiles"]] == \
                   [Counter(resolved_events(old, profile)) for profile in old["profiles"]]


def test_a_run_begun_after_every_other_time_ends_where_it_began(tmp_path, vesk_env):
    """A generator resumed in another thread after the main thread's last record, its run never
    ending (a daemon thread's, still running when the program ends): the run, and the call left
    open around it, end at that run's start, the trace's last time, not at the last time of the
    calls' starts and ends, before the run began."""
    db = str(tmp_path / "traces.sqlite3")
    trace_id = "trc_01J0000000000000000000LATE"
    worker = (2, "sleeper")
    main_records = [frame("call", "a", 1.0), frame("return", "a", 4.0)]
    other_records = [frame("call", "blocked", 1.5, thread=worker), frame("call", "gen", 2.0, thread=worker),
                     frame("return", "gen", 3.0, thread=worker), {"type": "suspension", "frame_id": "gen"},
                     frame("call", "gen", 6.0, thread=worker)]
    document = {"trace_id": trace_id, "main_thread_id": 1, "timestamp": 1.0, "meta": {"source": "tests"},
                "frames_of_interest": main_records, "frames": {2: other_records}}
    store.save_trace(db, trace_id, msgpack.packb(document))
    for form in sorted(RENDERERS):
        new, old = exported(db, trace_id, form, tmp_path, vesk_env), rendered(db, trace_id, form)
        assert_same_document(form, new, old)
        if form == "chrome":
            spans = sorted((event["name"], event["dur"]) for event in new["traceEvents"] if event.get("ph") == "X")
            assert spans == [("app.fa", 3_000_000), ("app.fblocked", 4_500_000), ("app.fgen", 0),
                             ("app.fgen", 1_000_000)]
        else:
            for profile in new["profiles"]:
                assert_nested_in_time_order(resolved_events(new, profile))


MANY_CALLS = textwrap.dedent("""
    import sys

    def leaf(i):
        return i * 2

    def branch(n, base):
        return sum(leaf(base + j) for j in range(n))

    for i in range(int(sys.argv[1])):
        branch(99, i)
""")

# Runs the export in a child of its own: the peak memory of that child alone, in KiB.
MEASURED_EXPORT = """
import resource, subprocess, sys
subprocess.run([sys.executable, "-m", "vesk", "export", *sys.argv[1:]], check=True, capture_output=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def test_export_memory_does_not_grow_with_the_trace(tmp_path, vesk_env):
    measuring_env = vesk_env
    if "ASAN_OPTIONS" in vesk_env:
        # Without the sanitizer's quarantine, resident memory shows what is kept.
        measuring_env = {**vesk_env, "ASAN_OPTIONS": vesk_env["ASAN_OPTIONS"] +
                         ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}
    script = tmp_path / "many.py"
    script.write_text(MANY_CALLS)
    peaks = {}
    for label, batches in (("small", 10), ("large", 2000)):  # 1,000 and 200,000 calls of branch and leaf
        db = str(tmp_path / f"{label}.sqlite3")
        run = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", db, "--budget", "0", str(script),
                              str(batches)], cwd=tmp_path, env=vesk_env, capture_output=True, text=True,
                             timeout=TIMEOUT)
        assert run.returncode == 0, run.stderr
        (info,) = store.list_traces(db)
        assert info.records >= batches * 100 * 2
        for form in sorted(RENDERERS):
            out = tmp_path / f"{label}.{form}.json"
            measured = subprocess.run([sys.executable, "-c", MEASURED_EXPORT, info.trace_id, "--db", db,
                                       "--format", form, "-o", str(out)], cwd=tmp_path, env=measuring_env,
                                      capture_output=True, text=True, timeout=TIMEOUT)
            assert measured.returncode == 0, measured.stderr
            peaks[label, form] = int(measured.stdout)
            assert out.stat().st_size > batches * 100 * 50  # the events are all there
    for form in RENDERERS:
        assert peaks["large", form] - peaks["small", form] < 60 * 1024, peaks
