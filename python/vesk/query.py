"""Questions across every stored trace: which calls of a function, with which
arguments, which raised, in which tests.

``vesk.query.calls("Inventory.reserve", db=..., arg={"sku": "apple"}, raised=True)``
lists the matching calls, newest trace first; :func:`count_by` counts them
per test, function or trace.  The store answers which traces called a
matching function (``trace_functions``, by name); only those traces' call
indexes are read, and no trace document is decoded unless a value was too
large to copy into the index.
"""

from __future__ import annotations

import ast
import dataclasses
import fnmatch
import re
from typing import Any, Iterable, Iterator, Optional


import msgpack

from vesk import db as store
from vesk.index.entries import ARGS_VALUE_CUT, ENTRY_SIZE, RAISED, RETURN_VALUE_CUT
from vesk.index.reading import NOT_COPIED, TraceIndex, assemble, index_from_documents, load_index, _unpack, _writer
from vesk.render.text import value_text
from vesk.store import compression
from vesk.store.location import normalise
from vesk.store.reading import CURRENT, _like_pattern, _reader, _reading

__all__ = ["FoundCall", "calls", "count_by", "parse_duration"]

# Traces whose indexes are read in one query.
_BATCH = 200


@dataclasses.dataclass(eq=False)
class FoundCall:
    """One call found by :func:`calls`."""

    trace_id: str
    test_nodeid: Optional[str]
    outcome: Optional[str]
    stored_at: Optional[float]
    number: int
    """The call's number in its trace's index."""
    name: str
    file: str
    line: int
    thread: str
    start: Optional[float]
    end: Optional[float]
    raised: bool
    exception_type: Optional[str]
    exception_message: Optional[str]
    args: Any
    return_value: Any

    @property
    def duration(self) -> Optional[float]:
        if self.start is None or self.end is None:
            return None
        return self.end - self.start

    def to_json(self) -> dict:
        from vesk.render.json_values import jsonable as json_value

        return {
            "trace_id": self.trace_id, "test_nodeid": self.test_nodeid, "outcome": self.outcome,
            "call": self.number, "function": self.name, "file": self.file, "line": self.line,
            "thread": self.thread, "start": self.start, "duration": self.duration,
            "raised": self.raised, "exception_type": self.exception_type,
            "exception_message": self.exception_message,
            "args": json_value(self.args), "return_value": json_value(self.return_value),
        }


def calls(pattern: str, db: Optional[str] = None, *, arg: Optional[dict] = None, returned: Any = None,
          raised: Any = None, test: Optional[str] = None, outcome: Optional[str] = None,
          since: Optional[float] = None, slower_than: Optional[float] = None, trace: Optional[str] = None,
          limit: Optional[int] = None) -> "list[FoundCall]":
    """The calls of the functions ``pattern`` names, newest trace first (within a trace, in call order).

    ``pattern``: a qualified name, its last dotted parts (``Inventory.reserve``), or a
    shell-style pattern (``inventory.*``).  ``arg``: argument name -> the text it must
    have (as ``vesk show`` prints it, or a string's own text).  ``returned``: likewise for
    the return value.  ``raised``: True for calls that raised, or an exception type name
    (or its last dotted part).  ``test``: a node id glob or part; ``outcome`` of the
    trace; ``since``: epoch seconds; ``slower_than``: seconds; ``trace``: a full trace id.
    """
    found = _search(pattern, db, arg=arg, returned=returned, raised=raised, test=test, outcome=outcome,
                    since=since, slower_than=slower_than, trace=trace)
    result = []
    for call in found:
        result.append(call)
        if limit is not None and len(result) >= limit:
            break
    return result


def count_by(key: str, pattern: str, db: Optional[str] = None, **filters) -> "list[tuple[str, int]]":
    """(test, function or trace, number of matching calls), the most first."""
    attribute = {"test": "test_nodeid", "function": "name", "trace": "trace_id"}[key]
    counts: dict = {}
    for call in _search(pattern, db, **filters):
        group = getattr(call, attribute) or "-"
        counts[group] = counts.get(group, 0) + 1
    return sorted(counts.items(), key=lambda item: (-item[1], item[0]))


_DURATION = re.compile(r"\s*(\d+(?:\.\d+)?)\s*(ns|us|µs|ms|s|m)?\s*")
_DURATION_UNITS = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, None: 1.0}


def parse_duration(text: str) -> float:
    """Seconds of "250us", "10ms", "1.5s", "2m" (a bare number is seconds)."""
    match = _DURATION.fullmatch(text)
    if not match:
        raise ValueError(f"cannot read {text!r} as a duration: give e.g. 500us, 10ms or 2s")
    return float(match.group(1)) * _DURATION_UNITS[match.group(2)]


