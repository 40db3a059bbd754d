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
from vesk.store.schema import NEW_TRACE_COLUMNS, SCHEMA_VERSION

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
    commit_sha: str | None = None
    branch: str | None = None
    ci_provider: str | None = None
    ci_job: str | None = None
    host: str | None = None


_INFO_COLUMNS = (
    "trace_id", "created_at", "source", "command_line", "test_nodeid", "outcome", "duration",
    "pid", "parent_trace_id", "records", "threads", "size", "incomplete", "parts",
    "thread_records", "original_trace_id", "main_thread_id", "updated_at",
    *NEW_TRACE_COLUMNS,
)


def _reader(db):
    """(connection, layout) for ``db``; (None, EMPTY) when there is nothing to read."""
    connection = database(normalise(db), writable=False)
    if connection is None:
        return None, EMPTY
    if getattr(connection, "schema_ready", False):
        return connection, CURRENT
    # The layout is looked at once per process and connection: a store in the
    # current layout stays in it (only a save changes a layout).
    if getattr(connection, "read_columns", None) is not None:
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
            if version == SCHEMA_VERSION:
                connection.read_columns = _INFO_SQL
            return connection, CURRENT
        if "traces" in tables:
            return connection, FIRST_LAYOUT
    return connection, EMPTY


def list_traces(db, *, source=None, test=None, outcome=None, since=None, limit=None,
                branch=None, commit=None, before=None) -> list:
    """The stored traces, newest first, with the columns the filters select on.

    ``test`` matches node ids that contain it, or, when it holds ``*`` or
    ``?``, node ids that match it as a shell-style pattern; ``since`` is an
    epoch time in seconds; ``commit`` matches commits that begin with it.
    ``before`` (a trace id) starts the list after that trace: the next page
    of a list that ended with it.
    """
    connection, layout = _reader(db)
    if layout == EMPTY:
        return []
    if layout == FIRST_LAYOUT:
        if branch is not None or commit is not None:
            return []
        return _list_first_layout(connection, source, test, outcome, since, limit, before)
    if (branch is not None or commit is not None) and _select_list(connection) == _INFO_SQL_V2:
        return []  # a version 2 store has no CI columns
    conditions, params = [], []
    if branch is not None:
        conditions.append("branch = ?")
        params.append(branch)
    if commit is not None:
        conditions.append("commit_sha LIKE ? ESCAPE '\\'")
        params.append(_escape_like(commit) + "%")
    if before is not None:
        conditions.append(_AFTER_CURSOR)
        params.extend([str(before)] * 3)
    if source is not None:
        conditions.append("source = ?")
        params.append(source)
    if outcome is not None:
        conditions.append("outcome = ?")
        params.append(outcome)
    if test is not None:
        with connection.lock:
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
    sql = f"SELECT {_select_list(connection)} FROM traces"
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


# Rows older than a trace, in the order of the list (created_at, then id,
# both descending); the cursor trace's own row is looked up by its key.
_AFTER_CURSOR = (
    "(created_at < (SELECT created_at FROM traces WHERE trace_id = ?)"
    " OR (created_at = (SELECT created_at FROM traces WHERE trace_id = ?) AND trace_id < ?))"
)

_INFO_SQL = ", ".join(_INFO_COLUMNS)
_INFO_SQL_V2 = ", ".join(
    f"NULL AS {column}" if column in NEW_TRACE_COLUMNS else column for column in _INFO_COLUMNS
)


def _select_list(connection) -> str:
    """The columns of :class:`TraceInfo`, as NULLs for those a version 2 store lacks."""
    return getattr(connection, "read_columns", None) or (
        _INFO_SQL if getattr(connection, "schema_ready", False) else _INFO_SQL_V2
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
        return [info for info in _list_first_layout(connection, None, None, None, None, None, None)
                if info.trace_id.startswith(prefix)][:limit]
    condition, params = _prefix_condition(connection, prefix)
    sql = f"SELECT {_select_list(connection)} FROM traces WHERE {condition} ORDER BY trace_id LIMIT ?"
    with connection.lock:
        rows = connection.execute(sql, (*params, int(limit))).fetchall()
    return [_info(row) for row in rows]


def count_by_prefix(db, prefix) -> int:
    """How many traces have an id that begins with ``prefix``."""
    connection, layout = _reader(db)
    if layout == EMPTY:
        return 0
    if layout == FIRST_LAYOUT:
        return len(traces_by_prefix(db, prefix, limit=None))
    condition, params = _prefix_condition(connection, prefix)
    with connection.lock:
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


def _info(row) -> TraceInfo:
    values = dict(zip(_INFO_COLUMNS, row))
    values["incomplete"] = bool(values["incomplete"])
    values["thread_records"] = json.loads(values["thread_records"] or "{}")
    return TraceInfo(**values)


def _list_first_layout(connection, source, test, outcome, since, limit, before=None) -> list:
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
    with connection.lock:
        row = connection.execute(
            f"SELECT {_select_list(connection)} FROM traces WHERE trace_id = ?", (str(trace_id),)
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
