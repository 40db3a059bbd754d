"""Parts of a trace are stored on the companion's writer thread while the program goes on.

The program hands a part over and goes on; a second part waits until the
writer has stored the first; the whole save comes after every part; what the
program notes for the trace's row while a part is written reaches the row; and
the parts handed over are stored when the program ends by itself or by SIGTERM.
"""
import contextlib
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vesk.db
from conftest import decode
from vesk import Profiler, db

TIMEOUT = 120


def step(index):
    payload = {"index": index, "text": "x" * 100}
    return len(payload)


@pytest.fixture
def handed_over(monkeypatch):
    """The documents of the parts handed over, as the tracer hands them over."""
    documents = []
    real = vesk.db.save_trace_part

    def counted(*args, **kwargs):
        documents.append(kwargs["msgpack"])
        return real(*args, **kwargs)

    monkeypatch.setattr(vesk.db, "save_trace_part", counted)
    return documents


@pytest.fixture
def held_writes(monkeypatch):
    """Every part write waits for `release` (set at teardown at the latest); `started` is set by the first."""
    started, release = threading.Event(), threading.Event()
    writer_threads = []
    real = vesk.db._save_from_tracer

    def held(*args, **kwargs):
        writer_threads.append(threading.current_thread())
        started.set()
        assert release.wait(TIMEOUT)
        return real(*args, **kwargs)

    monkeypatch.setattr(vesk.db, "_save_from_tracer", held)
    yield started, release, writer_threads
    release.set()


def frames_in(document, co_name):
    lists = [document["frames_of_interest"], *document["frames"].values()]
    return [r for records in lists for r in records if r.get("co_name") == co_name]


def test_the_program_goes_on_while_a_part_is_written(tmp_path, handed_over, held_writes):
    started, release, writer_threads = held_writes
    store = str(tmp_path / "t.sqlite3")
    # Room for some hundred steps per part: the 20 steps below do not pass the limit again.
    profiler = Profiler({"memory_limit": 200_000}, db_path=store, trace_id="trc_goes_on")
    steps_after_hand_over = 0
    with profiler:
        index = 0
        while not handed_over:
            step(index)
            index += 1
        assert started.wait(TIMEOUT)
        # The first part is being written, held back, by another thread.
        while steps_after_hand_over < 20:
            step(index)
            steps_after_hand_over += 1
            index += 1
    assert started.is_set() and steps_after_hand_over == 20
    assert writer_threads[0] is not threading.current_thread()
    release.set()
    profiler.save()
    parts = db.stored_parts(store, "trc_goes_on")
    assert len(parts) >= 2
    indexes = [r["locals"]["index"] for part in parts
               for r in frames_in(decode(db.load_trace(store, "trc_goes_on", part=part)), "step")
               if r["event"] == "call"]
    assert indexes == list(range(index))


def step_calls_of(store, trace_id):
    return [r["locals"]["index"] for part in db.stored_parts(store, trace_id)
            for r in frames_in(decode(db.load_trace(store, trace_id, part=part)), "step") if r["event"] == "call"]


def test_a_part_is_handed_over_as_records_whose_document_the_writer_builds(tmp_path, monkeypatch):
    # Building the document copies every record: that is the writer's work,
    # not the program's.
    handed, built_on = [], []
    real_hand_over, real_save = vesk.db.save_trace_part, vesk.db._save_from_tracer

    def hand_over(*args, **kwargs):
        handed.append((kwargs["msgpack"], len(kwargs["msgpack"])))
        return real_hand_over(*args, **kwargs)

    def save(db_path, trace_id, document, *args, **kwargs):
        built_on.append((threading.current_thread(), isinstance(document, bytes)))
        return real_save(db_path, trace_id, document, *args, **kwargs)

    monkeypatch.setattr(vesk.db, "save_trace_part", hand_over)
    monkeypatch.setattr(vesk.db, "_save_from_tracer", save)
    store = str(tmp_path / "t.sqlite3")
    profiler = Profiler({"memory_limit": 20_000}, db_path=store, trace_id="trc_records")
    with profiler:
        index = 0
        while not handed:
            step(index)
            index += 1
    vesk.db.part_writer.flush()
    profiler.save()
    records, size = handed[0]
    assert not isinstance(records, bytes)
    assert built_on[0] == (built_on[0][0], False) and built_on[0][0] is not threading.current_thread()
    assert size == len(db.load_trace(store, "trc_records", part=1))
    assert records.build() is None  # built once, by the writer
    assert step_calls_of(store, "trc_records") == list(range(index))


