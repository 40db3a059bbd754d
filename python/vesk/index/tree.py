"""The call tree of a trace from its call index: roots per thread, children of a call,
and a call's recorded values read from the document one record at a time.

Readers that show part of a trace (the top levels, one call's values) use
this rather than decoding the whole trace: the entries give the tree, and
only the records of the calls shown are read.
"""

from __future__ import annotations

from typing import Any, Optional

import msgpack

from vesk import _vesk

from vesk.index.entries import ENTRY_SIZE, Entry
from vesk.index.reading import NOT_COPIED, TraceIndex
from vesk.store.damage import DamagedTraceError
from vesk.store.reading import read_range

_STRIDE = ENTRY_SIZE // 4


class IndexTree:
    """Tree queries over a :class:`TraceIndex`; call numbers are the index's."""

    def __init__(self, index: TraceIndex):
        self.index = index
        words = memoryview(index.entries).cast("I")
        self.parents = words[1::_STRIDE].tolist()  # parent number plus one
        self.depths = words[2::_STRIDE].tolist()
        self.threads_of = words[4::_STRIDE].tolist()
        self._children: "Optional[tuple[memoryview, memoryview]]" = None  # (group starts, members) as u32s

    def thread_order(self) -> "list[int]":
        """Thread indexes in the order the threads started (as the reader lists them)."""
        return thread_order(self.index.threads)

    def roots(self, thread: int) -> "list[int]":
        return [number for number, parent in enumerate(self.parents)
                if parent == 0 and self.threads_of[number] == thread]

    def children(self, number: int) -> "list[int]":
        if self._children is None:
            # Every call grouped by its parent, natively (a sort of millions of numbers in Python
            # takes a second): group p + 1 holds call p's children, in number order.
            starts_bytes, members_bytes = _vesk._call_children(self.index.entries)
            self._children = (memoryview(starts_bytes).cast("I"), memoryview(members_bytes).cast("I"))
        starts, members = self._children
        if not 0 <= number < len(starts) - 2:
            return []
        return members[starts[number + 1]:starts[number + 2]].tolist()

    def shallow(self, depth: int) -> "list[int]":
        """The numbers of the calls above ``depth`` (0: the roots only), in number order."""
        return [number for number, level in enumerate(self.depths) if level <= depth]


def thread_order(threads) -> "list[int]":
    """Indexes of the index's threads in the order they started (as the reader lists them)."""
    return sorted(range(len(threads)), key=lambda t: (threads[t][2] is None, threads[t][2] or 0.0, t))


class RecordReader:
    """Reads single records of a stored trace by their place, keeping nothing but the last chunk range."""

    def __init__(self, db: str, trace_id: str):
        self.db = db
        self.trace_id = trace_id

    def record(self, part: int, offset: int, size: int) -> Optional[dict]:
        """The record the index places at ``offset``; DamagedTraceError when the document does not hold it."""
        if not part or not size:
            return None
        data = read_range(self.db, self.trace_id, part, offset, size)
        try:
            record = msgpack.unpackb(data, raw=False, strict_map_key=False)
        except Exception:  # noqa: BLE001 - whatever the bytes are, they are not the record
            record = None
        if type(record) is not dict:
            raise DamagedTraceError(self.db, self.trace_id,
                                    f"its document cannot be decoded at byte {offset}", part=part)
        return record


def call_values(index: TraceIndex, entry: Entry, records: RecordReader, *, with_locals: bool = False) -> dict:
    """The call's arguments and return value (from the index where copied, else from its records),
    and with ``with_locals`` its locals at the end (always from its return record)."""
    args = index.args(entry)
    if args is NOT_COPIED:
        record = records.record(entry.call_part, entry.call_offset, entry.call_size)
        args = record.get("locals") if record is not None else None
    returned: Any = None
    final_locals = None
    if entry.ended and not entry.raised:
        returned = index.return_value(entry)
    if (returned is NOT_COPIED or with_locals) and entry.return_part:
        record = records.record(entry.return_part, entry.return_offset, entry.return_size)
        if record is not None:
            if returned is NOT_COPIED:
                returned = record.get("arg")
            final_locals = record.get("locals")
    if returned is NOT_COPIED:
        returned = None
    return {"args": args, "return_value": returned, "locals": final_locals}
