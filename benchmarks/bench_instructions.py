"""Instructions per traced event, counted by valgrind's callgrind.

Instruction counts do not depend on what else the machine is doing, so this
compares builds (or settings) fairly on a shared, noisy machine where CPU
times do not. Each contestant runs a workload in a fresh process under
callgrind at two sizes, traced and untraced; what the larger size adds over
the smaller one, traced less untraced, divided by the events it adds, is the
cost of one call or return event (start-up and fixed costs cancel out).

    python benchmarks/bench_instructions.py
    python benchmarks/bench_instructions.py --python other/venv/bin/python   # another build beside this one
    python benchmarks/bench_instructions.py --buckets   # where each event's instructions go

With --buckets, each event's instructions are split by where they run: the
interpreter (what tracing adds to its own work), each folder of the native
sources, the C and C++ libraries. The extension must then be built with its
symbols:

    pip install --no-build-isolation -C cmake.build-type=RelWithDebInfo -C install.strip=false .

Needs valgrind (Debian's `valgrind`).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

WORKLOADS = {
    # Many small calls with integer arguments: the cost of the event path itself.
    "fib": """
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

def work(size):
    for _ in range(size):
        fib(12)
""",
    # Methods on objects with a default repr, a dict and a list in their locals.
    "orders": """
class Item:
    def __init__(self, sku, price):
        self.sku = sku
        self.price = price

class Order:
    def __init__(self):
        self.items = []

    def add(self, item, quantity):
        line = {"sku": item.sku, "quantity": quantity}
        self.items.append((item, quantity))
        return line

    def total(self):
        return sum(item.price * quantity for item, quantity in self.items)

def work(size):
    order = Order()
    for index in range(size * 100):
        order.add(Item(f"sku-{index}", index * 0.5), index % 7)
    return order.total()
""",
    # Coroutines on asyncio tasks, each awaiting often: the cost of finding the running task.
    "tasks": """
import asyncio

def price(quantity):
    return quantity * 2

async def step(quantity):
    await asyncio.sleep(0)
    return price(quantity)

async def worker(rounds):
    total = 0
    for quantity in range(rounds):
        total += await step(quantity)
    return total

async def run_all(size):
    return sum(await asyncio.gather(*(worker(size * 10) for _ in range(10))))

def work(size):
    return asyncio.run(run_all(size))
""",
}

# (name, profiler configuration)
SETTINGS = [
    ("default", {}),
    ("light", {"lightweight_repr": True}),
    ("redaction off", {"redact": False}),
    ("values off", {"_without_values": True}),  # the event path alone
    ("cut by budget", {"budget": 1}),  # events of functions past the call budget: only counted
]

RUNNER = """
import json
import sys
from vesk import Profiler
{workload}
mode, size, config = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
profiler = Profiler(config)
if mode == "untraced":
    work(size)
else:
    profiler.start()
    work(size)
    profiler.stop()
    document = profiler.build_trace()
    if mode == "count":
        import msgpack
        records = msgpack.unpackb(document, strict_map_key=False)["frames_of_interest"]
        print(sum(1 for record in records if record.get("type") == "frame"))
"""

SIZES = (2, 6)

# The same string hashes in every run, so that dict and set layouts repeat.
STEADY_ENV = dict(os.environ, PYTHONHASHSEED="0")


def instructions(python: str, script: str, *args: str) -> int:
    """Instructions the whole process running the file ``script`` ran, as callgrind counts them."""
    with tempfile.TemporaryDirectory() as scratch:
        result = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={scratch}/out", python, script, *args],
            capture_output=True, text=True, check=True, cwd=scratch, env=STEADY_ENV,
        )
    match = re.search(r"Collected\s*:\s*(\d+)", result.stderr)
    if match is None:
        raise RuntimeError(f"callgrind printed no total:\n{result.stderr[-2000:]}")
    return int(match.group(1))


def events(python: str, script: str, size: int, config: str) -> int:
    """Call and return events of the workload at ``size``: the frame records of a trace without budget."""
    import json

    unbudgeted = {key: value for key, value in json.loads(config).items() if key != "budget"}
    counted = subprocess.run([python, script, "count", str(size), json.dumps(unbudgeted)],
                             capture_output=True, text=True, check=True, env=STEADY_ENV)
    return int(counted.stdout.strip().splitlines()[-1])


def per_event(python: str, script: str, config: str) -> float:
    small, large = SIZES
    added_events = events(python, script, large, config) - events(python, script, small, config)
    traced = instructions(python, script, "traced", str(large), config) - instructions(
        python, script, "traced", str(small), config)
    untraced = instructions(python, script, "untraced", str(large), config) - instructions(
        python, script, "untraced", str(small), config)
    return (traced - untraced) / added_events


# (bucket, what a function's source path contains), the first that matches.
BUCKETS = [
    ("hooks", "/src/lib/"),
    ("event path", "/src/profiler/"),
    ("values", "/src/values/"),
    ("filters", "/src/filters/"),
    ("utils", "/src/utils/"),
    ("cpython glue", "/src/cpython/"),
    ("plugins", "/src/plugins/"),
    ("C library", "/libc"),
    ("C library", "sysdeps/"),
    ("C library", "./string/"),
    ("C library", "./malloc/"),
    ("C library", "./elf/"),
    ("C++ library", "/c++/"),
    ("interpreter", "Python-3"),
    ("interpreter", "/include/python3"),
]


def bucket_of(location: str) -> str:
    for bucket, fragment in BUCKETS:
        if fragment in location:
            return bucket
    return "other"


def instructions_by_bucket(python: str, script: str, *args: str) -> dict:
    """Instructions of the whole process running ``script``, per bucket (callgrind's self cost per function)."""
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={scratch}/out", python, script, *args],
            capture_output=True, text=True, check=True, cwd=scratch, env=STEADY_ENV,
        )
        # Run elsewhere than the sources: callgrind_annotate shortens paths below its working directory.
        annotated = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no", f"{scratch}/out"],
                                   capture_output=True, text=True, check=True, cwd=scratch).stdout
    totals: dict = {}
    for line in annotated.splitlines():
        match = re.match(r"\s*([\d,]+) \([^)]*\)\s+(\S.*)$", line)
        if match is None or match.group(2).startswith("PROGRAM TOTALS"):
            continue
        bucket = bucket_of(match.group(2))
        totals[bucket] = totals.get(bucket, 0) + int(match.group(1).replace(",", ""))
    return totals