def _name_matches(pattern: str):
    if any(mark in pattern for mark in "*?["):
        return lambda name: fnmatch.fnmatchcase(name, pattern)
    suffix = "." + pattern
    return lambda name: name == pattern or name.endswith(suffix)


def _search(pattern, db, *, arg=None, returned=None, raised=None, test=None, outcome=None, since=None,
            slower_than=None, trace=None) -> Iterator[FoundCall]:
    db = normalise(db if db is not None else _default_db())
    connection, layout = _reader(db)
    if layout != CURRENT:
        return
    with _reading(db), connection.lock:
        if "call_names" not in connection.table_names():
            names = []
        else:
            names = connection.execute("SELECT name_id, qualname, file FROM call_names").fetchall()
    matches = _name_matches(pattern)
    wanted = {(qualname, file) for _, qualname, file in names if matches(qualname)}
    if not wanted:
        return
    name_ids = [name_id for name_id, qualname, file in names if (qualname, file) in wanted]
    rows = _traces_calling(connection, db, name_ids, raised=raised is not None and raised is not False,
                           test=test, outcome=outcome, since=since, trace=trace,
                           argument_hashes=_argument_hashes(arg))
    value_filters = _value_filters(arg, returned)
    for batch_start in range(0, len(rows), _BATCH):
        batch = rows[batch_start:batch_start + _BATCH]
        indexes = _indexes_of(connection, db, [row[0] for row in batch])
        for trace_id, stored_at, nodeid, trace_outcome in batch:
            index = indexes.get(trace_id)
            if index is None:
                continue
            yield from _matching_calls(index, wanted, raised, slower_than, value_filters,
                                       (trace_id, nodeid, trace_outcome, stored_at), db)


def _default_db() -> str:
    from vesk.reader import default_db

    return default_db()


def _traces_calling(connection, db, name_ids, *, raised, test, outcome, since, trace, argument_hashes=None) -> list:
    """(trace id, stored at, node id, outcome) of the traces that called one of ``name_ids``, newest first."""
    conditions = [f"tf.name_id IN ({', '.join('?' for _ in name_ids)})"]
    params: list = list(name_ids)
    if raised:
        conditions.append("tf.raised > 0")
    if test:
        conditions.append("t.test_nodeid LIKE ? ESCAPE '\\'")
        params.append(_like_pattern(test))
    if outcome:
        conditions.append("t.outcome = ?")
        params.append(outcome)
    if since is not None:
        conditions.append("t.created_at >= ?")
        params.append(float(since))
    if trace:
        conditions.append("t.trace_id = ?")
        params.append(trace)
    sql = (
        "SELECT t.trace_id, t.created_at, t.test_nodeid, t.outcome, tf.argument_filter"
        " FROM trace_functions tf JOIN traces t ON t.trace_id = tf.trace_id"
        f" WHERE {' AND '.join(conditions)} ORDER BY t.created_at DESC, t.trace_id DESC"
    )
    with _reading(db), connection.lock:
        rows = connection.execute(sql, tuple(params)).fetchall()
    # A trace calling several matching functions has a row for each: it is kept when one may match.
    kept: dict = {}
    for trace_id, created_at, nodeid, outcome, argument_filter in rows:
        if trace_id not in kept and (argument_hashes is None or _may_hold(argument_filter, argument_hashes)):
            kept[trace_id] = (trace_id, created_at, nodeid, outcome)
    return list(kept.values())


def _argument_hashes(arg) -> "Optional[list]":
    """Per argument filter, the filter hashes of the values that read as its text; None when a
    filter's text allows no exact value (an object's short form, a container holding objects)."""
    if not arg:
        return None
    wanted = []
    for name, text in arg.items():
        encodings = _exact_encodings(str(text))
        if encodings is None:
            return None
        wanted.append([_argument_hash(name, encoding) for encoding in encodings])
    return wanted


def _exact_encodings(text: str):
    """The MessagePack of every value that reads as ``text``: the string itself, or the literal."""
    if text.startswith("<") and text.endswith(">"):
        return None  # an object's text, which outputs shorten
    encodings = {msgpack.packb(text, use_bin_type=True)}
    try:
        literal = ast.literal_eval(text)
    except Exception:  # noqa: BLE001 - not a literal
        if text[:1] in ("[", "{") or text in _NOT_LITERAL_FLOATS:
            return None
        return encodings
    try:
        encodings.add(msgpack.packb(literal, use_bin_type=True))
    except Exception:  # noqa: BLE001 - a set, say
        return None
    return encodings


_FNV_OFFSET, _FNV_PRIME, _WORD = 14695981039346656037, 1099511628211, (1 << 64) - 1


