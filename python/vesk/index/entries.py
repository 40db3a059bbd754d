"""The packed entries of the call index, as the native indexer writes them.

Each call is 144 bytes, little-endian, in the layout of ``IndexEntry`` in
src/index/call_index.h; :data:`ENTRY` must match it.  Calls are numbered in
the order their first record appears in the trace.
"""

from __future__ import annotations

import math
import struct
from typing import Optional

from vesk import _vesk

ENTRY = struct.Struct("<8I2d2Q4I4I2Q4Id2I")
ENTRY_SIZE = ENTRY.size
assert ENTRY_SIZE == 144

PLANE_BLOCK = _vesk._ENTRY_PLANE_BLOCK
"""Entries per block of the stored planes, part of the index's stored layout (a change needs a
new ``FORMAT``): a reader taking the stored entries a batch at a time takes whole blocks (the
last one may be shorter)."""


def entries_as_stored(entries) -> bytes:
    """Packed entries as the stored index holds them: in blocks of :data:`PLANE_BLOCK` entries,
    the first byte of each entry of the block, then the second byte of each, and so on. A
    call's fields differ little from the call's before, so the planes hold long runs, which
    compress to about a third of the entries' size, and in less time."""
    return _vesk._entry_planes(entries)


def stored_entries(planes) -> bytes:
    """The packed entries of stored planes (whole blocks, the last one possibly shorter)."""
    return _vesk._entry_rows(planes)

# Bits of the flags.
ENDED = 1 << 0
RAISED = 1 << 1
STARTED = 1 << 2
SUSPENDED_AT_END = 1 << 3
MODULE_BODY = 1 << 4
CLASS_BODY = 1 << 5
EXCEPTION_KNOWN = 1 << 6
RESUMABLE = 1 << 7
ARGS_VALUE_CUT = 1 << 10
RETURN_VALUE_CUT = 1 << 11
TASK_RECORDED = 1 << 12
PHASE_SHIFT = 8
PHASES = (None, "setup", "call", "teardown")


class Entry:
    """One call of the index: where it sits in the tree, what it is, when it ran, how it ended,
    and where its records lie in the stored document."""

    __slots__ = (
        "number", "parent", "depth", "name", "thread", "line", "call_site_line", "flags",
        "start", "end", "call_offset", "return_offset", "call_part", "call_size",
        "return_part", "return_size", "exception_type", "exception_message", "exception_line",
        "runs", "args_hash", "return_hash", "args_value_offset", "args_value_size",
        "return_value_offset", "return_value_size", "running_time", "task_number",
    )

    def __init__(self, fields):
        (self.number, parent, self.depth, self.name, self.thread, self.line, self.call_site_line,
         self.flags, start, end, self.call_offset, self.return_offset, self.call_part, self.call_size,
         self.return_part, self.return_size, self.exception_type, self.exception_message,
         self.exception_line, self.runs, self.args_hash, self.return_hash, self.args_value_offset,
         self.args_value_size, self.return_value_offset, self.return_value_size, self.running_time,
         task, _unused) = fields
        # The asyncio task it ran on (a coroutine's own, any other call's its caller's), or None.
        self.task_number: Optional[int] = task or None
        self.parent: Optional[int] = parent - 1 if parent else None
        self.start: Optional[float] = None if math.isnan(start) else start
        self.end: Optional[float] = None if math.isnan(end) else end

    @property
    def raised(self) -> bool:
        return bool(self.flags & RAISED)

    @property
    def ended(self) -> bool:
        return bool(self.flags & ENDED)

    @property
    def started_in_trace(self) -> bool:
        return bool(self.flags & STARTED)

    @property
    def suspended(self) -> bool:
        return bool(self.flags & SUSPENDED_AT_END)

    @property
    def body(self) -> Optional[str]:
        if self.flags & MODULE_BODY:
            return "module"
        if self.flags & CLASS_BODY:
            return "class"
        return None

    @property
    def phase(self) -> Optional[str]:
        return PHASES[(self.flags >> PHASE_SHIFT) & 3]

    @property
    def running(self) -> Optional[float]:
        """Seconds its frame ran (a generator's suspensions left out); None when no run's end is known,
        or, for a call that ran once, when its start or its end is not known (as the reader takes it)."""
        if self.flags & RESUMABLE:
            return self.running_time
        if self.flags & ENDED and self.start is not None and self.end is not None:
            return self.running_time
        return None

    @property
    def duration(self) -> Optional[float]:
        if self.start is None or self.end is None:
            return None
        return self.end - self.start


def entry_at(entries, number: int) -> Entry:
    return Entry(ENTRY.unpack_from(entries, number * ENTRY_SIZE))


def iter_entries(entries):
    """Every entry of a packed run, in order."""
    for fields in ENTRY.iter_unpack(entries):
        yield Entry(fields)
