"""Reading the store: the traces' columns, their documents, their records part by part.

Readers never create nor change a database.  A file still in the first
layout (``traces(trace_id, created_at, data)``, not yet upgraded by a save)
is read as it is, with the columns it does not have left as None.

Nothing read is trusted: a damaged or hostile store gives a
:class:`DamagedStoreError` (a :class:`DamagedTraceError` for one trace) that
says what is wrong and where, and :func:`list_traces` skips, with a warning,
a row it cannot read.  A trace whose parts are not all stored (a part that
failed to store and was kept in a file, or a lost row) is read as
incomplete, with the numbers of its missing parts.
"""

import contextlib
import dataclasses
import json
import logging
import math
import sqlite3
import sys

import msgpack

from vesk.store import compression
from vesk.store.connections import database
from vesk.store.damage import DamagedStoreError, DamagedTraceError
from vesk.store.document import iter_document_records, iter_streamed_records
from vesk.store.location import normalise, scrub
from vesk.store.schema import NEW_TRACE_COLUMNS, SCHEMA_VERSION

logger = logging.getLogger("vesk")

CURRENT, FIRST_LAYOUT, EMPTY = "current", "first layout", "empty"


@dataclasses.dataclass
class TraceInfo:
    """The stored columns of one trace."""

    trace_id: str
    created_at: float
    source: str | None = None
    command_line: str | None = None
    test_nodeid: str | None = None
    outcome: str | None = None
    duration: float | None = None
    pid: int | None = None
    parent_trace_id: str | None = None
    records: int | None = None
    threads: int | None = None
    size: int | None = None
    incomplete: bool | None = None
    parts: int | None = None
    thread_records: dict | None = None
    original_trace_id: str | None = None
    main_thread_id: int | None = None
    updated_at: float | None = None
    missing_parts: list | None = None
    """Numbers of the parts up to the last stored one that are not stored."""
    exit_status: int | None = None
    """The traced program's exit status (``vesk run``)."""
    outcome_detail: str | None = None
    """What ended the program: its uncaught exception, or the signal's name."""
    commit_sha: str | None = None
    branch: str | None = None
    ci_provider: str | None = None
    ci_job: str | None = None
    host: str | None = None


_INFO_COLUMNS = (
    "trace_id", "created_at", "source", "command_line", "test_nodeid", "outcome", "duration",
    "pid", "parent_trace_id", "records", "threads", "size", "incomplete", "parts",
    "thread_records", "original_trace_id", "main_thread_id", "updated_at",
    "exit_status", "outcome_detail", *NEW_TRACE_COLUMNS,
)


def _driver_errors() -> tuple:
    """The exception types of the database drivers in use."""
    errors: tuple = (sqlite3.Error,)
    psycopg = sys.modules.get("psycopg")
    if psycopg is not None:
        errors += (psycopg.Error,)
    return errors


@contextlib.contextmanager
def _reading(db, trace_id=None, part=None):
    """Turn a driver's error while reading into a DamagedStoreError about ``db`` (and the trace)."""
    try:
        yield
    except _driver_errors() as error:
        problem = scrub(" ".join(str(error).split()) or type(error).__name__, db)
        if trace_id is None:
            raise DamagedStoreError(db, f"cannot be read: {problem}") from None
        raise DamagedTraceError(db, trace_id, f"cannot be read: {problem}", part=part) from None


def _selected_columns(connection) -> str:
    """The select list of :data:`_INFO_COLUMNS`: a column a store of an older version
    lacks is read as NULL (readers never change a store)."""
    selected = getattr(connection, "info_select", None)
    if selected is None:
        present = _present_columns(connection)
        selected = ", ".join(
            name if name in present else f"NULL AS {name}" for name in _INFO_COLUMNS
        )
    return selected


def _present_columns(connection) -> set:
    """Which of :data:`_INFO_COLUMNS` the store's ``traces`` table has.

    Looked at once per connection when they all are there (a column, once
    added, stays); a store of an older version is looked at again, since a
    save by another process may bring it up to date meanwhile."""
    if getattr(connection, "info_select", None) is not None or getattr(connection, "schema_ready", False):
        return set(_INFO_COLUMNS)
    with connection.lock:
        present = connection.column_names("traces") & set(_INFO_COLUMNS)
    if len(present) == len(_INFO_COLUMNS):
        connection.info_select = ", ".join(_INFO_COLUMNS)
    return present


