"""Overhead and memory of the tracer, measured against baselines in the same run.

Workloads:
  (a) calls into library code that the filters reject;
  (b) calls of traced user code, with the shipped serializer;
  (c) the same with a serializer that returns a constant (the native cost alone);
  (d) build_trace over a large store: time per record and peak memory against
      the stored record bytes.

Each timing is the best of several repeats; ns/event is the extra time over
the bare program divided by the number of profile events.

    python benchmarks/bench_tracer.py [--quick]
"""
import argparse
import cProfile
import gc
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import vesk.serialize
from vesk import _vesk

LIBRARY_SOURCE = textwrap.dedent(
    """
    def leaf(x):
        return x + 1

    def library_call(x):
        return leaf(x)
    """
)

USER_SOURCE = textwrap.dedent(
    """
    def user_leaf(x):
        return x + 1

    def user_call(x):
        return user_leaf(x)
    """
)

DRIVER_SOURCE = textwrap.dedent(
    """
    def drive(function, count):
        for i in range(count):
            function(i)
    """
)


class BenchProfiler:
    """The profiler object that register_profiler reads."""

    def __init__(self, db_path):
        self.config = {"threading": False}
        self.db_path = db_path
        self.one_trace_per_test = False
        self.trace_id = "trc_01J00000000000000000BENCH"
        self.source = "benchmark"

    def __call__(self, *args):
        return None


def load(source, filename):
    namespace = {"__name__": os.path.splitext(os.path.basename(filename))[0]}
    exec(compile(source, filename, "exec"), namespace)
    return namespace


def stop_hooks():
    sys.setprofile(None)
    threading.setprofile(None)


def timed(run, repeats):
    best = None
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter_ns()
        run()
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


class Modes:
    """Runs a workload bare, under the no-op hook, under vesk and under cProfile."""

    def __init__(self, db_path):
        self.db_path = db_path

    def bare(self, work):
        return work

    def noop(self, work):
        def run():
            _vesk.register_noop_profiler()
            try:
                work()
            finally:
                stop_hooks()
        return run

    def vesk(self, work):
        def run():
            profiler = BenchProfiler(self.db_path)
            _vesk.register_profiler(profiler)
            try:
                work()
            finally:
                stop_hooks()
            profiler.zorv_profiler.build_trace()  # drop what was recorded
        return run

    def cprofile(self, work):
        def run():
            profile = cProfile.Profile()
            profile.enable()
            try:
                work()
            finally:
                profile.disable()
        return run


def measure_calls(label, function, drive, calls, repeats, modes, with_cprofile=True):
    # Each call of `function` makes two Python calls, so four events.
    events = calls * 4
    work = lambda: drive(function, calls)
    times = {"bare": timed(modes.bare(work), repeats), "no-op hook": timed(modes.noop(work), repeats),
             "vesk": timed(modes.vesk(work), repeats)}
    if with_cprofile:
        times["cProfile"] = timed(modes.cprofile(work), repeats)
    bare = times["bare"]
    noop_overhead = max(times["no-op hook"] - bare, 1)
    print(f"\n({label}) {calls} calls, {events} events")
    print(f"  {'mode':<12}{'total ms':>10}{'ns/event':>10}{'overhead x no-op':>18}")
    for mode, elapsed in times.items():
        overhead = elapsed - bare
        per_event = overhead / events if mode != "bare" else elapsed / events
        ratio = overhead / noop_overhead if mode != "bare" else float("nan")
        print(f"  {mode:<12}{elapsed / 1e6:>10.2f}{per_event:>10.1f}{ratio:>18.2f}")
    return times


def proc_status(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak_rss():
    # Writing 5 to clear_refs resets the peak resident size (VmHWM) on Linux.
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def build_in_this_process(user, drive, calls, db_path):
    """Records `calls` traced calls, builds the document; prints one line of figures.

    Runs in a fresh process, so the resident size before recording is a
    clean baseline and the peak covers exactly the stored records plus the
    document being built.
    """
    vesk.serialize.dump_msgpack = lambda value: b"\xc0"
    gc.collect()
    rss_before = proc_status("VmRSS")
    profiler = BenchProfiler(db_path)
    _vesk.register_profiler(profiler)
    try:
        drive(user["user_call"], calls)
    finally:
        stop_hooks()
    gc.collect()
    store = proc_status("VmRSS") - rss_before
    reset_peak_rss()
    start = time.perf_counter_ns()
    document = profiler.zorv_profiler.build_trace()
    elapsed = time.perf_counter_ns() - start
    peak = proc_status("VmHWM") - rss_before
    records = calls * 4
    stored = len(document)  # the records are copied verbatim; headers are a few bytes
    print(f"  {records:>9}{stored / 1e6:>11.1f}{store / stored:>12.2f}{elapsed / 1e6:>10.2f}"
          f"{elapsed / records:>11.1f}{peak / stored:>13.2f}")


def measure_build(calls_list):
    print("\n(d) build_trace over a large store (constant serializer), each size in a fresh process")
    print(f"  {'records':>9}{'stored MB':>11}{'store/stored':>12}{'build ms':>10}{'ns/record':>11}{'peak/stored':>13}")
    print("  (store: resident memory of the recorded store; peak: resident peak of store + document while building)")
    sys.stdout.flush()
    for calls in calls_list:
        subprocess.run([sys.executable, __file__, "--build-child", str(calls)], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller workloads, for a smoke run")
    parser.add_argument("--build-child", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.build_child:
        with tempfile.TemporaryDirectory() as workdir:
            user = load(USER_SOURCE, os.path.join(workdir, "app", "usermod.py"))
            drive = load(DRIVER_SOURCE, os.path.join(workdir, "venv", "lib", "site-packages", "driver.py"))["drive"]
            os.chdir(workdir)
            build_in_this_process(user, drive, options.build_child, os.path.join(workdir, "traces.sqlite3"))
        return
    scale = 10 if options.quick else 1
    repeats = 3 if options.quick else 7

    with tempfile.TemporaryDirectory() as workdir:
        library = load(LIBRARY_SOURCE, os.path.join(workdir, "venv", "lib", "site-packages", "libmod.py"))
        user = load(USER_SOURCE, os.path.join(workdir, "app", "usermod.py"))
        drive = load(DRIVER_SOURCE, os.path.join(workdir, "venv", "lib", "site-packages", "driver.py"))["drive"]
        modes = Modes(os.path.join(workdir, "traces.sqlite3"))
        os.chdir(workdir)

        print(f"vesk benchmark, Python {sys.version.split()[0]}, best of {repeats}")
        untraced = measure_calls("a: untraced library calls", library["library_call"], drive, 200_000 // scale,
                                 repeats, modes)
        noop = untraced["no-op hook"] - untraced["bare"]
        print(f"  => untraced overhead is {(untraced['vesk'] - untraced['bare']) / noop:.2f}x the no-op hook's"
              f" (cProfile: {(untraced['cProfile'] - untraced['bare']) / noop:.2f}x)")

        measure_calls("b: traced user code, shipped serializer", user["user_call"], drive, 20_000 // scale,
                      repeats, modes)
        original_dump = vesk.serialize.dump_msgpack
        vesk.serialize.dump_msgpack = lambda value: b"\xc0"
        try:
            measure_calls("c: traced user code, constant serializer", user["user_call"], drive, 20_000 // scale,
                          repeats, modes)
        finally:
            vesk.serialize.dump_msgpack = original_dump
        measure_build([c // scale for c in (25_000, 50_000, 100_000, 200_000)])


if __name__ == "__main__":
    main()
