"""Resident memory of a long-running traced process, against the same work untraced.

Two workloads, each in fresh processes, traced and untraced:
  threads: many short threads, each making a traced call;
  calls:   many traced calls, including generators resumed again and again
           and replaced by new ones, so frames take ever new addresses.
The trace is drained with build_trace() now and then, as a long-running
service would. Printed: RSS after the first 10,000 units and at the end,
and the growth between the two; the traced growth should stay within a
few MB of the untraced one.

    python benchmarks/bench_memory.py [--threads N] [--calls N]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

WORKER = textwrap.dedent(
    """
    import sys, threading
    from vesk import Profiler

    def rss_kib():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

    def task(n):
        return n * 2

    def short_thread(n):
        task(n)

    def counter(start):
        n = start
        while True:
            n = yield n + 1

    workload, total, traced, db_path = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "traced", sys.argv[4]
    FIRST, DRAIN = 10_000, 100_000
    profiler = Profiler({"threading": True, "lightweight_repr": True}, db_path=db_path)
    if traced:
        profiler.start()
    first = None
    if workload == "threads":
        for n in range(1, total + 1):
            thread = threading.Thread(target=short_thread, args=(n,))
            thread.start()
            thread.join()
            if traced and n % 1000 == 0:
                profiler.build_trace()
            if n == FIRST:
                first = rss_kib()
    else:
        generators = [counter(i) for i in range(1000)]
        for g in generators:
            next(g)
        for n in range(1, total + 1):
            slot = n % 1000
            if n % 7 == 0:
                generators[slot] = counter(n)  # a new generator: a new frame address
                next(generators[slot])
            generators[slot].send(n)
            if traced and n % DRAIN == 0:
                profiler.build_trace()
            if n == FIRST:
                first = rss_kib()
    if traced:
        profiler.stop()
    print(first, rss_kib())
    """
)


def measure(workload, total, traced, directory):
    script = os.path.join(directory, "worker.py")
    with open(script, "w") as handle:
        handle.write(WORKER)
    db_path = os.path.join(directory, "unused.sqlite3")
    mode = "traced" if traced else "untraced"
    done = subprocess.run([sys.executable, script, workload, str(total), mode, db_path],
                          capture_output=True, text=True, check=True)
    first, last = map(int, done.stdout.split())
    return first, last


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=200_000)
    parser.add_argument("--calls", type=int, default=10_000_000)
    args = parser.parse_args()
    print(f"{'workload':<10}{'mode':<10}{'RSS@10k (MB)':>14}{'RSS@end (MB)':>14}{'growth (MB)':>13}")
    with tempfile.TemporaryDirectory() as directory:
        for workload, total in (("threads", args.threads), ("calls", args.calls)):
            growth = {}
            # Untraced and traced alternate, so that both see the same machine load.
            for traced in (False, True):
                first, last = measure(workload, total, traced, directory)
                mode = "traced" if traced else "untraced"
                growth[mode] = (last - first) / 1024
                print(f"{workload:<10}{mode:<10}{first / 1024:>14.1f}{last / 1024:>14.1f}{growth[mode]:>13.1f}")
            print(f"{workload:<10}{'extra':<10}{'':>28}{growth['traced'] - growth['untraced']:>13.1f}"
                  f"   ({total:,} {workload})")


if __name__ == "__main__":
    main()