def _reader(db):
    """(connection, layout) for ``db``; (None, EMPTY) when there is nothing to read."""
    db = normalise(db)
    with _reading(db):
        connection = database(db, writable=False)
        if connection is None:
            return None, EMPTY
        if getattr(connection, "schema_ready", False):
            return connection, CURRENT
        # The layout is looked at once per connection once it is the current
        # version's: only a save changes a layout, and only forwards.
        if getattr(connection, "layout_current", False):
            return connection, CURRENT
        with connection.lock:
            tables = connection.table_names()
            if "vesk_schema" in tables:
                version = connection.execute("SELECT MAX(schema_version) FROM vesk_schema").fetchone()[0]
                if version is not None and (not isinstance(version, int) or version > SCHEMA_VERSION):
                    raise DamagedStoreError(
                        db, f"has schema version {str(version)[:40]}; this vesk reads up to "
                            f"{SCHEMA_VERSION}: upgrade vesk to read it"
                    )
                connection.layout_current = version == SCHEMA_VERSION
                return connection, CURRENT
            if "traces" in tables:
                return connection, FIRST_LAYOUT
    return connection, EMPTY


def list_traces(db, *, source=None, test=None, outcome=None, since=None, limit=None, skipped=None,
                top_level=False, parent=None, branch=None, commit=None, before=None) -> list:
    """The stored traces, newest first, with the columns the filters select on.

    ``test`` matches node ids that contain it, or, when it holds ``*`` or
    ``?``, node ids that match it as a shell-style pattern; ``since`` is an
    epoch time in seconds; ``top_level`` leaves out the traces of child
    processes; ``parent`` keeps only the child traces of that trace;
    ``commit`` matches commits that begin with it.  ``before`` (a trace id)
    starts the list after that trace: the next page of a list that ended
    with it.  A row that cannot be read is left out: it is handed, as a
    DamagedTraceError, to ``skipped`` (a function), or logged as a warning.
    """
    skipped = skipped or _warn_skipped
    connection, layout = _reader(db)
    if layout == EMPTY:
        return []
    if layout == FIRST_LAYOUT:
        if parent is not None or branch is not None or commit is not None:
            return []  # this layout does not know these facts
        return _list_first_layout(connection, source, test, outcome, since, limit, skipped, before)
    db = normalise(db)
    if branch is not None or commit is not None:
        with _reading(db):
            if not {"branch", "commit_sha"} <= _present_columns(connection):
                return []  # a store of an older version has no CI columns
    conditions: list = []
    params: list = []
    if branch is not None:
        conditions.append("branch = ?")
        params.append(branch)
    if commit is not None:
        conditions.append("commit_sha LIKE ? ESCAPE '\\'")
        params.append(_escape_like(commit) + "%")
    if before is not None:
        conditions.append(_AFTER_CURSOR)
        params.extend([str(before)] * 3)
    if top_level:
        conditions.append("parent_trace_id IS NULL")
    if parent is not None:
        conditions.append("parent_trace_id = ?")
        params.append(str(parent))
    if source is not None:
        conditions.append("source = ?")
        params.append(source)
    if outcome is not None:
        conditions.append("outcome = ?")
        params.append(outcome)
    if test is not None:
        with _reading(db), connection.lock:
            nodeids = matching_nodeids(connection, test)
        if nodeids is None:
            conditions.append("test_nodeid LIKE ? ESCAPE '\\'")
            params.append(_like_pattern(test))
        elif not nodeids:
            return []
        else:
            conditions.append(f"test_nodeid IN ({', '.join('?' for _ in nodeids)})")
            params.extend(nodeids)
    if since is not None:
        conditions.append("created_at >= ?")
        params.append(float(since))
    with _reading(db):
        sql = f"SELECT {_info_select(connection)} FROM traces"
        if conditions:
            sql += " WHERE " + " AND ".join(conditions)
        rows = _newest_first(connection, sql, params, limit)
    return _infos(connection, db, rows, skipped)


