"""The flame chart of a large trace, in pieces bounded by the screen's pixels.

The payload is that of :mod:`vesk.render.chart_data` with two more call
columns: ``call`` (the call's number, or :data:`NO_CALL` for a block) and
``merged`` (the calls a block stands for; 1 for a call). A block is the time
covered by calls of one thread at one depth that were too narrow to draw
apart; its ``flags`` carry :data:`MERGED`, its ``parent`` and ``name`` are 0.
A call's ``parent`` is the place of its parent's item in the payload plus
one, 0 when the parent is not in it. The header's ``kind`` is ``"coarse"``
(the whole trace: the outline's calls, and the deeper levels as blocks) or
``"range"`` (the calls of ``[from, to]`` at least a pixel wide, the rest as
blocks), and ``labels`` names every function of the trace, so name numbers
mean the same in every payload. There are no runs and no task lanes:
a generator is drawn over its whole span.
"""

from __future__ import annotations

import array
import collections
import struct

from vesk import _vesk, reader
from vesk.index import entries as layout
from vesk.render.chart_data import CALL_COLUMNS, SHOWN_RAISED, pack
from vesk.render.large_trace import START_ORDER, LargeTrace, OutlineTrace
from vesk.render.start_order import StartOrder

NO_CALL = 0xFFFFFFFF
MERGED = 1 << 30
COVERAGE_PER_SPAN = 1 / 8192
"""Gaps shorter than this share of the trace's span are merged in the coarse chart's blocks."""

BLOCK = struct.Struct("<IIddII")
LARGE_COLUMNS = CALL_COLUMNS + (("call", "u32"), ("merged", "u32"))
_NAN = float("nan")
_KEPT_FLAGS = ~layout.RESUMABLE & 0xFFFFFFFF  # drawn over its span: no runs are sent


class Columns:
    """The payload's call columns, filled item by item."""

    def __init__(self):
        self.values = {name: array.array("I" if kind == "u32" else "d") for name, kind in LARGE_COLUMNS}

    def add_call(self, entry: layout.Entry, parent_item: int, shown_raised: bool) -> None:
        values = self.values
        values["parent"].append(parent_item + 1 if parent_item >= 0 else 0)
        values["depth"].append(entry.depth)
        values["name"].append(entry.name)
        values["thread"].append(entry.thread)
        values["flags"].append((entry.flags & _KEPT_FLAGS) | (SHOWN_RAISED if shown_raised else 0))
        values["start"].append(entry.start if entry.start is not None else _NAN)
        values["end"].append(entry.end if entry.end is not None else _NAN)
        values["call"].append(entry.number)
        values["merged"].append(1)

    def add_blocks(self, blocks: bytes, from_depth: int = 0) -> None:
        """Blocks as the native helpers give them, those above ``from_depth`` left out."""
        values = self.values
        for thread, depth, start, end, calls, _unused in BLOCK.iter_unpack(blocks):
            if depth < from_depth:
                continue
            values["parent"].append(0)
            values["depth"].append(depth)
            values["name"].append(0)
            values["thread"].append(thread)
            values["flags"].append(MERGED | layout.ENDED)
            values["start"].append(start)
            values["end"].append(end)
            values["call"].append(NO_CALL)
            values["merged"].append(calls)

    def count(self) -> int:
        return len(self.values["call"])

    def packed(self, header: dict) -> bytes:
        header = dict(header, calls=self.count(), runs=0, runs_placed=0, tasks=[])
        calls = [self.values[name].tobytes() for name, _kind in LARGE_COLUMNS]
        return pack(header, calls, [b"", b"", b""], LARGE_COLUMNS)


def _header(trace: OutlineTrace, kind: str, **more) -> dict:
    index = trace.index
    bodies = body_names(trace)
    labels = [reader.label_of(qualname, bodies.get(name)) for name, (qualname, _file) in enumerate(index.names)]
    threads = [{"name": str(name), "native_id": native_id, "started_by": started_by}
               for native_id, name, _started_at, started_by in index.threads]
    return {"kind": kind, "trace_id": trace.trace_id, "first": trace.first, "duration": trace.last - trace.first,
            "labels": labels, "files": [file for _qualname, file in index.names], "threads": threads,
            "thread_order": trace.thread_order, "trace_calls": trace.call_count, **more}


def body_names(trace: OutlineTrace) -> dict:
    """name -> "module" or "class" for the functions the outline's calls show as bodies."""
    bodies = {}
    for number, flags in trace.flags.items():
        if flags & layout.MODULE_BODY:
            bodies[trace.name_ids[number]] = "module"
        elif flags & layout.CLASS_BODY:
            bodies[trace.name_ids[number]] = "class"
    return bodies


