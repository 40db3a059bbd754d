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


def two_frames_keys():
    """A map with "frames" twice: the index scans the last, the outline would count both."""
    pieces = [b"\x83", msgpack.packb("frames"), msgpack.packb({7: [frame("a")]}),
              msgpack.packb("frames"), msgpack.packb({8: [frame("b"), frame("c")]}),
              msgpack.packb("frames_of_interest"), msgpack.packb([START])]
    return b"".join(pieces)


@pytest.mark.parametrize("data", [*FACTS.values(), (two_frames_keys(), None)], ids=[*FACTS, "two frames keys"])
def test_the_index_scan_gives_the_documents_outline(data):
    """A save takes its facts from the index's scan: what it gives is what the outline pass gives."""
    from vesk import _vesk
    from vesk.index.building import TraceIndexing
    from vesk.store.document import summarise_outline

    data = data[0]
    try:
        built = TraceIndexing().add_part(data, 1)
    except ValueError:
        return  # not indexed: the save reads the facts from the document itself
    if data == two_frames_keys():
        assert built.document_outline is None
        return
    assert built.document_outline == _vesk._document_outline(data)
    assert summarise_outline(built.document_outline) == summarise(data)
