"""The call index: written natively when each part is saved, on both engines, it must
agree with the reader's decoding of the documents on every call; queries across
traces built on it must return exactly the planted calls."""

import asyncio
import random
import subprocess
import sys
import threading

import msgpack
import pytest

from vesk.reader import load_whole
import vesk
from vesk import db, query
from vesk.index.entries import ENTRY_SIZE, PLANE_BLOCK, entries_as_stored, stored_entries
from vesk.index.reading import NOT_COPIED, load_index
from vesk.profiler import Profiler
from vesk.store import connections
from vesk.store.saving import open_for_writing, set_trace_metadata


# ---------------------------------------------------------------- a varied program

class Ledger:
    def __init__(self, owner):
        self.owner = owner
        self.entries = []

    def add(self, amount):
        if amount < 0:
            raise ValueError(f"negative amount {amount}")
        self.entries.append(amount)
        return len(self.entries)


def factorial(n):
    return 1 if n <= 1 else n * factorial(n - 1)


def countdown(n):
    while n > 0:
        yield n
        n -= 1


async def fetch(delay, value):
    await asyncio.sleep(delay)
    await asyncio.sleep(0)
    return value * 2


async def gather_all():
    return await asyncio.gather(fetch(0, 1), fetch(0, 2))


def worker(ledger, amounts):
    for amount in amounts:
        try:
            ledger.add(amount)
        except (ValueError, TypeError):
            pass


def varied_program():
    ledger = Ledger("ann")
    for amount in (5, -1, 7):
        try:
            ledger.add(amount)
        except ValueError:
            pass
    factorial(6)
    total = sum(countdown(4))

    class Local:
        size = 3

    helpers = [threading.Thread(target=worker, args=(Ledger(f"t{i}"), [1, -2, "x" * 2000]), name=f"helper-{i}")
               for i in range(2)]
    for helper in helpers:
        helper.start()
    for helper in helpers:
        helper.join()
    asyncio.run(gather_all())
    return total, Local.size, ledger.entries


def traced(store, function, *, memory_limit=None, **metadata):
    config = {"threading": True}
    if memory_limit is not None:
        config["memory_limit"] = memory_limit
    profiler = Profiler(config, db_path=store)
    if metadata:
        set_trace_metadata(profiler.trace_id, **metadata)
    profiler.start()
    try:
        function()
    finally:
        profiler.stop()
    profiler.save()
    return profiler.trace_id


# ---------------------------------------------------------------- the index against the reader

def preorder(index):
    """The index's calls in the reader's order: threads by their start, each tree depth first."""
    children, roots = {}, {}
    for entry in index:
        if entry.parent is None:
            roots.setdefault(entry.thread, []).append(entry)
        else:
            children.setdefault(entry.parent, []).append(entry)
    threads = sorted(roots, key=lambda t: (index.threads[t][2] is None, index.threads[t][2] or 0.0, t))
    ordered = []
    for thread in threads:
        stack = list(reversed(roots[thread]))
        while stack:
            entry = stack.pop()
            ordered.append(entry)
            stack.extend(reversed(children.get(entry.number, [])))
    return ordered


def facts_of_call(call):
    return {
        "name": call.name, "file": call.file, "line": call.line, "depth": call.depth,
        "start": call.start, "end": call.end, "raised": call.raised, "body": call.body,
        "started_in_trace": call.started_in_trace, "runs": len(call.runs) if call.runs else 1,
        "exception_type": call.exception.type if call.exception else None,
        "exception_message": call.exception.message if call.exception else None,
        "phase": call.phase, "call_site_line": call.call_site_line or 0,
        "running_time": None if call.running_time is None else round(call.running_time, 9),
        "task": call.task_number,
    }


def facts_of_entry(index, entry):
    return {
        "name": index.name_of(entry), "file": index.file_of(entry), "line": entry.line, "depth": entry.depth,
        "start": entry.start, "end": entry.end, "raised": entry.raised, "body": entry.body,
        "started_in_trace": entry.started_in_trace, "runs": entry.runs,
        "exception_type": index.text(entry.exception_type),
        "exception_message": index.text(entry.exception_message),
        "phase": entry.phase, "call_site_line": entry.call_site_line,
        "running_time": None if entry.running is None else round(entry.running, 9),
        "task": entry.task_number,
    }


def stored_index_parts(store, trace_id):
    connection = open_for_writing(store, 5)
    with connection.lock:
        return [row[0] for row in connection.execute(
            "SELECT DISTINCT part FROM call_index WHERE trace_id = ? ORDER BY part", (trace_id,))]


