"""The facts the store's columns are filled from, read from a document without decoding its records."""
import msgpack
import pytest

from vesk.store.document import summarise


def document(**entries):
    return msgpack.packb(entries, use_bin_type=True)


def frame(name):
    return {"type": "frame", "event": "call", "co_name": name}


START = {"type": "start_test", "test_nodeid": "t.py::test_a"}
END = {"type": "end_test", "test_nodeid": "t.py::test_a", "outcome": "passed"}

FACTS = {
    "threads apart, markers first and last": (
        document(command_line_args=["app.py", "--n", "two words"], meta={"source": "pytest"},
                 frames={7: [frame("a"), frame("b")], 8: [frame("c")]},
                 frames_of_interest=[START, frame("m"), END], main_thread_id=1, trace_id="trc_1", timestamp=5.5),
        {"command_line": "app.py --n 'two words'", "source": "pytest", "main_thread_id": 1, "trace_id": "trc_1",
         "timestamp": 5.5, "thread_records": {"7": 2, "8": 1, "1": 3}, "records": 6, "threads": 3,
         "test_nodeid": "t.py::test_a"},
    ),
    "a list of one marker": (
        document(frames_of_interest=[END]),
        {"thread_records": {"main": 1}, "records": 1, "threads": 1, "test_nodeid": "t.py::test_a"},
    ),
    "a marker in the middle is not the trace's test": (
        document(frames_of_interest=[frame("a"), START, frame("b")], main_thread_id=3),
        {"main_thread_id": 3, "thread_records": {"3": 3}, "records": 3, "threads": 1},
    ),
    "empty lists and odd entries": (
        document(frames={9: []}, frames_of_interest=[], command_line_args=[1, 2], meta="x"),
        {"thread_records": {"9": 0, "main": 0}, "records": 0, "threads": 0},
    ),
    "not a map": (msgpack.packb([1, 2, 3]), {}),
    "cut short": (document(frames_of_interest=[frame("a"), frame("b")], trace_id="trc_2")[:-8], {}),
    "frames that are not a map": (document(frames=[frame("a")]), {}),
    "a record of invalid text": (b"\x81" + msgpack.packb("frames_of_interest") + b"\x91\xa2\xff\xfe", {}),
}


@pytest.mark.parametrize("data, facts", FACTS.values(), ids=list(FACTS))
def test_facts_of_a_document(data, facts):
    assert summarise(data) == facts