def _argument_hash(name: str, encoding: bytes) -> int:
    """FNV-1a of the name, a 0xff byte and the value's MessagePack, as the native indexer makes it."""
    value = _FNV_OFFSET
    for byte in name.encode("utf-8", "surrogatepass") + b"\xff" + encoding:
        value = ((value ^ byte) * _FNV_PRIME) & _WORD
    return value


def _may_hold(argument_filter, wanted) -> bool:
    """Whether the filter may hold, for every argument asked for, one of its values."""
    if not argument_filter:
        return True  # made before the filter existed: look
    bits = bytes(argument_filter)
    if len(bits) * 8 != _FILTER_BITS:
        return True
    return all(any(_has_bits(bits, value) for value in hashes) for hashes in wanted)


_FILTER_BITS = 512


def _has_bits(bits: bytes, value: int) -> bool:
    for shift in (0, 9, 18):
        bit = (value >> shift) & (_FILTER_BITS - 1)
        if not bits[bit // 8] & (1 << (bit % 8)):
            return False
    return True


def _indexes_of(connection, db, trace_ids) -> dict:
    """trace id -> TraceIndex for each of ``trace_ids`` whose index is whole, read in one query."""
    marks = ", ".join("?" for _ in trace_ids)
    with _reading(db), connection.lock:
        rows = connection.execute(
            f"SELECT trace_id, part, chunk, compression, data FROM call_index WHERE trace_id IN ({marks})"
            " ORDER BY trace_id, part, chunk", tuple(trace_ids),
        ).fetchall()
    pieces: dict = {}
    for trace_id, part, chunk, method, data in rows:
        pieces.setdefault(trace_id, {}).setdefault(part, []).append((chunk, method, data))
    indexes = {}
    for trace_id, parts in pieces.items():
        try:
            decoded = []
            for part in sorted(parts):
                data = b"".join(compression.decompress(method, blob, compression.LARGEST_CHUNK)
                                for _, method, blob in parts[part])
                decoded.append((part, _unpack(part, data)))
            indexes[trace_id] = assemble(trace_id, decoded)
        except (ValueError, KeyError, TypeError):
            # An index this vesk cannot read (damaged, or of another layout): made again from the trace.
            try:
                indexes[trace_id] = load_index(db, trace_id, rebuild=True)
            except (LookupError, store.DamagedStoreError):
                continue
    return indexes


def _matching_calls(index: TraceIndex, wanted, raised, slower_than, value_filters, trace, db) -> Iterator[FoundCall]:
    local = {position for position, name in enumerate(index.names) if tuple(name) in wanted}
    if not local:
        return
    words = memoryview(index.entries).cast("I")
    stride = ENTRY_SIZE // 4
    name_column = words[3::stride].tolist()
    numbers = [number for number, name in enumerate(name_column) if name in local]
    if raised is not None and raised is not False:
        flags = words[7::stride].tolist()
        numbers = [number for number in numbers if flags[number] & RAISED]
    if value_filters and len(index.part_values) == 1:
        numbers = _prefiltered(index, words, numbers, value_filters)
    documents: dict = {}
    for number in numbers:
        entry = index.entry(number)
        if raised not in (None, False, True) and not _exception_matches(index.text(entry.exception_type), raised):
            continue
        if slower_than is not None and (entry.duration is None or entry.duration <= slower_than):
            continue
        args = index.args(entry)
        return_value = index.return_value(entry)
        if value_filters:
            trace_id = trace[0]
            if args is NOT_COPIED:
                args = _from_document(db, trace_id, entry.call_part, entry.call_offset, entry.call_size,
                                      "locals", documents)
            if return_value is NOT_COPIED and not entry.raised:
                return_value = _from_document(db, trace_id, entry.return_part, entry.return_offset,
                                              entry.return_size, "arg", documents)
            if not _values_match(value_filters, args, return_value, entry.raised):
                continue
        trace_id, nodeid, outcome, stored_at = trace
        yield FoundCall(
            trace_id=trace_id, test_nodeid=nodeid, outcome=outcome, stored_at=stored_at, number=number,
            name=index.name_of(entry), file=index.file_of(entry), line=entry.line,
            thread=index.thread_name(entry), start=entry.start, end=entry.end, raised=entry.raised,
            exception_type=index.text(entry.exception_type), exception_message=index.text(entry.exception_message),
            args=args, return_value=None if entry.raised else return_value,
        )


def _prefiltered(index, words, numbers, value_filters) -> list:
    """The calls whose copied values hold, as bytes, what each filter's text must be written as;
    calls whose values were not copied stay in (they are read from the document)."""
    (values,) = index.part_values.values()
    stride = ENTRY_SIZE // 4
    flags = words[7::stride]
    for kind, _name, _text, needles in value_filters:
        if needles is None:
            continue
        field, cut = (28, ARGS_VALUE_CUT) if kind == "arg" else (30, RETURN_VALUE_CUT)
        offsets, sizes = words[field::stride], words[field + 1::stride]
        numbers = [
            number for number in numbers
            if flags[number] & cut
            or any(needle in values[offsets[number]:offsets[number] + sizes[number]] for needle in needles)
        ]
    return numbers


def _from_document(db, trace_id, part, offset, size, key, documents) -> Any:
    """A value of one record, read from the stored document (too large for the index)."""
    if not part:
        return None
    document = documents.get(part)
    if document is None:
        document = documents[part] = store.load_trace(db, trace_id, part=part) or b""
    try:
        record = msgpack.unpackb(document[offset:offset + size], raw=False, strict_map_key=False)
    except Exception:  # noqa: BLE001 - a damaged record matches nothing
        return NOT_COPIED
    return record.get(key) if type(record) is dict else NOT_COPIED


def _needles(text: str):
    """Byte strings of which one must occur in a value's MessagePack when the value reads as ``text``;
    None when the text allows no such test (a container holding objects, say)."""
    needles = {text.encode("utf-8", "surrogatepass")}  # a string's own characters
    if text.startswith("<") and text.endswith(">"):
        # An object: its text, or its short form, holds this much as it is stored.
        needles.add(text[1:-1].split(" at 0x")[0].encode("utf-8", "surrogatepass"))
        return tuple(needles)
    try:
        literal = ast.literal_eval(text)
    except Exception:  # noqa: BLE001 - not a literal: only a string can read so
        # ... unless it is a container's text (it may hold objects) or a float's that is no literal.
        return None if text[:1] in ("[", "{") or text in _NOT_LITERAL_FLOATS else tuple(needles)
    try:
        needles.add(msgpack.packb(literal, use_bin_type=True))
    except Exception:  # noqa: BLE001 - a set, say: stored otherwise
        return None
    return tuple(needles)


_NOT_LITERAL_FLOATS = frozenset({"inf", "-inf", "nan"})


def _exception_matches(exception_type: Optional[str], wanted: str) -> bool:
    if exception_type is None:
        return False
    return exception_type == wanted or exception_type.endswith("." + wanted)


def _value_filters(arg, returned) -> list:
    """(kind, argument name, text, byte needles or None) of each value filter."""
    filters = [("arg", name, str(text), _needles(str(text))) for name, text in (arg or {}).items()]
    if returned is not None:
        filters.append(("returned", None, str(returned), _needles(str(returned))))
    return filters


def _values_match(filters, args, return_value, raised) -> bool:
    for kind, name, text, _needles_of_text in filters:
        if kind == "arg":
            if args is NOT_COPIED or type(args) is not dict or name not in args:
                return False
            if not value_matches(args[name], text):
                return False
        elif raised or return_value is NOT_COPIED or not value_matches(return_value, text):
            return False
    return True


def value_matches(value: Any, text: str) -> bool:
    """Whether a recorded value reads as ``text``: its text as outputs show it (``'apple'``,
    ``50``, ``<Inventory>``, the full object text), or a string's own characters."""
    if type(value) is str and value == text:
        return True
    return text in (value_text(value), value_text(value, full=True))


def unindexed_traces(db) -> "list[str]":
    """The stored traces with no call index yet, or no outline or chart coverage of it, oldest first."""
    db = normalise(db)
    connection, layout = _reader(db)
    if layout != CURRENT:
        return []
    with _reading(db), connection.lock:
        tables = connection.table_names()
        if any(table not in tables for table in ("call_index", "call_outline", "chart_coverage")):
            return [row[0] for row in connection.execute("SELECT trace_id FROM traces ORDER BY created_at")]
        return [row[0] for row in connection.execute(
            "SELECT trace_id FROM traces WHERE"
            " NOT EXISTS (SELECT 1 FROM call_index i WHERE i.trace_id = traces.trace_id)"
            " OR NOT EXISTS (SELECT 1 FROM call_outline o WHERE o.trace_id = traces.trace_id)"
            " OR NOT EXISTS (SELECT 1 FROM chart_coverage c WHERE c.trace_id = traces.trace_id) ORDER BY created_at")]


def reindex(db, trace_ids: Iterable[str]) -> int:
    """Index each trace again from its documents and store it; the number indexed."""
    db = normalise(db)
    writer = _writer(db)
    if writer is None:
        raise store.DamagedStoreError(db, "cannot be written: the index cannot be stored")
    count = 0
    for trace_id in trace_ids:
        index_from_documents(db, trace_id, writer)
        count += 1
    return count