def _infos(connection, db, rows, skipped) -> list:
    """The TraceInfo of each row of :func:`_info_select`; a row that cannot be read goes to ``skipped``."""
    traces = []
    for row in rows:
        try:
            info = _info(db, row)
            with _reading(db, info.trace_id):
                _note_missing_parts(connection, info, stored_count=row[-1])
        except DamagedTraceError as error:
            skipped(error)
            continue
        traces.append(info)
    return traces


def _warn_skipped(error) -> None:
    logger.warning("vesk: skipped %s", error)


def _newest_first(connection, sql, params, limit) -> list:
    """The rows of ``sql`` (a query of the traces table), newest first, at most ``limit`` of them."""
    sql += " ORDER BY created_at DESC, trace_id DESC"
    if limit is not None:
        sql += " LIMIT ?"
        params = [*params, int(limit)]
    with connection.lock:
        return connection.execute(sql, tuple(params)).fetchall()


# Rows older than a trace, in the order of the list (created_at, then id,
# both descending); the cursor trace's own row is looked up by its key.
_AFTER_CURSOR = (
    "(created_at < (SELECT created_at FROM traces WHERE trace_id = ?)"
    " OR (created_at = (SELECT created_at FROM traces WHERE trace_id = ?) AND trace_id < ?))"
)

# More distinct node ids than this matching a --test filter: filtered by LIKE instead.
_MOST_NODEIDS = 500


def matching_nodeids(connection, test):
    """The distinct stored node ids that the --test filter ``test`` matches; None when
    there are more than a few hundred of them.

    Read from the node id index alone (a store holds far fewer tests than
    traces); the traces of those tests are then found through the index of
    node id and time.
    """
    rows = connection.execute(
        "SELECT DISTINCT test_nodeid FROM traces WHERE test_nodeid LIKE ? ESCAPE '\\'"
        " ORDER BY test_nodeid LIMIT ?",
        (_like_pattern(test), _MOST_NODEIDS + 1),
    ).fetchall()
    if len(rows) > _MOST_NODEIDS:
        return None
    return [row[0] for row in rows]


def traces_by_prefix(db, prefix, limit=2) -> list:
    """At most ``limit`` traces whose id begins with ``prefix``, found through the id index."""
    connection, layout = _reader(db)
    if layout == EMPTY:
        return []
    if layout == FIRST_LAYOUT:
        return [info for info in _list_first_layout(connection, None, None, None, None, None, _warn_skipped)
                if info.trace_id.startswith(prefix)][:limit]
    db = normalise(db)
    with _reading(db):
        condition, params = _prefix_condition(connection, prefix)
        sql = f"SELECT {_info_select(connection)} FROM traces WHERE {condition} ORDER BY trace_id"
        if limit is not None:
            sql += " LIMIT ?"
            params.append(int(limit))
        with connection.lock:
            rows = connection.execute(sql, tuple(params)).fetchall()
    return _infos(connection, db, rows, _warn_skipped)


def count_by_prefix(db, prefix) -> int:
    """How many traces have an id that begins with ``prefix``."""
    connection, layout = _reader(db)
    if layout == EMPTY:
        return 0
    if layout == FIRST_LAYOUT:
        return len(traces_by_prefix(db, prefix, limit=None))
    condition, params = _prefix_condition(connection, prefix)
    with _reading(normalise(db)), connection.lock:
        return connection.execute(f"SELECT COUNT(*) FROM traces WHERE {condition}", tuple(params)).fetchone()[0]


def _prefix_condition(connection, prefix) -> tuple:
    if connection.engine == "postgresql":
        # The text_pattern_ops index answers a LIKE with a fixed beginning.
        return "trace_id LIKE ? ESCAPE '\\'", [_escape_like(prefix) + "%"]
    # SQLite compares ids byte by byte: the ids with the prefix are one range of the key.
    return ("trace_id >= ? AND trace_id < ? AND substr(trace_id, 1, ?) = ?",
            [prefix, prefix + "\U0010ffff", len(prefix), prefix])


