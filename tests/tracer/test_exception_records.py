"""The record that follows the "return" record of a frame that ended by an
exception, and its absence after frames that returned."""
import sys
import threading

import pytest

from conftest import load_functions

SOURCE = '''
def fail(message):
    raise ValueError(message)

def relay(message):
    return fail(message)

def catch():
    try:
        relay("deep")
    except ValueError:
        return "caught"

def give_none():
    return None

def numbers():
    yield 1
    raise KeyError("stop")

def drain():
    try:
        for _ in numbers():
            pass
    except KeyError:
        return "drained"

def in_thread():
    worker = threading.Thread(target=catch, name="worker")
    worker.start()
    worker.join()
'''


@pytest.fixture
def app(tmp_path):
    namespace = load_functions(SOURCE, str(tmp_path / "app" / "exceptions.py"))
    namespace["threading"] = threading
    return namespace


def summary(records):
    """(type, event or None, code name or frame id) of each record, in order."""
    return [
        ("frame", r["event"], r["co_name"]) if r["type"] == "frame" else (r["type"], None, r.get("frame_id"))
        for r in records
    ]


def frame_id_of(records, co_name):
    return next(r["frame_id"] for r in records if r.get("co_name") == co_name and r["event"] == "call")


def test_each_raising_frame_gets_an_exception_record_after_its_return(trace_call, app):
    records = decode_main(trace_call(app["catch"]).document)
    assert summary(records) == [
        ("frame", "call", "catch"),
        ("frame", "call", "relay"),
        ("frame", "call", "fail"),
        ("frame", "return", "fail"),
        ("exception", None, frame_id_of(records, "fail")),
        ("frame", "return", "relay"),
        ("exception", None, frame_id_of(records, "relay")),
        ("frame", "return", "catch"),
    ]
    exception = records[4]
    assert list(exception) == ["type", "frame_id"]
    # The frame record of a raising frame keeps its 12 entries, with "arg" None.
    assert len(records[3]) == 12 and records[3]["arg"] is None


def test_returning_none_is_not_an_exception(trace_call, app):
    records = decode_main(trace_call(app["give_none"]).document)
    assert summary(records) == [("frame", "call", "give_none"), ("frame", "return", "give_none")]


def test_generator_suspensions_return_and_its_raise_is_marked(trace_call, app):
    records = decode_main(trace_call(app["drain"]).document)
    kinds = summary(records)
    generator_ends = [kinds[i + 1][0] for i, k in enumerate(kinds) if k == ("frame", "return", "numbers")]
    # Suspended at the yield, then resumed and ended by the KeyError.
    assert generator_ends == ["suspension", "exception"]
    assert kinds[-1] == ("frame", "return", "drain")


def test_records_of_other_threads_keep_the_exception_record_in_their_list(trace_call, app):
    trace = trace_call(app["in_thread"], config={"threading": True}).document
    (worker_records,) = trace["frames"].values()
    fail_id = frame_id_of(worker_records, "fail")
    kinds = summary(worker_records)
    if sys.version_info >= (3, 12):
        assert kinds[0] == ("thread", None, None)  # the worker was started by the main thread
    assert kinds[kinds.index(("frame", "return", "fail")) + 1] == ("exception", None, fail_id)
    assert all(r["type"] == "frame" for r in decode_main(trace))


APP_NAMES = {"fail", "relay", "catch", "give_none", "numbers", "drain", "in_thread"}


def decode_main(trace):
    """The main thread's records of the fixture's functions (the test's own frames are traced too)."""
    return [r for r in trace["frames_of_interest"] if r["type"] != "frame" or r["co_name"] in APP_NAMES]


def test_exception_record_comes_before_the_plugin_records_of_the_return(trace_call, app, monkeypatch):
    import vesk.plugins

    description = {
        "co_names": ["fail"],
        "path_fragment": "/app/",
        "call_type": "fail_call",
        "return_type": "fail_return",
        "process": lambda frame, event, arg, context: {"seen": event},
    }
    monkeypatch.setattr(vesk.plugins, "load_plugin_data", lambda config: [description])
    records = trace_call(app["catch"]).records
    around = [r["type"] if r["type"] != "frame" else f"{r['event']} {r['co_name']}" for r in records
              if r["type"] != "frame" or r["co_name"] == "fail"]
    # The frame's exception record sits right after its return record; the last one is relay's.
    assert around == ["fail_call", "call fail", "return fail", "exception", "fail_return", "exception"]
