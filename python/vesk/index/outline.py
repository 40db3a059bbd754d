"""The top levels of a trace's call tree, from its call index: what ``vesk show --depth N``
draws, without decoding the calls below.

:func:`load_outline` gives a :class:`vesk.reader.Trace` holding only the calls
above the depth asked for; each call at the last level knows how many calls
lie below it (``calls_below``), each thread how many calls it has in all
(``call_count``). Values come from the index where it copied them, else from
the call's own records, read one at a time.

Down to :data:`~vesk.index.building.OUTLINE_DEPTH` levels, only the trace's
stored outline is read (see :mod:`vesk.index.call_outline`); deeper, or for
a trace stored without one, its whole index.
"""

from __future__ import annotations

import collections
import dataclasses
from typing import Optional

from vesk import _vesk
from vesk import db as store
from vesk import reader
from vesk.index.building import OUTLINE_DEPTH
from vesk.index.call_outline import load_stored_outline
from vesk.index.entries import EXCEPTION_KNOWN, RESUMABLE
from vesk.index.reading import TraceIndex, load_index
from vesk.index.tree import IndexTree, RecordReader, call_values, thread_order


class OutlineCall(reader.Call):
    """A call of an outline: the counts and times the index gives in place of its runs' records."""

    __slots__ = ("calls_below", "_running_time", "_suspended")
    calls_below: int
    _running_time: Optional[float]
    _suspended: bool

    @property
    def running_time(self) -> Optional[float]:
        return self._running_time

    @property
    def suspended(self) -> bool:
        return self._suspended


@dataclasses.dataclass
class _TopCalls:
    """The calls an outline shows, whichever index they come from."""

    index: TraceIndex
    """Gives their entries by number, and the trace's names, texts, threads and tasks."""
    numbers: list
    """Their numbers, in number order."""
    calls_below: dict
    """number -> the calls below it."""
    thread_calls: dict
    """thread index -> the trace's calls on it (threads without any are not in it)."""


def _from_stored_outline(database, trace_id, depth) -> Optional[_TopCalls]:
    if depth > OUTLINE_DEPTH:
        return None
    outline = load_stored_outline(database, trace_id, depth)
    if outline is None or outline.depth < depth:
        return None  # no outline, or one that keeps fewer levels: the whole index has them
    return _TopCalls(outline, list(outline.positions), outline.calls_below,
                     {thread: count for thread, count in enumerate(outline.thread_calls) if count})


def _from_whole_index(database, trace_id, depth) -> _TopCalls:
    try:
        index = load_index(database, trace_id)
    except KeyError:
        raise LookupError(f"no trace {trace_id} in {store.masked(database)}") from None
    tree = IndexTree(index)
    try:
        below = _calls_below(index.entries)
    except ValueError as error:
        raise store.DamagedTraceError(database, trace_id, f"its call index is damaged ({error})") from None
    numbers = tree.shallow(depth - 1)
    return _TopCalls(index, numbers, {number: below[number] - 1 for number in numbers},
                     dict(collections.Counter(tree.threads_of)))


def load_outline(trace_id: str, db: Optional[str] = None, *, depth: int, values: bool = True) -> reader.Trace:
    """The calls of the trace ``trace_id`` ("last", an id or its unique beginning) down to ``depth``
    levels (1: the top-level calls only). Raises as :func:`vesk.reader.load` does."""
    database = db if db is not None else reader.default_db()
    info = reader.resolve(trace_id, database)
    full_id = info.trace_id if info is not None else trace_id
    if info is None:
        info = store.trace_info(database, full_id)
        if info is None:
            raise LookupError(f"no trace {full_id} in {store.masked(database)}")
    top = _from_stored_outline(database, full_id, depth) or _from_whole_index(database, full_id, depth)
    index = top.index
    trace = reader.Trace(trace_id=full_id, threads=[])
    _take_trace_records(trace, index)
    source = _take_document_facts(trace, index)
    reader.apply_store_facts(trace, info)
    trace.source = trace.source or source
    records = RecordReader(database, full_id)
    calls: dict = {}
    threads = {}
    shown_threads = thread_order(index.threads)
    for thread_index in shown_threads:
        native_id, name, started_at, started_by = index.threads[thread_index]
        thread = reader.Thread(name=str(name), native_id=native_id, started_at=started_at, started_by=started_by)
        threads[thread_index] = thread
    for thread_index, count in top.thread_calls.items():
        threads[thread_index].call_count = count
    tasks = _take_tasks(trace, index)
    for number in top.numbers:
        entry = index.entry(number)
        call = _call_of(index, entry, records, values)
        if entry.task_number is not None:
            call.task_number = entry.task_number
            task = tasks.get(entry.task_number)
            call.task = task.name if task is not None else None
        call.calls_below = top.calls_below.get(number, 0)
        parent = calls.get(entry.parent) if entry.parent is not None else None
        if parent is not None:
            call.parent = parent
            parent.children.append(call)
        else:
            threads[entry.thread].calls.append(call)
        calls[number] = call
        task = tasks.get(call.task_number) if call.task_number is not None else None
        if task is not None and (parent is None or parent.task_number != call.task_number):
            task.calls.append(call)
    trace.threads = [threads[t] for t in shown_threads]
    if trace.program_exceptions:
        reader._tie_traceback_frames(trace)
    reader._mark_program_exit(trace)
    return trace


