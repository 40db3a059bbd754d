"""Time and peak memory of `vesk export`, streamed, against the whole-trace export it replaced.

Makes a trace of about CALLS calls with `vesk run` of a small program (every
call recorded: --budget 0), then exports it as Chrome trace JSON and as
speedscope JSON, each way in a process of its own, the two ways interleaved
round by round:

- streamed: `vesk export`, which reads the stored records a chunk at a time
  and writes each call's events when the call is finished;
- whole trace: what `vesk export` did before, `vesk.load` and the format's
  `render(trace)`, then `json.dump` of the whole document.

Printed per way and format: the best wall time and CPU time (user + system
of the exporting process) of the rounds, its peak resident memory, and the
streamed export's ratios to the whole-trace one.

    python benchmarks/bench_export.py [--calls 1000000] [--rounds 3]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time

PROGRAM = textwrap.dedent(
    """
    import sys

    def leaf(i):
        return i * 2

    def branch(n, base):
        total = 0
        for j in range(n):
            total += leaf(base + j)
        return total

    for i in range(int(sys.argv[1])):
        branch(99, i)
    """
)

WHOLE_TRACE_EXPORT = textwrap.dedent(
    """
    import importlib, json, sys
    import vesk
    from vesk.render import EXPORT_FORMATS

    trace_id, db, form, output = sys.argv[1:]
    document = importlib.import_module(EXPORT_FORMATS[form]).render(vesk.load(trace_id, db=db))
    with open(output, "w", encoding="utf-8") as out:
        json.dump(document, out, ensure_ascii=False, allow_nan=False)
    """
)

# Runs one export as its child: the child's wall time, CPU time and peak memory (KiB) alone.
MEASURED = textwrap.dedent(
    """
    import resource, subprocess, sys, time
    wall = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - wall
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss)
    """
)

FORMATS = ("chrome", "speedscope")


def make_trace(directory, calls):
    program = os.path.join(directory, "calls.py")
    with open(program, "w") as file:
        file.write(PROGRAM)
    db = os.path.join(directory, "export.sqlite3")
    subprocess.run([sys.executable, "-m", "vesk", "run", "--db", db, "--budget", "0", program,
                    str(max(calls // 100, 1))], check=True, capture_output=True)
    from vesk import db as store

    (info,) = store.list_traces(db)
    return db, info


def export_command(way, trace_id, db, form, output):
    if way == "streamed":
        return [sys.executable, "-m", "vesk", "export", trace_id, "--db", db, "--format", form, "-o", output]
    return [sys.executable, "-c", WHOLE_TRACE_EXPORT, trace_id, db, form, output]


def measure(command):
    """(wall s, CPU s, peak MiB) of the command run in a fresh process."""
    out = subprocess.run([sys.executable, "-c", MEASURED, *command], check=True, capture_output=True, text=True)
    wall, cpu, peak = out.stdout.split()
    return float(wall), float(cpu), int(peak) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        started = time.perf_counter()
        db, info = make_trace(directory, options.calls)
        print(f"trace {info.trace_id}: {info.records:,} records, {info.parts} part(s), "
              f"{info.size / 1e6:.0f} MB of document, made in {time.perf_counter() - started:.1f} s")
        runs: dict = {}
        sizes: dict = {}
        for round_number in range(options.rounds):
            for form in FORMATS:
                for way in ("whole trace", "streamed") if round_number % 2 == 0 else ("streamed", "whole trace"):
                    output = os.path.join(directory, f"{way.replace(' ', '_')}.{form}.json")
                    runs.setdefault((way, form), []).append(measure(export_command(way, info.trace_id, db, form,
                                                                                    output)))
                    sizes[way, form] = os.path.getsize(output)
                    os.unlink(output)
        print(f"best wall and CPU time of {options.rounds} rounds, interleaved; the highest peak")
        print("| format | export | wall s | CPU s | peak MiB | file MB |")
        print("|---|---|---:|---:|---:|---:|")
        summary = {key: summarised(measured) for key, measured in runs.items()}
        for form in FORMATS:
            for way in ("whole trace", "streamed"):
                wall, cpu, peak = summary[way, form]
                print(f"| {form} | {way} | {wall:.2f} | {cpu:.2f} | {peak:.0f} | {sizes[way, form] / 1e6:.0f} |")
        for form in FORMATS:
            ratios = [new / old for new, old in zip(summary["streamed", form], summary["whole trace", form])]
            print(f"{form}, streamed / whole trace: wall {ratios[0]:.2f}, CPU {ratios[1]:.2f}, "
                  f"peak memory {ratios[2]:.3f}")


def summarised(measured):
    """(best wall s, best CPU s, highest peak MiB) of the rounds."""
    return min(run[0] for run in measured), min(run[1] for run in measured), max(run[2] for run in measured)


if __name__ == "__main__":
    main()
