"""Where records are stored: the main list, the per-thread lists, and the
per-test traces cut by "start_test" and "end_test" marker records."""
import functools
import logging
import threading

import pytest

import vesk.db
import vesk.plugins
from conftest import decode, load_functions, tracing

ORIGINAL_TRACE_ID = "trc_01J0000000000000000000TEST"
LIBRARY_FILE = "/v/site-packages/lib/threads.py"

CASE_SOURCE = """\
def before():
    return 'before'

def begin_case():
    return 'begun'

def first_work():
    return 1

def second_work():
    return 2

def end_case():
    return 'ended'

def after():
    return 'after'
"""
CASE_NAMES = ("before", "begin_case", "first_work", "second_work", "end_case", "after")


def marker_plugins(fragment):
    """Two processors for each marked function, so that the order of several
    plugin records within one batch shows."""
    def description(co_name, call_type, return_type):
        return {"co_names": [co_name], "path_fragment": fragment,
                "call_type": call_type, "return_type": return_type}

    return [
        description("begin_case", "pre_start", "begin_r1"),
        description("begin_case", "start_test", "begin_r2"),
        description("end_case", "end_c1", "after_end"),
        description("end_case", "end_c2", "end_test"),
    ]


def summary(records, co_names=CASE_NAMES):
    """Frame records as "name:event" (of the given functions only), plugin records as their type.

    The record naming the thread that started a thread (where the interpreter
    tells it: 3.12 and newer) is left out.
    """
    result = []
    for record in records:
        if record["type"] == "thread":
            continue
        if record["type"] != "frame":
            result.append(record["type"])
        elif record["co_name"] in co_names:
            result.append(f"{record['co_name']}:{record['event']}")
    return result


@pytest.fixture
def cases(tmp_path, monkeypatch):
    """The case functions, claimed by the marker plugins through their file name."""
    monkeypatch.setattr(vesk.plugins, "load_plugin_data", lambda config: marker_plugins("/cases/"))
    return load_functions(CASE_SOURCE, str(tmp_path / "cases" / "case.py"))


