"""The trace store: an SQLite file by default, or a PostgreSQL server given by a URL.

:mod:`vesk.db` is the public face of this package.
"""

import time

from vesk.store import server_connections
from vesk.store.aside import keep_trace, read_kept_trace
from vesk.store.connections import discard, existing, writer_token
from vesk.store.engines import PostgresDatabase, StoreUnavailable
from vesk.store.location import is_server_url, masked, normalise, scrub
from vesk.store.reading import (
    TraceInfo, iter_records, list_trace_ids, list_traces, load_trace, stored_parts, trace_info,
    traces_by_prefix, count_by_prefix,
)
from vesk.store.document import summarise
from vesk.store.saving import (
    forget_fields, gather_fields, note_test_result, set_trace_metadata, store_document,
    trace_metadata,
)

__all__ = [
    "TraceInfo", "TraceNotStoredError", "failed_saves", "import_kept_trace", "is_server_url",
    "iter_records", "list_trace_ids", "list_traces", "load_trace", "masked", "note_test_result",
    "save_trace", "scrub", "set_trace_metadata", "stored_parts", "stored_count", "trace_info",
    "trace_metadata", "traces_by_prefix",
]


class TraceNotStoredError(RuntimeError):
    """A save failed for good.  ``kept_at`` is the file that holds the document (or None)."""

    def __init__(self, message, *, trace_id, db, reason, kept_at):
        super().__init__(message)
        self.trace_id = trace_id
        self.db = db
        self.reason = reason
        self.kept_at = kept_at


# What this process stored and failed to store, for summaries.
class _Saves:
    stored = 0
    failed: list = []


_saves = _Saves()


def stored_count() -> int:
    """How many traces this process has stored (whole, or up to their last part)."""
    return _saves.stored


def failed_saves() -> list:
    """The saves of this process that failed: dicts of trace_id, db (masked), reason,
    kept_at (the file holding the document, or None) and message."""
    return [dict(failure) for failure in _saves.failed]


def save_trace(db, trace_id, document, *, timeout=60, fields=None, writer=None, created_at=None,
               incomplete=False) -> str:
    """Store ``document`` under ``trace_id``; return the id it is stored under.

    ``incomplete`` marks a part after which more are to come: the trace stays
    marked incomplete until a save without it.

    When the store fails for good (after the busy timeout, or a lost server
    tried again once), the document is kept in a file and
    :class:`TraceNotStoredError` says where.
    """
    db = normalise(db)
    trace_id = str(trace_id)
    facts = summarise(document)
    fields = {**gather_fields(trace_id, facts, fields), "incomplete": bool(incomplete)}
    writer = writer or writer_token()
    try:
        stored_as = _store_with_retry(db, trace_id, document, timeout, fields, writer, created_at, facts)
    except Exception as error:  # noqa: BLE001 - every failure keeps the document
        reason = scrub(_describe(error), db)
        forget_fields(trace_id, facts)
        _fail(db, trace_id, document, reason, fields, writer, created_at)
    forget_fields(trace_id, facts)
    if not incomplete:  # a trace saved in parts counts once, with its last part
        _saves.stored += 1
    return stored_as


def _store_with_retry(db, trace_id, document, timeout, fields, writer, created_at, facts):
    def store():
        return store_document(db, trace_id, document, timeout=timeout, fields=fields,
                              writer=writer, created_at=created_at, facts=facts)

    waits = server_connections.pauses(timeout)
    while True:
        try:
            stored_as = store()
            break
        except Exception as error:
            # A server that refused or dropped the connection (a restart, too many
            # clients) is tried again on a new one, with backoff, up to the busy timeout.
            connection = existing(db)
            dropped = isinstance(connection, PostgresDatabase) and connection.is_broken()
            refused = connection is None and is_server_url(db) and not server_connections.is_lasting(error)
            if not (dropped or refused):
                raise
            if connection is not None:
                discard(connection)
            pause = next(waits, None)
            if pause is None:
                raise
            time.sleep(pause)
    if server_connections.short_sessions():
        connection = existing(db)
        if connection is not None:
            discard(connection)
    return stored_as


def _describe(error) -> str:
    text = str(error).strip() or type(error).__name__
    return " ".join(text.split())


def _fail(db, trace_id, document, reason, fields, writer, created_at):
    shown = masked(db)
    try:
        kept_at = keep_trace(db, trace_id, document, fields=fields, writer=writer,
                             created_at=created_at or time.time())
        where = f"; the trace was kept in {kept_at} (load it with: vesk import {kept_at} --db DB)"
    except OSError as error:
        kept_at = None
        where = f"; {error}"
    message = f"could not store trace {trace_id} in {shown}: {reason}{where}"
    _saves.failed.append({"trace_id": trace_id, "db": shown, "reason": reason,
                             "kept_at": kept_at, "message": message})
    raise TraceNotStoredError(
        message, trace_id=trace_id, db=shown, reason=reason, kept_at=kept_at,
    ) from None


def import_kept_trace(path, db=None, *, timeout=60) -> str:
    """Store a trace kept in a file by a failed save; return the id it is stored under.

    ``db`` defaults to the database the trace was meant for, unless that was a
    server (its URL was kept without its password).
    """
    header, document = read_kept_trace(path)
    if db is None:
        db = header.get("db")
        if db is None or is_server_url(db):
            raise ValueError(f"{path}: give the database to load the trace into (--db)")
    return store_document(
        normalise(db), header["trace_id"], document, timeout=timeout,
        fields=header.get("fields") or {}, writer=header.get("writer"),
        created_at=header.get("created_at"),
    )
