"""What readers show of the exception that ended a call: the reader's model,
the terminal tree, the viewer's data, the chrome export and the run summary.
The records are those the tracer writes: exception records that tell the
exception (3.12 and newer) or only that the call raised (3.11), and the
record of the exception that ended the program."""
import io

import pytest

from vesk import reader
from vesk.render import chrome, run_summary, viewer_data
from vesk.render.tree import Style, TreeRenderer


def frame(event, frame_id, name, time, line):
    return {"path": f"app.py:{line}", "co_name": name.rsplit(".", 1)[-1], "qualname": name, "event": event,
            "frame_id": frame_id, "arg": None, "locals": {}, "thread": "MainThread", "thread_native_id": 1,
            "timestamp": time, "type": "frame", "user_code_call_site": None}


def told(frame_id, line):
    return {"type": "exception", "frame_id": frame_id, "exception_type": "KeyError", "message": "'FREE'",
            "line": line}


def untold(frame_id, line):
    return {"type": "exception", "frame_id": frame_id}


ENDING = {
    "type": "program_exception", "exception_type": "KeyError", "message": "'FREE'", "frames_omitted": 0,
    "frames": [
        {"path": "app.py:3", "qualname": "app.main", "frame_id": "frm_main"},
        {"path": "lib/json.py:9", "qualname": "json.load", "frame_id": None},
        {"path": "app.py:12", "qualname": "app.take", "frame_id": "frm_take"},
    ],
}


def records(exception_record, with_ending=True):
    """main calls take (both raise), then calls done, which returns."""
    return [
        frame("call", "frm_main", "app.main", 1.0, 1),
        frame("call", "frm_take", "app.take", 1.1, 10),
        frame("return", "frm_take", "app.take", 1.2, 12),
        exception_record("frm_take", 12),
        frame("return", "frm_main", "app.main", 1.3, 3),
        exception_record("frm_main", 3),
        *([ENDING] if with_ending else []),
    ]


def load(record_list):
    return reader.from_records((1, record) for record in record_list)


@pytest.mark.parametrize("exception_record, with_ending", [
    (told, True),     # 3.12 and newer: each record tells the exception
    (told, False),
    (untold, True),   # 3.11: the program's exception is given to the calls it passed through
])
def test_reader_gives_raised_calls_their_exception(exception_record, with_ending):
    trace = load(records(exception_record, with_ending))
    main = trace.threads[0].calls[0]
    take = main.children[0]
    assert [(c.exception.type, c.exception.message, c.exception.line) for c in (main, take)] == [
        ("KeyError", "'FREE'", 3), ("KeyError", "'FREE'", 12)]
    assert str(take.exception) == "KeyError: 'FREE'"
    if with_ending:
        ending = trace.ending_exception
        assert str(ending) == "KeyError: 'FREE'"
        assert [f.call for f in ending.frames] == [main, None, take]
        assert [(f.file, f.line) for f in ending.frames] == [("app.py", 3), ("lib/json.py", 9), ("app.py", 12)]
    else:
        assert trace.ending_exception is None


def test_reader_without_the_exception_keeps_only_that_the_call_raised():
    take = load(records(untold, with_ending=False)).threads[0].calls[0].children[0]
    assert take.raised and take.exception is None


@pytest.mark.parametrize("broken", [
    {"type": "program_exception"},
    {"type": "program_exception", "exception_type": "KeyError", "frames": "not a list"},
    {"type": "program_exception", "frames": [None, 3, {"path": 7}], "frames_omitted": "x"},
])
def test_reader_does_not_trip_on_a_damaged_program_exception(broken):
    trace = load([*records(untold, with_ending=False), broken])
    assert trace.ending_exception is not None and trace.threads[0].calls[0].exception is None


def test_exception_text_of_a_type_without_message():
    assert str(reader.RaisedException("StopIteration", "")) == "StopIteration"
    assert str(reader.RaisedException(None, None)) == "an exception"


def test_tree_shows_the_exception_of_each_raised_call():
    out = io.StringIO()
    for values in (True, False):
        TreeRenderer(Style(colour=False, unicode=True), 120, values=values).render(load(records(told)), out)
    lines = [line for line in out.getvalue().splitlines() if "app." in line]
    assert len(lines) == 4
    assert all("✗ raised KeyError: 'FREE'" in line for line in lines)


def test_tree_keeps_the_bare_mark_when_the_exception_is_unknown():
    out = io.StringIO()
    TreeRenderer(Style(colour=False, unicode=False), 120).render(load(records(untold, False)), out)
    assert any(line.endswith("app.py:10") and "!! raised  [" in line for line in out.getvalue().splitlines())


def test_viewer_data_shows_the_exception_in_rows_detail_and_summary():
    loaded = viewer_data.LoadedTrace(load(records(told)))
    take = loaded.calls[1]
    assert viewer_data.node(loaded, take)["exc"] == "KeyError: 'FREE'"
    assert viewer_data.node(loaded, take)["ret"] == "raised KeyError: 'FREE'"
    assert viewer_data.detail(loaded, 1)["exception"] == {
        "type": "KeyError", "message": "'FREE'", "line": 12, "text": "KeyError: 'FREE'"}
    ending = viewer_data.summary(loaded)["ending_exception"]
    assert ending["text"] == "KeyError: 'FREE'"
    assert [frame["i"] for frame in ending["frames"]] == [0, None, 1]


def test_chrome_export_gives_the_exception_as_arguments():
    events = [e for e in chrome.render(load(records(told)))["traceEvents"] if e["ph"] == "X"]
    assert [e["args"]["exception"] for e in events] == [
        {"type": "KeyError", "message": "'FREE'", "line": line} for line in (3, 12)]


def test_run_summary_names_the_exception_that_ended_the_program():
    class Info:
        thread_records = {"1": 6}
        main_thread_id = 1
        duration = 0.5
        outcome = "failed"
        exit_status = 1
        outcome_detail = "KeyError: 'FREE'"

    out = io.StringIO()
    trace = load(records(told))
    run_summary.write_summary(trace.trace_id, run_summary.CallCounts.from_trace(trace), Info(), "db", [], out)
    assert "vesk: the program ended by KeyError: 'FREE'" in out.getvalue().splitlines()
