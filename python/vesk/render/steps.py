"""Small named steps over a loaded :class:`vesk.reader.Trace`, shared by the outputs.

Each takes the model and gives a narrower view of it (or a fact of it)
without touching the stored document.
"""

from __future__ import annotations

import dataclasses
import fnmatch
import re
from typing import TYPE_CHECKING, Iterable, Optional

if TYPE_CHECKING:
    from vesk.reader import Call, Thread, Trace


def only_threads(trace: "Trace", name: str) -> "Trace":
    """The trace with only the threads whose name or native id matches ``name`` (a glob)."""
    kept = [
        thread
        for thread in trace.threads
        if fnmatch.fnmatchcase(thread.name, name) or str(thread.native_id) == name
    ]
    return dataclasses.replace(trace, threads=kept)


def task_numbers(trace: "Trace", name: str) -> "set[int]":
    """The numbers of the asyncio tasks whose name (a glob) or number matches ``name``."""
    return {
        task.number
        for task in trace.tasks
        if (task.name is not None and fnmatch.fnmatchcase(task.name, name)) or str(task.number) == name
    }


def only_tasks(trace: "Trace", numbers: "set[int]") -> "Trace":
    """The trace with only the calls of the asyncio tasks ``numbers``: each thread keeps the root
    calls of those tasks that ran in it (a call of another task under them is the renderer's to
    leave out, see :func:`task_root_name`)."""
    threads = []
    for thread in trace.threads:
        roots = [
            call
            for call in thread.walk()
            if call.task_number in numbers and (call.parent is None or call.parent.task_number != call.task_number)
        ]
        if roots:
            threads.append(dataclasses.replace(thread, calls=roots, call_count=sum(
                1 for root in roots for call in root.walk() if call.task_number in numbers)))
    return dataclasses.replace(trace, threads=threads)


def task_root_name(call: "Call") -> "Optional[str]":
    """The task's name when ``call`` is the top call of its task (its caller ran on no task or
    another one), else None; its number ("3") for a task the trace does not name."""
    if call.task_number is None:
        return None
    parent = call.parent
    if parent is not None and parent.task_number == call.task_number:
        return None
    return call.task if call.task is not None else str(call.task_number)


def grep(calls: "Iterable[Call]", pattern: str) -> "list[Call]":
    """The calls whose name matches ``pattern`` (a glob, or a part of the name, any case)."""
    return [call for call in calls if name_matches(call.name, pattern)]


def name_matches(name: str, pattern: str) -> bool:
    """Whether ``name`` matches ``pattern`` as :func:`grep` matches calls."""
    lowered, name = pattern.lower(), name.lower()
    return fnmatch.fnmatchcase(name, lowered) or lowered in name


def compiled_pattern(pattern: str, literal: bool = False) -> "re.Pattern":
    """``pattern`` as a regular expression (ValueError when it is not one), or with ``literal``
    as plain text; case is ignored either way."""
    try:
        return re.compile(re.escape(pattern) if literal else pattern, re.IGNORECASE)
    except re.error as error:
        raise ValueError(f"not a regular expression: {error}") from None


def text_matcher(pattern: str, literal: bool = False):
    """A test of texts by :func:`compiled_pattern`."""
    compiled = compiled_pattern(pattern, literal)
    return lambda text: compiled.search(text) is not None


def matches_with_callers(thread: "Thread", pattern: Optional[str]) -> Optional[set]:
    """The ids of the thread's calls that match ``pattern`` and of their callers; None (every call) without a pattern."""
    if not pattern:
        return None
    kept = set()
    for match in grep(thread.walk(), pattern):
        call: Optional[Call] = match
        while call is not None and id(call) not in kept:
            kept.add(id(call))
            call = call.parent
    return kept


def trace_span(trace: "Trace") -> tuple:
    """(first, last) timestamp of the trace's calls, for calls whose start or end was not recorded:
    the starts and ends of calls and of their runs (a generator's last run may begin after every
    call's start and end)."""
    times = [t for call in trace.calls() for t in (call.start, call.end) if t is not None]
    times.extend(t for call in trace.calls() for run in call.runs or () for t in (run.start, run.end) if t is not None)
    if not times:
        return 0.0, 0.0
    return min(times), max(times)


def calls_per_name(trace: "Trace") -> "dict[str, int]":
    """How often each function was called, counting the calls whose start was recorded."""
    counts: dict = {}
    for thread in trace.threads:
        for call in thread.walk():
            if call.started_in_trace:
                counts[call.name] = counts.get(call.name, 0) + 1
    return counts


def spans_of(call: "Call", last: float) -> "list[tuple]":
    """The (start, end) stretches in which ``call`` ran: one per run of a generator or coroutine
    that was suspended, else one. A call whose start was not recorded is placed at the first time
    recorded of it, one that did not finish ends at ``last`` (or where it started, when that is
    later: a run begun after the trace's other times)."""
    if call.runs:
        spans = []
        for run in call.runs:
            start = run.start if run.start is not None else call.shown_start
            spans.append((start, run.end if run.end is not None else unfinished_end(start, last)))
        return spans
    start = call.shown_start
    end = call.end if call.end is not None else unfinished_end(start, last)
    return [(start if start is not None else end, end)]


def unfinished_end(start: "Optional[float]", last: float) -> float:
    """Where a call or run that did not finish ends: at the trace's last time, never before its start."""
    return last if start is None or start <= last else start
