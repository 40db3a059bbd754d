"""Generators and coroutines: a suspension (yield, await) is a "return"
record followed by a suspension record, its resumption a "call" record with
the same frame identifier, which the frame keeps until it really returns or
raises."""
import asyncio
import gc
import sys

import pytest

from conftest import load_functions

SOURCE = '''
import asyncio

def numbers():
    received = yield 1
    while True:
        try:
            received = yield received
        except KeyError:
            return "thrown"

def exhaust():
    return list(countdown(2))

def countdown(n):
    while n:
        yield n
        n -= 1

def step_through():
    gen = numbers()
    return drive(gen)

def drive(gen):
    seen = [next(gen), gen.send(7)]
    try:
        gen.throw(KeyError)
    except StopIteration as stop:
        seen.append(stop.value)
    return seen

def close_suspended():
    # Suspended inside a try block: from 3.13 closing a generator suspended
    # outside one finishes it without running its frame.
    gen = numbers()
    next(gen)
    gen.send(1)
    gen.close()

def never_started():
    gen = numbers()
    del gen

def close_never_started():
    gen = numbers()
    gen.close()

async def leaf(value):
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    return value * 2

async def root():
    return await leaf(1) + await leaf(2)

async def sleeper():
    await asyncio.sleep(10)

async def cancel_one():
    task = asyncio.ensure_future(sleeper())
    await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        return "cancelled"

async def ticks(n):
    for i in range(n):
        await asyncio.sleep(0)
        yield i

async def collect_ticks():
    return [i async for i in ticks(3)]
'''


@pytest.fixture(scope="module")
def app():
    return load_functions(SOURCE, "/p/app/suspend.py")


def own_records(document, *co_names):
    """(type, event or None, co_name or None, frame_id) of the main thread's records, for the named code."""
    picked = []
    last_name = None
    for record in document["frames_of_interest"]:
        if record.get("type") == "frame":
            last_name = record["co_name"]
            if last_name in co_names:
                picked.append(("frame", record["event"], last_name, record["frame_id"]))
        elif record.get("type") in ("suspension", "exception") and last_name in co_names:
            picked.append((record["type"], None, last_name, record["frame_id"]))
    return picked


def shape(picked, name):
    """The kinds of the records of `name`: "call", "return", "suspension", "exception"."""
    return [event or kind for kind, event, co_name, _ in picked if co_name == name]


def ids_of(picked, name):
    return {frame_id for _, _, co_name, frame_id in picked if co_name == name}


@pytest.mark.parametrize(
    "entry, expected, ends",
    [
        # next, send, then throw() caught inside, which returns.
        ("step_through", [1, 7, "thrown"], ["call", "return", "suspension", "call", "return", "suspension",
                                             "call", "return"]),
        # A for loop runs the generator to its end.
        ("exhaust", [2, 1], ["call", "return", "suspension", "call", "return", "suspension", "call", "return"]),
        # close() throws GeneratorExit into the suspended frame, which ends by it.
        ("close_suspended", None, ["call", "return", "suspension", "call", "return", "suspension",
                                   "call", "return", "exception"]),
    ],
)
def test_a_generator_keeps_its_frame_id_across_suspensions(trace_call, app, entry, expected, ends):
    result, trace = trace_call(app[entry])
    assert result == expected
    name = "countdown" if entry == "exhaust" else "numbers"
    picked = own_records(trace, name)
    assert shape(picked, name) == ends
    assert len(ids_of(picked, name)) == 1 and None not in ids_of(picked, name)


def test_suspension_records_follow_only_suspensions(trace_call, app):
    records = trace_call(app["exhaust"]).records
    for position, record in enumerate(records):
        if record.get("type") == "suspension":
            before = records[position - 1]
            assert before["type"] == "frame" and before["event"] == "return"
            assert before["frame_id"] == record["frame_id"]
            assert set(record) == {"type", "frame_id"}
    returns = [r for r in records if r.get("type") == "frame" and r["co_name"] == "countdown"
               and r["event"] == "return"]
    assert [r["arg"] for r in returns] == [2, 1, None]


@pytest.mark.parametrize("entry", ["never_started", "close_never_started"])
def test_a_generator_that_never_ran_leaves_no_records(trace_call, app, entry):
    _, trace = trace_call(app[entry])
    gc.collect()
    assert own_records(trace, "numbers") == []


def run(coroutine_function):
    return lambda: asyncio.run(coroutine_function())


def test_an_awaited_coroutine_is_one_frame_with_its_resumptions(trace_call, app):
    result, trace = trace_call(run(app["root"]))
    assert result == 6
    picked = own_records(trace, "leaf", "root")
    leaf_ids = [frame_id for kind, event, name, frame_id in picked if name == "leaf" and event == "call"]
    # Two calls of leaf, each started once and resumed twice.
    assert len(set(leaf_ids)) == 2 and len(leaf_ids) == 6
    assert shape(picked, "leaf") == ["call", "return", "suspension"] * 2 + ["call", "return"] + (
        ["call", "return", "suspension"] * 2 + ["call", "return"])
    assert len(ids_of(picked, "root")) == 1


def test_a_cancelled_coroutine_ends_by_its_exception(trace_call, app):
    result, trace = trace_call(run(app["cancel_one"]))
    assert result == "cancelled"
    picked = own_records(trace, "sleeper")
    assert shape(picked, "sleeper") == ["call", "return", "suspension", "call", "return", "exception"]
    assert len(ids_of(picked, "sleeper")) == 1


def test_an_async_generator_keeps_its_frame_id(trace_call, app):
    result, trace = trace_call(run(app["collect_ticks"]))
    assert result == [0, 1, 2]
    picked = own_records(trace, "ticks")
    kinds = shape(picked, "ticks")
    assert kinds[0] == "call" and kinds[-2:] == ["call", "return"]
    assert kinds.count("suspension") == kinds.count("call") - 1
    assert len(ids_of(picked, "ticks")) == 1


THREADS = '''
import threading

def leaf():
    return 1

def start_nested():
    inner = threading.Thread(target=leaf, name="inner")
    inner.start()
    inner.join()

def start_outer():
    outer = threading.Thread(target=start_nested, name="outer")
    outer.start()
    outer.join()
'''


def test_a_thread_record_names_the_thread_that_started_it(trace_call):
    start_outer = load_functions(THREADS, "/p/app/threads.py")["start_outer"]
    document = trace_call(start_outer, config={"threading": True}).document
    assert all(r["type"] != "thread" for r in document["frames_of_interest"])
    if sys.version_info < (3, 12):
        # 3.11 raises no audit event when a thread starts: nothing tells who started it.
        for records in document["frames"].values():
            assert all(r["type"] == "frame" for r in records)
        return
    thread_records = {}
    for records in document["frames"].values():
        assert records[0]["type"] == "thread"
        assert sum(r["type"] == "thread" for r in records) == 1
        first_frame = records[1]
        assert (records[0]["thread"], records[0]["thread_native_id"]) == (
            first_frame["thread"], first_frame["thread_native_id"])
        thread_records[records[0]["thread"]] = records[0]
    assert set(thread_records) == {"outer", "inner"}
    assert thread_records["outer"]["started_by"] == "MainThread"
    assert thread_records["inner"]["started_by"] == "outer"
    assert thread_records["inner"]["started_by_native_id"] == thread_records["outer"]["thread_native_id"]
    assert set(thread_records["inner"]) == {"type", "thread", "thread_native_id", "started_by",
                                            "started_by_native_id"}