def _take_tasks(trace: reader.Trace, index) -> dict:
    """The trace's asyncio tasks (their calls are added as the outline's calls are made), by number."""
    made = []
    for number, name, thread, creator in index.tasks:
        thread_name = str(index.threads[thread][1]) if thread < len(index.threads) else None
        made.append((reader.Task(number=number, name=name, thread=thread_name), creator))
    by_number = {task.number: task for task, _creator in made}
    for task, creator in made:
        if creator in by_number:  # a creator whose own task record was not stored is not told
            task.created_by_number, task.created_by = creator, by_number[creator].name
    trace.tasks.extend(task for task, _creator in made)
    return by_number


def _calls_below(entries) -> memoryview:
    """Per call, the calls of its subtree, itself included (ValueError for a damaged index)."""
    return memoryview(_vesk._subtree_sizes(entries)).cast("I")


def _call_of(index, entry, records, values: bool) -> OutlineCall:
    shown = call_values(index, entry, records) if values else {"args": None, "return_value": None}
    exception = None
    if entry.flags & EXCEPTION_KNOWN:
        exception = reader.RaisedException(index.text(entry.exception_type), index.text(entry.exception_message),
                                           entry.exception_line or None)
    call = OutlineCall(
        frame_id=None,
        name=index.name_of(entry),
        path=f"{index.file_of(entry)}:{entry.line}",
        start=entry.start,
        args=shown["args"],
        end=entry.end,
        return_value=None if entry.raised else shown["return_value"],
        raised=entry.raised,
        exception=exception,
        call_site_line=entry.call_site_line or None,
        depth=entry.depth,
        started_in_trace=entry.started_in_trace,
        phase=entry.phase,
        runs=[reader.Run(None) for _ in range(entry.runs)] if entry.flags & RESUMABLE else None,
        body=entry.body,
    )
    call._running_time = entry.running if entry.flags & RESUMABLE else call.duration
    call._suspended = entry.suspended
    return call


def _take_document_facts(trace: reader.Trace, index) -> Optional[str]:
    """The command line, commit, version and start time the document records; returns its source
    (the store's row has the last word on that, as for the reader)."""
    arguments = index.fact("command_line_args")
    if type(arguments) is list and all(type(argument) is str for argument in arguments):
        trace.command_line = arguments
    commit = index.fact("current_commit_sha")
    trace.commit = commit if type(commit) is str else None
    meta = index.fact("meta")
    trace.started_at = reader._time(index.fact("timestamp"))
    if type(meta) is not dict:
        return None
    trace.version = meta.get("version") if type(meta.get("version")) is str else None
    return meta.get("source") if type(meta.get("source")) is str else None


def _take_trace_records(trace: reader.Trace, index) -> None:
    for record in index.records_about_trace():
        kind = record.get("type")
        if kind in ("start_test", "end_test"):
            trace.test_nodeid = reader._text(record.get("test_nodeid")) or trace.test_nodeid
            trace.outcome = reader._text(record.get("outcome")) or trace.outcome
        elif kind == "program_exception":
            trace.program_exceptions.append(reader.program_exception_of(record))
        elif kind == "budget":
            trace.cut_functions.extend(reader.cut_functions_of(record))
