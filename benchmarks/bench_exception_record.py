"""What the tracer adds to a call that ends by an exception, against one that returns.

A traced user function either raises (caught by its caller) or returns. The
baseline is the same run under the module's do-nothing profile hook, since the
interpreter itself works more for an exception unwinding under any hook. The
extra cost of a raised call is its traced time less its baseline time, less
the same difference for a returning call: the exception record plus anything
else the tracer does only for raised calls. Rounds interleave the four
contestants; each figure is the best of its rounds.

    python benchmarks/bench_exception_record.py [--calls N] [--rounds R]
"""
import argparse
import sys
import textwrap
import threading
import time

import vesk.serialize
from vesk import _vesk

SOURCE = textwrap.dedent(
    """
    def fail(x):
        raise ValueError(x)

    def succeed(x):
        return x

    def drive_fail(calls):
        for i in range(calls):
            try:
                fail(i)
            except ValueError:
                pass

    def drive_succeed(calls):
        for i in range(calls):
            try:
                succeed(i)
            except ValueError:
                pass
    """
)


class BenchProfiler:
    def __init__(self):
        self.config = {}
        self.db_path = "unused.sqlite3"
        self.one_trace_per_test = False
        self.trace_id = "trc_01J0000000000000000000BENC"
        self.source = "bench"

    def __call__(self, *args):
        return None


def run(drive, calls, traced):
    profiler = BenchProfiler()
    if traced:
        _vesk.register_profiler(profiler)
    else:
        _vesk.register_noop_profiler()
    start = time.perf_counter()
    drive(calls)
    elapsed = time.perf_counter() - start
    sys.setprofile(None)
    threading.setprofile(None)
    if traced:
        document = profiler.zorv_profiler.build_trace()
        assert document
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=50_000)
    parser.add_argument("--rounds", type=int, default=7)
    options = parser.parse_args()
    namespace = {"__name__": "bench_app"}
    exec(compile(SOURCE, "/bench/app/exceptions.py", "exec"), namespace)
    # A constant serializer: the figure is the tracer's own cost, not the encoding of values.
    vesk.serialize.dump_msgpack = lambda value: b"\xc0"
    best = {}
    for _ in range(options.rounds):
        for name in ("fail", "succeed"):
            for traced in (False, True):
                elapsed = run(namespace[f"drive_{name}"], options.calls, traced)
                key = (name, traced)
                best[key] = min(best.get(key, elapsed), elapsed)
    per_call = {key: value / options.calls * 1e9 for key, value in best.items()}
    raised_extra = per_call[("fail", True)] - per_call[("fail", False)]
    returned_extra = per_call[("succeed", True)] - per_call[("succeed", False)]
    print(f"calls per run: {options.calls}, rounds: {options.rounds} (best of)")
    for (name, traced), value in sorted(per_call.items()):
        print(f"  {name:8} {'traced' if traced else 'no-op':7} {value:8.0f} ns/call")
    print(f"tracer cost of a returning call: {returned_extra:6.0f} ns")
    print(f"tracer cost of a raising call:   {raised_extra:6.0f} ns")
    print(f"extra for the raise (exception record): {raised_extra - returned_extra:6.0f} ns "
          f"({(raised_extra - returned_extra) / returned_extra:+.1%} of a returning call's tracer cost)")


if __name__ == "__main__":
    main()