def coarse_chart(large: LargeTrace) -> bytes:
    """The whole trace: the outline's calls as themselves, the levels below as the time they cover."""
    outline = large.outline
    columns = Columns()
    item_of: dict = {}
    for number in outline.tree.numbers:
        entry = outline.index.entry(number)
        parent = entry.parent
        columns.add_call(entry, item_of.get(parent, -1) if parent is not None else -1, outline.shown_raised(number))
        item_of[number] = columns.count() - 1
    stored = large.stored_coverage()
    if stored is not None:
        columns.add_blocks(stored, from_depth=outline.depth)
        coverage = "stored"
    elif large.ready():
        columns.add_blocks(large.derived("coverage", lambda whole: deep_coverage(whole, outline.depth)))
        coverage = "whole index"
    else:
        columns.add_blocks(blocks_below_outline(outline))
        coverage = "outline"
    return columns.packed(_header(outline, "coarse", coverage=coverage, outline_depth=outline.depth))


def deep_coverage(whole, depth: int) -> bytes:
    """The time covered at each depth from ``depth`` on, per thread, gaps under COVERAGE_PER_SPAN merged."""
    _kept, blocks, _earliest, _latest = _vesk._chart_blocks(
        whole.index.entries, float("-inf"), float("inf"), float("inf"), 0.0, COVERAGE_PER_SPAN, depth)
    return blocks


def blocks_below_outline(outline: OutlineTrace) -> bytes:
    """Before the whole index is read: for each call of the outline's last level with calls below it,
    a block one level down over its span (where those calls ran, as far as is known yet)."""
    blocks = bytearray()
    for number in outline.tree.numbers:
        below = outline.calls_below(number)
        if not below or outline.holds_children_of(number):
            continue
        entry = outline.index.entry(number)
        start = entry.start if entry.start is not None else outline.first
        end = entry.end if entry.end is not None else outline.last
        blocks += BLOCK.pack(entry.thread, entry.depth + 1, start, end, below, 0)
    return bytes(blocks)


def range_chart(large: LargeTrace, start: float, end: float, pixels: int) -> bytes:
    """The calls that overlap ``[start, end]`` (seconds from the trace's first time) at least a pixel
    of ``pixels`` wide as themselves, the others merged where closer than a pixel."""
    whole = large.whole()
    if not (end > start and 1 <= pixels <= 100_000):
        raise ValueError("give a range from < to and px from 1 to 100000")
    first = large.outline.first
    pixel = (end - start) / pixels
    order = large.derived(START_ORDER, lambda whole: StartOrder(whole.index.entries, whole.last - whole.first))
    kept, blocks, _earliest, _latest = order.chart_blocks(first + start, first + end, pixel, pixel)
    columns = Columns()
    item_of: dict = {}
    for number in memoryview(kept).cast("I").tolist():
        entry = whole.index.entry(number)
        parent = entry.parent
        columns.add_call(entry, item_of.get(parent, -1) if parent is not None else -1, whole.shown_raised(number))
        item_of[number] = columns.count() - 1
    columns.add_blocks(blocks)
    return columns.packed(_header(large.outline, "range", range=[start, end], pixel=pixel))


def function_totals(large: LargeTrace) -> dict:
    """Per function of the whole trace: calls, total time (a recursive one counted once per outermost
    call), self time and raised calls, as the page's function table shows them."""
    def made(whole) -> list:
        names = whole.index.names
        bodies = body_names(large.outline)
        labels = [reader.label_of(qualname, bodies.get(name)) for name, (qualname, _file) in enumerate(names)]
        totals = memoryview(_vesk._function_totals(whole.index.entries, len(names))).cast("d")
        exited_raised = collections.Counter(whole.name_ids[number] for number in whole.exited
                                            if not whole.shown_raised(number) and whole.raised(number))
        rows = []
        for name, (qualname, file) in enumerate(names):
            calls, raised, total, self_time = totals[name * 4:name * 4 + 4]
            if calls:
                rows.append({"name": name, "label": labels[name], "file": file, "calls": int(calls),
                             "total": total, "self": self_time, "raised": int(raised) - exited_raised.get(name, 0)})
        return rows

    return {"functions": large.derived("functions", made)}


def function_links(large: LargeTrace, name: int) -> dict:
    """The function ``name`` (its name index): its calls, their time and the part of it not in traced
    callees, who called it and what it called (each with calls and time, most time first; a caller
    of -1 is a thread's top), as the page's function table shows them for the function chosen."""
    whole = large.whole()
    names = len(whole.index.names)
    if not 0 <= name < names:
        raise LookupError(f"no function {name}")
    calls, total, untraced, callers, callees = _vesk._function_links(whole.index.entries, names, name)
    return {"name": name, "calls": int(calls), "total": total, "untraced": untraced,
            "callers": _links(callers, names), "callees": _links(callees, names)}


def _links(data: bytes, names: int) -> list:
    pairs = memoryview(data).cast("d")
    links = [{"name": other if other < names else -1, "calls": int(pairs[2 * other]), "time": pairs[2 * other + 1]}
             for other in range(len(pairs) // 2) if pairs[2 * other]]
    return sorted(links, key=lambda link: (-link["time"], link["name"]))
