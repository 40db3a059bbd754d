"""Reading the store: the traces' columns, their documents, their records part by part.

Readers never create nor change a database.  A file still in the first
layout (``traces(trace_id, created_at, data)``, not yet upgraded by a save)
is read as it is, with the columns it does not have left as None.
"""

import dataclasses
import json

from vesk.store import compression
from vesk.store.connections import database
from vesk.store.document import iter_document_records
from vesk.store.location import normalise
from vesk.store.schema import SCHEMA_VERSION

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
    exit_status: int | None = None
    """The traced program's exit status (``vesk run``)."""
    outcome_detail: str | None = None
    """What ended the program: its uncaught exception, or the signal's name."""


_INFO_COLUMNS = (
    "trace_id", "created_at", "source", "command_line", "test_nodeid", "outcome", "duration",
    "pid", "parent_trace_id", "records", "threads", "size", "incomplete", "parts",
    "thread_records", "original_trace_id", "main_thread_id", "updated_at",
    "exit_status", "outcome_detail",
)


def _selected_columns(connection) -> str:
    """The select list of :data:`_INFO_COLUMNS`: a column a store of an older version
    lacks is read as NULL (readers never change a store)."""
    selected = getattr(connection, "info_select", None)
    if selected is None:
        with connection.lock:
            present = connection.column_names("traces")
        selected = ", ".join(
            name if name in present else f"NULL AS {name}" for name in _INFO_COLUMNS
        )
        if getattr(connection, "schema_ready", False):
            connection.info_select = selected  # written by this process: no older layout to meet
    return selected


def _reader(db):
    """(connection, layout) for ``db``; (None, EMPTY) when there is nothing to read."""
    connection = database(normalise(db), writable=False)
    if connection is None:
        return None, EMPTY
    if getattr(connection, "schema_ready", False):
        return connection, CURRENT
    with connection.lock:
        tables = connection.table_names()
        if "vesk_schema" in tables:
            version = connection.execute("SELECT MAX(schema_version) FROM vesk_schema").fetchone()[0]
            if version is not None and version > SCHEMA_VERSION:
                raise RuntimeError(
                    f"{connection.shown} has schema version {version}; this vesk reads up to "
                    f"{SCHEMA_VERSION}: upgrade vesk to read it"
                )
            return connection, CURRENT
        if "traces" in tables:
            return connection, FIRST_LAYOUT
    return connection, EMPTY


def list_traces(db, *, source=None, test=None, outcome=None, since=None, limit=None,
                top_level=False, parent=None) -> list:
    """The stored traces, newest first, with the columns the filters select on.

    ``test`` matches node ids that contain it, or, when it holds ``*`` or
    ``?``, node ids that match it as a shell-style pattern; ``since`` is an
    epoch time in seconds; ``top_level`` leaves out the traces of child
    processes; ``parent`` keeps only the child traces of that trace.
    """
    connection, layout = _reader(db)
    if layout == EMPTY:
        return []
    if layout == FIRST_LAYOUT:
        if parent is not None:
            return []
        return _list_first_layout(connection, source, test, outcome, since, limit)
    conditions: list = []
    params: list = []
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
        conditions.append("test_nodeid LIKE ? ESCAPE '\\'")
        params.append(_like_pattern(test))
    if since is not None:
        conditions.append("created_at >= ?")
        params.append(float(since))
    sql = f"SELECT {_selected_columns(connection)} FROM traces"
    if conditions:
        sql += " WHERE " + " AND ".join(conditions)
    return [_info(row) for row in _newest_first(connection, sql, params, limit)]


def _newest_first(connection, sql, params, limit) -> list:
    """The rows of ``sql`` (a query of the traces table), newest first, at most ``limit`` of them."""
    sql += " ORDER BY created_at DESC, trace_id DESC"
    if limit is not None:
        sql += " LIMIT ?"
        params = [*params, int(limit)]
    with connection.lock:
        return connection.execute(sql, tuple(params)).fetchall()


