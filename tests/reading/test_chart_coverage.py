"""The chart coverage stored with each part's call index, on both engines: merged over the parts it
gives the blocks the whole index gives, on a table of real traces (one part and many, a generator
resumed across parts, threads, asyncio tasks, an uncaught exception, a failed pytest test, a thread's
calls still open when the program ends, over many parts); a trace or
store without it reads as having none, and `vesk reindex` writes it."""
import struct

import pytest

from vesk import _vesk
from vesk.cli import main as vesk_main
from vesk.index.chart_coverage import COVERAGE_FROM_DEPTH, COVERAGE_PER_SPAN, load_stored_coverage
from vesk.index.reading import load_index
from vesk.query import unindexed_traces
from vesk.render.indexed_viewer_data import IndexedTrace
from vesk.store import connections

from test_call_outline import PROGRAMS, run_program, sql, store_on, trace_ids, traced  # noqa: F401 - the fixture
from trace_programs import vesk as run_vesk

# A daemon thread's calls never end: each part after the first has no copy of them (they did not
# change), and the whole index draws them to the trace's end.
STILL_OPEN = """
import threading, time

def sleeper():
    def deeper():
        def deepest():
            time.sleep(30)
        deepest()
    deeper()

threading.Thread(target=sleeper, daemon=True).start()

def work(i):
    return i

for i in range(3000):
    work(i)
"""

BLOCK = struct.Struct("<IIddII")


def stored_and_whole(url, trace_id):
    """(the stored coverage merged, the blocks the whole index gives), as (thread, depth, start, end,
    calls) lists, and the trace's span."""
    whole = IndexedTrace(url, trace_id)
    span = whole.last - whole.first
    stored = load_stored_coverage(url, trace_id, span)
    _kept, blocks, _earliest, _latest = _vesk._chart_blocks(
        load_index(url, trace_id).entries, float("-inf"), float("inf"), float("inf"), 0.0, COVERAGE_PER_SPAN,
        COVERAGE_FROM_DEPTH)
    def unpacked(data):
        return [block[:5] for block in BLOCK.iter_unpack(data)]

    return (unpacked(stored) if stored is not None else None), unpacked(blocks), span


@pytest.mark.parametrize("name", [*PROGRAMS, "failed pytest test"])
def test_the_stored_coverage_merged_over_the_parts_is_what_the_whole_index_gives(traced, name):  # noqa: F811
    url, traces = traced
    stored, whole, span = stored_and_whole(url, traces[name])
    assert stored is not None and whole
    assert [block[:2] + block[4:] for block in stored] == [block[:2] + block[4:] for block in whole]
    for kept, made in zip(stored, whole):
        assert kept[2:4] == pytest.approx(made[2:4], abs=span / 8192), kept


@pytest.mark.parametrize("engine", ["sqlite", "postgresql"])
def test_a_store_made_before_the_coverage_has_none_until_reindexed(engine, tmp_path, vesk_env):
    with store_on(engine, tmp_path) as url:
        trace_id = run_program(url, tmp_path, "many parts", vesk_env)
        expected, whole, _span = stored_and_whole(url, trace_id)
        assert expected is not None and unindexed_traces(url) == []
        sql(url, "DELETE FROM chart_coverage WHERE trace_id = ? AND part = 2", (trace_id,))
        assert load_stored_coverage(url, trace_id, 1.0) is None  # a part without it: none
        sql(url, "DROP TABLE chart_coverage")
        assert load_stored_coverage(url, trace_id, 1.0) is None
        assert unindexed_traces(url) == [trace_id]
        connections.close_all()
        assert vesk_main(["reindex", "--db", url]) == 0
        connections.close_all()
        assert stored_and_whole(url, trace_id)[0] == expected
        assert unindexed_traces(url) == []


@pytest.mark.parametrize("engine", ["sqlite", "postgresql"])
def test_calls_open_when_the_program_ends_are_covered_to_the_trace_end(engine, tmp_path, vesk_env):
    with store_on(engine, tmp_path) as url:
        (tmp_path / "still_open.py").write_text(STILL_OPEN)
        run = run_vesk(["run", "--db", url, "--budget", "0", "--memory-limit", "3000", "still_open.py"], tmp_path,
                       vesk_env)
        assert run.returncode == 0, run.stderr
        connections.close_all()
        (trace_id,) = trace_ids(url)
        assert len(load_index(url, trace_id).part_starts) > 5
        stored, whole, span = stored_and_whole(url, trace_id)
        deepest = max(depth for _thread, depth, *_ in whole)
        assert [block[:2] + block[4:] for block in stored] == [block[:2] + block[4:] for block in whole]
        for kept, made in zip(stored, whole):
            assert kept[2:4] == pytest.approx(made[2:4], abs=span / 8192), kept
        # The sleeper's deepest call reaches the trace's end.
        assert [block[3] for block in stored if block[1] == deepest][-1] == pytest.approx(
            [block[3] for block in whole if block[1] == deepest][-1], abs=span / 8192)
