"""Reading a trace's call index from the store, and making it when it is missing.

:func:`load_index` gives a :class:`TraceIndex`: the trace's calls as packed
entries in number order, with their names, threads and exception texts, and
the small values (arguments, return values) copied beside them.  A trace
without a whole index (stored before the index existed, a part imported out
of order, a failed index write) is indexed from its stored documents first,
and the index is stored when the store can be written.
"""

from __future__ import annotations

import bisect
import dataclasses
import logging
from typing import Any, Optional

import msgpack

from vesk.index.building import FORMAT, TraceIndexing
from vesk.index.entries import ENTRY_SIZE, Entry, entry_at, iter_entries, stored_entries
from vesk.store import compression
from vesk.store.damage import DamagedTraceError

logger = logging.getLogger("vesk")

# No value: its arguments or return value were not copied into the index.
NOT_COPIED = object()


@dataclasses.dataclass
class TraceIndex:
    trace_id: str
    names: list
    """(qualified name, file) by name index."""
    texts: list
    """Exception types and messages by text index."""
    threads: list
    """(native id, name, started at, started by) by thread index."""
    entries: bytes
    """Every call's packed entry, by number."""
    part_values: dict = dataclasses.field(default_factory=dict)
    """part -> the values copied with that part's entries."""
    part_starts: list = dataclasses.field(default_factory=list)
    """(first call number, part) of each part, in order."""
    copied_in: dict = dataclasses.field(default_factory=dict)
    """number -> the later part whose copy of the entry is the last word."""
    facts: dict = dataclasses.field(default_factory=dict)
    """The first part's document facts: key -> the value's MessagePack."""
    trace_records: list = dataclasses.field(default_factory=list)
    """The MessagePack of the records about the whole trace (test markers, the program's
    exception, the budget), in the order stored."""
    tasks: list = dataclasses.field(default_factory=list)
    """(number, name, thread index, creator's number or None) of each asyncio task, in the
    order first seen."""

    def fact(self, key: str) -> Any:
        """A decoded fact of the document ("command_line_args", "current_commit_sha", "meta",
        "timestamp"), None when it is not there."""
        data = self.facts.get(key)
        if data is None:
            return None
        try:
            return msgpack.unpackb(data, raw=False, strict_map_key=False)
        except Exception:  # noqa: BLE001 - a damaged fact reads as missing
            return None

    def records_about_trace(self) -> "list[dict]":
        decoded = []
        for data in self.trace_records:
            try:
                record = msgpack.unpackb(data, raw=False, strict_map_key=False)
            except Exception:  # noqa: BLE001 - a damaged record is left out
                continue
            if type(record) is dict:
                decoded.append(record)
        return decoded

    def __len__(self) -> int:
        return len(self.entries) // ENTRY_SIZE

    def entry(self, number: int) -> Entry:
        return entry_at(self.entries, number)

    def __iter__(self):
        return iter_entries(self.entries)

    def name_of(self, entry: Entry) -> str:
        return self.names[entry.name][0]

    def file_of(self, entry: Entry) -> str:
        return self.names[entry.name][1]

    def text(self, index_plus_one: int) -> Optional[str]:
        return self.texts[index_plus_one - 1] if index_plus_one else None

    def thread_name(self, entry: Entry) -> str:
        return str(self.threads[entry.thread][1])

    def task_names(self) -> dict:
        """task number -> its name (None when the trace does not name it)."""
        return {number: name for number, name, _thread, _creator in self.tasks}

    def _values_of(self, entry: Entry) -> bytes:
        part = self.copied_in.get(entry.number)
        if part is None:
            position = bisect.bisect_right(self.part_starts, (entry.number, float("inf"))) - 1
            part = self.part_starts[position][1]
        return self.part_values[part]

    def args(self, entry: Entry) -> Any:
        """The call's arguments (its locals at the start), NOT_COPIED when too large for the index."""
        return self._value(entry, entry.args_value_offset, entry.args_value_size, cut=entry.flags & (1 << 10))

    def return_value(self, entry: Entry) -> Any:
        return self._value(entry, entry.return_value_offset, entry.return_value_size,
                           cut=entry.flags & (1 << 11))

    def _value(self, entry, offset, size, *, cut) -> Any:
        if cut:
            return NOT_COPIED
        if size == 0:
            return None
        values = self._values_of(entry)
        try:
            return msgpack.unpackb(values[offset:offset + size], raw=False, strict_map_key=False)
        except Exception:  # noqa: BLE001 - a damaged copy reads as not copied
            return NOT_COPIED


