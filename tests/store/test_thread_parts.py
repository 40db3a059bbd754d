"""A trace saved in parts while several threads record.

The same work runs in a fresh process on 8 threads and on one, with a small
memory limit, so that many parts are cut while the threads go on. The parts
must be stored in record order (every part decodes; on each thread the
timestamps never go back and every return comes after its call), and the
limit must hold over all threads together: the peak resident memory with 8
threads stays within 1.2 times the single-threaded peak. (The limit is 32
MiB: the C allocator keeps smaller freed blocks in the arena of the thread
that made them, which is the allocator's doing, not the trace's.)
"""
import subprocess
import sys
import textwrap

import pytest

from conftest import decode
from vesk import db

TIMEOUT = 300
MEMORY_LIMIT = 32 * 1024 * 1024
TOTAL_CALLS = 60_000  # split over the threads

PROGRAM = textwrap.dedent('''
    import resource, sys, threading
    from vesk import Profiler

    def leaf(payload):
        return len(payload["text"])

    def work(thread_index, index):
        first, second, third = "a" * 4000, "b" * 4000, "c" * 4000
        return leaf({"thread": thread_index, "index": index, "text": first + second + third})

    def run(thread_index, count):
        for index in range(count):
            work(thread_index, index)

    store, threads, total, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    profiler = Profiler({"memory_limit": limit, "threading": True}, db_path=store, trace_id="trc_threads")
    profiler.start()
    workers = [threading.Thread(target=run, args=(n, total // threads)) for n in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    profiler.stop()
    profiler.save()
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
''')


def run_program(tmp_path, env, threads):
    script = tmp_path / "threads_in_parts.py"
    script.write_text(PROGRAM)
    store = str(tmp_path / f"threads-{threads}.sqlite3")
    if "ASAN_OPTIONS" in env:
        # Without the sanitizer's quarantine, resident memory shows what is kept.
        env = {**env, "ASAN_OPTIONS": env["ASAN_OPTIONS"] + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}
    done = subprocess.run([sys.executable, str(script), store, str(threads), str(TOTAL_CALLS), str(MEMORY_LIMIT)],
                          env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    peak_kib = int(done.stdout.split()[-1])
    return store, peak_kib


@pytest.fixture(scope="module")
def eight_threads(tmp_path_factory, vesk_env):
    return run_program(tmp_path_factory.mktemp("eight"), vesk_env, 8)


@pytest.fixture(scope="module")
def one_thread(tmp_path_factory, vesk_env):
    return run_program(tmp_path_factory.mktemp("one"), vesk_env, 1)


def frame_records_by_thread(store):
    """Each thread's frame records of `work` and `leaf`, in the order of the stored parts."""
    by_thread = {}
    parts = db.stored_parts(store, "trc_threads")
    for part in parts:
        document = decode(db.load_trace(store, "trc_threads", part=part))
        assert document["trace_id"] == "trc_threads"
        lists = [document["frames_of_interest"], *document["frames"].values()]
        for record in (record for records in lists for record in records):
            if record.get("type") == "frame" and record["co_name"] in ("work", "leaf"):
                by_thread.setdefault(record["thread_native_id"], []).append((part, record))
    return parts, by_thread


def test_parts_of_eight_threads_are_stored_in_record_order(eight_threads):
    store, _ = eight_threads
    parts, by_thread = frame_records_by_thread(store)
    assert parts == list(range(1, len(parts) + 1)) and len(parts) > 5
    assert db.trace_info(store, "trc_threads").incomplete is False
    assert len(by_thread) == 8
    for native_id, records in by_thread.items():
        assert len(records) == 4 * TOTAL_CALLS // 8, native_id
        open_frames = set()
        previous = (0, 0.0)
        for part, record in records:
            assert record["timestamp"] >= previous[1], (native_id, "went back from part", previous[0], "to", part)
            previous = (part, record["timestamp"])
            if record["event"] == "call":
                open_frames.add(record["frame_id"])
            else:
                assert record["frame_id"] in open_frames, (native_id, "return before its call in part", part)
                open_frames.remove(record["frame_id"])
        assert open_frames == set(), native_id
        # The thread's records were spread over several parts.
        assert len({part for part, _ in records}) > 1, native_id


def test_the_memory_limit_holds_over_all_threads(eight_threads, one_thread):
    _, peak_eight = eight_threads
    store, peak_one = one_thread
    assert len(db.stored_parts(store, "trc_threads")) > 5
    assert peak_eight <= 1.2 * peak_one, (peak_eight, peak_one)