@pytest.mark.parametrize("memory_limit", [None, 10_000], ids=["one part", "many parts"])
def test_index_agrees_with_the_reader_on_every_call(store_db, memory_limit):
    trace_id = traced(store_db, varied_program, memory_limit=memory_limit)
    parts = stored_index_parts(store_db, trace_id)
    # Written when each part was saved, not made by the read below.
    assert parts == list(range(1, len(parts) + 1))
    if memory_limit is not None:
        assert len(parts) > 2

    trace = load_whole(trace_id, db=store_db)
    index = load_index(store_db, trace_id, store=False)
    calls = trace.calls()
    entries = preorder(index)
    assert len(entries) == len(calls) > 20
    for call, entry in zip(calls, entries):
        assert facts_of_entry(index, entry) == facts_of_call(call), call.name
        assert index.thread_name(entry) == next(t.name for t in trace.threads if call in list(t.walk()))
        arguments = index.args(entry)
        if arguments is not NOT_COPIED:
            assert arguments == call.args, call.name
        returned = index.return_value(entry)
        if returned is not NOT_COPIED and not entry.suspended:
            assert returned == call.return_value, call.name
    names = {index.name_of(entry) for entry in entries}
    assert {"test_call_index.Ledger.add", "test_call_index.countdown", "test_call_index.fetch",
            "test_call_index.worker"} <= names
    # A large argument stays in the document only.
    assert any(index.args(entry) is NOT_COPIED for entry in entries if index.name_of(entry).endswith("add"))


def many_factorials():
    for _ in range(360):
        factorial(100)  # 36,000 calls: a part of more than two blocks of stored entries


def test_a_part_of_several_stored_blocks_reads_as_the_document(store_db):
    from vesk.index.summary import read_summary

    trace_id = traced(store_db, many_factorials)
    assert stored_index_parts(store_db, trace_id) == [1]
    trace = load_whole(trace_id, db=store_db)
    index = load_index(store_db, trace_id, store=False)
    calls = trace.calls()
    entries = preorder(index)
    assert len(entries) == len(calls) > 2 * PLANE_BLOCK
    assert [facts_of_entry(index, entry) for entry in entries] == [facts_of_call(call) for call in calls]
    # The summary reads the stored entries a block at a time.
    summary = read_summary(store_db, trace_id)
    times = [time for call in calls for time in (call.start, call.end)]
    assert (summary.first, summary.last) == (min(times), max(times))


@pytest.mark.parametrize("count", [0, 1, 15, 17, PLANE_BLOCK, PLANE_BLOCK + 17, 2 * PLANE_BLOCK + 1])
def test_entries_are_stored_as_byte_planes_of_each_block(count):
    rows = random.Random(count).randbytes(count * ENTRY_SIZE)
    planes = bytearray()
    for first in range(0, count, PLANE_BLOCK):
        block = rows[first * ENTRY_SIZE:min(count, first + PLANE_BLOCK) * ENTRY_SIZE]
        for byte in range(ENTRY_SIZE):
            planes += block[byte::ENTRY_SIZE]
    assert entries_as_stored(rows) == planes
    assert stored_entries(bytes(planes)) == rows
    with pytest.raises(ValueError, match="whole number"):
        stored_entries(rows + b"x")


