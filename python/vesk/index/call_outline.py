"""Reading a trace's outline from the store: the calls of its index's top levels
(depth below :data:`~vesk.index.building.OUTLINE_DEPTH`), without its other calls.

Each part's outline holds the entries above that depth of the part's index
(its new calls, then copies of earlier ones it changed: a later copy
replaces an earlier one), their copied values, how many calls appeared
below each in the part (summed over the parts here), the trace's call count
per thread so far, and the names, texts, threads and tasks the index gives.
"""

from __future__ import annotations

import dataclasses
from typing import Optional

import msgpack

from vesk.index.building import OUTLINE_DEPTH, OUTLINE_FORMAT
from vesk.index.entries import ENTRY_SIZE, Entry, entry_at
from vesk.index.reading import TraceIndex, _tables
from vesk.store import compression

_STRIDE = ENTRY_SIZE // 4


@dataclasses.dataclass
class OutlineIndex(TraceIndex):
    """The index of the outline's calls only: ``entries`` holds them in number order, and
    :meth:`entry` finds one by its number."""

    positions: dict = dataclasses.field(default_factory=dict)
    """number -> its place in ``entries``."""
    calls_below: dict = dataclasses.field(default_factory=dict)
    """number -> the calls below it (those without any are not in it)."""
    thread_calls: list = dataclasses.field(default_factory=list)
    """Per thread index, the trace's calls on that thread."""

    def entry(self, number: int) -> Entry:
        return entry_at(self.entries, self.positions[number])

    def numbers_above(self, depth: int) -> "list[int]":
        """The numbers of its calls above ``depth`` (0: the roots only), in number order."""
        numbers = list(self.positions)
        depths = memoryview(self.entries).cast("I")[2::_STRIDE]
        return [number for number, level in zip(numbers, depths) if level <= depth]


def load_stored_outline(db, trace_id) -> Optional[OutlineIndex]:
    """The stored outline of the trace ``trace_id`` (a full id), or None when the store has none
    that covers every part of it (the whole index is then read)."""
    from vesk.store.location import normalise
    from vesk.store.reading import CURRENT, _reader, _reading

    db = normalise(db)
    connection, layout = _reader(db)
    if layout != CURRENT:
        return None
    with _reading(db, trace_id), connection.lock:
        if "call_outline" not in _tables(connection):
            return None
        parts = [row[0] for row in connection.execute(
            "SELECT part FROM trace_parts WHERE trace_id = ? ORDER BY part", (trace_id,))]
        rows = connection.execute(
            "SELECT part, chunk, format, compression, data FROM call_outline WHERE trace_id = ?"
            " ORDER BY part, chunk", (trace_id,)).fetchall()
    try:
        stored = _stored_parts(parts, rows)
        return assemble_outline(trace_id, stored) if stored is not None else None
    except (ValueError, KeyError, TypeError, IndexError):
        return None  # a damaged outline: the whole index says it instead


def _stored_parts(parts, rows) -> "Optional[list]":
    """[(part, map)] of the outline's rows, or None when they do not cover every stored part
    or are of another format."""
    chunks: dict = {}
    for part, chunk, layout, method, data in rows:
        if layout != OUTLINE_FORMAT:
            return None
        chunks.setdefault(part, []).append((chunk, method, data))
    if not parts or sorted(chunks) != parts or parts != list(range(1, len(parts) + 1)):
        return None
    result = []
    for part in parts:
        pieces = chunks[part]
        if [chunk for chunk, _, _ in pieces] != list(range(len(pieces))):
            return None
        data = b"".join(compression.decompress(method, data, compression.LARGEST_CHUNK) for _, method, data in pieces)
        blob = msgpack.unpackb(data, raw=False, strict_map_key=False)
        if type(blob) is not dict:
            raise ValueError(f"part {part}'s outline is not a map")
        result.append((part, blob))
    return result


def assemble_outline(trace_id, parts) -> OutlineIndex:
    """An :class:`OutlineIndex` from each part's stored outline, in part order (a list);
    ValueError when they do not follow on."""
    index = OutlineIndex(trace_id, [], [], [], b"")
    latest: dict = {}  # number -> the last part's entry of that call
    before = 0
    for part, blob in parts:
        if (blob.get("format") != OUTLINE_FORMAT or blob.get("depth") != OUTLINE_DEPTH
                or blob.get("first_name") != len(index.names) or blob.get("first_text") != len(index.texts)):
            raise ValueError(f"part {part}'s outline does not follow the one before")
        index.names.extend(tuple(name) for name in blob["names"])
        index.texts.extend(blob["texts"])
        index.threads = [tuple(thread) for thread in blob["threads"]]
        index.tasks = [tuple(task) for task in blob["tasks"]]
        if not index.facts:
            index.facts = dict(blob.get("facts") or {})
        index.trace_records.extend(blob.get("records") or [])
        calls = blob["calls"]
        entries = blob["entries"]
        if len(entries) % ENTRY_SIZE or calls < before:
            raise ValueError(f"part {part}'s outline has {len(entries)} bytes of entries")
        view = memoryview(entries)
        for at in range(0, len(entries), ENTRY_SIZE):
            number = int.from_bytes(view[at:at + 4], "little")
            if number >= calls or (number < before and number not in latest):
                raise ValueError(f"part {part}'s outline holds call {number}, which it cannot")
            if number < before:
                index.copied_in[number] = part
            latest[number] = view[at:at + ENTRY_SIZE]
        index.part_starts.append((before, part))
        index.part_values[part] = blob["values"]
        below = memoryview(blob["below"]).cast("I")
        for at in range(0, len(below) - 1, 2):
            number = below[at]
            index.calls_below[number] = index.calls_below.get(number, 0) + below[at + 1]
        index.thread_calls = list(blob["thread_calls"])
        before = calls
    numbers = sorted(latest)
    index.positions = {number: place for place, number in enumerate(numbers)}
    index.entries = b"".join(latest[number] for number in numbers)
    return index