def _escape_like(text) -> str:
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def _like_pattern(test) -> str:
    """The LIKE pattern of a node id filter: a shell-style pattern, or a text to contain."""
    escaped = _escape_like(test)
    if "*" in test or "?" in test:
        return escaped.replace("*", "%").replace("?", "_")
    return f"%{escaped}%"


# The columns of a trace, then how many parts of it are stored.
def _info_select(connection) -> str:
    """The info columns, then the number of parts stored (for the missing ones)."""
    return (
        _selected_columns(connection)
        + ", (SELECT COUNT(*) FROM trace_parts WHERE trace_parts.trace_id = traces.trace_id)"
    )


_TEXT_COLUMNS = (
    "source", "command_line", "test_nodeid", "outcome", "parent_trace_id", "original_trace_id", "outcome_detail",
    *NEW_TRACE_COLUMNS,
)
_NUMBER_COLUMNS = ("duration", "updated_at")
_COUNT_COLUMNS = ("pid", "records", "threads", "size", "parts", "main_thread_id", "exit_status")


def _info(db, row) -> TraceInfo:
    """The row's columns, each checked: a row that a reader cannot use is a DamagedTraceError."""
    values = dict(zip(_INFO_COLUMNS, row))
    trace_id = values["trace_id"]
    if not isinstance(trace_id, str):
        raise DamagedTraceError(db, repr(trace_id)[:80], "its id is not text")

    def damaged(problem):
        return DamagedTraceError(db, trace_id, problem)

    if not _is_time(values["created_at"]):
        raise damaged(f"created_at is {_shown(values['created_at'])}, not a time")
    for column in _TEXT_COLUMNS:
        if values[column] is not None and not isinstance(values[column], str):
            raise damaged(f"{column} is {_shown(values[column])}, not text")
    for column in _NUMBER_COLUMNS:
        if values[column] is not None and not _is_time(values[column]):
            raise damaged(f"{column} is {_shown(values[column])}, not a number")
    for column in _COUNT_COLUMNS:
        value = values[column]
        if value is not None and (not isinstance(value, int) or isinstance(value, bool) or value < 0):
            raise damaged(f"{column} is {_shown(value)}, not a count")
    values["created_at"] = float(values["created_at"])
    values["incomplete"] = bool(values["incomplete"])
    values["thread_records"] = _thread_records(values["thread_records"], damaged)
    return TraceInfo(**values)


