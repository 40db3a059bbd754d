"""The record that follows the "return" record of a frame that ended by an
exception, and its absence after frames that returned; what it tells of the
exception where the interpreter says (3.12 and newer); the record of the
exception that ended the program."""
import sys
import threading

import pytest

from conftest import decode, load_functions, tracing

# sys.monitoring's unwind event hands the tracer the exception; a profile
# function (3.11) never sees it.
TELLS_EXCEPTIONS = sys.version_info >= (3, 12)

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
    told = ["exception_type", "message", "line"] if TELLS_EXCEPTIONS else []
    assert list(exception) == ["type", "frame_id", *told]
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


# ------------------------------------------------- what the record tells

TOLD_SOURCE = '''
class OutOfStock(Exception):
    pass

class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")

def missing_key():
    slots = {}
    return slots["FREE"]  # <- missing_key

def own_type():
    raise OutOfStock("only 40 apples")  # <- own_type

def unprintable():
    raise Unprintable()  # <- unprintable

def long_message():
    raise ValueError("x" * 5000)  # <- long_message

def secret_in_message():
    raise ConnectionError("cannot reach postgresql://shop:hunter2@db.local/shop")  # <- secret_in_message

def in_try_finally():
    try:
        raise LookupError("kept")  # <- in_try_finally
    finally:
        cleaned = True

def passes_through():
    value = 1
    return missing_key()  # <- passes_through

def catch(function):
    try:
        function()
    except Exception:
        return "caught"
'''


@pytest.fixture
def told(tmp_path):
    path = tmp_path / "app" / "told.py"
    namespace = load_functions(TOLD_SOURCE, str(path))
    lines = {line.split("# <- ")[1]: number for number, line in enumerate(TOLD_SOURCE.splitlines(), start=1)
             if "# <- " in line}
    return namespace, lines


def exception_after(records, co_name):
    """The exception record that follows the return record of `co_name`."""
    position = next(i for i, r in enumerate(records)
                    if r.get("type") == "frame" and r["co_name"] == co_name and r["event"] == "return")
    assert records[position + 1]["type"] == "exception"
    return records[position + 1]


def as_value(text):
    """What the value serializers keep of `text`: bounded and redacted."""
    import vesk.serialize

    return decode(vesk.serialize.dump_msgpack(text))


@pytest.mark.skipif(not TELLS_EXCEPTIONS, reason="the interpreter tells the exception from 3.12 on")
@pytest.mark.parametrize("function, exception_type, message", [
    ("missing_key", "KeyError", "'FREE'"),
    ("own_type", "fixture_module.OutOfStock", "only 40 apples"),
    ("unprintable", "fixture_module.Unprintable", "<exception str() failed>"),
    ("long_message", "ValueError", "x" * 1000 + "...<cut, 5000 characters in all>"),
    ("secret_in_message", "ConnectionError", as_value("cannot reach postgresql://shop:hunter2@db.local/shop")),
    ("in_try_finally", "LookupError", "kept"),
    ("passes_through", "KeyError", "'FREE'"),
])
def test_exception_record_tells_type_message_and_line(trace_call, told, function, exception_type, message):
    namespace, lines = told
    records = trace_call(namespace["catch"], namespace[function]).records

    record = exception_after(records, function)
    assert record == {
        "type": "exception",
        "frame_id": next(r["frame_id"] for r in records if r.get("co_name") == function),
        "exception_type": exception_type,
        "message": message,
        "line": lines[function],
    }
    assert "hunter2" not in str(record)


@pytest.mark.skipif(not TELLS_EXCEPTIONS, reason="the interpreter tells the exception from 3.12 on")
def test_light_encoding_and_redaction_off_apply_to_the_message(trace_call, told):
    namespace, _ = told
    records = trace_call(namespace["catch"], namespace["secret_in_message"],
                         config={"redact": False, "lightweight_repr": True}).records
    assert exception_after(records, "secret_in_message")["message"] == (
        "cannot reach postgresql://shop:hunter2@db.local/shop")