@pytest.fixture
def saves(monkeypatch):
    """Every save_trace_in_sqlite call, passed on to the real one."""
    calls = []
    real = vesk.db.save_trace_in_sqlite

    def save(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(vesk.db, "save_trace_in_sqlite", save)
    return calls


def run_case(cases, work):
    cases["begin_case"]()
    cases[work]()
    cases["end_case"]()


FIRST_CASE = [
    "start_test", "begin_case:call", "begin_case:return", "begin_r2", "begin_r1",
    "first_work:call", "first_work:return",
    "end_c1", "end_c2", "end_case:call", "end_case:return", "end_test",
]


def test_markers_are_plain_records_without_one_trace_per_test(make_profiler, cases, saves):
    profiler = make_profiler()
    with tracing(profiler) as zorv:
        cases["before"]()
        run_case(cases, "first_work")
        cases["after"]()
    trace = decode(zorv.build_trace())
    assert saves == []
    assert trace["trace_id"] == ORIGINAL_TRACE_ID
    # On "call" the plugin records come before the frame record, on "return"
    # after it and in reverse processor order.
    assert summary(trace["frames_of_interest"]) == (
        ["before:call", "before:return", "pre_start"] + FIRST_CASE + ["after_end", "after:call", "after:return"]
    )


def test_one_trace_per_test(make_profiler, cases, saves):
    profiler = make_profiler(one_trace_per_test=True)
    with tracing(profiler) as zorv:
        cases["before"]()
        run_case(cases, "first_work")
        cases["after"]()
        run_case(cases, "second_work")
        cases["after"]()
    remaining = decode(zorv.build_trace())

    assert len(saves) == 2
    saved_ids = []
    for args, kwargs in saves:
        db_path, trace_id = args
        assert db_path == profiler.db_path
        assert list(kwargs) == ["timeout", "msgpack"]
        assert kwargs["timeout"] == 60
        document = decode(kwargs["msgpack"])
        assert document["trace_id"] == trace_id
        assert trace_id.startswith("trc_") and len(trace_id) == 30
        # The save went through to the real database.
        assert vesk.db.load_trace(db_path, trace_id) == kwargs["msgpack"]
        saved_ids.append(trace_id)
    first_id, second_id = saved_ids
    assert len({ORIGINAL_TRACE_ID, first_id, second_id}) == 3

    # Each trace starts at its "start_test" marker: what came before it, the
    # plugin record ahead of the marker in its own batch included, is gone.
    # Each ends at its "end_test" marker; the plugin record after the marker
    # in the same batch opens the next stretch.
    first = decode(saves[0][1]["msgpack"])["frames_of_interest"]
    second = decode(saves[1][1]["msgpack"])["frames_of_interest"]
    assert summary(first) == FIRST_CASE
    assert summary(second) == [
        entry.replace("first_work", "second_work") for entry in FIRST_CASE
    ]
    # After the last test the trace identifier stays until the next start.
    assert remaining["trace_id"] == second_id
    assert summary(remaining["frames_of_interest"]) == ["after_end", "after:call", "after:return"]


def test_start_test_throws_away_an_unfinished_trace(make_profiler, cases, saves):
    profiler = make_profiler(one_trace_per_test=True)
    with tracing(profiler) as zorv:
        cases["begin_case"]()
        cases["first_work"]()
        cases["begin_case"]()
        cases["second_work"]()
    trace = decode(zorv.build_trace())
    assert saves == []
    assert trace["trace_id"] != ORIGINAL_TRACE_ID
    assert summary(trace["frames_of_interest"]) == [
        "start_test", "begin_case:call", "begin_case:return", "begin_r2", "begin_r1",
        "second_work:call", "second_work:return",
    ]


def test_failed_save_at_end_test_is_reported_and_keeps_the_records(make_profiler, cases, monkeypatch):
    def refuse(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(vesk.db, "save_trace_in_sqlite", refuse)
    warnings = []
    monkeypatch.setattr(logging.getLogger("vesk"), "warning", lambda *args, **kwargs: warnings.append((args, kwargs)))
    profiler = make_profiler(one_trace_per_test=True)
    with tracing(profiler) as zorv:
        run_case(cases, "first_work")
        assert cases["after"]() == "after"
    trace = decode(zorv.build_trace())

    ((args, kwargs),) = warnings
    assert args[1:4] == (cases["end_case"].__code__.co_filename, "end_case", "return")
    assert isinstance(kwargs["exc_info"], OSError)
    # The trace that could not be saved is back in the store, ahead of what
    # came later; the plugin record behind the marker is dropped.
    assert summary(trace["frames_of_interest"]) == FIRST_CASE + ["after:call", "after:return"]
    assert trace["trace_id"] != ORIGINAL_TRACE_ID


def test_start_test_empties_the_lists_of_every_thread(make_profiler, cases, saves):
    profiler = make_profiler(one_trace_per_test=True, config={"threading": True})
    def run_worker(name):
        worker = threading.Thread(target=cases[name])
        worker.start()
        worker.join(30)
        assert not worker.is_alive()
        return worker.native_id

    with tracing(profiler) as zorv:
        run_worker("first_work")
        cases["begin_case"]()
        later_worker = run_worker("second_work")
    trace = decode(zorv.build_trace())
    assert list(trace["frames"]) == [later_worker]
    assert summary(trace["frames"][later_worker]) == ["second_work:call", "second_work:return"]
    assert summary(trace["frames_of_interest"]) == [
        "start_test", "begin_case:call", "begin_case:return", "begin_r2", "begin_r1",
    ]


THREAD_SOURCE = """\
def main_outer(start_worker):
    worker = start_worker()
    worker.join(30)
    return worker

def worker_task():
    return 'worker'
"""

# Untraced helpers for worker threads, compiled as library code.
LIBRARY_SOURCE = """\
import threading

def without_native_id(function):
    threading.current_thread()._native_id = None
    return function()
"""


def trace_with_worker(make_profiler, trace_call, config, target_of):
    """main_outer runs on the main thread and waits for a worker running worker_task."""
    namespace = load_functions(THREAD_SOURCE, "/p/app/threads.py")
    target = target_of(namespace["worker_task"])
    profiler = make_profiler(config=config)

    def run():
        # Follow new threads whatever the configuration says, so that the
        # store, not the registration, decides where their records go.
        threading.setprofile(profiler.zorv_profiler.register_threading_profiler)

        def start_worker():
            worker = threading.Thread(target=target)
            worker.start()
            return worker

        return namespace["main_outer"](start_worker)

    worker, trace = trace_call(run, profiler=profiler)
    assert not worker.is_alive()
    return worker, trace


def test_without_threading_every_thread_stores_in_handling_order(make_profiler, trace_call):
    worker, trace = trace_with_worker(make_profiler, trace_call, {"threading": False}, lambda task: task)
    records = trace["frames_of_interest"]
    assert summary(records, ("main_outer", "worker_task")) == [
        "main_outer:call", "worker_task:call", "worker_task:return", "main_outer:return",
    ]
    natives = [r["thread_native_id"] for r in records if r.get("co_name") in ("main_outer", "worker_task")]
    assert natives == [threading.get_native_id(), worker.native_id, worker.native_id, threading.get_native_id()]
    assert trace["frames"] == {}


def test_with_threading_other_threads_store_apart(make_profiler, trace_call):
    worker, trace = trace_with_worker(make_profiler, trace_call, {"threading": True}, lambda task: task)
    assert worker.native_id != threading.get_native_id()
    assert summary(trace["frames_of_interest"], ("main_outer", "worker_task")) == [
        "main_outer:call", "main_outer:return",
    ]
    assert set(trace["frames"]) == {worker.native_id}
    worker_records = trace["frames"][worker.native_id]
    assert summary(worker_records, ("main_outer", "worker_task")) == ["worker_task:call", "worker_task:return"]
    assert {r["thread_native_id"] for r in worker_records} == {worker.native_id}
    assert trace["main_thread_id"] == threading.get_native_id()


def test_thread_without_native_id_stores_in_frames_of_interest(make_profiler, trace_call):
    helper = load_functions(LIBRARY_SOURCE, LIBRARY_FILE)["without_native_id"]

    # No traced frame runs on the worker before its native id is gone.
    _, trace = trace_with_worker(make_profiler, trace_call, {"threading": True}, lambda task: functools.partial(helper, task))
    records = trace["frames_of_interest"]
    assert summary(records, ("main_outer", "worker_task")) == [
        "main_outer:call", "worker_task:call", "worker_task:return", "main_outer:return",
    ]
    assert [r["thread_native_id"] for r in records if r.get("co_name") == "worker_task"] == [None, None]
    assert trace["frames"] == {}
