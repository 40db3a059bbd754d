"""The longest pause that tracing adds to a program's loop while parts of its trace are saved.

A loop of small traced calls runs in a fresh process, untraced and then traced
with a small memory limit, so that the trace is saved in many parts while the
loop goes on. Each iteration notes the time since the previous one; printed
per run: the longest gap and the 99th percentile, the loop's wall time, the
process's CPU time (every thread, the saving included) and how many parts were
stored. The final save, after the loop, is timed apart. Each gap's CPU time
of the looping thread is noted too: printed are the CPU time within the
longest gap and the most CPU time any one gap took, which tell the tracer's
own pauses from a busy machine's.

Untraced and traced runs alternate, so that both see the same machine load.

    python benchmarks/bench_pauses.py [--iterations N] [--memory-limit BYTES] [--rounds N] [--threads N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

WORKER = textwrap.dedent(
    """
    import json, sys, threading, time
    from vesk import Profiler, db

    def leaf(payload):
        return len(payload["text"]) + payload["index"]

    def step(index):
        payload = {"index": index, "text": "x" * 64, "items": [index, index + 1]}
        return leaf(payload)

    def run_loop(iterations, gaps):
        # (wall gap, CPU time of this thread in it): on a busy machine a long
        # gap with little CPU is the scheduler's, not the tracer's.
        previous, previous_cpu = time.perf_counter(), time.thread_time()
        for index in range(iterations):
            step(index)
            now, cpu = time.perf_counter(), time.thread_time()
            gaps.append((now - previous, cpu - previous_cpu))
            previous, previous_cpu = now, cpu

    iterations, traced, memory_limit, threads, store = (
        int(sys.argv[1]), sys.argv[2] == "traced", int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    profiler = Profiler({"memory_limit": memory_limit, "threading": True, "lightweight_repr": True},
                        db_path=store, trace_id="trc_pauses")
    if traced:
        profiler.start()
    gap_lists = [[] for _ in range(threads)]
    workers = [threading.Thread(target=run_loop, args=(iterations, gaps)) for gaps in gap_lists[1:]]
    cpu_start, wall_start = time.process_time(), time.perf_counter()
    for worker in workers:
        worker.start()
    run_loop(iterations, gap_lists[0])
    for worker in workers:
        worker.join()
    wall, cpu = time.perf_counter() - wall_start, time.process_time() - cpu_start
    final_save = 0.0
    parts = 0
    if traced:
        profiler.stop()
        started = time.perf_counter()
        profiler.save()
        final_save = time.perf_counter() - started
        parts = len(db.stored_parts(store, "trc_pauses"))
    gaps = sorted(gap for gaps in gap_lists for gap in gaps)
    longest_cpu = max(gap_cpu for gaps in gap_lists for _, gap_cpu in gaps)
    print(json.dumps({"longest": gaps[-1][0], "longest_gap_cpu": gaps[-1][1], "longest_cpu": longest_cpu,
                      "p99": gaps[int(len(gaps) * 0.99)][0], "wall": wall, "cpu": cpu,
                      "final_save": final_save, "parts": parts}))
    """
)


def run(directory, mode, args, round_index):
    script = os.path.join(directory, "worker.py")
    with open(script, "w") as handle:
        handle.write(WORKER)
    store = os.path.join(directory, f"pauses-{mode}-{round_index}.sqlite3")
    done = subprocess.run(
        [sys.executable, script, str(args.iterations), mode, str(args.memory_limit), str(args.threads), store],
        capture_output=True, text=True,
    )
    if done.returncode != 0:
        sys.exit(f"the {mode} run failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=300_000, help="loop iterations per thread")
    parser.add_argument("--memory-limit", type=int, default=32 * 1024 * 1024)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    print(f"{args.iterations:,} iterations x {args.threads} thread(s), memory limit "
          f"{args.memory_limit / 2**20:.0f} MiB, Python {sys.version.split()[0]}")
    print(f"{'mode':<10}{'longest gap':>13}{'(its CPU)':>11}{'most CPU':>10}{'p99 gap':>11}{'loop wall':>11}"
          f"{'CPU':>9}{'parts':>7}{'final save':>12}")
    with tempfile.TemporaryDirectory() as directory:
        for round_index in range(args.rounds):
            for mode in ("untraced", "traced"):
                result = run(directory, mode, args, round_index)
                print(f"{mode:<10}{result['longest'] * 1000:>10.1f} ms{result['longest_gap_cpu'] * 1000:>8.1f} ms"
                      f"{result['longest_cpu'] * 1000:>7.1f} ms{result['p99'] * 1e6:>8.1f} us"
                      f"{result['wall']:>9.2f} s{result['cpu']:>7.2f} s{result['parts']:>7}"
                      f"{result['final_save'] * 1000:>9.0f} ms")


if __name__ == "__main__":
    main()