def _like_pattern(test) -> str:
    """The LIKE pattern of a node id filter: a shell-style pattern, or a text to contain."""
    escaped = test.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
    if "*" in test or "?" in test:
        return escaped.replace("*", "%").replace("?", "_")
    return f"%{escaped}%"


def _info(row) -> TraceInfo:
    values = dict(zip(_INFO_COLUMNS, row))
    values["incomplete"] = bool(values["incomplete"])
    values["thread_records"] = json.loads(values["thread_records"] or "{}")
    return TraceInfo(**values)


def _list_first_layout(connection, source, test, outcome, since, limit) -> list:
    if source is not None or test is not None or outcome is not None:
        return []  # this layout does not know these facts
    sql = "SELECT trace_id, created_at, length(data) FROM traces"
    params = []
    if since is not None:
        sql += " WHERE created_at >= ?"
        params.append(float(since))
    rows = _newest_first(connection, sql, params, limit)
    return [TraceInfo(trace_id=row[0], created_at=row[1], size=row[2], parts=1) for row in rows]


def trace_info(db, trace_id):
    """The columns of one trace, or None."""
    connection, layout = _reader(db)
    if layout == EMPTY:
        return None
    if layout == FIRST_LAYOUT:
        with connection.lock:
            row = connection.execute(
                "SELECT trace_id, created_at, length(data) FROM traces WHERE trace_id = ?",
                (str(trace_id),),
            ).fetchone()
        return None if row is None else TraceInfo(trace_id=row[0], created_at=row[1], size=row[2], parts=1)
    selected = _selected_columns(connection)
    with connection.lock:
        row = connection.execute(
            f"SELECT {selected} FROM traces WHERE trace_id = ?", (str(trace_id),)
        ).fetchone()
    return None if row is None else _info(row)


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
    with connection.lock:
        rows = connection.execute(
            "SELECT part FROM trace_parts WHERE trace_id = ? ORDER BY part", (str(trace_id),)
        ).fetchall()
    return [row[0] for row in rows]


def load_trace(db, trace_id, *, part=None):
    """The document of ``trace_id`` as the tracer wrote it, or None when it is not stored.

    A trace stored in several parts has one document per part: ``part``
    (numbered from 1) chooses it, the first by default.
    """
    connection, layout = _reader(db)
    if layout == EMPTY:
        return None
    trace_id = str(trace_id)
    if layout == FIRST_LAYOUT:
        if part not in (None, 1):
            return None
        with connection.lock:
            row = connection.execute("SELECT data FROM traces WHERE trace_id = ?", (trace_id,)).fetchone()
        return None if row is None or row[0] is None else bytes(row[0])
    with connection.lock:
        sql = "SELECT part, chunks FROM trace_parts WHERE trace_id = ?"
        params = (trace_id,)
        if part is not None:
            sql += " AND part = ?"
            params += (int(part),)
        row = connection.execute(sql + " ORDER BY part LIMIT 1", params).fetchone()
        if row is None:
            return None
        return _read_part(connection, trace_id, row[0], row[1])


def _read_part(connection, trace_id, part, chunk_count) -> bytes:
    """Join a part's chunks, fetched and decompressed one at a time."""
    pieces = []
    for chunk in range(chunk_count):
        method, data = connection.execute(
            "SELECT compression, data FROM trace_chunks WHERE trace_id = ? AND part = ? AND chunk = ?",
            (trace_id, part, chunk),
        ).fetchone()
        pieces.append(compression.decompress(method, data))
        del data
    return b"".join(pieces)


def iter_records(db, trace_id):
    """Yield (native thread id, record) for every record of ``trace_id``, part after part.

    Within a part the main thread's records come first, then the other
    threads', each in stored order.  One part is held in memory at a time.
    Raises KeyError, when the records are first asked for, for a trace that
    is not stored.
    """
    parts = stored_parts(db, trace_id)
    if not parts:
        raise KeyError(trace_id)
    for part in parts:
        document = load_trace(db, trace_id, part=part)
        if document is None:
            continue
        yield from iter_document_records(document)
        del document
