"""What redaction costs per traced event: vesk with its default rules against
vesk with redaction switched off, on the side-by-side benchmark's workloads.

Contestants run in rounds, their order rotated from round to round (the
machine is shared and noisy); the table shows the median and minimum wall
time over the rounds with the median CPU time of the process beside it, and
the cost of redaction (in CPU time, which another program's load on the
machine disturbs less) as a share of vesk's time per event.

    python benchmarks/bench_redaction.py [--quick] [--rounds N] [--only WORKLOAD]
"""
import argparse
import gc
import os
import statistics
import sys
import tempfile
import time

from bench_peers import LIBRARY_SOURCE, USER_SOURCE, Bare, NoopHook, Vesk, count_events, load, make_workloads
from bench_tracer import BenchProfiler
from vesk import _vesk


class RedactingVesk(Vesk):
    """vesk with a "redact" setting (None: the default rules)."""

    def __init__(self, db_path, form, redact, label):
        super().__init__(db_path, form)
        self.name = f"{self.name}, redaction {label}"
        self.redact = redact

    def begin(self):
        self.profiler = BenchProfiler(self.db_path)
        self.profiler.config = {"threading": True, "lightweight_repr": self.form == "lightweight",
                                "redact": self.redact}
        _vesk.register_profiler(self.profiler)


def timed_run(contestant, workload):
    """(wall ns, CPU ns of the process) of one run."""
    gc.collect()
    wall, cpu = time.perf_counter_ns(), time.process_time_ns()
    contestant.begin()
    try:
        workload.run(contestant.thread_setup, contestant.thread_teardown)
    finally:
        contestant.end()
    wall, cpu = time.perf_counter_ns() - wall, time.process_time_ns() - cpu
    contestant.discard()
    return wall, cpu


def measure(workload, contestants, rounds):
    """Per contestant, its (wall, CPU) samples; the order of contestants rotates from round to round."""
    times = {contestant.name: [] for contestant in contestants}
    for round_number in range(rounds):
        shift = round_number % len(contestants)
        for contestant in contestants[shift:] + contestants[:shift]:
            times[contestant.name].append(timed_run(contestant, workload))
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small workloads and few rounds, for a smoke run")
    parser.add_argument("--rounds", type=int, help="rounds of every contestant (default 15, 2 with --quick)")
    parser.add_argument("--only", help="run only the workloads whose name starts with this")
    options = parser.parse_args()
    scale = 10 if options.quick else 1
    rounds = options.rounds or (2 if options.quick else 15)

    with tempfile.TemporaryDirectory() as workdir:
        user = load(USER_SOURCE, os.path.join(workdir, "app", "shop.py"))
        library = load(LIBRARY_SOURCE, os.path.join(workdir, "venv", "lib", "site-packages", "libmod.py"))
        os.chdir(workdir)
        db_path = os.path.join(workdir, "traces.sqlite3")
        pairs = [
            (RedactingVesk(db_path, form, False, "off"), RedactingVesk(db_path, form, None, "on"))
            for form in ("shipped", "lightweight")
        ]
        contestants = [Bare(), NoopHook(), *(contestant for pair in pairs for contestant in pair)]
        print(f"vesk redaction benchmark, Python {sys.version.split()[0]}, {rounds} rounds; "
              "ns/event is the time over the bare run per Python event")
        for workload in make_workloads(user, library, scale):
            if options.only and not workload.name.startswith(options.only):
                continue
            if workload.name.startswith("untraced"):
                continue  # nothing is serialized there
            workload.events = count_events(workload)
            times = measure(workload, contestants, rounds)
            walls = {name: [wall for wall, _ in samples] for name, samples in times.items()}
            cpus = {name: [cpu for _, cpu in samples] for name, samples in times.items()}
            bare, bare_min, bare_cpu = (statistics.median(walls["bare"]), min(walls["bare"]),
                                        statistics.median(cpus["bare"]))
            print(f"\n{workload.name}: {workload.events} Python events per run")
            print(f"  {'contestant':<44}{'median ns/ev':>14}{'min ns/ev':>12}{'CPU ns/ev':>12}")
            per_event = {}
            for name in times:
                if name == "bare":
                    continue
                wall = (statistics.median(walls[name]) - bare) / workload.events
                minimum = (min(walls[name]) - bare_min) / workload.events
                per_event[name] = (statistics.median(cpus[name]) - bare_cpu) / workload.events
                print(f"  {name:<44}{wall:>14.0f}{minimum:>12.0f}{per_event[name]:>12.0f}")
            for off, on in pairs:
                cost = per_event[on.name] - per_event[off.name]
                print(f"  redaction cost, {off.name.split(',')[0]:<27}{cost:>+8.0f} CPU ns/event"
                      f" = {100 * cost / per_event[off.name]:+.1f}% of a traced event")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
