"""Long traces: memory while tracing and saving, and the cost of saving in parts.

  (a) `python -m vesk run` over a program making N traced calls with ordinary
      locals (a few hundred bytes of record each): peak RSS with the default
      memory limit (the trace saved in parts) against no limit (one document
      at the end); every call is then read back through `iter_records`.
  (b) saving one large document (default 300 MB) in a fresh process: peak RSS
      over the RSS before the save (the document included).
  (c) the same bytes stored as one save, and as parts of 1/8 the size each:
      time per MB and the overhead of parts.

    python benchmarks/bench_long_traces.py [--calls 3000000] [--megabytes 300] [--db URL]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import msgpack

from vesk import db

PROGRAM = textwrap.dedent("""
    import sys

    def handle(order_id, customer):
        items = [{"sku": f"SKU-{order_id % 97}", "quantity": order_id % 5 + 1}]
        note = "ordinary order for " + customer
        return len(items) + len(note)

    def main(count):
        total = 0
        for order_id in range(count):
            total += handle(order_id, "customer-%d" % (order_id % 1000))
        return total

    main(int(sys.argv[1]))
""")

READ_BACK = textwrap.dedent("""
    import sys, time
    from vesk import db

    store = sys.argv[1]
    trace_id = db.list_traces(store, source="vesk run", limit=1)[0].trace_id
    started = time.perf_counter()
    calls = sum(1 for _, record in db.iter_records(store, trace_id)
                if record.get("co_name") == "handle" and record.get("event") == "call")
    print(trace_id, calls, time.perf_counter() - started)
""")

# Peak RSS is read from VmHWM: unlike ru_maxrss it starts afresh at exec.
SAVE_ONE_DOCUMENT = textwrap.dedent("""
    import os, sys
    from vesk import db

    def status_kb(field):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    store, megabytes = sys.argv[1], int(sys.argv[2])
    block = (b"frame record with locals " * 40 + os.urandom(200)) * 1000
    document = block * (megabytes * 1_000_000 // len(block))  # one allocation
    before = status_kb("VmRSS")
    db.save_trace(store, "trc_large_document", document)
    print(before, status_kb("VmHWM"))
""")


def child_peak_rss_mb(command):
    """Run ``command``; return (seconds, peak RSS in MB of the child, completed process)."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - started
    stdout, stderr = process.stdout.read(), process.stderr.read()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{command} failed:\n{stderr}")
    return elapsed, usage.ru_maxrss / 1024, stdout


def long_run_figures(work, calls, store):
    program = os.path.join(work, "orders.py")
    with open(program, "w") as file:
        file.write(PROGRAM)
    print(f"(a) vesk run over {calls:,} traced calls")
    for label, options in (("default limit (256 MiB)", []),
                           ("no limit", ["--memory-limit", str(2**62)])):
        target = store or os.path.join(work, f"run-{len(options)}.sqlite3")
        seconds, peak, _ = child_peak_rss_mb(
            [sys.executable, "-m", "vesk", "run", "--db", target, *options, program, str(calls)])
        # Read back in a child too, so that this process stays small.
        _, _, output = child_peak_rss_mb([sys.executable, "-c", READ_BACK, target])
        trace_id, read, reading = output.split()
        read, reading = int(read), float(reading)
        info = db.trace_info(target, trace_id)
        print(f"    {label:<24} peak RSS {peak:7.0f} MB, {seconds:6.1f} s, {info.parts} parts, "
              f"{info.size / 1e6:,.0f} MB of documents; read back {read:,} calls in {reading:.0f} s")
        assert read == calls, (read, calls)


def large_document_figures(work, megabytes, store):
    target = store or os.path.join(work, "large.sqlite3")
    _, _, output = child_peak_rss_mb([sys.executable, "-c", SAVE_ONE_DOCUMENT, target, str(megabytes)])
    before, peak = (int(value) / 1024 for value in output.split())
    print(f"(b) saving a {megabytes} MB document: RSS {before:.0f} MB before the save "
          f"(document included), peak {peak:.0f} MB ({peak / before:.2f}x)")


def trace_document(records):
    """A trace document holding ``records`` (encoded) on its main thread."""
    head = msgpack.packb({"command_line_args": ["orders.py"], "current_commit_sha": None,
                          "frames": {}})
    array = msgpack.Packer().pack_array_header(len(records))
    tail = msgpack.packb({"main_thread_id": 1, "meta": {"version": "0", "source": "bench",
                          "use_frame_boundaries": True}, "timestamp": 0.0, "trace_id": "trc_bench"})
    # An 8-entry map: the first three entries, the records, then the last four.
    return b"".join([b"\x88", head[1:], msgpack.packb("frames_of_interest"), array, *records,
                     tail[1:]])


def parts_overhead_figures(work, megabytes, store):
    records = []
    size = 0
    while size < megabytes * 1_000_000:
        record = msgpack.packb({"type": "frame", "co_name": "handle", "event": "call",
                                "frame_id": "frm_" + os.urandom(13).hex(),
                                "locals": {"note": "ordinary order " * 30, "n": size}})
        records.append(record)
        size += len(record)
    whole = trace_document(records)
    eighth = len(records) // 8 + 1
    parts = [trace_document(records[start:start + eighth]) for start in range(0, len(records), eighth)]
    del records
    target = store or os.path.join(work, "parts.sqlite3")
    best_whole = best_parts = float("inf")
    for round_index in range(5):
        started = time.perf_counter()
        db.save_trace(target, f"trc_whole_{round_index}", whole)
        best_whole = min(best_whole, time.perf_counter() - started)
        started = time.perf_counter()
        for index, part in enumerate(parts):
            db.save_trace(target, f"trc_parts_{round_index}", part, incomplete=index < len(parts) - 1)
        best_parts = min(best_parts, time.perf_counter() - started)
    print(f"(c) storing {megabytes} MB: one save {best_whole:.2f} s ({megabytes / best_whole:.0f} MB/s), "
          f"8 parts {best_parts:.2f} s ({megabytes / best_parts:.0f} MB/s): "
          f"parts cost {100 * (best_parts / best_whole - 1):+.1f}%")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=3_000_000)
    parser.add_argument("--megabytes", type=int, default=300)
    parser.add_argument("--db", help="store to use (default: SQLite files in a temporary directory)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        # Children first: a child's peak RSS counts what it shared with this process at fork.
        long_run_figures(work, args.calls, args.db)
        large_document_figures(work, args.megabytes, args.db)
        parts_overhead_figures(work, args.megabytes, args.db)


if __name__ == "__main__":
    main()
