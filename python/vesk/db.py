"""The trace store's public functions.

``db`` is everywhere either an SQLite file path (the default store, no
server needed) or a ``postgresql://`` URL.  The implementation lives in
:mod:`vesk.store`.
"""

import msgpack

from vesk.store import (
    TraceInfo,
    TraceNotStoredError,
    failed_saves,
    import_kept_trace,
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
)

__all__ = [
    "TraceInfo", "TraceNotStoredError", "decode_trace", "failed_saves", "import_kept_trace",
    "iter_records", "list_trace_ids", "list_traces", "load_trace", "masked", "note_test_result",
    "save_trace", "save_trace_in_sqlite", "scrub", "set_trace_metadata", "stored_count", "stored_parts",
    "trace_info", "trace_metadata",
]


def save_trace_in_sqlite(db_path, trace_id, *, timeout=60, msgpack) -> None:
    """Store the trace document ``msgpack`` under ``trace_id`` in ``db_path`` (a file or URL).

    The tracer calls this to save; ``timeout`` is how long, in seconds, to
    wait for a database busy with another writer.  A save that fails for good
    raises :class:`TraceNotStoredError` after keeping the document in a file.
    """
    save_trace(db_path, trace_id, msgpack, timeout=timeout)


def decode_trace(data) -> dict:
    """Decode a stored trace document into Python values."""
    return msgpack.unpackb(data, raw=False, strict_map_key=False)