@pytest.mark.parametrize("when", ["before the hand-over", "after the writer built the part"])
def test_a_hand_over_that_raises_keeps_every_record_once(tmp_path, monkeypatch, when):
    # A signal handler's exception may come at any call of the hand-over: the
    # records the writer has not taken go back to the tracer, and those it has
    # taken are stored by it, never both.
    raised = []
    real_hand_over = vesk.db.save_trace_part

    def hand_over(*args, **kwargs):
        if not raised:
            if when != "before the hand-over":
                real_hand_over(*args, **kwargs)
                vesk.db.part_writer.flush()
            raised.append(True)
            raise KeyboardInterrupt
        return real_hand_over(*args, **kwargs)

    monkeypatch.setattr(vesk.db, "save_trace_part", hand_over)
    store = str(tmp_path / "t.sqlite3")
    profiler = Profiler({"memory_limit": 20_000}, db_path=store, trace_id="trc_raised")
    called = []  # the step interrupted is called again
    with profiler:
        with pytest.raises(KeyboardInterrupt):
            while True:
                called.append(len(called))
                step(called[-1])
        for _ in range(50):
            called.append(called[-1] + 1)
            step(called[-1])
    vesk.db.part_writer.flush()
    profiler.save()
    assert raised and step_calls_of(store, "trc_raised") == called


def stack_of(thread):
    frame = sys._current_frames().get(thread.ident)
    names = []
    while frame is not None:
        names.append(frame.f_code.co_name)
        frame = frame.f_back
    return names


def test_the_next_part_waits_until_the_writer_has_stored_the_last(tmp_path, held_writes):
    started, release, _ = held_writes
    store = str(tmp_path / "t.sqlite3")
    profiler = Profiler({"memory_limit": 20_000}, db_path=store, trace_id="trc_waits")
    steps = []

    def program():
        with profiler:
            for index in range(2_000):
                steps.append(step(index))

    worker = threading.Thread(target=program)
    worker.start()
    try:
        # The worker passes the limit again while the first part is held: it
        # must come to wait for room instead of cutting a second part.
        deadline = time.monotonic() + TIMEOUT
        while "make_room" not in stack_of(worker) and worker.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert "make_room" in stack_of(worker), "the worker did not wait for the writer"
        assert started.is_set() and len(steps) < 2_000
        assert db.stored_parts(store, "trc_waits") == []
    finally:
        release.set()
        worker.join(TIMEOUT)
    assert len(steps) == 2_000
    profiler.save()
    info = db.trace_info(store, "trc_waits")
    assert info.parts > 2 and info.incomplete is False


def test_a_writer_that_falls_behind_lets_the_program_record_an_eighth_of_the_limit_past_a_part(
        tmp_path, handed_over, held_writes):
    started, release, _ = held_writes
    store = str(tmp_path / "t.sqlite3")
    limit = 200_000
    profiler = Profiler({"memory_limit": limit}, db_path=store, trace_id="trc_turns")
    steps, first_cut = [], []

    def program():
        with profiler:
            for index in range(20_000):
                steps.append(step(index))
                if handed_over and not first_cut:
                    first_cut.append(len(steps))

    worker = threading.Thread(target=program)
    worker.start()
    try:
        # The first part (two fifths of the limit) is held by the writer: the
        # program goes on past a part's size, waiting in short turns, until it
        # holds an eighth of the limit more; then it waits for the writer for
        # as long as it takes.
        deadline = time.monotonic() + TIMEOUT
        seen = -1
        while seen != len(steps) and worker.is_alive() and time.monotonic() < deadline:
            seen = len(steps)
            time.sleep(1.0)
        assert "make_room" in stack_of(worker), "the worker did not come to wait for the writer"
        assert started.is_set() and len(handed_over) == 1
        steps_per_part = first_cut[0]
        recorded_past_the_cut = len(steps) - steps_per_part
        part, margin = limit * 2 / 5, limit / 8
        expected = (part + margin) / part * steps_per_part
        assert 0.9 * expected < recorded_past_the_cut < 1.1 * expected
    finally:
        release.set()
        worker.join(TIMEOUT)
    assert len(steps) == 20_000
    profiler.save()
    calls = [r["locals"]["index"] for part in db.stored_parts(store, "trc_turns")
             for r in frames_in(decode(db.load_trace(store, "trc_turns", part=part)), "step") if r["event"] == "call"]
    assert calls == list(range(20_000))


