"""The trace store: an SQLite file by default, or a PostgreSQL server given by a URL.

:mod:`vesk.db` is the public face of this package.
"""

import logging
import os
import time

from vesk.index.writing import finish_part_index, prepare_part_index
from vesk.store import compression, server_connections
from vesk.store.background import Background
from vesk.store.aside import keep_trace, read_kept_header, read_kept_trace
from vesk.store.connections import discard, existing, writer_token
from vesk.store.damage import DamagedStoreError, DamagedTraceError
from vesk.store.engines import PostgresDatabase, StoreUnavailable
from vesk.store.location import is_server_url, masked, normalise, scrub
from vesk.store.reading import (
    TraceInfo, iter_records, list_trace_ids, list_traces, load_trace, stored_parts, trace_info,
    traces_by_prefix, count_by_prefix,
)
from vesk.store.document import check_trace_document, summarise, summarise_outline
from vesk.store.saving import (
    PartAlreadyStored, compress_document, delete_trace, forget_fields, gather_fields, is_kept, note_test_result,
    set_trace_metadata, store_document, trace_metadata,
)

__all__ = [
    "DamagedStoreError", "DamagedTraceError", "StoreUnavailable", "TraceInfo", "TraceNotStoredError", "failed_saves", "import_kept_trace", "is_server_url",
    "kept_trace_order", "PartAlreadyStored",
    "iter_records", "list_trace_ids", "list_traces", "load_trace", "masked", "note_test_result",
    "save_trace", "scrub", "set_trace_metadata", "stored_parts", "stored_count", "trace_info",
    "trace_metadata", "traces_by_prefix", "count_by_prefix",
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
    parts_of: set = set()  # traces of which parts, not yet the last, are stored


_saves = _Saves()
# The number of the last part of each trace that this process stored or kept
# in a file: (db, trace id) -> number.  A forked child numbers its own saves.
_parts_saved: dict = {}
os.register_at_fork(after_in_child=_parts_saved.clear)
logger = logging.getLogger("vesk")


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
    if not incomplete and not is_kept(trace_id):
        # A passed test under --vesk-keep=failed: its earlier parts go too.
        if trace_id in _saves.parts_of:
            _saves.parts_of.discard(trace_id)
            try:
                delete_trace(db, trace_id, writer=writer or writer_token(), timeout=timeout)
            except Exception as error:  # noqa: BLE001 - the run goes on; the trace stays marked incomplete
                logger.warning("vesk: could not remove the parts of trace %s: %s", trace_id, scrub(_describe(error), db))
        return trace_id
    part = _parts_saved.get((db, trace_id), 0) + 1
    # A large document is compressed on a thread of its own while this one scans it for its index,
    # and the index is compressed while the document's rows are stored.
    compressed = Background(compress_document, document) if _is_large(document) else None
    part_index = prepare_part_index(db, trace_id, document, part, last=not incomplete)
    if part_index is not None and compressed is not None:
        part_index.compress_meanwhile()
    # The index's scan passed over every record already: the store's facts come from it.
    outline = part_index.built.document_outline if part_index is not None else None
    facts = summarise(document) if outline is None else summarise_outline(outline)
    fields = {**gather_fields(trace_id, facts, fields), "incomplete": bool(incomplete)}
    writer = writer or writer_token()
    try:
        stored_as = _store_with_retry(db, trace_id, document, timeout, fields, writer, created_at, facts, part,
                                      part_index, compressed)
    except Exception as error:  # noqa: BLE001 - every failure keeps the document
        reason = scrub(_describe(error), db)
        # What was noted for the trace stays until its last part: a part is
        # stored on the writer thread while the program goes on, and may have
        # read the notes before the program noted a test's outcome or its ending.
        if not incomplete:
            forget_fields(trace_id, facts)
        _fail(db, trace_id, document, reason, fields, writer, created_at, part)
    _parts_saved[(db, trace_id)] = part
    finish_part_index(db, stored_as, part_index, timeout=timeout)
    if not incomplete:  # a trace saved in parts counts once, with its last part
        forget_fields(trace_id, facts)
        _saves.stored += 1
        _saves.parts_of.discard(trace_id)
    else:
        _saves.parts_of.add(trace_id)
    return stored_as


def _is_large(document) -> bool:
    """Whether the document is stored in more than one chunk: a save worth sharing between threads."""
    return len(memoryview(document).cast("B")) > compression.CHUNK_SIZE


def _store_with_retry(db, trace_id, document, timeout, fields, writer, created_at, facts, part, index=None,
                      compressed=None):
    def store():
        return store_document(db, trace_id, document, timeout=timeout, fields=fields, writer=writer,
                              created_at=created_at, facts=facts, part=part, index=index, compressed=compressed)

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


def _fail(db, trace_id, document, reason, fields, writer, created_at, part):
    shown = masked(db)
    try:
        kept_at = keep_trace(db, trace_id, document, fields=fields, writer=writer,
                             created_at=created_at or time.time(), part=part)
        where = f"; the trace was kept in {kept_at} (load it with: vesk import {kept_at} --db {shown})"
        # The part's number is taken: a later part leaves a gap for it to be imported into.
        _parts_saved[(db, trace_id)] = part
    except OSError as error:
        kept_at = None
        where = f"; {error}"
    what = f"trace {trace_id}" if part == 1 else f"part {part} of trace {trace_id}"
    message = f"could not store {what} in {shown}: {reason}{where}"
    _saves.failed.append({"trace_id": trace_id, "db": shown, "reason": reason,
                             "kept_at": kept_at, "message": message})
    raise TraceNotStoredError(
        message, trace_id=trace_id, db=shown, reason=reason, kept_at=kept_at,
    ) from None


def kept_trace_order(path):
    """The key that sorts kept files into the order to import them: by trace, then part.

    Raises ValueError for a file that is not a kept trace."""
    header = read_kept_header(path)
    part = header.get("part")
    return header["trace_id"], part if part is not None else float("inf")


def import_kept_trace(path, db=None, *, timeout=60) -> str:
    """Store a trace kept in a file by a failed save into ``db``; return the id it is stored under.

    The file is checked first: its header, and that its document is a trace
    document of the trace it names.  A part goes into its place; a part
    stored already is refused (PartAlreadyStored).  ``db`` must be given:
    the database that the file names is outside input, never opened.
    """
    if db is None:
        raise ValueError(f"{path}: give the database to load the trace into (--db)")
    header, document = read_kept_trace(path)
    trace_id = header["trace_id"]
    problem = check_trace_document(document, trace_id)
    if problem:
        raise ValueError(f"{path}: {problem}")
    db = normalise(db)
    part = header.get("part")
    if part is None and _stored_already(db, trace_id, document):
        raise PartAlreadyStored(f"{path}: trace {trace_id} holds this document already")
    return store_document(
        db, trace_id, document, timeout=timeout,
        fields=header.get("fields") or {}, writer=header.get("writer"),
        created_at=header.get("created_at"), part=part,
    )


def _stored_already(db, trace_id, document) -> bool:
    """Whether a part of ``trace_id`` is this very document (files kept before parts were numbered)."""
    size = len(document)
    for part in stored_parts(db, trace_id):
        stored = load_trace(db, trace_id, part=part)
        if stored is not None and len(stored) == size and stored == document:
            return True
    return False
