"""The trace store's public functions.

``db`` is everywhere either an SQLite file path (the default store, no
server needed) or a ``postgresql://`` URL.  The implementation lives in
:mod:`vesk.store`.
"""

import functools
import logging

import msgpack

from vesk.store import (
    DamagedStoreError,
    DamagedTraceError,
    PartAlreadyStored,
    StoreUnavailable,
    TraceInfo,
    TraceNotStoredError,
    failed_saves,
    import_kept_trace,
    kept_trace_order,
    iter_records,
    list_trace_ids,
    list_traces,
    load_trace,
    masked,
    scrub,
    note_test_result,
    save_trace,
    set_trace_metadata,
    stored_count,
    stored_parts,
    trace_info,
    trace_metadata,
    traces_by_prefix,
    count_by_prefix,
)
from vesk.store import part_writer

__all__ = [
    "DamagedStoreError", "DamagedTraceError", "PartAlreadyStored", "StoreUnavailable", "TraceInfo", "TraceNotStoredError",
    "decode_trace", "failed_saves", "import_kept_trace", "kept_trace_order",
    "iter_records", "list_trace_ids", "list_traces", "load_trace", "make_room_for_part", "masked", "note_test_result",
    "save_trace", "save_trace_in_sqlite", "save_trace_part", "scrub", "set_trace_metadata", "stored_count", "stored_parts",
    "trace_info", "trace_metadata",
]


logger = logging.getLogger("vesk")


def save_trace_in_sqlite(db_path, trace_id, *, timeout=60, msgpack) -> None:
    """Store the trace document ``msgpack`` under ``trace_id`` in ``db_path`` (a file or URL).

    The tracer calls this to save; ``timeout`` is how long, in seconds, to
    wait for a database busy with another writer.  A later save of the same
    trace by this process adds its next part, and marks the trace complete.
    The parts handed over before (:func:`save_trace_part`) are stored first.

    A save that fails for good keeps the document in a file, logs where as a
    warning and returns: the records are safe, so the tracer must not keep
    them for a second save.  :func:`failed_saves` lists such saves.  Only when
    the file cannot be written either does this raise, and the tracer then
    keeps the records.
    """
    part_writer.flush()
    _save_from_tracer(db_path, trace_id, msgpack, timeout, incomplete=False)


def save_trace_part(db_path, trace_id, *, timeout=60, msgpack) -> None:
    """Store ``msgpack`` as the next part of a trace that goes on: the trace is
    marked incomplete until its last part is saved by :func:`save_trace_in_sqlite`.

    The tracer calls this when the records it holds pass two fifths of its memory limit,
    after :func:`make_room_for_part`.  The part is stored on a writer thread,
    in the order the parts are handed over, while the program goes on (see
    :mod:`vesk.store.part_writer`).  Failures are handled as by
    :func:`save_trace_in_sqlite`, and logged as warnings.

    ``msgpack`` is the part's document, or (from the tracer) the part's
    records, whose document the writer thread builds: the program's thread
    does not wait for the copy.
    """
    part = part_writer.Part(
        functools.partial(_save_from_tracer, db_path, trace_id, msgpack, timeout, incomplete=True),
        len(msgpack), f"a part of trace {trace_id}",
    )
    try:
        part_writer.hand_over(part)
    except BaseException:
        # The tracer keeps the records when this raises: the part must not be stored too.
        part_writer.withdraw(part)
        raise


def make_room_for_part(timeout=None) -> bool:
    """Wait until the parts handed over before are stored, far enough for the
    next one, or ``timeout`` seconds have passed; return whether they are.

    The tracer calls this before it cuts a part, so that a writer that falls
    behind holds the program back instead of letting memory grow.
    """
    return part_writer.make_room(timeout)


def _save_from_tracer(db_path, trace_id, document, timeout, *, incomplete) -> None:
    if not isinstance(document, (bytes, bytearray, memoryview)):
        # The tracer's records of a part: their document is built here, on the writer's thread.
        document = document.build()
        if document is None:
            return  # the tracer took the records back
    try:
        save_trace(db_path, trace_id, document, timeout=timeout, incomplete=incomplete)
    except TraceNotStoredError as error:
        if error.kept_at is None:
            raise
        logger.warning("vesk: %s", error)


def decode_trace(data) -> dict:
    """Decode a stored trace document into Python values."""
    return msgpack.unpackb(data, raw=False, strict_map_key=False)
