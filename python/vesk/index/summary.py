"""What the call index tells of a whole trace, read without holding the index.

:func:`read_summary` gives the trace's first and last recorded time, its
threads, the records about the whole trace and the first part's document
facts.  The stored index is read part by part, a chunk at a time, and its
entries a batch at a time: memory stays at one chunk, whatever the trace's
size.  Readers that stream the trace's records (``vesk export``) take from it
the facts they need before the first record.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Optional

import msgpack

from vesk.index.building import FORMAT
from vesk.index.entries import ENTRY_SIZE, PLANE_BLOCK, stored_entries
from vesk.index.reading import TraceIndex, _tables, load_index
from vesk.store import compression
from vesk.store.damage import DamagedTraceError
from vesk.store.location import normalise
from vesk.store.reading import CURRENT, PieceReader, _reader, _reading

_WORDS = ENTRY_SIZE // 4
_DOUBLES = ENTRY_SIZE // 8
_START, _END = 4, 5  # the start and end times among an entry's doubles

_BIN_HEADERS = {0xC4: 1, 0xC5: 2, 0xC6: 4}  # MessagePack bin 8/16/32: bytes of the length


@dataclasses.dataclass
class IndexSummary:
    first: float
    """The earliest start or end of any call (0.0 for a trace without times)."""
    last: float
    threads: list
    """(native id, name, started at, started by) by thread index."""
    trace_records: "list[dict]"
    """The records about the whole trace (test markers, the program's exception, the budget), in order."""
    facts: dict
    """The first part's document facts, decoded: key -> value."""

    def thread_order(self) -> "list[int]":
        """Thread indexes in the order the threads started, as the reader lists them."""
        threads = self.threads
        return sorted(range(len(threads)), key=lambda t: (threads[t][2] is None, threads[t][2] or 0.0, t))


class _Span:
    """The least and the greatest of the times noted."""

    def __init__(self):
        self.first: Optional[float] = None
        self.last: Optional[float] = None

    def note(self, times: list) -> None:
        known = [t for t in times if t == t]  # NaN: not recorded
        if known:
            low, high = min(known), max(known)
            self.first = low if self.first is None else min(self.first, low)
            self.last = high if self.last is None else max(self.last, high)

    def bounds(self) -> tuple:
        return (self.first, self.last) if self.first is not None else (0.0, 0.0)


def read_summary(db, trace_id) -> IndexSummary:
    """The summary of the stored trace ``trace_id`` (a full id).

    A trace whose stored index does not cover every part (or a store in the
    first layout) is indexed first, as :func:`load_index` does, and summarised
    from that. Raises KeyError for a trace that is not stored and
    DamagedTraceError for one whose index cannot be read nor made.
    """
    db = normalise(db)
    connection, layout = _reader(db)
    calls_by_part = _stored_index_parts(connection, db, trace_id) if layout == CURRENT else None
    if calls_by_part is not None:
        try:
            return _summary_of_stored_parts(connection, db, trace_id, calls_by_part)
        except (ValueError, KeyError, TypeError, msgpack.UnpackException):
            pass  # a damaged index: load_index below makes it anew
    return summary_of_index(load_index(db, trace_id))


def summary_of_index(index: TraceIndex) -> IndexSummary:
    """The summary of an index held whole."""
    span = _Span()
    doubles = memoryview(index.entries).cast("d")
    span.note(doubles[_START::_DOUBLES].tolist())
    span.note(doubles[_END::_DOUBLES].tolist())
    facts = {key: index.fact(key) for key in index.facts}
    first, last = span.bounds()
    return IndexSummary(first, last, list(index.threads), index.records_about_trace(), facts)


def _stored_index_parts(connection, db, trace_id) -> "Optional[dict]":
    """part -> the trace's calls up to that part's end, when the stored index covers every
    stored part (numbered from 1 without a gap); else None."""
    with _reading(db, trace_id), connection.lock:
        if "call_index" not in _tables(connection):
            return None
        parts = [row[0] for row in connection.execute(
            "SELECT part FROM trace_parts WHERE trace_id = ? ORDER BY part", (trace_id,))]
        rows = connection.execute(
            "SELECT part, calls FROM call_index WHERE trace_id = ? AND chunk = 0 ORDER BY part", (trace_id,)
        ).fetchall()
    calls_by_part = {part: calls for part, calls in rows}
    if not parts or parts != list(range(1, len(parts) + 1)) or sorted(calls_by_part) != parts:
        return None
    if not all(isinstance(calls, int) for calls in calls_by_part.values()):
        return None
    return calls_by_part


def _summary_of_stored_parts(connection, db, trace_id, calls_by_part) -> IndexSummary:
    """Read the parts' indexes from the last to the first: a call whose entry a later part
    copied (it changed there) is then known before its earlier, outdated entries are met."""
    span = _Span()
    replaced: set = set()  # numbers of calls whose last entry has been read already
    threads: Optional[list] = None
    records_by_part: dict = {}
    facts: dict = {}
    for part in sorted(calls_by_part, reverse=True):
        before = calls_by_part.get(part - 1, 0)
        fields = _read_part_index(_index_chunks(connection, db, trace_id, part),
                                  lambda batch: _note_entries(batch, before, replaced, span))
        if fields.get("format") != FORMAT:
            raise ValueError(f"part {part}'s index is not of format {FORMAT}")
        if threads is None:
            threads = [tuple(thread) for thread in fields["threads"]]
        records_by_part[part] = fields.get("records") or []
        if fields.get("facts"):
            facts = fields["facts"]  # the earliest part's facts are the trace's
    records = []
    for part in sorted(records_by_part):
        records.extend(_decoded_records(records_by_part[part]))
    decoded_facts = {key: _decoded(value) for key, value in facts.items()}
    first, last = span.bounds()
    return IndexSummary(first, last, threads or [], records, decoded_facts)


def _note_entries(batch, before, replaced, span) -> None:
    words = memoryview(batch).cast("I")
    doubles = memoryview(batch).cast("d")
    numbers = words[0::_WORDS].tolist()
    starts = doubles[_START::_DOUBLES].tolist()
    ends = doubles[_END::_DOUBLES].tolist()
    if (not numbers or min(numbers) >= before) and replaced.isdisjoint(numbers):
        # New calls only, none of them changed by a later part: every time counts.
        span.note(starts)
        span.note(ends)
        return
    kept_starts, kept_ends = [], []
    for number, start, end in zip(numbers, starts, ends):
        if number in replaced:
            continue
        if number < before:  # this part's copy of an earlier call: its last word, unless replaced later
            replaced.add(number)
        kept_starts.append(start)
        kept_ends.append(end)
    span.note(kept_starts)
    span.note(kept_ends)


def _index_chunks(connection, db, trace_id, part):
    """The decompressed chunks of one part's stored index, fetched one at a time."""
    with _reading(db, trace_id, part), connection.lock:
        chunks = [row[0] for row in connection.execute(
            "SELECT chunk FROM call_index WHERE trace_id = ? AND part = ? ORDER BY chunk", (trace_id, part))]
    if chunks != list(range(len(chunks))):
        raise ValueError(f"part {part}'s index has chunks {chunks[:10]}")
    for chunk in chunks:
        with _reading(db, trace_id, part), connection.lock:
            row = connection.execute(
                "SELECT compression, data FROM call_index WHERE trace_id = ? AND part = ? AND chunk = ?",
                (trace_id, part, chunk),
            ).fetchone()
        if row is None:
            raise DamagedTraceError(db, trace_id, f"its index's chunk {chunk} is missing", part=part)
        yield compression.decompress(row[0], row[1], compression.LARGEST_CHUNK)


def _read_part_index(chunks, on_entries) -> dict:
    """The fields of one part's index map, but for its entries, handed to ``on_entries`` a
    batch at a time, and its copied values, passed over: neither is held whole."""
    unpacker = msgpack.Unpacker(PieceReader(chunks), raw=False, strict_map_key=False, max_buffer_size=0,
                                read_size=256 * 1024)
    fields: dict = {}
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == "entries":
            if fields.get("format") != FORMAT:
                raise ValueError(f"an index of format {fields.get('format')!r}, not {FORMAT}")
            size = _bin_size(unpacker)
            if size % ENTRY_SIZE:
                raise ValueError(f"{size} bytes of entries")
            # A batch is a block of the stored planes (the last one may be shorter).
            for offset in range(0, size, PLANE_BLOCK * ENTRY_SIZE):
                on_entries(stored_entries(_read_exactly(unpacker, min(PLANE_BLOCK * ENTRY_SIZE, size - offset))))
        elif key == "values":
            size = _bin_size(unpacker)
            for offset in range(0, size, compression.CHUNK_SIZE):
                _read_exactly(unpacker, min(compression.CHUNK_SIZE, size - offset))
        else:
            fields[key] = unpacker.unpack()
    return fields


def _bin_size(unpacker) -> int:
    marker = _read_exactly(unpacker, 1)[0]
    if marker not in _BIN_HEADERS:
        raise ValueError(f"a bin was expected, not type byte {marker:#x}")
    return int.from_bytes(_read_exactly(unpacker, _BIN_HEADERS[marker]), "big")


def _read_exactly(unpacker, size: int) -> bytes:
    data = unpacker.read_bytes(size)
    if len(data) != size:
        raise ValueError("the index ends early")
    return data


def _decoded(data) -> Any:
    try:
        return msgpack.unpackb(data, raw=False, strict_map_key=False)
    except Exception:  # noqa: BLE001 - a damaged fact reads as missing
        return None


def _decoded_records(pieces) -> "list[dict]":
    decoded = [_decoded(data) for data in pieces]
    return [record for record in decoded if type(record) is dict]