def assemble(trace_id, parts) -> TraceIndex:
    """A :class:`TraceIndex` from each part's stored map, in part order (a list)."""
    names: list = []
    texts: list = []
    threads: list = []
    index = TraceIndex(trace_id, names, texts, threads, b"")
    new_entries: list = []  # (number of the first, the part's entries of its new calls)
    last_copies: dict = {}  # number -> the entry of the last part that changed that call
    before = 0
    for part, blob in parts:
        if blob.get("format") != FORMAT or blob.get("first_name") != len(names) or blob.get("first_text") != len(texts):
            raise ValueError(f"part {part}'s index does not follow the one before")
        names.extend(tuple(name) for name in blob["names"])
        texts.extend(blob["texts"])
        threads[:] = [tuple(thread) for thread in blob["threads"]]
        index.tasks = [tuple(task) for task in blob["tasks"]]
        calls = blob["calls"]
        packed = stored_entries(blob.pop("entries"))  # the planes let go of once turned back into entries
        new = calls - before
        if new < 0 or len(packed) % ENTRY_SIZE or len(packed) < new * ENTRY_SIZE:
            raise ValueError(f"part {part}'s index has {len(packed)} bytes of entries for {new} new calls")
        new_entries.append((before, memoryview(packed)[:new * ENTRY_SIZE]))
        index.part_starts.append((before, part))
        index.part_values[part] = blob["values"]
        if not index.facts:
            index.facts = dict(blob.get("facts") or {})
        index.trace_records.extend(blob.get("records") or [])
        # Copies of earlier calls that this part changed: the last word on them.
        for at in range(new * ENTRY_SIZE, len(packed), ENTRY_SIZE):
            number = int.from_bytes(packed[at:at + 4], "little")
            if number >= before:
                raise ValueError(f"part {part}'s index changes call {number}, which is not an earlier one")
            last_copies[number] = packed[at:at + ENTRY_SIZE]
            index.copied_in[number] = part
        before = calls
    if len(new_entries) == 1 and not last_copies:
        index.entries = packed  # one part and no copies: its entries as they are
    else:
        index.entries = _joined_entries(new_entries, last_copies)
    return index


def _joined_entries(new_entries: list, last_copies: dict) -> bytes:
    """Every part's new entries end to end, each changed call's entry replaced by its last copy:
    made in one join, without an intermediate buffer."""
    changed = sorted(last_copies)
    pieces = []
    next_changed = 0
    for first, entries in new_entries:
        end = first + len(entries) // ENTRY_SIZE
        kept_from = first
        while next_changed < len(changed) and changed[next_changed] < end:
            number = changed[next_changed]
            pieces.append(entries[(kept_from - first) * ENTRY_SIZE:(number - first) * ENTRY_SIZE])
            pieces.append(last_copies[number])
            kept_from = number + 1
            next_changed += 1
        pieces.append(entries[(kept_from - first) * ENTRY_SIZE:])
    return b"".join(pieces)


def _unpack(part, data) -> dict:
    blob = msgpack.unpackb(data, raw=False, strict_map_key=False)
    if type(blob) is not dict:
        raise ValueError(f"part {part}'s index is not a map")
    return blob