def per_event_by_bucket(python: str, script: str, config: str) -> dict:
    """Instructions per event in each bucket, as :func:`per_event` counts them in all."""
    small, large = SIZES
    added_events = events(python, script, large, config) - events(python, script, small, config)
    runs = {(mode, size): instructions_by_bucket(python, script, mode, str(size), config)
            for mode in ("traced", "untraced") for size in (small, large)}
    buckets = set().union(*runs.values())
    return {bucket: ((runs["traced", large].get(bucket, 0) - runs["traced", small].get(bucket, 0))
                     - (runs["untraced", large].get(bucket, 0) - runs["untraced", small].get(bucket, 0)))
            / added_events for bucket in buckets}


def print_buckets(python: str, name: str, setting: str, script: str, config: str) -> None:
    costs = per_event_by_bucket(python, script, config)
    if not any(costs.get(bucket, 0) for bucket, fragment in BUCKETS if fragment.startswith("/src/")):
        print("bench_instructions: no native source in the profile: build the extension with its symbols "
              "(see --help)", file=sys.stderr)
    shown = sorted(costs.items(), key=lambda item: -item[1])
    print(f"{name:<8} {setting:<14} {sum(costs.values()):>7.0f} ins/ev: "
          + ", ".join(f"{bucket} {cost:.0f}" for bucket, cost in shown if abs(cost) >= 1), flush=True)


def supports(python: str, config: dict) -> bool:
    """Whether the vesk installed for ``python`` accepts ``config`` (an older build may not)."""
    import json

    probe = "import json, sys; from vesk import Profiler; Profiler(json.loads(sys.argv[1]))"
    return subprocess.run([python, "-c", probe, json.dumps(config)], capture_output=True).returncode == 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", action="append", default=[],
                        help="another interpreter with vesk installed, measured beside this one (repeatable)")
    parser.add_argument("--workload", action="append", choices=sorted(WORKLOADS), help="only these workloads")
    parser.add_argument("--setting", action="append", choices=[name for name, _ in SETTINGS],
                        help="only these settings")
    parser.add_argument("--buckets", action="store_true",
                        help="split each event's instructions by where they run (needs a build with symbols)")
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        print("bench_instructions: valgrind is not installed (apt-get install valgrind)", file=sys.stderr)
        return 2
    import json

    pythons = [sys.executable, *args.python]
    print(f"{'workload':<8} {'setting':<14} " + " ".join(f"{os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(p))))[:22]:>24}" for p in pythons))
    for name, workload in WORKLOADS.items():
        if args.workload and name not in args.workload:
            continue
        # A file of its own: the tracer leaves code without a source file alone.
        script = os.path.join(tempfile.mkdtemp(prefix="vesk-bench-"), f"{name}.py")
        with open(script, "w") as file:
            file.write(RUNNER.format(workload=workload))
        for setting, config in SETTINGS:
            if args.setting and setting not in args.setting:
                continue
            if args.buckets:
                for python in pythons:
                    if supports(python, config):
                        print_buckets(python, name, setting, script, json.dumps(config))
                continue
            cells = []
            for python in pythons:
                if not supports(python, config):
                    cells.append(f"{'-':>24}")
                    continue
                cells.append(f"{per_event(python, script, json.dumps(config)):>16.0f} ins/ev")
            print(f"{name:<8} {setting:<14} " + " ".join(cells), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
