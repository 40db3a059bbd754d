"""Every call of a trace in columns, for the viewer's flame chart and per-function table.

The page draws and sums the calls itself (zoom, pan and the tables never ask
the server again), so it gets them all at once, in a compact binary form:

    "VSKC", the header's length (u32), the header (JSON), then the columns,
    each starting at a multiple of 8 bytes, in the order and of the types the
    header lists ("u32": unsigned 32-bit, "f64": IEEE double, little-endian).

The call columns (one item per call, by call number): ``parent`` (the parent's
number plus one, 0 for a root), ``depth``, ``name`` (an index into the
header's ``labels``), ``thread`` (an index into the header's ``threads``),
``flags`` (the call index's bits, see :mod:`vesk.index.entries`), ``start`` and
``end`` (epoch seconds, NaN where not recorded; the header's ``first`` is the
trace's first time, where the page's axis starts), and, only when asyncio tasks
ran traced code, ``task`` (the task's number, 0 for none; the header's
``tasks`` lists them in the order first seen, each with its ``number``,
``name`` and ``thread``, an index into ``threads``). The
run columns (one item per run of a suspended generator or coroutine):
``run_call``, ``run_start``, ``run_end``. A run whose times cannot be read is
placed at its call's start, as long as the call's running time; the header's
``runs_placed`` counts those.

From the call index, the columns are strided copies of its packed entries:
no Python work per call.
"""

from __future__ import annotations

import array
import json
import math
import struct
import sys
from typing import Any, Union

from vesk import reader
from vesk.index import entries as layout
from vesk.render.indexed_viewer_data import IndexedTrace
from vesk.render.viewer_data import LoadedTrace, shown_raised

MAGIC = b"VSKC"
RUNS_READ_MOST = 2000
"""Suspended calls whose runs are read from their records; later ones are placed by their running time."""

_WORDS = layout.ENTRY_SIZE // 4
_DOUBLES = layout.ENTRY_SIZE // 8
# Word and double positions of the entry's fields (see ENTRY's layout).
_PARENT, _DEPTH, _NAME, _THREAD, _FLAGS, _TASK = 1, 2, 3, 4, 7, 34
_START, _END = 4, 5

CALL_COLUMNS = (("parent", "u32"), ("depth", "u32"), ("name", "u32"), ("thread", "u32"), ("flags", "u32"),
                ("start", "f64"), ("end", "f64"))
TASK_COLUMN = ("task", "u32")
"""After the call columns when the trace has asyncio tasks."""
RUN_COLUMNS = (("run_call", "u32"), ("run_start", "f64"), ("run_end", "f64"))
_MARKED = layout.RAISED | layout.RESUMABLE | layout.MODULE_BODY | layout.CLASS_BODY
SHOWN_RAISED = 1 << 31
"""A flag the chart adds: the call is shown as raised (a call the program only exited through with status 0 is not)."""


def chart_data(loaded: Union[IndexedTrace, LoadedTrace]) -> bytes:
    if isinstance(loaded, IndexedTrace):
        header, calls, runs = _from_index(loaded)
    else:
        header, calls, runs = _from_calls(loaded)
    return pack(header, calls, runs)


def call_columns(header: dict) -> tuple:
    """The call columns of a payload with this header: the task column only when there are tasks."""
    return CALL_COLUMNS + (TASK_COLUMN,) if header.get("tasks") else CALL_COLUMNS


def pack(header: dict, calls: list, runs: list, columns: "tuple | None" = None) -> bytes:
    """The payload: ``calls`` and ``runs`` are the columns' bytes, in the order of ``columns``
    (:func:`call_columns` when not given) and RUN_COLUMNS'."""
    columns = (columns if columns is not None else call_columns(header)) + RUN_COLUMNS
    header = dict(header, columns=[{"name": name, "type": kind} for name, kind in columns])
    text = json.dumps(header, ensure_ascii=False, allow_nan=False).encode()
    pieces = [MAGIC, struct.pack("<I", len(text)), text]
    size = len(MAGIC) + 4 + len(text)
    for column in calls + runs:
        padding = -size % 8
        pieces.append(b"\0" * padding)
        pieces.append(column)
        size += padding + len(column)
    return b"".join(pieces)


def unpack(payload: bytes) -> tuple:
    """(header, columns by name as arrays) of a payload :func:`pack` made; ValueError when it is not one."""
    if payload[:4] != MAGIC:
        raise ValueError("not the viewer's chart data")
    (length,) = struct.unpack_from("<I", payload, 4)
    header = json.loads(payload[8:8 + length])
    columns, offset = {}, 8 + length
    for column in header["columns"]:
        offset += -offset % 8
        count = header["runs"] if column["name"].startswith("run_") else header["calls"]
        values = array.array("I" if column["type"] == "u32" else "d")
        values.frombytes(_little_endian(payload[offset:offset + count * values.itemsize], column["type"]))
        columns[column["name"]] = values
        offset += count * values.itemsize
    if offset != len(payload):
        raise ValueError("the chart data ends early or goes on")
    return header, columns


def _little_endian(column: bytes, kind: str) -> bytes:
    if sys.byteorder == "little":
        return column
    swapped = array.array("I" if kind == "u32" else "d", column)
    swapped.byteswap()
    return swapped.tobytes()


