"""Reading a trace's outline from the store: the calls of its index's top levels
(depth below :data:`~vesk.index.building.OUTLINE_DEPTH`), without its other calls.

Each part's outline is stored by depth, so that the levels asked for are
the only ones read. A level holds the part's entries of that depth (its new
calls, then copies of earlier ones it changed: a later copy replaces an
earlier one), their copied values, and how many calls appeared below each
in the part (summed over the parts here); the top level also gives the
trace's call count per thread so far, and the names, texts, threads, tasks,
facts and records that the part's index gives.
"""

from __future__ import annotations

import dataclasses
from typing import Optional

import msgpack

from vesk.index.building import OUTLINE_DEPTH, OUTLINE_FORMAT
from vesk.index.entries import ENTRY_SIZE, Entry, entry_at
from vesk.index.reading import TraceIndex, _tables
from vesk.store import compression


@dataclasses.dataclass
class OutlineIndex(TraceIndex):
    """The index of the outline's calls only: ``entries`` holds them in number order, and
    :meth:`entry` finds one by its number."""

    depth: int = OUTLINE_DEPTH
    """The levels it holds: those asked for, or fewer when a part of the trace keeps fewer."""

    positions: dict = dataclasses.field(default_factory=dict)
    """number -> its place in ``entries``."""
    values_of: dict = dataclasses.field(default_factory=dict)
    """number -> the values its entry's offsets are into."""
    calls_below: dict = dataclasses.field(default_factory=dict)
    """number -> the calls below it (those without any are not in it)."""
    thread_calls: list = dataclasses.field(default_factory=list)
    """Per thread index, the trace's calls on that thread."""

    def entry(self, number: int) -> Entry:
        return entry_at(self.entries, self.positions[number])

    def _values_of(self, entry: Entry) -> bytes:
        return self.values_of[entry.number]


def load_stored_outline(db, trace_id, depth: int = OUTLINE_DEPTH) -> Optional[OutlineIndex]:
    """The calls above ``depth`` (0: none, 1: the roots only; at most :data:`OUTLINE_DEPTH`) of the
    stored outline of the trace ``trace_id`` (a full id), or None when the store has none that
    covers every part of it (the whole index is then read). It holds fewer levels (its ``depth``)
    when a part keeps fewer (one whose top levels hold most of its calls)."""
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
            "SELECT part, depth, chunk, format, compression, data FROM call_outline"
            " WHERE trace_id = ? AND depth < ? ORDER BY part, depth, chunk",
            (trace_id, max(depth, 1)),  # the top level always: it gives the names and threads
        ).fetchall()
    try:
        stored = _stored_parts(parts, rows)
        return assemble_outline(trace_id, stored, depth) if stored is not None else None
    except (ValueError, KeyError, TypeError, IndexError):
        return None  # a damaged outline: the whole index says it instead


def _stored_parts(parts, rows) -> "Optional[list]":
    """[(part, {depth: map})] of the outline's rows, or None when they do not cover every stored
    part or are of another format."""
    chunks: dict = {}
    for part, depth, chunk, layout, method, data in rows:
        if layout != OUTLINE_FORMAT:
            return None
        chunks.setdefault(part, {}).setdefault(depth, []).append((chunk, method, data))
    if not parts or sorted(chunks) != parts or parts != list(range(1, len(parts) + 1)):
        return None
    result = []
    for part in parts:
        levels = {}
        for depth, pieces in chunks[part].items():
            if [chunk for chunk, _, _ in pieces] != list(range(len(pieces))):
                return None
            data = b"".join(compression.decompress(method, data, compression.LARGEST_CHUNK)
                            for _, method, data in pieces)
            levels[depth] = msgpack.unpackb(data, raw=False, strict_map_key=False)
            if type(levels[depth]) is not dict or levels[depth].get("depth") != depth:
                raise ValueError(f"part {part}'s outline is not a map of its depth")
        if 0 not in levels:
            return None
        result.append((part, levels))
    return result


def assemble_outline(trace_id, parts, depth: int = OUTLINE_DEPTH) -> OutlineIndex:
    """An :class:`OutlineIndex` of the calls above ``depth`` from each part's stored outline
    levels, in part order (a list); ValueError when they do not follow on."""
    index = OutlineIndex(trace_id, [], [], [], b"")
    for part, levels in parts:
        kept = levels[0].get("outline_depth")
        if type(kept) is not int or not 1 <= kept <= OUTLINE_DEPTH:
            raise ValueError(f"part {part}'s outline keeps {kept!r} levels")
        depth = min(depth, kept)  # only the levels that every part keeps
    index.depth = depth
    latest: dict = {}  # number -> the last part's entry of that call
    before = 0
    for part, levels in parts:
        top = levels[0]
        if (top.get("format") != OUTLINE_FORMAT
                or top.get("first_name") != len(index.names) or top.get("first_text") != len(index.texts)):
            raise ValueError(f"part {part}'s outline does not follow the one before")
        index.names.extend(tuple(name) for name in top["names"])
        index.texts.extend(top["texts"])
        index.threads = [tuple(thread) for thread in top["threads"]]
        index.tasks = [tuple(task) for task in top["tasks"]]
        if not index.facts:
            index.facts = dict(top.get("facts") or {})
        index.trace_records.extend(top.get("records") or [])
        index.thread_calls = list(top["thread_calls"])
        calls = top["calls"]
        if calls < before:
            raise ValueError(f"part {part}'s outline has fewer calls than the one before")
        for level, blob in sorted(levels.items()):
            if level < depth:
                _take_level(index, latest, blob, before, calls)
        before = calls
    numbers = sorted(latest)
    index.positions = {number: place for place, number in enumerate(numbers)}
    index.entries = b"".join(latest[number] for number in numbers)
    return index


def _take_level(index: OutlineIndex, latest: dict, blob: dict, before: int, calls: int) -> None:
    """One part's calls of one depth: new ones, and copies that replace earlier ones."""
    entries, values = blob["entries"], blob["values"]
    if len(entries) % ENTRY_SIZE:
        raise ValueError(f"an outline level has {len(entries)} bytes of entries")
    view = memoryview(entries)
    for at in range(0, len(entries), ENTRY_SIZE):
        number = int.from_bytes(view[at:at + 4], "little")
        if number >= calls or (number < before and number not in latest):
            raise ValueError(f"an outline level holds call {number}, which it cannot")
        latest[number] = view[at:at + ENTRY_SIZE]
        index.values_of[number] = values
    below = memoryview(blob["below"]).cast("I")
    for at in range(0, len(below) - 1, 2):
        number = below[at]
        index.calls_below[number] = index.calls_below.get(number, 0) + below[at + 1]
