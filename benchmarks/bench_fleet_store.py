"""A store that a CI fleet lives on, on SQLite and PostgreSQL (a server given by URL).

  (a) per-test save: `vesk.db.save_trace` of a small real trace document
      under a new id each time (what `pytest --vesk` does once per test),
      SQLite and PostgreSQL interleaved round by round; wall and CPU time per
      save, best round;
  (b) a store of N traces (default 100,000; 2,000 distinct tests, realistic
      columns, the same small document each): `vesk list`, `vesk list --test
      PATTERN`, `vesk show PREFIX` (a unique beginning of an id), wall and CPU;
  (c) `vesk prune --older-than` deleting half of them: wall time, and the
      SQLite file's size before and after.

    python benchmarks/bench_fleet_store.py --postgres URL [--traces 100000] [--saves 500]

The store of (b) is filled with plain INSERTs / COPY (the same rows that
saves write), not by N saves: it measures reads and pruning, not filling.
"""
import argparse
import contextlib
import io
import json
import os
import resource
import secrets
import sqlite3
import sys
import tempfile
import threading
import time
import urllib.parse

from vesk import _vesk, db
from vesk.cli import main as vesk_main
from vesk.store import compression, connections

TESTS = 2000


class ProfilerObject:
    def __init__(self):
        self.config, self.db_path, self.one_trace_per_test = {}, "unused", False
        self.trace_id, self.source = "trc_01J0000000000000000000BENCH", "pytest"

    def __call__(self, *args):
        return None


def small_document() -> bytes:
    """A real trace document of a short test (a few dozen calls)."""
    def leaf(n):
        return n * 2

    def test_body():
        return [leaf(n) for n in range(20)]

    profiler = ProfilerObject()
    _vesk.register_profiler(profiler)
    try:
        test_body()
    finally:
        sys.setprofile(None)
        threading.setprofile(None)
    return profiler.zorv_profiler.build_trace()


def times():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return time.perf_counter(), usage.ru_utime + usage.ru_stime


def measured(action):
    wall, cpu = times()
    result = action()
    wall_after, cpu_after = times()
    return result, wall_after - wall, cpu_after - cpu


@contextlib.contextmanager
def fresh_server_database(server):
    import psycopg

    name = "vesk_bench_" + secrets.token_hex(4)
    with psycopg.connect(server, autocommit=True) as admin:
        admin.execute(f"CREATE DATABASE {name}")
    try:
        yield urllib.parse.urlsplit(server)._replace(path="/" + name).geturl()
    finally:
        connections.close_all()
        with psycopg.connect(server, autocommit=True) as admin:
            admin.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def bench_saves(stores, document, saves, rounds=3):
    print(f"(a) per-test save, {saves} saves per round, best of {rounds} rounds (ms per save)")
    best = {name: (float("inf"), 0.0) for name in stores}
    for round_number in range(rounds):
        for name, store in stores.items():
            def run():
                for number in range(saves):
                    db.save_trace(store, f"trc_save_{round_number}_{number:05}_{secrets.token_hex(3)}",
                                  document, fields={"test_nodeid": f"tests/test_m.py::test_{number}"})
            db.save_trace(store, f"trc_warm_{round_number}_{secrets.token_hex(3)}", document)
            _, wall, cpu = measured(run)
            if wall < best[name][0]:
                best[name] = (wall, cpu)
    for name, (wall, cpu) in best.items():
        print(f"    {name:<11} wall {wall / saves * 1000:6.2f}  cpu {cpu / saves * 1000:6.2f}")