def _is_time(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _shown(value) -> str:
    return repr(value)[:40]


def _thread_records(text, damaged) -> dict:
    """The thread_records column: JSON of thread id -> record count."""
    try:
        counts = json.loads(text or "{}")
    except (TypeError, ValueError, RecursionError):
        raise damaged(f"thread_records is {_shown(text)}, not JSON") from None
    if not isinstance(counts, dict) or not all(
        isinstance(count, int) and not isinstance(count, bool) for count in counts.values()
    ):
        raise damaged(f"thread_records is {_shown(text)}, not a count per thread")
    return counts


_MISSING_SHOWN = 1000  # at most this many missing part numbers are listed


def _note_missing_parts(connection, info, stored_count) -> None:
    """Set ``missing_parts`` (and ``incomplete`` when there are any): the parts up to
    the last one the row declares, or the last one stored, that are not stored."""
    declared = info.parts or 0
    if stored_count == declared:
        info.missing_parts = []
        return
    with connection.lock:
        rows = connection.execute(
            "SELECT part FROM trace_parts WHERE trace_id = ? ORDER BY part", (info.trace_id,)
        ).fetchall()
    stored = [row[0] for row in rows if isinstance(row[0], int) and row[0] >= 1]
    last = max([declared, *stored])
    missing: list = []
    expected = 1
    for part in [*stored, last + 1]:
        while expected < part and len(missing) < _MISSING_SHOWN:
            missing.append(expected)
            expected += 1
        expected = max(expected, part + 1)
    info.missing_parts = missing
    if missing:
        info.incomplete = True


def _list_first_layout(connection, source, test, outcome, since, limit, skipped, before=None) -> list:
    if source is not None or test is not None or outcome is not None:
        return []  # this layout does not know these facts
    sql = "SELECT trace_id, created_at, length(data) FROM traces"
    conditions: list = []
    params: list = []
    if since is not None:
        conditions.append("created_at >= ?")
        params.append(float(since))
    if before is not None:
        conditions.append(_AFTER_CURSOR)
        params.extend([str(before)] * 3)
    if conditions:
        sql += " WHERE " + " AND ".join(conditions)
    db = connection.db
    with _reading(db):
        rows = _newest_first(connection, sql, params, limit)
    traces = []
    for row in rows:
        try:
            traces.append(_first_layout_info(db, row))
        except DamagedTraceError as error:
            skipped(error)
    return traces


def _first_layout_info(db, row) -> TraceInfo:
    trace_id, created_at, size = row
    if not isinstance(trace_id, str):
        raise DamagedTraceError(db, repr(trace_id)[:80], "its id is not text")
    if not _is_time(created_at):
        raise DamagedTraceError(db, trace_id, f"created_at is {_shown(created_at)}, not a time")
    return TraceInfo(trace_id=trace_id, created_at=float(created_at), size=size, parts=1, missing_parts=[])


def trace_info(db, trace_id):
    """The columns of one trace, or None."""
    connection, layout = _reader(db)
    if layout == EMPTY:
        return None
    if layout == FIRST_LAYOUT:
        with _reading(normalise(db), str(trace_id)), connection.lock:
            row = connection.execute(
                "SELECT trace_id, created_at, length(data) FROM traces WHERE trace_id = ?",
                (str(trace_id),),
            ).fetchone()
        return None if row is None else _first_layout_info(normalise(db), row)
    db, trace_id = normalise(db), str(trace_id)
    with _reading(db, trace_id):
        selected = _info_select(connection)
    with _reading(db, trace_id), connection.lock:
        row = connection.execute(f"SELECT {selected} FROM traces WHERE trace_id = ?", (trace_id,)).fetchone()
        if row is None:
            return None
        info = _info(db, row)
        _note_missing_parts(connection, info, stored_count=row[-1])
    return info


def list_trace_ids(db) -> list:
    """The stored trace ids, oldest first."""
    return [info.trace_id for info in reversed(list_traces(db))]


def stored_parts(db, trace_id) -> list:
    """The numbers of the stored parts of ``trace_id``, in order."""
    connection, layout = _reader(db)
    if layout == EMPTY:
        return []
    if layout == FIRST_LAYOUT:
        return [1] if trace_info(db, trace_id) is not None else []
    db, trace_id = normalise(db), str(trace_id)
    with _reading(db, trace_id), connection.lock:
        rows = connection.execute(
            "SELECT part FROM trace_parts WHERE trace_id = ? ORDER BY part", (trace_id,)
        ).fetchall()
    parts = [row[0] for row in rows]
    for part in parts:
        if not isinstance(part, int) or part < 1:
            raise DamagedTraceError(db, trace_id, f"it has a part numbered {_shown(part)}")
    return parts


def load_trace(db, trace_id, *, part=None):
    """The document of ``trace_id`` as the tracer wrote it, or None when it is not stored.

    A trace stored in several parts has one document per part: ``part``
    (numbered from 1) chooses it, the first stored by default.
    """
    connection, layout = _reader(db)
    if layout == EMPTY:
        return None
    db, trace_id = normalise(db), str(trace_id)
    if layout == FIRST_LAYOUT:
        if part not in (None, 1):
            return None
        with _reading(db, trace_id), connection.lock:
            row = connection.execute("SELECT data FROM traces WHERE trace_id = ?", (trace_id,)).fetchone()
        if row is None or row[0] is None:
            return None
        if not isinstance(row[0], (bytes, bytearray, memoryview)):
            raise DamagedTraceError(db, trace_id, f"its data is stored as {type(row[0]).__name__}, not as bytes")
        return bytes(row[0])
    with _reading(db, trace_id, part), connection.lock:
        sql = "SELECT part, chunks, size FROM trace_parts WHERE trace_id = ?"
        params: tuple = (trace_id,)
        if part is not None:
            sql += " AND part = ?"
            params += (int(part),)
        row = connection.execute(sql + " ORDER BY part LIMIT 1", params).fetchone()
        if row is None:
            return None
        return _read_part(connection, db, trace_id, *row)


def stored_chunk(connection, trace_id: str, part: int, chunk: int):
    """(compression, data) of one stored chunk of a part's document, or None."""
    return connection.execute(
        "SELECT compression, data FROM trace_chunks WHERE trace_id = ? AND part = ? AND chunk = ?",
        (trace_id, part, chunk),
    ).fetchone()


def _read_part(connection, db, trace_id, part, chunk_count, size) -> bytes:
    """Join a part's chunks, fetched and decompressed one at a time.

    No chunk may give more than :data:`compression.CHUNK_SIZE` bytes, nor the
    chunks together more than the part's declared size.
    """
    for name, value in (("chunks", chunk_count), ("size", size)):
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise DamagedTraceError(db, trace_id, f"its {name} is {_shown(value)}, not a count", part=part)
    pieces = []
    remaining = size
    for chunk in range(chunk_count):
        row = stored_chunk(connection, trace_id, part, chunk)
        if row is None:
            raise DamagedTraceError(db, trace_id, f"chunk {chunk} of {chunk_count} is missing", part=part)
        method, data = row
        try:
            piece = compression.decompress(method, data, min(remaining, compression.LARGEST_CHUNK))
        except ValueError as error:
            raise DamagedTraceError(db, trace_id, str(error), part=part, chunk=chunk) from None
        del data, row
        remaining -= len(piece)
        pieces.append(piece)
    if remaining:
        raise DamagedTraceError(
            db, trace_id, f"its chunks hold {size - remaining} bytes of the {size} declared", part=part
        )
    return b"".join(pieces)


def read_range(db, trace_id, part, start, size) -> bytes:
    """``size`` bytes of part ``part``'s document from byte ``start``, decompressing only the chunks
    that hold them (one record, found through the call index)."""
    connection, layout = _reader(db)
    db, trace_id = normalise(db), str(trace_id)
    if layout != CURRENT:
        document = load_trace(db, trace_id, part=part) or b""
        return document[start:start + size]
    chunk_size = compression.CHUNK_SIZE
    pieces = []
    with _reading(db, trace_id, part), connection.lock:
        for chunk in range(start // chunk_size, (start + max(size, 1) - 1) // chunk_size + 1):
            row = stored_chunk(connection, trace_id, part, chunk)
            if row is None:
                raise DamagedTraceError(db, trace_id, f"chunk {chunk} is missing", part=part)
            try:
                piece = compression.decompress(row[0], row[1], compression.LARGEST_CHUNK)
            except ValueError as error:
                raise DamagedTraceError(db, trace_id, str(error), part=part, chunk=chunk) from None
            pieces.append((chunk, piece))
    joined = b"".join(piece for _, piece in pieces)
    first = pieces[0][0] * chunk_size
    whole_chunks = all(len(piece) == chunk_size for _, piece in pieces[:-1])
    if not whole_chunks:  # chunks cut otherwise: read the part as it is
        document = load_trace(db, trace_id, part=part) or b""
        return document[start:start + size]
    return joined[start - first:start - first + size]


# What decoding a damaged document may raise, besides running out of memory.
_DECODING_ERRORS = (msgpack.UnpackException, msgpack.ExtraData, ValueError, TypeError, RecursionError)


def iter_records(db, trace_id, on_first_document=None):
    """Yield (native thread id, record) for every record of ``trace_id``, part after part.

    ``on_first_document``, when given, is called with the first part's document
    bytes before its records are yielded, so that a reader can take the
    document's own facts without loading that part again.

    Within a part the main thread's records come first, then the other
    threads', each in stored order.  One part is held in memory at a time.
    Raises KeyError, when the records are first asked for, for a trace that
    is not stored, and DamagedTraceError for a part that cannot be read.
    """
    parts = stored_parts(db, trace_id)
    if not parts:
        raise KeyError(trace_id)
    for part in parts:
        document = load_trace(db, trace_id, part=part)
        if document is None:
            continue
        if on_first_document is not None and part == parts[0]:
            on_first_document(document)
        records = iter_document_records(document)
        while True:
            try:
                item = next(records)
            except StopIteration:
                break
            except _DECODING_ERRORS as error:
                problem = " ".join(str(error).split()) or type(error).__name__
                raise DamagedTraceError(
                    normalise(db), trace_id, f"its document cannot be decoded ({problem[:200]})", part=part
                ) from None
            yield item
        del document, records


class PieceReader:
    """A read-only file over byte pieces that come one after another (a part's chunks, each
    decompressed as it is reached): only the piece being read is held."""

    def __init__(self, pieces):
        self._pieces = iter(pieces)
        self._piece = b""
        self._position = 0

    def read(self, size=-1):
        wanted = []
        while size != 0:
            if self._position == len(self._piece):
                piece = next(self._pieces, None)
                if piece is None:
                    break
                self._piece, self._position = piece, 0
                continue
            end = len(self._piece) if size < 0 else min(len(self._piece), self._position + size)
            wanted.append(self._piece[self._position:end])
            if size > 0:
                size -= end - self._position
            self._position = end
        return b"".join(wanted)


def _document_chunks(connection, db, trace_id, part, chunk_count, size):
    """The decompressed chunks of one part's document, fetched one at a time, checked as
    :func:`_read_part` checks them."""
    for name, value in (("chunks", chunk_count), ("size", size)):
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise DamagedTraceError(db, trace_id, f"its {name} is {_shown(value)}, not a count", part=part)
    remaining = size
    for chunk in range(chunk_count):
        with _reading(db, trace_id, part), connection.lock:
            row = stored_chunk(connection, trace_id, part, chunk)
        if row is None:
            raise DamagedTraceError(db, trace_id, f"chunk {chunk} of {chunk_count} is missing", part=part)
        try:
            piece = compression.decompress(row[0], row[1], min(remaining, compression.LARGEST_CHUNK))
        except ValueError as error:
            raise DamagedTraceError(db, trace_id, str(error), part=part, chunk=chunk) from None
        del row
        remaining -= len(piece)
        yield piece
    if remaining:
        raise DamagedTraceError(
            db, trace_id, f"its chunks hold {size - remaining} bytes of the {size} declared", part=part
        )


def _part_reader(connection, db, trace_id, part, chunk_count, size):
    """What opens one part's document anew, to be read a chunk at a time."""
    return lambda: PieceReader(_document_chunks(connection, db, trace_id, part, chunk_count, size))


def iter_records_streamed(db, trace_id):
    """Yield (native thread id, record) as :func:`iter_records` does, holding
    no part whole: each part's document is read a chunk at a time (three times over, see
    :func:`vesk.store.document.iter_streamed_records`).

    A store in the first layout keeps a trace as one value: that is read whole.
    Raises KeyError for a trace that is not stored and DamagedTraceError for a
    part that cannot be read, when the records are first asked for.
    """
    parts = stored_parts(db, trace_id)
    if not parts:
        raise KeyError(trace_id)
    connection, layout = _reader(db)
    db, trace_id = normalise(db), str(trace_id)
    for part in parts:
        if layout == CURRENT:
            with _reading(db, trace_id, part), connection.lock:
                row = connection.execute(
                    "SELECT chunks, size FROM trace_parts WHERE trace_id = ? AND part = ?", (trace_id, part)
                ).fetchone()
            if row is None:
                continue
            records = iter_streamed_records(_part_reader(connection, db, trace_id, part, *row))
        else:
            document = load_trace(db, trace_id, part=part)
            if document is None:
                continue
            records = iter_document_records(document)
        while True:
            try:
                thread_id, record = next(records)
            except StopIteration:
                break
            except _DECODING_ERRORS as error:
                problem = " ".join(str(error).split()) or type(error).__name__
                raise DamagedTraceError(db, trace_id, f"its document cannot be decoded ({problem[:200]})",
                                        part=part) from None
            yield thread_id, record
