"""Frames near the recursion limit are recorded like any others."""
import sys

from conftest import decode, records_named
from vesk import Profiler

deepest = 0


def descend(n):
    global deepest
    deepest = n
    return descend(n + 1)


def reach_the_limit():
    try:
        descend(0)
    except RecursionError:
        pass
    return deepest


def test_the_deepest_frames_are_recorded(tmp_path, capfd):
    limit = sys.getrecursionlimit()
    untraced = reach_the_limit()
    profiler = Profiler(db_path=tmp_path / "t.sqlite3")
    with profiler:
        traced = reach_the_limit()
    assert traced == untraced  # the tracer takes none of the program's depth
    records = records_named(decode(profiler.build_trace())["frames_of_interest"], "descend")
    calls = [r for r in records if r["event"] == "call"]
    returns = [r for r in records if r["event"] == "return"]
    assert [r["locals"]["n"] for r in calls] == list(range(untraced + 1))
    assert sorted(r["frame_id"] for r in returns) == sorted(r["frame_id"] for r in calls)
    assert sys.getrecursionlimit() == limit  # the room given to the tracer is taken back
    err = capfd.readouterr().err
    assert "RecursionError" not in err and "Exception ignored" not in err