def test_the_whole_save_comes_after_every_part(tmp_path, handed_over, held_writes):
    started, release, _ = held_writes
    store = str(tmp_path / "t.sqlite3")
    profiler = Profiler({"memory_limit": 20_000}, db_path=store, trace_id="trc_last")
    with profiler:
        index = 0
        while not handed_over:
            step(index)
            index += 1
    assert started.wait(TIMEOUT)
    saver = threading.Thread(target=profiler.save)
    saver.start()
    release.set()
    saver.join(TIMEOUT)
    parts = db.stored_parts(store, "trc_last")
    documents = [decode(db.load_trace(store, "trc_last", part=part)) for part in parts]
    # The part held back is part 1, the rest of the records the last part.
    assert len(parts) == 2 and db.trace_info(store, "trc_last").incomplete is False
    calls = [r["locals"]["index"] for document in documents for r in frames_in(document, "step") if r["event"] == "call"]
    assert calls == list(range(index))


@contextlib.contextmanager
def write_lock_held(store):
    """The store's write lock, held by another connection: a part being written waits for it."""
    holder = sqlite3.connect(store, isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        yield
    finally:
        holder.close()


def wait_until_storing():
    """Wait until the writer thread is storing a part: it has read what was noted for the trace."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        writers = [thread for thread in threading.enumerate() if thread.name == "vesk-part-writer"]
        if writers and "store_document" in stack_of(writers[0]):
            return
        time.sleep(0.01)
    raise AssertionError("the writer did not start storing the part")


def trace_one_part(profiler, handed_over):
    """Trace until one part is handed over; the records after it are left for the last part."""
    with profiler:
        index = 0
        while not handed_over:
            step(index)
            index += 1


# How a program notes the columns of its trace, and the columns that must come of it.
NOTED_WHILE_A_PART_IS_WRITTEN = {
    "test result": (
        lambda trace_id: db.note_test_result("test_a.py::test_a", outcome="passed", duration=1.5,
                                             trace_id=trace_id),
        {"outcome": "passed", "duration": 1.5},
    ),
    "program ending": (
        lambda trace_id: db.set_trace_metadata(trace_id, outcome="failed", exit_status=3,
                                               outcome_detail="SystemExit: 3", duration=2.5),
        {"outcome": "failed", "exit_status": 3, "outcome_detail": "SystemExit: 3", "duration": 2.5},
    ),
}


@pytest.mark.parametrize("note, columns", NOTED_WHILE_A_PART_IS_WRITTEN.values(),
                         ids=list(NOTED_WHILE_A_PART_IS_WRITTEN))
def test_what_is_noted_while_a_part_is_stored_reaches_the_trace(tmp_path, handed_over, note, columns):
    store = str(tmp_path / "t.sqlite3")
    profiler = Profiler({"memory_limit": 20_000}, db_path=store, trace_id="trc_noted")
    with write_lock_held(store):
        trace_one_part(profiler, handed_over)
        wait_until_storing()
        note("trc_noted")
    profiler.save()
    info = db.trace_info(store, "trc_noted")
    assert info.parts == 2 and info.incomplete is False
    assert {column: getattr(info, column) for column in columns} == columns


def test_what_is_noted_while_a_part_fails_reaches_the_trace(tmp_path, handed_over):
    store = str(tmp_path / "t.sqlite3")
    profiler = Profiler({"memory_limit": 20_000, "sqlite_busy_timeout": 1}, db_path=store,
                        trace_id="trc_part_failed")
    with write_lock_held(store):
        trace_one_part(profiler, handed_over)
        wait_until_storing()
        db.note_test_result("test_a.py::test_a", outcome="failed", duration=0.5, trace_id="trc_part_failed")
        vesk.db.part_writer.flush()  # the part gives up on the busy store and is kept in a file
    assert [failure["trace_id"] for failure in db.failed_saves()][-1:] == ["trc_part_failed"]
    profiler.save()
    info = db.trace_info(store, "trc_part_failed")
    assert info.missing_parts == [1] and info.incomplete is True
    assert (info.outcome, info.duration) == ("failed", 0.5)


def test_a_save_that_comes_while_the_writer_thread_is_being_started_stores_the_part():
    # A SIGTERM handler runs at any call of the program's thread, also between
    # the hand-over and the start of the writer thread: its save must not wait
    # for a writer that has not begun, and the part is stored once.
    from vesk.store.part_writer import Part, PartWriter
    writer = PartWriter()
    written_by = []
    flushed = threading.Event()
    real_start = writer._start_writer

    def start_after_a_save():
        worker = threading.Thread(target=lambda: (writer.flush(), flushed.set()))
        worker.start()
        worker.join(TIMEOUT)
        real_start()

    writer._start_writer = start_after_a_save
    writer.hand_over(Part(lambda: written_by.append(threading.current_thread().name), 1, "part 1"))
    assert flushed.is_set()
    writer.hand_over(Part(lambda: written_by.append(threading.current_thread().name), 1, "part 2"))
    writer.flush()
    assert len(written_by) == 2 and written_by[0] != "vesk-part-writer"


ENDING_PROGRAM = textwrap.dedent('''
    import os, sys
    import vesk.db
    from vesk import Profiler

    handed_over = []
    real_hand_over = vesk.db.save_trace_part

    def counted(*args, **kwargs):
        handed_over.append(kwargs["msgpack"])
        return real_hand_over(*args, **kwargs)

    vesk.db.save_trace_part = counted

    def step(index):
        payload = {"index": index, "text": "x" * 100}
        return len(payload)

    store, how = sys.argv[1], sys.argv[2]
    profiler = Profiler({"memory_limit": 50_000}, db_path=store, trace_id="trc_ends")
    profiler.start()
    index = 0
    while len(handed_over) < 5:
        step(index)
        index += 1
    profiler.stop()
    print(len(handed_over), flush=True)
    if how == "sigterm":
        from vesk import process_traces
        process_traces.save_when_process_ends(profiler)
        process_traces.save_on_termination()
        print("ready", flush=True)
        profiler.start()
        while True:
            step(index)
            index += 1
    # Ends here, with the last parts handed over maybe not yet stored.
''')


@pytest.mark.parametrize("how", ["end", "sigterm"])
def test_parts_handed_over_are_stored_when_the_program_ends(tmp_path, vesk_env, how):
    script = tmp_path / "ending.py"
    script.write_text(ENDING_PROGRAM)
    store = str(tmp_path / "t.sqlite3")
    process = subprocess.Popen([sys.executable, str(script), store, how], env=vesk_env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        handed_over = int(process.stdout.readline())
        if how == "sigterm":
            assert process.stdout.readline().strip() == "ready"
            time.sleep(0.2)
            process.send_signal(signal.SIGTERM)
        status = process.wait(TIMEOUT)
    finally:
        process.kill()
    stderr = process.stderr.read()
    assert status == (-signal.SIGTERM if how == "sigterm" else 0), stderr
    parts = db.stored_parts(store, "trc_ends")
    info = db.trace_info(store, "trc_ends")
    if how == "end":
        # No save was asked for: the parts handed over are all there, and the trace is incomplete.
        assert len(parts) == handed_over == 5 and info.incomplete is True
    else:
        assert len(parts) > handed_over and info.incomplete is False
    indexes = [r["locals"]["index"] for part in parts
               for r in frames_in(decode(db.load_trace(store, "trc_ends", part=part)), "step")
               if r["event"] == "call"]
    assert indexes == list(range(len(indexes)))