def with_entries_reversed(record):
    """The same MessagePack map, its entries' bytes in the reverse order (as no tracer writes them)."""
    _, head, values = value_head(record, 0)
    entries, at = [], head
    for _ in range(values // 2):
        end = reference_hash(record, reference_hash(record, at)[1])[1]
        entries.append(record[at:end])
        at = end
    return record[:head] + b"".join(reversed(entries))


def with_records_reversed(document):
    """The document with every record's entries reversed, every record as long as before: the
    records of its lists, and of the lists in its "frames" map (per thread)."""

    def value_at(at):
        return document[at:reference_hash(document, at)[1]]

    def list_reversed(at):
        _, head, items = value_head(document, at)
        out, at = [document[at:at + head]], at + head
        for _ in range(items):
            record = value_at(at)
            out.append(with_entries_reversed(record) if document[at] >> 4 == 0x8 else record)
            at += len(record)
        return b"".join(out)

    def entries_of(at, rewrite):
        _, head, values = value_head(document, at)
        out, at = [document[at:at + head]], at + head
        for _ in range(values // 2):
            key = value_at(at)
            at += len(key)
            value = value_at(at)
            out += [key, rewrite(key, at, value)]
            at += len(value)
        return b"".join(out)

    def is_list(at):
        return document[at] >> 4 == 0x9 or document[at] in (0xdc, 0xdd)

    def thread_lists(_key, at, value):
        return list_reversed(at) if is_list(at) else value

    def top(key, at, value):
        if is_list(at):
            return list_reversed(at)
        return entries_of(at, thread_lists) if key == msgpack.packb("frames") and document[at] >> 4 == 0x8 else value

    return entries_of(0, top)


@pytest.mark.parametrize("memory_limit", [None, 10_000], ids=["one part", "many parts"])
def test_records_in_the_tracers_layout_index_as_records_read_key_by_key(store_db, memory_limit):
    """The tracer's frame records are read by their fixed layout, any other record key by key:
    the same documents with every record's entries in the reverse order give the same index."""
    from vesk.index.building import TraceIndexing

    trace_id = traced(store_db, varied_program, memory_limit=memory_limit)
    as_written, reordered = TraceIndexing(), TraceIndexing()
    changed_parts = 0
    for part in stored_index_parts(store_db, trace_id):
        document = db.load_trace(store_db, trace_id, part=part)
        changed = with_records_reversed(document)
        assert len(changed) == len(document)
        changed_parts += changed != document
        expected, built = as_written.add_part(document, part), reordered.add_part(changed, part)
        assert built.blob == expected.blob
        assert [(depth, b"".join(pieces)) for depth, pieces in built.outline_levels] == [
            (depth, b"".join(pieces)) for depth, pieces in expected.outline_levels]
    assert built.calls > 20 and changed_parts > 0


def frame(event, name, frame_id, at):
    return {"type": "frame", "event": event, "qualname": f"m.{name}", "co_name": name, "path": "m.py:1",
            "frame_id": frame_id, "thread": "MainThread", "thread_native_id": 1, "timestamp": float(at),
            "locals": {}, "arg": None}


LONG_ID = "frm_" + "A" * 40  # longer than the indexer keeps in place
FRAME_ID_FORMS = {
    # A number and its text with "#" are different ids, as the reader takes them.
    "number and text": [("call", "a", 5), ("call", "b", "#5"), ("return", "a", 5), ("return", "b", "#5")],
    "text and number": [("call", "a", "5"), ("call", "b", 5), ("return", "b", "5"), ("return", "a", 5)],
    # Two long ids that share their first 32 bytes.
    "long ids": [("call", "a", LONG_ID), ("call", "b", LONG_ID + "B"), ("return", "a", LONG_ID),
                 ("return", "b", LONG_ID + "B")],
    "a return closes the innermost call with its id": [
        ("call", "a", "frm_01"), ("call", "b", "frm_01"), ("call", "c", "frm_02"), ("return", "b", "frm_01"),
        ("return", "a", "frm_01")],
}


@pytest.mark.parametrize("records", FRAME_ID_FORMS.values(), ids=list(FRAME_ID_FORMS))
def test_frame_ids_of_every_form_pair_as_the_reader_pairs_them(tmp_path, records):
    store = str(tmp_path / "traces.sqlite3")
    document = msgpack.packb({"trace_id": "trc_ids", "main_thread_id": 1, "frames_of_interest": [
        frame(event, name, frame_id, at) for at, (event, name, frame_id) in enumerate(records, start=1)]})
    db.save_trace(store, "trc_ids", document)

    trace = load_whole("trc_ids", db=store)
    index = load_index(store, "trc_ids", store=False)
    assert [facts_of_entry(index, entry) for entry in preorder(index)] == [
        facts_of_call(call) for call in trace.calls()]
    connections.close_all()


# ---------------------------------------------------------------- asyncio tasks in the index

def note(*values):
    return values


async def step(n):
    note("step", n)
    await asyncio.sleep(0)
    return n


async def nested_creator(depth):
    note("creator", depth)
    if depth:
        child = asyncio.create_task(nested_creator(depth - 1), name=f"creator-{depth - 1}")
        await asyncio.sleep(0)
        await child
    return await step(depth)


async def tasks_created_by_tasks():
    await asyncio.create_task(nested_creator(3), name="creator-3")


async def gathered():
    return await asyncio.gather(step(1), step(2), asyncio.create_task(step(3), name="named-step"))


async def failing(n):
    await asyncio.sleep(0)
    note("failing", n)
    raise ValueError(f"failed {n}")


async def a_task_raising():
    task = asyncio.create_task(failing(1), name="failing")
    await step(0)
    try:
        await task
    except ValueError:
        note("caught")


async def forever():
    while True:
        note("forever")
        await asyncio.sleep(0)


async def a_task_cancelled():
    task = asyncio.create_task(forever(), name="forever")
    await step(0)
    await step(1)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        note("cancelled")


async def counting(n):
    while n:
        await asyncio.sleep(0)
        yield note("count", n)
        n -= 1


async def async_generators():
    consumer = asyncio.create_task(consume(counting(3)), name="consumer")
    items = [item async for item in counting(2)]
    return items + await consumer


async def consume(generator):
    return [item async for item in generator]


async def awaits_a_thread():
    # The other loop's tasks are numbered on from this one's.
    helper = threading.Thread(target=lambda: asyncio.run(gathered()), name="loop-thread")
    helper.start()
    await step(5)
    await asyncio.get_running_loop().run_in_executor(None, helper.join)


async def by_hand(n):
    note("by hand", n)
    await asyncio.sleep(0)
    note("adopted", n)
    return n


def adopting():
    # A coroutine started outside any loop, then resumed by hand inside a task.
    started = by_hand(7)
    started.send(None)
    return adopter(started)


async def adopter(started):
    while True:
        try:
            started.send(None)
        except StopIteration:
            break
        await asyncio.sleep(0)
    await step(1)


async def several_at_once():
    await asyncio.gather(gathered(), a_task_raising(), async_generators())


ASYNC_PROGRAMS = {
    "tasks created by tasks": tasks_created_by_tasks,
    "gather": gathered,
    "a task raising": a_task_raising,
    "a task cancelled": a_task_cancelled,
    "async generators": async_generators,
    "a loop in another thread": awaits_a_thread,
    "a coroutine adopted by a task": adopting,
    "several at once": several_at_once,
}


@pytest.mark.parametrize("memory_limit", [None, 1_000], ids=["one part", "many parts"])
def test_the_calls_a_coroutine_made_before_a_task_took_it_over_ran_on_no_task(tmp_path, memory_limit):
    store = str(tmp_path / "traces.sqlite3")
    trace_id = traced(store, lambda: asyncio.run(adopting()), memory_limit=memory_limit)
    index = load_index(store, trace_id, store=False)
    from_index = [(index.name_of(entry), entry.task_number) for entry in preorder(index)]
    from_records = [(call.name, call.task_number) for call in load_whole(trace_id, db=store).calls()]
    for calls in (from_index, from_records):
        (adopter_task,) = {task for name, task in calls if name.endswith(".adopter")}
        notes = [task for name, task in calls if name.endswith(".note")]
        # by_hand(7) noted "by hand" while it ran outside the loop, "adopted" once the task ran it.
        assert adopter_task is not None and notes[:2] == [None, adopter_task]


@pytest.mark.parametrize("program, memory_limit", [
    (program, limit) for program in ASYNC_PROGRAMS for limit in (None, 3_000)
], ids=lambda value: "many parts" if value == 3_000 else "one part" if value is None else value)
def test_index_gives_every_call_the_readers_task(tmp_path, program, memory_limit):
    main = ASYNC_PROGRAMS[program]

    def run_twice():
        note("before any loop")
        asyncio.run(main())
        asyncio.run(main())  # a second loop: its tasks are new ones

    store = str(tmp_path / "traces.sqlite3")
    trace_id = traced(store, run_twice, memory_limit=memory_limit)
    if memory_limit is not None:
        assert len(stored_index_parts(store, trace_id)) > 2
    trace = load_whole(trace_id, db=store)
    index = load_index(store, trace_id, store=False)
    calls = trace.calls()
    entries = preorder(index)
    assert len(entries) == len(calls)
    assert [(entry.task_number, index.name_of(entry)) for entry in entries] == [
        (call.task_number, call.name) for call in calls]
    assert [(number, name, index.threads[thread][1], creator) for number, name, thread, creator in index.tasks] == [
        (task.number, task.name, task.thread, task.created_by_number) for task in trace.tasks]
    on_tasks = [call for call in calls if call.task_number is not None]
    assert on_tasks and any(call.task_number is None for call in calls)
    assert len({call.task_number for call in on_tasks}) >= 2  # each loop's main task at least


def layout_before_tasks(fields):
    """As format 1 stored it: 136-byte entries one after the other, no task table."""
    rows = stored_entries(fields["entries"])
    fields = dict(fields, format=1, entries=b"".join(rows[at:at + 136] for at in range(0, len(rows), 144)))
    del fields["tasks"]
    return fields


def layout_before_creators(fields):
    """As format 2 stored it: a task table without creators."""
    return dict(layout_before_planes(fields), format=2, tasks=[task[:3] for task in fields["tasks"]])


def layout_before_planes(fields):
    """As format 3 stored it: the entries one after the other."""
    return dict(fields, format=3, entries=stored_entries(fields["entries"]))


@pytest.mark.parametrize("first_read", ["summary", "index"])
@pytest.mark.parametrize("old_layout", [layout_before_tasks, layout_before_creators, layout_before_planes])
def test_an_index_stored_in_an_earlier_layout_is_made_again_when_read(tmp_path, first_read, old_layout):
    from vesk.index.building import FORMAT
    from vesk.index.reading import stored_parts_of_index
    from vesk.index.summary import read_summary

    store = str(tmp_path / "traces.sqlite3")
    trace_id = traced(store, lambda: asyncio.run(gathered()))
    connection = open_for_writing(store, 5)
    with connection.lock:
        [(part, fields)] = stored_parts_of_index(connection, trace_id)
    fields = old_layout(fields)
    with connection.lock, connection.transaction():
        connection.execute("DELETE FROM call_index WHERE trace_id = ? AND chunk > 0", (trace_id,))
        connection.execute("UPDATE call_index SET format = ?, compression = 'none', data = ? WHERE trace_id = ?",
                           (fields["format"], msgpack.packb(fields, use_bin_type=True), trace_id))

    if first_read == "summary":
        assert read_summary(store, trace_id).threads  # what the viewer reads first
    index = load_index(store, trace_id)
    assert [entry.task_number for entry in preorder(index)] == [
        call.task_number for call in load_whole(trace_id, db=store).calls()]
    # asyncio.run's main task, the one given to gather and the two it made.
    assert [name for _number, name, _thread, _creator in index.tasks][1] == "named-step" and len(index.tasks) == 4
    assert [creator for _number, _name, _thread, creator in index.tasks] == [None, 1, 1, 1]
    with connection.lock:
        stored = connection.execute("SELECT DISTINCT format FROM call_index WHERE trace_id = ?",
                                    (trace_id,)).fetchall()
    assert stored == [(FORMAT,)]
    connections.close_all()


def test_function_totals_count_calls_and_raised_calls(store_db):
    trace_id = traced(store_db, varied_program)
    connection = open_for_writing(store_db, 5)
    with connection.lock:
        rows = dict((name, (calls, raised)) for name, calls, raised in connection.execute(
            "SELECT n.qualname, f.calls, f.raised FROM trace_functions f JOIN call_names n"
            " ON n.name_id = f.name_id WHERE f.trace_id = ?", (trace_id,)))
    # 3 adds on the main thread (one raising), 3 per helper thread (one raising, one not a number).
    assert rows["test_call_index.Ledger.add"] == (9, 5)
    assert rows["test_call_index.factorial"] == (6, 0)


class Point:
    def __init__(self, x):
        self.x = x


def moved(point, step):
    return point.x + step


def small(n):
    return n


def filter_program():
    # Kept, so that no two share an address. Each call sets three bits at random: past 4,000
    # calls a bit is left unset once in 30 million traces.
    points = [Point(i) for i in range(4000)]
    for point in points:  # a new object each call: its text is new, and the filter fills up
        moved(point, point.x % 7)
    for i in range(300):  # five values only
        small(i % 5)


def reference_filter(call_records):
    """The argument filter of calls, from their records' bytes, as docs/call-index.md defines it."""
    bits = bytearray(64)
    for record in call_records:
        _, at, entries = value_head(record, 0)
        for _ in range(entries // 2):
            key_end = reference_hash(record, at)[1]
            value_end = reference_hash(record, key_end)[1]
            if record[at:key_end] == msgpack.packb("locals"):
                _, pair_at, pairs = value_head(record, key_end)
                pair_at += key_end
                for _ in range(pairs // 2):
                    name_end = reference_hash(record, pair_at)[1]
                    argument_end = reference_hash(record, name_end)[1]
                    name = msgpack.unpackb(record[pair_at:name_end])
                    hash_ = mix_bytes(FNV_START, name.encode() + b"\xff" + record[name_end:argument_end])
                    for shift in (0, 9, 18):
                        bit = (hash_ >> shift) & 511
                        bits[bit // 8] |= 1 << (bit % 8)
                    pair_at = argument_end
            at = value_end
    return bytes(bits)


def test_argument_filters_hold_every_calls_arguments(store_db):
    trace_id = traced(store_db, filter_program)
    index = load_index(store_db, trace_id, store=False)
    documents = {}
    records: dict = {}
    for entry in index:
        if entry.started_in_trace:
            if entry.call_part not in documents:
                documents[entry.call_part] = bytes(db.load_trace(store_db, trace_id, part=entry.call_part))
            document = documents[entry.call_part]
            records.setdefault(index.name_of(entry).rsplit(".", 1)[-1], []).append(
                document[entry.call_offset:entry.call_offset + entry.call_size])
    connection = open_for_writing(store_db, 5)
    with connection.lock:
        stored = dict(connection.execute(
            "SELECT n.qualname, f.argument_filter FROM trace_functions f JOIN call_names n"
            " ON n.name_id = f.name_id WHERE f.trace_id = ?", (trace_id,)))
    for name, expected_full in (("moved", True), ("small", False)):
        expected = reference_filter(records[name])
        assert bytes(stored[f"test_call_index.{name}"]) == expected
        assert (expected == b"\xff" * 64) is expected_full


def test_a_trace_without_an_index_is_indexed_when_first_read(tmp_path):
    store = str(tmp_path / "traces.sqlite3")
    trace_id = traced(store, varied_program)
    connection = open_for_writing(store, 5)
    with connection.lock, connection.transaction():
        connection.execute("DELETE FROM call_index")
        connection.execute("DELETE FROM trace_functions")
    assert query.unindexed_traces(store) == [trace_id]
    index = load_index(store, trace_id)
    assert len(index) == len(load_whole(trace_id, db=store).calls())
    assert stored_index_parts(store, trace_id) == [1]
    assert query.unindexed_traces(store) == []
    connections.close_all()


def test_the_entries_lent_by_the_indexer_outlive_it_and_cannot_be_written(tmp_path):
    """A part's entries and values reach Python as views of the indexer's own memory, not copies."""
    import gc

    from vesk import _vesk

    store = str(tmp_path / "traces.sqlite3")
    document = db.load_trace(store, traced(store, varied_program), part=1)
    entries, values = _vesk._CallIndexer().add_part(document, 1, b"", 1, 0.0)[:2]
    gc.collect()
    again = _vesk._CallIndexer().add_part(document, 1, b"", 1, 0.0)
    assert isinstance(entries, memoryview) and entries.readonly
    assert len(entries) % 144 == 0 and len(entries) > 0
    assert (bytes(entries), bytes(values)) == (bytes(again[0]), bytes(again[1]))
    with pytest.raises(TypeError):
        entries[0] = 1
    connections.close_all()


REFUSE_INDEX_ROWS = {
    "sqlite": ["CREATE TRIGGER refuse_index BEFORE INSERT ON call_index BEGIN SELECT RAISE(ABORT, 'refused'); END"],
    "postgresql": [
        "CREATE FUNCTION refuse_index() RETURNS trigger LANGUAGE plpgsql AS"
        " $$ BEGIN RAISE EXCEPTION 'refused'; END $$",
        "CREATE TRIGGER refuse_index BEFORE INSERT ON call_index FOR EACH ROW EXECUTE FUNCTION refuse_index()",
    ],
}


@pytest.mark.parametrize("memory_limit", [None, 10_000], ids=["one part", "many parts"])
def test_an_index_the_store_refuses_leaves_the_trace_stored(store_db, memory_limit, caplog):
    # The index goes into the save's own transaction (or statement): its
    # failure must undo the index only, never the part.
    traced(store_db, lambda: factorial(3))  # makes the tables
    connection = open_for_writing(store_db, 5)
    with connection.lock, connection.transaction():
        for statement in REFUSE_INDEX_ROWS[connection.engine]:
            connection.execute(statement)
    with caplog.at_level("WARNING", logger="vesk"):
        trace_id = traced(store_db, varied_program, memory_limit=memory_limit)
    assert "is stored, but not indexed" in caplog.text
    assert stored_index_parts(store_db, trace_id) == []
    with connection.lock:  # nothing of the index is left half-written
        assert connection.execute("SELECT count(*) FROM trace_functions WHERE trace_id = ?",
                                  (trace_id,)).fetchone()[0] == 0
    info = db.trace_info(store_db, trace_id)
    assert info.incomplete is False and (info.parts > 1) == (memory_limit is not None)
    assert len(load_whole(trace_id, db=store_db).calls()) > 20
    with connection.lock, connection.transaction():
        connection.execute("DROP TRIGGER refuse_index" + (" ON call_index" if connection.engine == "postgresql" else ""))
    assert trace_id in query.unindexed_traces(store_db)
    # The names added by the undone index are not taken for the store's: the next trace's index holds.
    caplog.clear()
    with caplog.at_level("WARNING", logger="vesk"):
        next_trace = traced(store_db, varied_program, memory_limit=memory_limit)
    assert "not indexed" not in caplog.text
    assert next_trace not in query.unindexed_traces(store_db)
    assert [call.trace_id for call in query.calls("Ledger.add", store_db, trace=next_trace)] == [next_trace] * 9


# ---------------------------------------------------------------- queries across traces

def price(sku, quantity):
    if sku == "FREE":
        raise KeyError(sku)
    return quantity * 3


def checkout(items):
    total = 0
    for sku, quantity in items:
        try:
            total += price(sku, quantity)
        except KeyError:
            total += 0
    return total


@pytest.fixture
def shop_store(store_db):
    """Three test traces and one run, each calling price() with planted arguments."""
    runs = {
        "test_shop.py::test_apples": ("passed", [("apple", 2), ("pear", 1)]),
        "test_shop.py::test_free": ("failed", [("FREE", 1), ("apple", 5)]),
        "test_cart.py::test_empty": ("passed", []),
    }
    ids = {}
    for nodeid, (outcome, items) in runs.items():
        ids[nodeid] = traced(store_db, lambda items=items: checkout(items),
                             test_nodeid=nodeid, outcome=outcome, source="pytest")
    ids["run"] = traced(store_db, lambda: checkout([("apple", 2)]))
    return store_db, ids


def planted(found):
    return sorted((call.trace_id, call.args["sku"], call.args["quantity"]) for call in found)


@pytest.mark.parametrize("filters, expected", [
    ({}, [("run", "apple", 2), ("test_shop.py::test_apples", "apple", 2), ("test_shop.py::test_apples", "pear", 1),
          ("test_shop.py::test_free", "FREE", 1), ("test_shop.py::test_free", "apple", 5)]),
    ({"arg": {"sku": "apple"}}, [("run", "apple", 2), ("test_shop.py::test_apples", "apple", 2),
                                 ("test_shop.py::test_free", "apple", 5)]),
    ({"arg": {"sku": "'apple'", "quantity": "2"}}, [("run", "apple", 2), ("test_shop.py::test_apples", "apple", 2)]),
    ({"returned": "15"}, [("test_shop.py::test_free", "apple", 5)]),
    ({"raised": True}, [("test_shop.py::test_free", "FREE", 1)]),
    ({"test": "test_shop.py::*"}, [("test_shop.py::test_apples", "apple", 2), ("test_shop.py::test_apples", "pear", 1),
                                   ("test_shop.py::test_free", "FREE", 1), ("test_shop.py::test_free", "apple", 5)]),
    ({"outcome": "failed", "arg": {"sku": "apple"}}, [("test_shop.py::test_free", "apple", 5)]),
    ({"arg": {"sku": "banana"}}, []),
], ids=["all", "by argument", "two arguments, one quoted", "returned", "raised", "test glob", "outcome", "none"])
def test_queries_return_exactly_the_planted_calls(shop_store, filters, expected):
    store, ids = shop_store
    found = query.calls("price", store, **filters)
    assert planted(found) == sorted((ids[key], sku, quantity) for key, sku, quantity in expected)
    # Newest trace first.
    stored = [call.stored_at for call in found]
    assert stored == sorted(stored, reverse=True)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="3.11 does not tell the exception of a caught raise")
def test_raised_calls_are_found_by_exception_type(shop_store):
    store, ids = shop_store
    found = query.calls("test_call_index.price", store, raised="KeyError")
    assert [(call.trace_id, call.exception_type, call.exception_message) for call in found] == [
        (ids["test_shop.py::test_free"], "KeyError", "'FREE'")]
    assert query.calls("price", store, raised="ValueError") == []


def test_patterns_and_counts(shop_store):
    store, ids = shop_store
    assert query.count_by("test", "price", store) == [
        ("test_shop.py::test_apples", 2), ("test_shop.py::test_free", 2), ("-", 1)]
    assert query.count_by("function", "test_call_index.*", store) == [
        ("test_call_index.price", 5), ("test_call_index.checkout", 4),
        ("test_call_index.shop_store.<locals>.<lambda>", 4)]
    assert query.calls("rice", store) == []  # a part of a name is not a name
    assert len(query.calls("price", store, limit=2)) == 2


def test_vesk_calls_command(shop_store):
    store, ids = shop_store
    vesk_command = [sys.executable, "-m", "vesk"]
    listed = subprocess.run([*vesk_command, "calls", "price", "--arg", "sku=FREE", "--db", store, "--width", "200"],
                            capture_output=True, text=True, timeout=120)
    assert listed.returncode == 0, listed.stderr
    lines = listed.stdout.splitlines()
    assert len(lines) == 1
    assert ids["test_shop.py::test_free"] in lines[0] and "price(sku='FREE', quantity=1)" in lines[0]
    assert "raised" in lines[0]
    counted = subprocess.run([*vesk_command, "calls", "price", "--count-by", "trace", "--db", store],
                             capture_output=True, text=True, timeout=120)
    assert sorted(line.split()[0] for line in counted.stdout.splitlines()) == ["1", "2", "2"]
    nothing = subprocess.run([*vesk_command, "calls", "price", "--arg", "sku=kiwi", "--db", store],
                             capture_output=True, text=True, timeout=120)
    assert nothing.returncode == 1 and nothing.stdout == "" and "no call" in nothing.stderr
    wrong = subprocess.run([*vesk_command, "calls", "price", "--slower-than", "soon", "--db", store],
                           capture_output=True, text=True, timeout=120)
    assert wrong.returncode == 1 and "cannot read 'soon' as a duration" in wrong.stderr


def label(item, note):
    return f"{item}: {note}"


def test_values_too_large_for_the_index_are_matched_from_the_document(tmp_path):
    store = str(tmp_path / "traces.sqlite3")
    long_note = "n" * 700  # its MessagePack is larger than the index copies
    trace_id = traced(store, lambda: [label("pear", long_note), label("fig", "short"),
                                      label([Ledger("x"), 1], "boxed")])
    found = query.calls("label", store, arg={"note": long_note})
    assert [(call.trace_id, call.args["item"]) for call in found] == [(trace_id, "pear")]
    assert [call.args["item"] for call in query.calls("label", store, returned=f"pear: {long_note}")] == ["pear"]
    # A container holding an object reads as its text, which no byte test can tell.
    assert [call.args["note"] for call in query.calls("label", store, arg={"item": "[<Ledger>, 1]"})] == ["boxed"]
    connections.close_all()


def test_a_damaged_index_is_made_again_from_the_documents(tmp_path):
    store = str(tmp_path / "traces.sqlite3")
    trace_id = traced(store, lambda: checkout([("apple", 2), ("FREE", 1)]))
    connection = open_for_writing(store, 5)
    with connection.lock, connection.transaction():
        connection.execute("UPDATE call_index SET compression = 'none', data = ?", (b"\x81\xa1x\x01",))
    assert [call.args["sku"] for call in query.calls("price", store)] == ["apple", "FREE"]
    assert len(load_index(store, trace_id)) == 4  # the lambda, checkout and two calls of price
    connections.close_all()


# ---------------------------------------------------------------- values of every shape the tracer writes

# The value hashes as docs/call-index.md tells them, worked out in Python from
# the MessagePack bytes: the native scan passes values over and hashes them by
# tables and shortcuts of its own, and must agree with this on every shape.
FNV_START, FNV_PRIME, WORD_PRIME, MASK = 14695981039346656037, 1099511628211, 0x9E3779B97F4A7C15, 2**64 - 1
FIXED_PAYLOADS = {0xca: 4, 0xcb: 8, 0xcc: 1, 0xcd: 2, 0xce: 4, 0xcf: 8, 0xd0: 1, 0xd1: 2, 0xd2: 4, 0xd3: 8,
                  0xd4: 2, 0xd5: 3, 0xd6: 5, 0xd7: 9, 0xd8: 17}
LENGTH_WIDTHS = {0xc4: 1, 0xc5: 2, 0xc6: 4, 0xc7: 1, 0xc8: 2, 0xc9: 4, 0xd9: 1, 0xda: 2, 0xdb: 4,
                 0xdc: 2, 0xdd: 4, 0xde: 2, 0xdf: 4}


def value_head(data, at):
    """(kind, head bytes, payload bytes or values nested) of the MessagePack value at ``at``."""
    tag = data[at]
    if tag <= 0x7f or tag >= 0xe0 or tag in (0xc0, 0xc2, 0xc3):
        return "scalar", 1, 0
    if tag >> 4 in (0x8, 0x9):
        return "container", 1, (tag & 0x0f) * (2 if tag >> 4 == 0x8 else 1)
    if tag >> 5 == 0x5:
        return "str", 1, tag & 0x1f
    if tag in FIXED_PAYLOADS:
        return "scalar", 1, FIXED_PAYLOADS[tag]
    width = LENGTH_WIDTHS[tag]
    length = int.from_bytes(data[at + 1:at + 1 + width], "big")
    if tag >= 0xdc:
        return "container", 1 + width, length * (2 if tag >= 0xde else 1)
    return ("str" if tag >= 0xd9 else "scalar"), 1 + width + (tag in (0xc7, 0xc8, 0xc9)), length


def mix_bytes(hash_, data):
    for byte in data:
        hash_ = ((hash_ ^ byte) * FNV_PRIME) & MASK
    return hash_


def mix_run(hash_, data):
    whole = len(data) // 8 * 8
    for start in range(0, whole, 8):
        hash_ = ((hash_ ^ int.from_bytes(data[start:start + 8], "little")) * WORD_PRIME) & MASK
        hash_ ^= hash_ >> 32
    return mix_bytes(hash_, data[whole:])


def mix_object_text(hash_, text):
    at = 0
    while at < len(text):
        hash_ = mix_bytes(hash_, text[at:at + 1])
        if at > 0 and (text[at - 1:at + 1] in (b"0x", b" #")):
            while at + 1 < len(text) and text[at + 1:at + 2] in b"0123456789abcdefABCDEF":
                at += 1
        at += 1
    return hash_


def reference_hash(data, at):
    """(the hash of the value at ``at``, where the value ends)."""
    hash_, pending = FNV_START, 1
    while pending:
        pending -= 1
        kind, head, length = value_head(data, at)
        if kind == "container":
            hash_, pending, at = mix_run(hash_, data[at:at + head]), pending + length, at + head
        elif kind == "str":
            text = data[at + head:at + head + length]
            hash_ = mix_bytes(hash_, b"s")
            is_object = len(text) >= 2 and text[:1] == b"<" and text[-1:] == b">"
            hash_ = mix_object_text(hash_, text) if is_object else mix_run(hash_, text)
            at += head + length
        else:
            hash_, at = mix_run(hash_, data[at:at + head + length]), at + head + length
    return hash_, at


def reference_hash_of_field(record, field):
    """The hash of ``field``'s value in a record's MessagePack map."""
    _, at, entries = value_head(record, 0)
    for _ in range(entries // 2):
        _, head, length = value_head(record, at)
        key = record[at + head:at + head + length]
        _, at = reference_hash(record, at)
        if key == field.encode():
            return reference_hash(record, at)[0]
        _, at = reference_hash(record, at)
    raise AssertionError(f"no {field!r} in the record")


class Plain:
    pass


SHAPES = [
    None, True, False,
    [0, 127, -1, -32],  # fixints
    [128, 255, -33, -128], [256, 65535, -129, -32768], [65536, 2**32 - 1, -32769, -2**31],
    [2**32, 2**63 - 1, 2**64 - 1, -2**31 - 1, -2**63], 2**64,  # up to 64 bits, then text
    [0.5, -1e300, float("inf")],
    "", "x" * 31, "x" * 32, "x" * 255, "x" * 256, "é" * 40, "y" * 70_000,  # fixstr, str 8, str 16, cut
    b"", b"\x00" * 255, b"\x01" * 256, b"\x02" * 70_000,  # bin 8, bin 16, cut
    [], list(range(15)), list(range(16)), list(range(300)),  # fixarray, array 16, cut to its first items
    {}, {f"k{i}": i for i in range(15)}, {f"k{i}": i for i in range(16)}, {i: str(i) for i in range(300)},
    [[[[[[[1]]]]]]],  # deeper than kept as structure
    (1, "a"), {1, 2}, Plain(), [Plain(), Plain()], {"<not an object": "0x12 >"},
]


def shaped(value):
    return value


def lookup(table, item):
    return table.get(item)


def every_shape():
    for value in SHAPES:
        for _ in range(3):  # values met again, in calls and returns
            shaped(value)
    table = {f"sku{i}": i for i in range(60)}
    for _ in range(20):  # a large value passed to call after call, beside a changing object
        lookup(table, Plain())


@pytest.mark.parametrize("memory_limit", [None, 20_000], ids=["one part", "many parts"])
def test_index_agrees_with_the_reader_and_the_hash_reference_on_every_shape(store_db, memory_limit):
    trace_id = traced(store_db, every_shape, memory_limit=memory_limit)
    trace = load_whole(trace_id, db=store_db)
    index = load_index(store_db, trace_id, store=False)
    calls, entries = trace.calls(), preorder(index)
    assert len(entries) == len(calls) > 3 * len(SHAPES) + 20
    documents = {}

    def record_of(part, offset, size):
        if part not in documents:
            documents[part] = bytes(db.load_trace(store_db, trace_id, part=part))
        return documents[part][offset:offset + size]

    for call, entry in zip(calls, entries):
        assert facts_of_entry(index, entry) == facts_of_call(call), call.name
        arguments, returned = index.args(entry), index.return_value(entry)
        if arguments is not NOT_COPIED:
            assert arguments == call.args, call.name
        if returned is not NOT_COPIED:
            assert returned == call.return_value, call.name
        if entry.started_in_trace:
            call_record = record_of(entry.call_part, entry.call_offset, entry.call_size)
            assert entry.args_hash == reference_hash_of_field(call_record, "locals"), call.args
        if entry.ended:
            return_record = record_of(entry.return_part, entry.return_offset, entry.return_size)
            assert entry.return_hash == reference_hash_of_field(return_record, "arg"), call.return_value
    if memory_limit is not None:
        assert len(documents) > 2
    # Equal values hash alike, objects whatever their address; different values do not.
    shaped_calls = [entry for entry in entries if index.name_of(entry).endswith(".shaped")]
    hashes = [entry.args_hash for entry in shaped_calls]
    assert hashes[0::3] == hashes[1::3] == hashes[2::3]
    assert len(set(hashes)) == len(SHAPES)
    lookups = [entry for entry in entries if index.name_of(entry).endswith(".lookup")]
    assert len(lookups) == 20 and len({entry.args_hash for entry in lookups}) == 1