@pytest.mark.skipif(TELLS_EXCEPTIONS, reason="3.12 and newer tell the exception")
def test_profile_function_records_only_that_the_call_raised(trace_call, told):
    namespace, _ = told
    records = trace_call(namespace["catch"], namespace["passes_through"]).records
    for function in ("missing_key", "passes_through"):
        assert list(exception_after(records, function)) == ["type", "frame_id"]


# ------------------------------------------- the exception that ended the program

RECURSION_SOURCE = '''
def descend(depth):
    if depth == 0:
        raise RuntimeError("bottom")
    return descend(depth - 1)
'''


def record_ending(make_profiler, function, *args, **attributes):
    """Runs `function` traced, records the exception it raises as the program's and
    returns the main thread's records and the program exception record."""
    profiler = make_profiler(**attributes)
    with tracing(profiler) as zorv:
        try:
            function(*args)
        except Exception as error:
            zorv.record_program_exception(error)
        else:
            raise AssertionError("the function was expected to raise")
    records = decode(zorv.build_trace())["frames_of_interest"]
    (ending,) = [r for r in records if r["type"] == "program_exception"]
    return records, ending


def call_ids(records, co_name):
    return [r["frame_id"] for r in records if r.get("co_name") == co_name and r.get("event") == "call"]


def test_program_exception_names_the_exception_and_ties_its_frames_to_the_calls(make_profiler, told):
    namespace, lines = told
    records, ending = record_ending(make_profiler, namespace["passes_through"])

    assert list(ending) == ["type", "exception_type", "message", "frames", "frames_omitted"]
    assert ending["type"] == "program_exception"
    assert (ending["exception_type"], ending["message"], ending["frames_omitted"]) == ("KeyError", "'FREE'", 0)
    # From the first traced frame (the one that caught it, still running: no
    # identifier to tie) to the frame that raised it.
    catcher, *raised = ending["frames"]
    assert catcher["qualname"].endswith("record_ending") and catcher["frame_id"] is None
    told_file = next(r["path"] for r in records if r.get("co_name") == "missing_key").rsplit(":", 1)[0]
    assert told_file.endswith("app/told.py")
    assert raised == [
        {"path": f"{told_file}:{lines['passes_through']}", "qualname": "fixture_module.passes_through",
         "frame_id": call_ids(records, "passes_through")[0]},
        {"path": f"{told_file}:{lines['missing_key']}", "qualname": "fixture_module.missing_key",
         "frame_id": call_ids(records, "missing_key")[0]},
    ]


def test_program_exception_message_is_bounded_and_redacted(make_profiler, told):
    namespace, _ = told
    for function in ("long_message", "secret_in_message"):
        _, ending = record_ending(make_profiler, namespace[function])
        assert ending["message"] in ("x" * 1000 + "...<cut, 5000 characters in all>",
                                     as_value("cannot reach postgresql://shop:hunter2@db.local/shop"))
        assert "hunter2" not in ending["message"]


def test_a_deep_traceback_keeps_its_outermost_and_innermost_frames(make_profiler, tmp_path):
    descend = load_functions(RECURSION_SOURCE, str(tmp_path / "app" / "deep.py"))["descend"]
    records, ending = record_ending(make_profiler, descend, 150)

    # The catching frame and 151 calls of descend: 100 kept, the middle left out.
    assert ending["frames_omitted"] == 152 - 100
    frames = ending["frames"]
    assert len(frames) == 100
    ids = call_ids(records, "descend")
    assert [f["frame_id"] for f in frames[1:50]] == ids[:49]
    assert [f["frame_id"] for f in frames[50:]] == ids[-50:]
    deep_file = next(r["path"] for r in records if r.get("co_name") == "descend").rsplit(":", 1)[0]
    assert frames[-1]["path"] == f"{deep_file}:4" and deep_file.endswith("app/deep.py")


def test_program_exception_wants_an_exception(make_profiler):
    profiler = make_profiler()
    with tracing(profiler) as zorv:
        with pytest.raises(TypeError, match="exception instance"):
            zorv.record_program_exception("KeyError: 'FREE'")