def stored_parts_of_index(connection, trace_id) -> "Optional[list]":
    """[(part, map)] of the stored index, or None when it does not cover every stored part."""
    parts = [row[0] for row in connection.execute(
        "SELECT part FROM trace_parts WHERE trace_id = ? ORDER BY part", (trace_id,))]
    rows = connection.execute(
        "SELECT part, chunk, compression, data FROM call_index WHERE trace_id = ? ORDER BY part, chunk",
        (trace_id,),
    ).fetchall()
    chunks: dict = {}
    for part, chunk, method, data in rows:
        chunks.setdefault(part, []).append((chunk, method, data))
    if not parts or sorted(chunks) != parts or parts != list(range(1, len(parts) + 1)):
        return None
    result = []
    for part in parts:
        pieces = chunks[part]
        if [chunk for chunk, _, _ in pieces] != list(range(len(pieces))):
            return None
        data = b"".join(compression.decompress(method, data, compression.LARGEST_CHUNK) for _, method, data in pieces)
        result.append((part, _unpack(part, data)))
    return result


def index_from_documents(db, trace_id, connection=None) -> TraceIndex:
    """Index the trace from its stored documents; store the index through ``connection`` when given
    (and the stored parts are numbered without a gap)."""
    from vesk.index import writing
    from vesk.store.reading import load_trace, stored_parts

    parts = stored_parts(db, trace_id)
    if not parts:
        raise KeyError(trace_id)
    indexing = TraceIndexing()
    built = []
    # A gap (a part kept in a file) is passed over: what is there is indexed as if it followed on.
    for number, part in enumerate(parts, start=1):
        document = load_trace(db, trace_id, part=part)
        try:
            built.append(indexing.add_part(document if document is not None else b"\x80", number))
        except ValueError as error:
            raise DamagedTraceError(db, trace_id, f"it cannot be indexed ({error})", part=part) from None
    if connection is not None and parts == list(range(1, len(parts) + 1)):
        try:
            with connection.lock:
                with connection.transaction():
                    writing.forget_part_indexes(connection, trace_id)
                for part_index in built:
                    writing.write_part(connection, trace_id, part_index, indexing.functions())
        except Exception as error:  # noqa: BLE001 - the read goes on with the index made here
            logger.warning("vesk: the index of trace %s, made to read it, could not be stored (%s)", trace_id,
                           " ".join(str(error).split()) or type(error).__name__)
    return assemble(trace_id, [(part.part, _unpack(part.part, part.blob)) for part in built])


def load_index(db, trace_id, *, store=True, rebuild=False) -> TraceIndex:
    """The call index of the stored trace ``trace_id`` (a full id), made first when it is missing.

    ``store``: keep an index made here in the store (when it can be written).
    ``rebuild``: make it again even when one is stored. A stored index that
    cannot be read as this vesk writes it is made again too.
    Raises KeyError for a trace that is not stored, DamagedTraceError for one
    whose index or documents cannot be read.
    """
    from vesk.store.location import normalise
    from vesk.store.reading import _reader, _reading, CURRENT

    db = normalise(db)
    connection, layout = _reader(db)
    if layout == CURRENT:
        with _reading(db, trace_id), connection.lock:
            has_index = "call_index" in _tables(connection)
            try:
                parts = stored_parts_of_index(connection, trace_id) if has_index else None
            except (ValueError, TypeError):
                parts = None  # a damaged index is made again from the documents
        if parts is not None and not rebuild:
            try:
                return assemble(trace_id, parts)
            except (ValueError, KeyError, TypeError):
                pass  # made again from the documents below
    writer = _writer(db) if store and layout == CURRENT else None
    return index_from_documents(db, trace_id, writer)


def _tables(connection) -> set:
    known = getattr(connection, "index_tables", None)
    if known is None:
        known = connection.table_names()
        if "call_index" in known and "call_outline" in known:
            connection.index_tables = known  # a table, once made, stays
    return known


def _writer(db):
    """A connection that can store an index, or None (a read-only file, a server refusing writes)."""
    from vesk.store.saving import open_for_writing

    try:
        return open_for_writing(db, 5)
    except Exception:  # noqa: BLE001 - the index is then made again at the next read
        return None
