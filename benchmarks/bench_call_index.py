"""The call index: what it costs to write, how large it is, and how fast questions across traces are.

  (a) writing: a traced workload of N calls (orders, whose calls carry a 50-entry table; fib,
      whose records are the smallest) saved with and without its index,
      rounds interleaved; CPU and wall time of the traced run (program and
      save) and of the index alone (with and without its chart coverage,
      interleaved), and the index's size against the compressed document;
  (c) `vesk show ID --depth 2`, cold (a new process), on a trace of M calls
      saved in parts at `vesk run`'s default memory limit: from the stored
      outline, from the whole call index (a copy of the store without the
      outline), and (up to 2M calls: past that it needs many gigabytes) from
      the whole trace read, rounds interleaved; time and peak memory;
  (b) a store of T test traces (about 100 calls each, 1,000,000 calls for
      the default 10,000 traces): `vesk calls NAME --arg x=...` through
      vesk.query, cold (a new process), on SQLite and, with --postgres URL,
      on PostgreSQL.

    python benchmarks/bench_call_index.py [--calls 200000] [--traces 10000] [--rounds 3] [--postgres URL]
        [--show-calls 1000000] [--only writing|queries|show] [--workload orders|fib]
"""
import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

from vesk import db as store
from vesk.index import writing
from vesk.profiler import DEFAULT_MEMORY_LIMIT, Profiler
from vesk.store import connections


class Order:
    def __init__(self, sku, quantity):
        self.sku = sku
        self.quantity = quantity

    def price(self, table):
        return table.get(self.sku, 1) * self.quantity


def handle(orders, table):
    return sum(order.price(table) for order in orders)