def _from_index(loaded: IndexedTrace) -> tuple:
    index = loaded.index
    words = memoryview(index.entries).cast("I")
    doubles = memoryview(index.entries).cast("d")
    first = loaded.first
    flags = array.array("I", words[_FLAGS::_WORDS].tobytes())
    # The few calls that raised, were suspended or are bodies, found in one pass.
    marked = [number for number, bits in enumerate(loaded.flags) if bits & _MARKED]
    bodies: dict = {}
    resumable = []
    for number in marked:
        bits = flags[number]
        if bits & layout.RAISED and loaded.shown_raised(number):
            flags[number] |= SHOWN_RAISED
        if bits & layout.RESUMABLE:
            resumable.append(number)
        if bits & layout.MODULE_BODY:
            bodies[loaded.name_ids[number]] = "module"
        elif bits & layout.CLASS_BODY:
            bodies[loaded.name_ids[number]] = "class"
    calls = [words[_PARENT::_WORDS].tobytes(), words[_DEPTH::_WORDS].tobytes(), words[_NAME::_WORDS].tobytes(),
             words[_THREAD::_WORDS].tobytes(), flags.tobytes(), doubles[_START::_DOUBLES].tobytes(),
             doubles[_END::_DOUBLES].tobytes()]
    known = {number for number, _name, _thread, _creator in index.tasks}
    tasks = [{"number": number, "name": name, "thread": thread, "created_by": creator if creator in known else None}
             for number, name, thread, creator in index.tasks]
    if tasks:
        calls.append(words[_TASK::_WORDS].tobytes())
    labels = [reader.label_of(qualname, bodies.get(name)) for name, (qualname, _file) in enumerate(index.names)]
    files = [file for _qualname, file in index.names]
    threads = [{"name": str(name), "native_id": native_id, "started_by": started_by}
               for native_id, name, _started_at, started_by in index.threads]
    run_calls, run_starts, run_ends = array.array("I"), array.array("d"), array.array("d")
    placed = 0
    for position, number in enumerate(resumable):
        entry = loaded.index.entry(number)
        runs = loaded.runs(entry) if position < RUNS_READ_MOST else None
        if runs:
            for run in runs:
                start = run.start if run.start is not None else loaded.shown_start(entry)
                end = run.end if run.end is not None else loaded.last
                if start is None:
                    continue
                run_calls.append(number)
                run_starts.append(start)
                run_ends.append(end)
            continue
        start = loaded.shown_start(entry)
        if start is None:
            continue
        placed += 1
        running = entry.running if entry.running is not None and not math.isnan(entry.running) else 0.0
        run_calls.append(number)
        run_starts.append(start)
        run_ends.append(start + running)
    header = {
        "trace_id": loaded.trace_id, "calls": len(index), "first": first, "duration": loaded.last - first,
        "labels": labels, "files": files, "threads": threads, "thread_order": loaded.thread_order,
        "runs": len(run_calls), "runs_placed": placed, "tasks": tasks,
    }
    run_columns = [run_calls.tobytes(), run_starts.tobytes(), run_ends.tobytes()]
    return header, [_little_endian(column, kind) for column, (_, kind) in zip(calls, call_columns(header))], \
        [_little_endian(column, kind) for column, (_, kind) in zip(run_columns, RUN_COLUMNS)]


def _from_calls(loaded: LoadedTrace) -> tuple:
    """The same columns from a trace read whole (when its index cannot be read)."""
    trace, first = loaded.trace, loaded.first
    nan = float("nan")
    label_index: dict = {}
    labels: list = []
    files: list = []
    thread_of = {}
    for position, thread in enumerate(trace.threads):
        for call in thread.walk():
            thread_of[call.index] = position
    columns: "dict[str, array.array[Any]]" = {
        name: array.array("I" if kind == "u32" else "d") for name, kind in CALL_COLUMNS + (TASK_COLUMN,) + RUN_COLUMNS}
    for call in loaded.calls:
        key = (call.label, call.file)
        if key not in label_index:
            label_index[key] = len(labels)
            labels.append(call.label)
            files.append(call.file)
        bits = (layout.ENDED if call.end is not None else 0) | (layout.RAISED if call.raised else 0)
        bits |= {"module": layout.MODULE_BODY, "class": layout.CLASS_BODY}.get(call.body or "", 0)
        bits |= layout.RESUMABLE if call.runs else 0
        bits |= SHOWN_RAISED if shown_raised(loaded, call) else 0
        columns["parent"].append(call.parent.index + 1 if call.parent is not None else 0)
        columns["depth"].append(call.depth)
        columns["name"].append(label_index[key])
        columns["thread"].append(thread_of.get(call.index, 0))
        columns["flags"].append(bits)
        columns["task"].append(call.task_number or 0)
        start = call.shown_start
        columns["start"].append(start if start is not None else nan)
        columns["end"].append(call.end if call.end is not None else nan)
        for run in call.runs or []:
            run_start = run.start if run.start is not None else start
            if run_start is None:
                continue
            columns["run_call"].append(call.index)
            columns["run_start"].append(run_start)
            columns["run_end"].append(run.end if run.end is not None else loaded.last)
    threads = [{"name": thread.name, "native_id": thread.native_id, "started_by": getattr(thread, "started_by", None)}
               for thread in trace.threads]
    thread_named = {}
    for position, thread in reversed(list(enumerate(trace.threads))):
        thread_named[thread.name] = position  # a task's thread is known by its name: the first of that name
    tasks = [{"number": task.number, "name": task.name, "thread": thread_named.get(task.thread or "", 0),
              "created_by": task.created_by_number}
             for task in trace.tasks]
    header = {
        "trace_id": trace.trace_id, "calls": len(loaded.calls), "first": first, "duration": loaded.last - first,
        "labels": labels, "files": files, "threads": threads, "thread_order": list(range(len(trace.threads))),
        "runs": len(columns["run_call"]), "runs_placed": 0, "tasks": tasks,
    }
    calls = [_little_endian(columns[name].tobytes(), kind) for name, kind in call_columns(header)]
    runs = [_little_endian(columns[name].tobytes(), kind) for name, kind in RUN_COLUMNS]
    return header, calls, runs
