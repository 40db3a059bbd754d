"""Storage of trace documents in an SQLite database.

One table, ``traces(trace_id TEXT PRIMARY KEY, created_at REAL, data BLOB)``,
holds each trace document as the MessagePack bytes the tracer produced.
"""

import os
import sqlite3
import time
import urllib.parse
from contextlib import closing

import msgpack

_CREATE_TABLE = (
    "CREATE TABLE IF NOT EXISTS traces ("
    "trace_id TEXT PRIMARY KEY, created_at REAL, data BLOB)"
)


# Facts about a trace that the document does not hold (for example the trace
# of the parent process), noted by the companion and written with the trace's
# next save: trace id -> {field: value}.
_TRACE_METADATA: dict = {}


def set_trace_metadata(trace_id, **fields) -> None:
    """Note ``fields`` (e.g. ``parent_trace_id=...``) to store with the trace ``trace_id``."""
    _TRACE_METADATA.setdefault(str(trace_id), {}).update(fields)


def trace_metadata(trace_id) -> dict:
    """Return the fields noted for ``trace_id`` with :func:`set_trace_metadata` (a copy)."""
    return dict(_TRACE_METADATA.get(str(trace_id), {}))


def save_trace_in_sqlite(db_path, trace_id, *, timeout=60, msgpack) -> None:
    """Store the trace document ``msgpack`` under ``trace_id``, replacing an older one.

    Creates the database's directory and table when needed; ``timeout`` is how
    long, in seconds, to wait for a database locked by another writer.
    """
    path = os.fspath(db_path)
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, mode=0o700, exist_ok=True)
    with closing(sqlite3.connect(path, timeout=timeout)) as connection:
        with connection:
            connection.execute(_CREATE_TABLE)
            connection.execute(
                "INSERT OR REPLACE INTO traces (trace_id, created_at, data) VALUES (?, ?, ?)",
                (str(trace_id), time.time(), sqlite3.Binary(bytes(msgpack))),
            )


def load_trace(db_path, trace_id):
    """Return the stored document of ``trace_id`` as bytes, or None when there is none."""
    with closing(_connect_read_only(db_path)) as connection:
        if not _has_traces_table(connection):
            return None
        row = connection.execute(
            "SELECT data FROM traces WHERE trace_id = ?", (str(trace_id),)
        ).fetchone()
    return bytes(row[0]) if row is not None else None


def list_trace_ids(db_path) -> list:
    """Return the stored trace ids, oldest save first."""
    with closing(_connect_read_only(db_path)) as connection:
        if not _has_traces_table(connection):
            return []
        rows = connection.execute("SELECT trace_id FROM traces ORDER BY rowid").fetchall()
    return [row[0] for row in rows]


def decode_trace(data) -> dict:
    """Decode a stored trace document into Python values."""
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def _connect_read_only(db_path):
    """Open the database read-only; a missing file reads as an empty in-memory one."""
    path = os.path.abspath(os.fspath(db_path))
    if not os.path.isfile(path):
        return sqlite3.connect(":memory:")
    uri = "file:" + urllib.parse.quote(path) + "?mode=ro"
    return sqlite3.connect(uri, uri=True)


def _has_traces_table(connection) -> bool:
    row = connection.execute(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'traces'"
    ).fetchone()
    return row is not None


# --- Reading traces: listing with their facts, and their records one by one ---
#
# The table holds only the documents, so the facts of a trace are read from its
# document: its source, command line, test, outcome, records and threads.

import dataclasses  # noqa: E402
import fnmatch  # noqa: E402
from typing import Iterator, Optional  # noqa: E402


@dataclasses.dataclass
class TraceInfo:
    """The facts of one stored trace; those that cannot be known are None."""

    trace_id: str
    created_at: float
    source: Optional[str] = None
    command_line: Optional[str] = None
    test_nodeid: Optional[str] = None
    outcome: Optional[str] = None
    duration: Optional[float] = None
    pid: Optional[int] = None
    parent_trace_id: Optional[str] = None
    records: int = 0
    threads: int = 0
    size: int = 0
    incomplete: bool = False


