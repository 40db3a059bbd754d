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
_TRACE_METADATA = {}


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