def workload(calls):
    table = {f"sku{i}": i for i in range(50)}
    orders = [Order(f"sku{i % 60}", i % 7) for i in range(calls // 3)]
    return handle(orders, table)


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def fib_workload(calls):
    """About ``calls`` calls with the smallest records: one integer argument, nothing else."""
    n, made, before = 1, 1, 1  # fib(n) makes `made` calls, fib(n - 1) `before`
    while made < calls:
        n, made, before = n + 1, made + before + 1, made
    return fib(n)


WORKLOADS = {"orders": workload, "fib": fib_workload}


def timed_save(db, calls, *, with_index, work=workload):
    """(CPU s, wall s) of tracing and saving the workload; the index written or not."""
    import vesk.store as store_package

    saved = store_package.prepare_part_index
    if not with_index:
        # No index is prepared, so none is written with the part.
        store_package.prepare_part_index = lambda *args, **kwargs: None
    try:
        cpu, wall = time.process_time(), time.perf_counter()
        profiler = Profiler({}, db_path=db)
        profiler.start()
        work(calls)
        profiler.stop()
        profiler.save()
        return time.process_time() - cpu, time.perf_counter() - wall, profiler.trace_id
    finally:
        store_package.prepare_part_index = saved


def index_only(db, trace_id, with_coverage=True):
    """CPU seconds to index and store the trace again, in all and per step (scan, compress, store),
    the index's stored bytes and the document's, and the chart coverage's stored bytes; compressed
    once, as the save does. ``with_coverage`` False: as if the chart coverage were not worked out
    (one of no depth is: what is left is its pass over the entries for the part's span)."""
    from vesk.index import chart_coverage
    from vesk.index.building import TraceIndexing

    document = store.load_trace(db, trace_id, part=1)
    saved = chart_coverage.COVERAGE_FROM_DEPTH
    if not with_coverage:
        chart_coverage.COVERAGE_FROM_DEPTH = 2**32 - 1  # no depth covered: only its pass for the span is left
    try:
        cpu = time.process_time()
        indexing = TraceIndexing()
        built = indexing.add_part(document, 1)
        scanned = time.process_time()
        chunks = built.chunks()
        outline_chunks = built.outline_chunks()
        compressed = time.process_time()
        connection = connections.database(db, writable=True, timeout=5)
        with connection.lock:
            with connection.transaction():
                writing.forget_part_indexes(connection, trace_id)
            cleared = time.process_time()
            writing.write_part(connection, trace_id, built, indexing.functions(), (chunks, outline_chunks))
        done = time.process_time()
    finally:
        chart_coverage.COVERAGE_FROM_DEPTH = saved
    steps = (scanned - cpu, compressed - scanned, done - cleared)
    spent = sum(steps)
    # A save without the index passes over the records for the store's facts; with it, its scan gives them.
    from vesk.store.document import summarise

    before = time.process_time()
    summarise(document)
    spared = time.process_time() - before
    index_bytes = sum(len(data) for _, data in chunks)
    connection = connections.database(db, writable=False)
    stored = connection.execute("SELECT stored_size FROM trace_parts WHERE trace_id = ?", (trace_id,)).fetchone()[0]
    return spent, steps, index_bytes, stored, len(document), len(built.coverage[1]), spared


def bench_writing(calls, rounds, name="orders"):
    print(f"(a) writing the index: the {name} workload, about {calls:,} calls traced, {rounds} rounds, best of each")
    directory = tempfile.mkdtemp()
    results = {"with index": [], "without": []}
    index_costs, bare_costs = [], []  # the index alone, with the chart coverage and without it
    for round_number in range(rounds):
        order = [True, False] if round_number % 2 == 0 else [False, True]
        for with_index in order:
            db = os.path.join(directory, f"r{round_number}-{with_index}.sqlite3")
            cpu, wall, trace_id = timed_save(db, calls, with_index=with_index, work=WORKLOADS[name])
            results["with index" if with_index else "without"].append((cpu, wall))
            if with_index:
                for with_coverage in (True, False) if round_number % 2 == 0 else (False, True):
                    (index_costs if with_coverage else bare_costs).append(index_only(db, trace_id, with_coverage))
            connections.close_all()
    best = {key: (min(cpu for cpu, _ in values), min(wall for _, wall in values)) for key, values in results.items()}
    index_cpu, _, index_bytes, stored, document, coverage_bytes, _ = min(index_costs)
    spared = min(cost[6] for cost in index_costs)
    bare_cpu = min(bare_costs)[0]
    # Each step's best across the rounds.
    scan, compress, write = (min(cost[1][step] for cost in index_costs) for step in range(3))
    print("| | CPU s | wall s |")
    print("|---|---:|---:|")
    for key, (cpu, wall) in best.items():
        print(f"| traced run and save, {key} | {cpu:.2f} | {wall:.2f} |")
    print(f"| the index alone (scan, compress, store) | {index_cpu:.3f} | |")
    print(f"| - scan (native, and packing the part's index) | {scan:.3f} | |")
    print(f"| - compress (the index and its outline) | {compress:.3f} | |")
    print(f"| - store (the rows, the chart coverage and the function totals) | {write:.3f} | |")
    print(f"| the index alone, without its chart coverage | {bare_cpu:.3f} | |")
    print(f"| the pass for the store's facts, which the index's scan spares | {spared:.3f} | |")
    print(f"| **the index's cost: the index alone less that pass** | **{index_cpu - spared:.3f}** | |")
    without_cpu, without_wall = best["without"]
    with_cpu, with_wall = best["with index"]
    print(f"index's cost / traced run without it: {(index_cpu - spared) / without_cpu:.3f}"
          f" (the runs themselves, with / without - 1: CPU {with_cpu / without_cpu - 1:.3f},"
          f" wall {with_wall / without_wall - 1:.3f})")
    print(f"index CPU / traced run without it: {index_cpu / best['without'][0]:.3f}"
          f" (without the chart coverage: {bare_cpu / best['without'][0]:.3f}; the coverage's share of the index:"
          f" {(index_cpu - bare_cpu) / index_cpu:.3f}, {coverage_bytes:,} bytes stored)")
    print(f"index size {index_bytes:,} bytes stored, against the compressed document's {stored:,}"
          f" ({index_bytes / stored:.2f}); the document is {document:,} bytes")


def fill_store(db, traces):
    """``traces`` test traces of about 100 calls each; every 100th calls price(sku='planted')."""
    def price(sku, quantity):
        return quantity * 2

    def test_body(n):
        for i in range(50):
            price("planted" if n % 100 == 0 and i == 0 else f"sku{i}", i)

    for n in range(traces):
        profiler = Profiler({}, db_path=db)
        store.set_trace_metadata(profiler.trace_id, test_nodeid=f"tests/test_shop.py::test_{n % 2000}",
                                 outcome="passed", source="pytest")
        profiler.start()
        test_body(n)
        profiler.stop()
        profiler.save()
    connections.close_all()


QUERY = """
import sys, time
cpu, wall = time.process_time(), time.perf_counter()
from vesk import query
found = query.calls("price", sys.argv[1], arg={"sku": "planted"}, limit=None)
print(len(found), time.process_time() - cpu, time.perf_counter() - wall)
"""


def fresh_database(server_url):
    """A new, empty database on the server (left for the user to drop), so that earlier runs do not count."""
    import secrets
    import urllib.parse

    import psycopg

    name = "vesk_bench_" + secrets.token_hex(4)
    with psycopg.connect(server_url, autocommit=True) as admin:
        admin.execute(f"CREATE DATABASE {name}")
    print(f"(PostgreSQL database {name}, made for this run)")
    return urllib.parse.urlsplit(server_url)._replace(path="/" + name).geturl()


def bench_queries(traces, postgres):
    print(f"\n(b) vesk calls price --arg sku=planted over {traces:,} test traces (new process each, best of 3)")
    stores = {"SQLite": os.path.join(tempfile.mkdtemp(), "fleet.sqlite3")}
    if postgres:
        stores["PostgreSQL"] = fresh_database(postgres)
    print("| store | calls in store | found | CPU s | wall s |")
    print("|---|---:|---:|---:|---:|")
    for label, db in stores.items():
        started = time.perf_counter()
        fill_store(db, traces)
        filled = time.perf_counter() - started
        runs = []
        for _ in range(3):
            out = subprocess.run([sys.executable, "-c", QUERY, db], capture_output=True, text=True, check=True)
            found, cpu, wall = out.stdout.split()
            runs.append((float(wall), float(cpu), int(found)))
        wall, cpu, found = min(runs)
        print(f"| {label} | {traces * 51:,} | {found} | {cpu:.2f} | {wall:.2f} |  (filled in {filled:.0f} s)")


def small_calls(total):
    """A program of 100 requests, each of many small calls: about ``total`` calls."""
    def leaf(n):
        return n + 1

    def branch(k):
        return [leaf(i) for i in range(9)]

    def request(number, branches):
        return sum(len(branch(k)) for k in range(branches))

    for number in range(100):
        request(number, total // 1100)


SHOW = """
import sys, time, io, hashlib
wall, cpu = time.perf_counter(), time.process_time()
from vesk.cli import main
out = io.StringIO()
sys.stdout = out
main(["show", sys.argv[1], "--db", sys.argv[2], "--depth", "2", "--width", "120"] + sys.argv[3:])
sys.stdout = sys.__stdout__
# The peak of this process's own memory (ru_maxrss would count the benchmark's, kept across exec).
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(time.perf_counter() - wall, time.process_time() - cpu, peak // 1024, len(out.getvalue().splitlines()),
      hashlib.sha256(out.getvalue().encode()).hexdigest())
"""


def bench_show(calls):
    print(f"\n(c) vesk show ID --depth 2 on a trace of about {calls:,} calls (new process each, best of 3)")
    db = os.path.join(tempfile.mkdtemp(), "show.sqlite3")
    profiler = Profiler({"memory_limit": DEFAULT_MEMORY_LIMIT}, db_path=db)
    profiler.start()
    small_calls(calls)
    profiler.stop()
    profiler.save()
    connections.close_all()
    info = store.trace_info(db, profiler.trace_id)
    print(f"records {info.records:,}, document {info.size:,} bytes in {info.parts} parts")
    # The same store without the outline: `vesk show` reads the whole call index there.
    without_outline = db.replace("show.sqlite3", "show-without-outline.sqlite3")
    shutil.copyfile(db, without_outline)
    with sqlite3.connect(without_outline) as connection:
        connection.execute("DELETE FROM call_outline")
    readers = {
        "outline": (db, []),
        "whole call index": (without_outline, []),
    }
    if calls <= 2_000_000:
        # --grep "*" takes the whole-trace path and keeps every call.
        readers["whole trace"] = (db, ["--grep", "*"])
    runs: dict = {label: [] for label in readers}
    outputs: dict = {label: set() for label in readers}
    for _ in range(3):
        for label, (store_path, extra) in readers.items():
            out = subprocess.run([sys.executable, "-c", SHOW, profiler.trace_id, store_path, *extra],
                                 capture_output=True, text=True, check=True)
            wall, cpu, peak, lines, digest = out.stdout.split()
            runs[label].append((float(wall), float(cpu), int(peak), int(lines)))
            outputs[label].add(digest)
    print("| reader | wall s | CPU s | peak MiB | lines | wall / whole call index | peak / whole call index |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    baseline = min(runs["whole call index"])
    for label in readers:
        wall, cpu, peak, lines = min(runs[label])
        print(f"| {label} | {wall:.2f} | {cpu:.2f} | {peak} | {lines} | {wall / baseline[0]:.3f} |"
              f" {peak / baseline[2]:.3f} |")
    same = outputs["outline"] == outputs["whole call index"] and len(outputs["outline"]) == 1
    print("outline and whole call index print the same:", "yes" if same else "NO")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--workload", action="append", choices=list(WORKLOADS),
                        help="the writing benchmark's workload (repeatable; by default each): orders, whose calls"
                             " carry a 50-entry table, or fib, whose records are the smallest")
    parser.add_argument("--traces", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--postgres", metavar="URL")
    parser.add_argument("--show-calls", type=int, default=1_000_000)
    parser.add_argument("--only", choices=("writing", "queries", "show"))
    args = parser.parse_args()
    if args.only in (None, "writing"):
        for name in args.workload or WORKLOADS:
            bench_writing(args.calls, args.rounds, name)
    if args.only in (None, "queries"):
        bench_queries(args.traces, args.postgres)
    if args.only in (None, "show"):
        bench_show(args.show_calls)


if __name__ == "__main__":
    main()
