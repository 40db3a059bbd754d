"""Cost of the trace store, measured against baselines in the same run.

  (a) `pytest --vesk` over N trivial tests, against the untraced run and
      against `pytest --vesk` whose saves are switched off (the documents are
      still built, then dropped): the saving's own cost per test.  Rounds are
      interleaved; the best time of each contestant is used.
  (b) disk syncs per test of the saving run (strace -c -f, fsync+fdatasync),
      when strace is installed.
  (c) compression of a large trace (recursive fib(22) under `vesk run`):
      ratio and MB/s for zstd and zlib, and the database size in the first
      layout (the raw document in one row) against the current store.

    python benchmarks/bench_store.py [--tests 1000] [--rounds 3]
"""
import argparse
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time
import zlib

import zstandard

from vesk import db

# Loaded with -p: keeps the tracer and its document building, drops the save.
NO_SAVE_PLUGIN = textwrap.dedent("""
    import vesk.db

    def _drop(db_path, trace_id, *, timeout=60, msgpack):
        return None

    vesk.db.save_trace_in_sqlite = _drop
""")

FIB = textwrap.dedent("""
    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    print(fib(22))
""")


def write_suite(directory, count):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "test_many.py"), "w") as file:
        for index in range(count):
            file.write(f"def test_{index}():\n    assert {index} + 1 == {index + 1}\n\n")
    with open(os.path.join(directory, "pytest.ini"), "w") as file:
        file.write("[pytest]\naddopts = -p no:cacheprovider -q\n")
    with open(os.path.join(directory, "vesk_no_save.py"), "w") as file:
        file.write(NO_SAVE_PLUGIN)


def run_suite(directory, args, env, prefix=()):
    started = time.perf_counter()
    result = subprocess.run([*prefix, sys.executable, "-m", "pytest", *args], cwd=directory,
                            env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    if result.returncode != 0:
        raise SystemExit(f"pytest {' '.join(args)} failed:\n{result.stdout}\n{result.stderr}")
    return elapsed, result


def pytest_figures(work, count, rounds):
    suite = os.path.join(work, "suite")
    write_suite(suite, count)
    env = dict(os.environ, PYTHONPATH=suite)
    db_path = os.path.join(work, "db", "traces.sqlite3")
    contestants = {
        "untraced": [],
        "--vesk, saves off": ["--vesk", "-p", "vesk_no_save", "--vesk-db", db_path + ".unused"],
        "--vesk": ["--vesk", "--vesk-db", db_path],
    }
    best = {name: float("inf") for name in contestants}
    for _ in range(rounds):
        for name, args in contestants.items():
            shutil.rmtree(os.path.dirname(db_path), ignore_errors=True)
            elapsed, _ = run_suite(suite, args, env)
            best[name] = min(best[name], elapsed)
    print(f"(a) pytest over {count} trivial tests, best of {rounds} interleaved rounds")
    for name, seconds in best.items():
        print(f"    {name:<20} {seconds:7.3f} s")
    saving = (best["--vesk"] - best["--vesk, saves off"]) / count * 1000
    tracing = (best["--vesk, saves off"] - best["untraced"]) / count * 1000
    print(f"    tracing and building, per test: {tracing:.3f} ms")
    print(f"    saving, per test:               {saving:.3f} ms")

    if shutil.which("strace") is None:
        print("(b) strace is not installed: syncs not counted")
        return
    shutil.rmtree(os.path.dirname(db_path), ignore_errors=True)
    _, result = run_suite(suite, contestants["--vesk"], env,
                          prefix=("strace", "-f", "-c", "-e", "trace=fsync,fdatasync"))
    syncs = 0
    for line in result.stderr.splitlines():
        fields = line.split()
        if fields and fields[-1] in ("fsync", "fdatasync"):
            syncs += int(fields[3])
    print(f"(b) disk syncs while storing {count} traces: {syncs} ({syncs / count:.3f} per test)")


def fib_figures(work):
    db_path = os.path.join(work, "fib", "traces.sqlite3")
    program = os.path.join(work, "fib.py")
    with open(program, "w") as file:
        file.write(FIB)
    result = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", db_path, program],
                            capture_output=True, text=True, cwd=work)
    if result.returncode != 0:
        raise SystemExit(result.stderr)
    (trace_id,) = db.list_trace_ids(db_path)
    document = db.load_trace(db_path, trace_id)
    megabytes = len(document) / 1e6
    print(f"(c) fib(22) trace: {megabytes:.1f} MB, "
          f"{db.trace_info(db_path, trace_id).records} records")
    for name, compress, decompress in (
        ("zstd-3", lambda data: zstandard.ZstdCompressor(level=3).compress(data),
         lambda data: zstandard.ZstdDecompressor().decompress(data)),
        ("zlib-6", lambda data: zlib.compress(data, 6), zlib.decompress),
    ):
        started = time.perf_counter()
        packed = compress(document)
        packing = time.perf_counter() - started
        started = time.perf_counter()
        assert decompress(packed) == document
        unpacking = time.perf_counter() - started
        print(f"    {name}: ratio {len(document) / len(packed):5.1f}x, "
              f"compress {megabytes / packing:6.0f} MB/s, decompress {megabytes / unpacking:6.0f} MB/s")
    first_layout = os.path.join(work, "fib", "first-layout.sqlite3")
    with sqlite3.connect(first_layout) as connection:
        connection.execute("CREATE TABLE traces (trace_id TEXT PRIMARY KEY, created_at REAL, data BLOB)")
        connection.execute("INSERT INTO traces VALUES (?, ?, ?)", (trace_id, time.time(), document))
    connection.close()
    from vesk.store import connections

    connections.close_all()  # checkpoints the log into the database file
    print(f"    database size: first layout {os.path.getsize(first_layout) / 1e6:.1f} MB, "
          f"now {os.path.getsize(db_path) / 1e6:.1f} MB")
    started = time.perf_counter()
    records = sum(1 for _ in db.iter_records(db_path, trace_id))
    print(f"    iter_records over the stored trace: {records} records in "
          f"{time.perf_counter() - started:.2f} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tests", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        pytest_figures(work, args.tests, args.rounds)
        fib_figures(work)


if __name__ == "__main__":
    main()
