"""Tracing through sys.monitoring (3.12 and newer).

Each case runs in a fresh interpreter, since the tool id and the locations
switched off belong to the whole process.  The helper module lives in its own
file so that a profiler can ignore it by name while another one traces it.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring is new in 3.12")

TIMEOUT = 120

HELPER = textwrap.dedent(
    """
    def helper_work(n):
        total = 0
        for i in range(n):
            total += i
        return total
    """
)

# Defines `run_traced(config, calls)`: traces `calls` helper_work calls and
# returns how many "call" records of helper_work the trace holds.
PRELUDE = textwrap.dedent(
    """
    import json, sys, threading
    import msgpack
    from vesk import _vesk
    from helper_module import helper_work

    class Profiler:
        def __init__(self, config):
            self.config, self.db_path, self.one_trace_per_test = config, "unused.sqlite3", False
            self.trace_id, self.source = "trc_01J0000000000000000000TEST", "tests"
        def __call__(self, *args):
            return None

    def helper_calls(vp):
        document = msgpack.unpackb(vp.build_trace(), raw=False, strict_map_key=False)
        records = [*document["frames_of_interest"], *(r for rs in document["frames"].values() for r in rs)]
        return sum(1 for r in records if r.get("co_name") == "helper_work" and r.get("event") == "call")

    def run_traced(config, calls):
        profiler = Profiler(config)
        _vesk.register_profiler(profiler)
        try:
            for _ in range(calls):
                helper_work(3)
        finally:
            sys.setprofile(None)
        return helper_calls(profiler.zorv_profiler)
    """
)


def run_case(body, tmp_path):
    (tmp_path / "helper_module.py").write_text(HELPER)
    script = PRELUDE + textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                            timeout=TIMEOUT, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_the_tracer_holds_a_tool_id_while_it_traces_and_gives_it_back(tmp_path):
    facts = run_case(
        """
        def our_ids():
            return [i for i in range(6) if sys.monitoring.get_tool(i) == "vesk"]

        profiler = Profiler({})
        _vesk.register_profiler(profiler)
        facts = [our_ids(), sys.getprofile() is None, _vesk._monitored_by() is profiler.zorv_profiler]
        helper_work(2)
        sys.setprofile(None)  # ends the thread's tracing, as it replaces a profile function
        helper_work(2)
        facts += [_vesk._monitored_by() is None, our_ids(), helper_calls(profiler.zorv_profiler)]
        print(json.dumps(facts))
        """,
        tmp_path,
    )
    assert facts == [[4], True, True, True, [], 1]


def test_tool_ids_held_by_others_leave_the_legacy_profile_function(tmp_path):
    facts = run_case(
        """
        sys.monitoring.use_tool_id(4, "another tool")
        sys.monitoring.use_tool_id(3, "yet another tool")
        profiler = Profiler({})
        _vesk.register_profiler(profiler)
        facts = [sys.getprofile() is profiler.zorv_profiler, _vesk._monitored_by() is None]
        helper_work(2)
        sys.setprofile(None)
        print(json.dumps(facts + [helper_calls(profiler.zorv_profiler)]))
        """,
        tmp_path,
    )
    assert facts == [True, True, 1]


def test_a_traced_program_can_profile_itself(tmp_path):
    # cProfile takes sys.monitoring's profiler id from 3.12 on: the tracer
    # must leave it free, during tracing and after.
    facts = run_case(
        """
        import cProfile
        profiler = Profiler({})
        _vesk.register_profiler(profiler)
        inner = cProfile.Profile()
        inner.runcall(helper_work, 5)
        helper_work(2)
        sys.setprofile(None)
        after = cProfile.Profile()
        after.runcall(helper_work, 5)
        print(json.dumps([len(inner.getstats()) > 0, len(after.getstats()) > 0]))
        """,
        tmp_path,
    )
    assert facts == [True, True]


def test_locations_switched_off_for_one_profiler_come_back_for_the_next(tmp_path):
    # The first profiler ignores the helper's file, which switches its
    # locations off; nothing is traced between the two; the second one
    # traces the helper and must see every call.
    counts = run_case(
        """
        ignoring = run_traced({"filters": {"ignore_frames": ["helper_module"]}}, 5)
        helper_work(1)
        tracing = run_traced({}, 5)
        print(json.dumps([ignoring, tracing]))
        """,
        tmp_path,
    )
    assert counts == [0, 5]


def test_two_profilers_with_different_filters_in_two_threads(tmp_path):
    # One thread's profiler ignores the helper, the other's traces it; the
    # calls interleave, so a location switched off for the first would be
    # missed by the second.
    counts = run_case(
        """
        barrier = threading.Barrier(2)
        results = {}

        def worker(name, config):
            profiler = Profiler(config)
            _vesk.register_profiler(profiler)
            try:
                for _ in range(20):
                    barrier.wait()
                    helper_work(3)
            finally:
                sys.setprofile(None)
            results[name] = helper_calls(profiler.zorv_profiler)

        threads = [threading.Thread(target=worker, args=("ignoring", {"filters": {"ignore_frames": ["helper_module"]}})),
                   threading.Thread(target=worker, args=("tracing", {}))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(json.dumps([results["ignoring"], results["tracing"]]))
        """,
        tmp_path,
    )
    assert counts == [0, 20]


def test_threads_without_a_profiler_are_not_traced(tmp_path):
    counts = run_case(
        """
        profiler = Profiler({})
        _vesk.register_profiler(profiler)
        other = threading.Thread(target=lambda: [helper_work(1) for _ in range(7)])
        other.start(); other.join()
        helper_work(1)
        sys.setprofile(None)
        print(json.dumps(helper_calls(profiler.zorv_profiler)))
        """,
        tmp_path,
    )
    assert counts == 1
