"""A call-heavy program under `vesk run`, the way test suites of real projects
are: many small generator and iterator functions, nested calls, large
iterables in locals, millions of events.

Contestants, each a fresh process, interleaved round by round:
  untraced         python program.py N
  every call       vesk run --budget 0   (each call recorded in full)
  light values     vesk run --budget 0 --light   (the value text's share)
  default budget   vesk run              (10000 calls per function in full)
  empty run        vesk run of the program doing nothing (the fixed cost)
and, for the cost per event of an ordinary program, the same pair over an
object-oriented workload (a handful of locals per call):
  oo untraced, oo every call

Printed per contestant: the best CPU time (user + system of the child) and
wall time, the ratio to its untraced run, the peak resident memory (and, as
"x bound", its ratio to one and a half memory limits plus the untraced run's
peak), and for
the traced runs the records stored and the nanoseconds of CPU per record
(traced minus untraced CPU time, less that of a `vesk run` of the program
doing nothing, over records), split into "tracing" (until the program's end:
the hook, and the parts saved meanwhile) and "after" (the rest saved, and the
summary that reads the trace back). The memory limit is the
default (256 MiB) unless given.

    python benchmarks/bench_call_heavy.py [--scale 200000] [--rounds 3] [--memory-limit BYTES]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time

from vesk import db

CALL_HEAVY = textwrap.dedent("""
    import sys
    import time

    def numbers(n):
        for i in range(n):
            yield i

    def evens(items):
        for item in items:
            if item % 2 == 0:
                yield item

    def square(x):
        return x * x

    def chunks(values, size):
        batch = []
        for value in values:
            batch.append(value)
            if len(batch) == size:
                yield batch
                batch = []
        if batch:
            yield batch

    def total(batch):
        return sum(square(value) for value in batch)

    def label(table, index):
        # A large list in the locals of a small, often called function.
        return table[index % len(table)]

    def run(n):
        table = [f"item-{i}" for i in range(2000)]
        names = {i: str(i) for i in range(500)}
        result = 0
        for index, batch in enumerate(chunks(evens(numbers(n)), 50)):
            result += total(batch) + len(label(table, index)) + len(names)
        return result

    print(run(int(sys.argv[1])))
    print("program cpu", time.process_time(), file=sys.stderr)
""")

OBJECT_ORIENTED = textwrap.dedent("""
    import sys
    import time

    class Order:
        def __init__(self, number, customer):
            self.number = number
            self.customer = customer
            self.lines = []

        def add(self, sku, quantity):
            self.lines.append((sku, quantity))
            return len(self.lines)

        def weight(self):
            return sum(quantity for _, quantity in self.lines)

    def handle(number):
        order = Order(number, "customer-%d" % (number % 100))
        order.add("SKU-%d" % (number % 97), number % 5 + 1)
        return order.weight()

    def run(n):
        return sum(handle(number) for number in range(n))

    print(run(int(sys.argv[1])))
    print("program cpu", time.process_time(), file=sys.stderr)
""")


def run_child(command):
    """(CPU seconds, wall seconds, peak RSS in MiB, CPU seconds until the program's end) of
    ``command`` run to its end; the program prints the last one itself."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    stderr = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{stderr}")
    program_cpu = float(re.search(r"program cpu ([0-9.]+)", stderr).group(1))
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss / 1024, program_cpu


def stored_records(store):
    """Records of the newest trace in ``store`` (every part, every thread)."""
    (info,) = db.list_traces(store, limit=1)
    return sum((info.thread_records or {}).values())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=int, default=200_000, help="numbers through the call-heavy pipeline")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--memory-limit", type=int, default=None)
    args = parser.parse_args()
    limit = ["--memory-limit", str(args.memory_limit)] if args.memory_limit else []
    with tempfile.TemporaryDirectory() as work:
        programs = {}
        for name, source in (("call_heavy", CALL_HEAVY), ("oo", OBJECT_ORIENTED)):
            programs[name] = os.path.join(work, f"{name}.py")
            with open(programs[name], "w") as file:
                file.write(source)
        vesk = [sys.executable, "-m", "vesk", "run", *limit]
        contestants = {
            "untraced": (None, [sys.executable, programs["call_heavy"]], str(args.scale)),
            "every call": ("untraced", [*vesk, "--budget", "0", programs["call_heavy"]], str(args.scale)),
            "light values": ("untraced", [*vesk, "--budget", "0", "--light", programs["call_heavy"]],
                             str(args.scale)),
            "default budget": ("untraced", [*vesk, programs["call_heavy"]], str(args.scale)),
            "empty run": (None, [*vesk, programs["call_heavy"]], "0"),
            "oo untraced": (None, [sys.executable, programs["oo"]], str(args.scale // 4)),
            "oo every call": ("oo untraced", [*vesk, "--budget", "0", programs["oo"]], str(args.scale // 4)),
        }
        best = {name: (float("inf"), float("inf"), 0.0, float("inf")) for name in contestants}
        records = {}
        for round_index in range(args.rounds):
            for name, (baseline, command, scale) in contestants.items():
                store = os.path.join(work, f"{name.replace(' ', '_')}-{round_index}.sqlite3")
                full = command[:4] + ["--db", store] + command[4:] if "vesk" in command else command
                cpu, wall, peak, program_cpu = run_child([*full, scale])
                old = best[name]
                best[name] = (min(old[0], cpu), min(old[1], wall), max(old[2], peak), min(old[3], program_cpu))
                if baseline:
                    records[name] = stored_records(store)
                    os.unlink(store)
        print(f"call-heavy scale {args.scale:,}, best of {args.rounds} interleaved rounds, "
              f"memory limit {'default (256 MiB)' if not limit else limit[1]}")
        print(f"{'contestant':<16}{'CPU s':>8}{'wall s':>8}{'x CPU':>8}{'x wall':>8}{'peak MiB':>10}"
              f"{'x bound':>9}{'records':>12}{'ns/record':>11}{'tracing':>9}{'after':>9}")
        limit_mib = (int(limit[1]) if limit else 256 * 1024 * 1024) / (1024 * 1024)
        per_record_of = {}
        empty_cpu, _, _, empty_program_cpu = best["empty run"]
        for name, (baseline, _, _) in contestants.items():
            cpu, wall, peak, program_cpu = best[name]
            line = f"{name:<16}{cpu:8.2f}{wall:8.2f}"
            if baseline:
                base_cpu, base_wall, _, base_program_cpu = best[baseline]
                # What tracing adds, less the fixed cost of starting and ending a vesk run.
                added = cpu - base_cpu - empty_cpu
                per_record = added / records[name] * 1e9 if records[name] else float("nan")
                # The same split at the program's end: while it ran (the hook), and after
                # (saving the rest, the summary that reads the trace back).
                tracing = (program_cpu - base_program_cpu - empty_program_cpu) / records[name] * 1e9
                after = per_record - tracing
                per_record_of[name] = per_record
                # Peak memory against its bound: one and a half memory limits and the untraced run's own.
                bound = 1.5 * limit_mib + best[baseline][2]
                line += (f"{cpu / base_cpu:8.2f}{wall / base_wall:8.2f}{peak:10.0f}{peak / bound:9.2f}"
                         f"{records[name]:12,}{per_record:11.0f}{tracing:9.0f}{after:9.0f}")
            else:
                line += f"{'':>8}{'':>8}{peak:10.0f}"
            print(line)
        print(f"call-heavy every call / oo every call, ns per record: "
              f"{per_record_of['every call'] / per_record_of['oo every call']:.2f}")


if __name__ == "__main__":
    main()