def fill(store, traces, document, now):
    """``traces`` rows (one part of one chunk each), half of them older than 30 days."""
    method, data = compression.compress(document)
    db.save_trace(store, "trc_schema_maker", document)  # creates the tables
    rows, parts, chunks = [], [], []
    for number in range(traces):
        trace_id = f"trc_{number:08d}{secrets.token_hex(9).upper()}"[:30]
        created = now - (number / traces) * 60 * 86400  # spread over 60 days
        nodeid = f"tests/test_mod{number % TESTS // 100:02}.py::test_case_{number % TESTS}"
        rows.append((trace_id, created, created, "pytest", None, nodeid, "passed", 0.01, 1, None, None, "w",
                     None, 40, 1, "{}", len(document), 1, 0, "a" * 40, "main", "ci", "job", "host"))
        parts.append((trace_id, 1, len(document), 40, 1, len(data), created, created))
        chunks.append((trace_id, 1, 0, method, data, created))
    columns = ("trace_id, created_at, updated_at, source, command_line, test_nodeid, outcome, duration, pid,"
               " parent_trace_id, original_trace_id, writer, main_thread_id, records, threads, thread_records,"
               " size, parts, incomplete, commit_sha, branch, ci_provider, ci_job, host")
    part_columns = "trace_id, part, size, records, chunks, stored_size, stored_at, created_at"
    chunk_columns = "trace_id, part, chunk, compression, data, created_at"
    if store.startswith("postgresql://"):
        import psycopg

        with psycopg.connect(store, autocommit=True) as connection:
            with connection.cursor() as cursor:
                for table, names, values in (("traces", columns, rows), ("trace_parts", part_columns, parts),
                                             ("trace_chunks", chunk_columns, chunks)):
                    with cursor.copy(f"COPY {table} ({names}) FROM STDIN") as copy:
                        for value in values:
                            copy.write_row(value)
            connection.execute("VACUUM ANALYZE")
    else:
        connections.close_all()
        connection = sqlite3.connect(store)
        with connection:
            for table, names, values in (("traces", columns, rows), ("trace_parts", part_columns, parts),
                                         ("trace_chunks", chunk_columns, chunks)):
                marks = ", ".join("?" for _ in names.split(","))
                connection.executemany(f"INSERT INTO {table} ({names}) VALUES ({marks})", values)
            connection.execute("ANALYZE")
        # Saves keep the log short (a checkpoint every 16 MiB); the filling's
        # one transaction would leave a log of the whole store for the first
        # reader to go through.
        connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        connection.close()
    return rows[traces // 3][0]


def command(argv):
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        status = vesk_main(argv)
    return status, out.getvalue()


def bench_store(name, store, traces, document):
    now = time.time()
    sample_id = fill(store, traces, document, now)
    connections.close_all()  # a new process: the schema is looked at once, in the first command
    print(f"(b) {name}: a store of {traces} traces ({TESTS} tests)")
    cases = [
        ("vesk list", ["list", "--db", store]),
        ("vesk list --test 'test_case_123'", ["list", "--db", store, "--test", "test_case_123"]),
        ("vesk list --test '*mod07*'", ["list", "--db", store, "--test", "*mod07*"]),
        ("vesk list --branch main --limit 200", ["list", "--db", store, "--branch", "main", "--limit", "200"]),
        ("vesk show PREFIX", ["show", sample_id[:14], "--db", store, "--depth", "1"]),
    ]
    for label, argv in cases:
        (status, out), wall, cpu = measured(lambda: command(argv))
        print(f"    {label:<40} wall {wall:6.3f} s  cpu {cpu:6.3f} s  (status {status}, {len(out.splitlines())} lines)")
    size_before = os.path.getsize(store) if not store.startswith("postgresql://") else None
    (status, out), wall, cpu = measured(lambda: command(["prune", "--db", store, "--older-than", "30d"]))
    connections.close_all()
    size_after = os.path.getsize(store) if size_before is not None else None
    sizes = f", file {size_before / 1e6:.1f} MB -> {size_after / 1e6:.1f} MB ({size_after / size_before:.0%})" \
        if size_before else ""
    print(f"(c) {name}: prune --older-than 30d: {out.strip()}: wall {wall:.2f} s  cpu {cpu:.2f} s{sizes}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--postgres", default=os.environ.get("VESK_TEST_POSTGRES_URL"))
    parser.add_argument("--traces", type=int, default=100_000)
    parser.add_argument("--saves", type=int, default=500)
    args = parser.parse_args()
    document = small_document()
    print(f"document: {len(document)} bytes")
    with tempfile.TemporaryDirectory() as directory, contextlib.ExitStack() as stack:
        stores = {"sqlite": os.path.join(directory, "saves.sqlite3")}
        if args.postgres:
            stores["postgresql"] = stack.enter_context(fresh_server_database(args.postgres))
        bench_saves(stores, document, args.saves)
        big = {"sqlite": os.path.join(directory, "big.sqlite3")}
        if args.postgres:
            big["postgresql"] = stack.enter_context(fresh_server_database(args.postgres))
        for name, store in big.items():
            bench_store(name, store, args.traces, document)


if __name__ == "__main__":
    main()
