"""`vesk.load` from the call index against the whole trace decoded, to first use.

Makes a trace of about CALLS calls with `vesk run --budget 0`, then, in a new
process for each measure, rounds interleaved (whole, index, whole, ...),
times `vesk.load` up to its first use (the threads' roots and the first
leaf's arguments) and takes the process's peak RSS. The whole trace is read
by `vesk.reader.load_whole`, what `vesk.load` did before reading through the
index; the same first use is then also timed for a walk of every call's name
and arguments, which the index path must read record by record.

    python benchmarks/bench_lazy_load.py [--calls 1000000] [--rounds 3]
"""
import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import textwrap

# The first-screen benchmark's program: a branch and its 99 leaves per batch.
from bench_viewer_load import make_trace_of_calls

# Run in a fresh process: prints {"wall": s, "cpu": s, "peak": bytes} of the load and its first use.
MEASURE = textwrap.dedent(
    """
    import json, resource, sys, time
    from vesk import reader

    how, trace_id, db, use = sys.argv[1:5]
    load = reader.load if how == "index" else reader.load_whole
    wall, cpu = time.perf_counter(), time.process_time()
    trace = load(trace_id, db=db)
    roots = [thread.calls for thread in trace.threads]
    first = roots[0][0]
    while first.children:
        first = first.children[0]
    arguments = first.args
    if use == "walk":
        seen = sum(1 for call in trace.calls() if call.name and call.args is not None)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"wall": wall, "cpu": cpu, "peak": peak, "arguments": repr(arguments)}))
    """
)


def measure(how, trace_id, db, use):
    done = subprocess.run([sys.executable, "-c", MEASURE, how, trace_id, db, use], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        db, info = make_trace_of_calls(directory, options.calls)
        print(f"trace {info.trace_id}: {info.records} records, {info.size / 1e6:.0f} MB of documents, "
              f"python {sys.version.split()[0]}")
        # The index is made at the save; one read first, so that no round pays for the page cache.
        measure("index", info.trace_id, db, "first")
        for use in ("first", "walk"):
            results: dict = {"whole": [], "index": []}
            for round_number in range(options.rounds):
                for how in ("whole", "index"):
                    result = measure(how, info.trace_id, db, use)
                    results[how].append(result)
                    print(f"  {use:5} round {round_number + 1} {how:5}: wall {result['wall']:6.2f} s, "
                          f"cpu {result['cpu']:6.2f} s, peak RSS {result['peak'] / 2**20:6.0f} MiB")
            summary = {how: {key: statistics.median(r[key] for r in rounds) for key in ("wall", "cpu", "peak")}
                       for how, rounds in results.items()}
            whole, index = summary["whole"], summary["index"]
            label = "load, roots, first leaf's arguments" if use == "first" else "load and a walk of every call"
            print(f"{label} (medians of {options.rounds} rounds):")
            for how, row in summary.items():
                print(f"  {how:5}: wall {row['wall']:6.2f} s, cpu {row['cpu']:6.2f} s, "
                      f"peak RSS {row['peak'] / 2**20:6.0f} MiB")
            print(f"  whole / index: wall {whole['wall'] / index['wall']:.1f}x, cpu {whole['cpu'] / index['cpu']:.1f}x, "
                  f"peak RSS {whole['peak'] / index['peak']:.1f}x")


if __name__ == "__main__":
    main()