def list_traces(db, *, source=None, test=None, outcome=None, since=None, limit=None) -> list:
    """Return the :class:`TraceInfo` of the stored traces, newest first.

    ``source`` and ``outcome`` must match exactly, ``test`` is a glob pattern on
    the test id (or a part of it), ``since`` an epoch time in seconds; ``limit``
    caps the number of traces returned.
    """
    query = "SELECT trace_id, created_at, length(data) FROM traces"
    parameters = []
    if since is not None:
        query += " WHERE created_at >= ?"
        parameters.append(float(since))
    query += " ORDER BY created_at DESC, rowid DESC"
    found = []
    path = os.path.abspath(os.fspath(db))
    with closing(_connect_read_only(db)) as connection:
        if not _has_traces_table(connection):
            return []
        for trace_id, created_at, size in connection.execute(query, parameters).fetchall():
            key = (path, trace_id, created_at, size)
            info = _INFO_CACHE.get(key)
            if info is None:
                row = connection.execute("SELECT data FROM traces WHERE trace_id = ?", (trace_id,)).fetchone()
                info = _INFO_CACHE[key] = _trace_info(trace_id, created_at, bytes(row[0]))
            if _info_matches(info, source, test, outcome):
                found.append(dataclasses.replace(info))
                if limit is not None and len(found) >= limit:
                    break
    return found


# Facts read from documents, which are never changed once stored:
# (database path, trace id, created_at, size) -> TraceInfo.
_INFO_CACHE: dict = {}


def iter_records(db, trace_id) -> Iterator:
    """Yield (native thread id, decoded record) for every record of the trace ``trace_id``.

    The main thread's records come first, then each other thread's, in
    document order. Raises KeyError when there is no such trace.
    """
    data = load_trace(db, trace_id)
    if data is None:
        raise KeyError(trace_id)
    document = decode_trace(data)
    del data
    main_thread_id = document.get("main_thread_id")
    for record in document.get("frames_of_interest") or ():
        yield main_thread_id, record
    for thread_id, records in (document.get("frames") or {}).items():
        for record in records:
            yield thread_id, record


def _trace_info(trace_id, created_at, data) -> TraceInfo:
    """The facts of a trace, read from its document without decoding every record.

    The test markers are the first and last records of a per-test trace, and
    the first and last records of each thread give its time span.
    """
    info = TraceInfo(trace_id=trace_id, created_at=created_at, size=len(data))
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=max(len(data), 1))
    unpacker.feed(data)
    ends = []  # first and last record of each thread
    try:
        for _ in range(unpacker.read_map_header()):
            key = unpacker.unpack()
            if key == "frames":
                thread_count = unpacker.read_map_header()
                for _ in range(thread_count):
                    unpacker.skip()  # the thread id
                    ends.extend(_first_and_last(unpacker, info))
                info.threads += thread_count
            elif key == "frames_of_interest":
                main_ends = _first_and_last(unpacker, info)
                ends.extend(main_ends)
                info.threads += 1 if main_ends else 0
            elif key == "command_line_args":
                arguments = unpacker.unpack()
                info.command_line = " ".join(map(str, arguments)) if arguments else None
            elif key == "meta":
                meta = unpacker.unpack()
                info.source = meta.get("source") if isinstance(meta, dict) else None
            else:
                unpacker.skip()
    except Exception:
        info.incomplete = True
    times = []
    for record in ends:
        if not isinstance(record, dict):
            continue
        if record.get("type") in ("start_test", "end_test"):
            info.test_nodeid = record.get("test_nodeid") or info.test_nodeid
            info.outcome = record.get("outcome") or info.outcome
        if isinstance(record.get("timestamp"), float):
            times.append(record["timestamp"])
    if times:
        info.duration = max(times) - min(times)
    return info


def _first_and_last(unpacker, info) -> list:
    """Read one array of records: count them into ``info``, return its first and last."""
    count = unpacker.read_array_header()
    info.records += count
    if count == 0:
        return []
    first = unpacker.unpack()
    for _ in range(count - 2):
        unpacker.skip()
    return [first, unpacker.unpack()] if count > 1 else [first]


def _info_matches(info, source, test, outcome) -> bool:
    if source is not None and info.source != source:
        return False
    if outcome is not None and info.outcome != outcome:
        return False
    if test is not None:
        nodeid = info.test_nodeid or ""
        if not (fnmatch.fnmatchcase(nodeid, test) or test in nodeid):
            return False
    return True
