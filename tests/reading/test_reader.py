"""`vesk.load`: a stored trace as call trees, on traces of real runs, and the
tree built from records, including the records a reader must not trip on."""
import sqlite3

import pytest

import vesk
from vesk import db as store
from vesk import reader
from trace_programs import make_traces


@pytest.fixture(scope="module")
def traces(tmp_path_factory, vesk_env):
    return make_traces(tmp_path_factory.mktemp("reader"), vesk_env)


def stored_ids(db):
    with sqlite3.connect(db) as connection:
        return [row[0] for row in connection.execute("SELECT trace_id FROM traces ORDER BY rowid")]


def test_load_gives_per_thread_call_trees_with_values(traces):
    shop_id = stored_ids(traces)[0]
    trace = vesk.load(shop_id, db=str(traces))
    assert trace.trace_id == shop_id and trace.source == "vesk run"
    assert trace.command_line[-2:] == ["alice", "50"] and trace.version == vesk.__version__
    main, auditor = trace.threads
    assert (main.name, auditor.name) == ("MainThread", "auditor")
    (module,) = main.calls
    assert module.name == "__main__.<module>" and module.raised  # SystemExit ends the script
    main_call = next(c for c in module.children if c.name == "__main__.main")
    assert main_call.args == {"argv": ["shop.py", "alice", "50"]} and main_call.return_value == 0
    orders = [c for c in main_call.children if c.name == "__main__.place_order"]
    reserves = [order.children[0] for order in orders]
    assert [r.name for r in reserves] == ["inventory.Inventory.reserve"] * 3
    assert [r.raised for r in reserves] == [True, False, True]
    assert all(r.return_value is None for r in reserves if r.raised)
    assert orders[1].return_value == 3.8 and not orders[1].raised
    for call in trace.calls():
        assert call.returned and call.duration >= 0
        if call.parent is not None:
            assert call.parent.start <= call.start and call.end <= call.parent.end
            assert call.depth == call.parent.depth + 1 and call in call.parent.children
    # one flat list, numbered in order, each call found by its frame id
    flat = trace.calls()
    assert [c.index for c in flat] == list(range(len(flat)))
    assert trace.find(reserves[0].frame_id) is reserves[0]


@pytest.mark.parametrize("name", ["last", "prefix"])
def test_load_by_last_and_by_the_beginning_of_an_id(traces, name):
    newest = store.list_traces(str(traces), limit=1)[0]
    key = "last" if name == "last" else newest.trace_id[:-3]
    trace = vesk.load(key, db=str(traces))
    assert trace.trace_id == newest.trace_id
    assert trace.test_nodeid == "check_calc.py::test_mean_square" and trace.outcome == "passed"


def test_failed_test_trace_knows_its_raised_calls(traces):
    (failed,) = store.list_traces(str(traces), outcome="failed")
    trace = vesk.load(failed.trace_id, db=str(traces))
    assert trace.outcome == "failed"
    assert [c.name for c in trace.raised_calls()] == ["check_failing.checked_total"]
    assert [c.name for c in trace.raised_calls()[0].children] == ["calc.add_numbers"] * 3


@pytest.mark.parametrize("key, message", [
    ("trc_00000000000000000000000000", "no trace trc_00000000000000000000000000 in"),
    ("zzz", "no trace zzz in"),
    ("trc_", "names 5 traces"),
])
def test_load_of_an_unknown_or_ambiguous_id(traces, key, message):
    with pytest.raises(LookupError, match=message):
        vesk.load(key, db=str(traces))


def test_list_traces_facts_and_iter_records_order(traces):
    infos = store.list_traces(str(traces))
    assert [i.trace_id for i in infos] == stored_ids(traces)[::-1]
    shop = infos[-1]
    assert (shop.source, shop.command_line.split()[-3:], shop.threads) == ("vesk run", ["shop.py", "alice", "50"], 2)
    assert (shop.test_nodeid, shop.outcome, shop.exit_status) == (None, "ok", 0)
    records = list(store.iter_records(str(traces), shop.trace_id))
    assert len(records) == shop.records
    thread_ids = [thread_id for thread_id, _ in records]
    # the main thread's records first, then the other thread's
    assert thread_ids == sorted(thread_ids, key=lambda t: t != thread_ids[0])
    with pytest.raises(KeyError):
        list(store.iter_records(str(traces), "trc_missing"))


def frame(event, frame_id, name, time, **fields):
    return {"path": f"app.py:{fields.pop('line', 1)}", "co_name": name, "qualname": name, "event": event,
            "frame_id": frame_id, "arg": fields.pop("arg", None), "locals": fields.pop("locals", {}),
            "thread": fields.pop("thread", "MainThread"), "thread_native_id": fields.pop("tid", 1),
            "timestamp": time, "type": "frame", "user_code_call_site": None}


def test_tree_from_records_with_unknown_types_and_gaps():
    records = [
        {"type": "start_test", "test_nodeid": "t.py::x"},
        frame("return", "frm_before", "started_earlier", 0.5),   # its call was before tracing
        frame("call", "frm_a", "a", 1.0),
        {"type": "some_future_record", "frame_id": "frm_a", "anything": [1, 2]},
        frame("call", "frm_b", "b", 1.1, locals={"x": 1}),
        frame("return", "frm_b", "b", 1.2, locals={"x": 1}),
        {"type": "exception", "frame_id": "frm_b"},
        frame("call", "frm_c", "c", 1.3),                        # never returns
        frame("return", "frm_a", "a", 2.0, arg=7),
        frame("call", "frm_t", "in_thread", 1.5, thread="worker", tid=2),
        {"type": "exception", "frame_id": None},                  # about a call that is still open: ignored
        {"type": "end_test", "test_nodeid": "t.py::x", "outcome": "failed"},
    ]
    trace = reader.from_records((None, r) for r in records)
    assert (trace.test_nodeid, trace.outcome) == ("t.py::x", "failed")
    main, worker = trace.threads
    earlier, a = main.calls
    assert earlier.start is None and earlier.end == 0.5 and earlier.duration is None
    assert [c.name for c in a.children] == ["b", "c"]
    b, c = a.children
    assert b.raised and b.args == {"x": 1} and b.duration == pytest.approx(0.1)
    assert not c.returned and c.end is None and not c.raised
    assert a.return_value == 7 and not a.raised
    assert [call.name for call in worker.calls] == ["in_thread"] and not worker.calls[0].raised
