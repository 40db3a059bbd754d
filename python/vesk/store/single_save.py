"""The common save in one round trip: a new trace whose document fits in one chunk.

Most saves (one per test under ``pytest --vesk``) store a trace id that no one
has stored yet, in one part of one chunk.  On PostgreSQL its trace row, part
and chunk go in as one statement (data-modifying CTEs, run as its own
transaction); on SQLite as three INSERTs in one transaction.  The trace's row
is written with its final size and part count, so nothing is read back or
updated.  The part's call index, when given, goes into the same statement or
transaction.  When the id is already stored (a later part, or another
process's trace) nothing is written and the caller takes the general path.
"""

import time

from vesk.store import compression


def store_new_trace(connection, trace_id, document, facts, values, index=None) -> bool:
    """Store ``document`` as part 1 of a new trace; False, having written nothing, when it
    does not fit one chunk or ``trace_id`` is already stored.

    ``values`` are the trace row's columns (see ``saving._insert_values``);
    ``index`` the part's call index (a ``vesk.index.writing.PartIndex``) or None.
    """
    size = len(memoryview(document).cast("B"))
    if size > compression.CHUNK_SIZE:
        return False
    method, data = compression.compress(document)
    now = time.time()
    row = {**values, "size": size, "parts": 1}
    part = (size, facts.get("records", 0), 1, len(data), now, row["created_at"])
    chunk = (method, data, row["created_at"])
    if index is not None and index.built.part != 1:
        index = None  # written on its own afterwards
    if connection.engine == "postgresql":
        if index is not None:
            try:
                return _store_in_one_statement(connection, row, part, chunk, index)
            except Exception:
                if connection.is_broken():
                    raise
                # Nothing of the statement is written: the trace goes in
                # without its index, which is written on its own afterwards.
        return _store_in_one_statement(connection, row, part, chunk)
    return _store_in_one_transaction(connection, row, part, chunk, index)


_PART_COLUMNS = "trace_id, part, size, records, chunks, stored_size, stored_at, created_at"
_CHUNK_COLUMNS = "trace_id, part, chunk, compression, data, created_at"


def _store_in_one_statement(connection, row, part, chunk, index=None) -> bool:
    columns = ", ".join(row)
    marks = ", ".join("?" for _ in row)
    index_sql, index_params, index_count = "", (), "0"
    if index is not None:
        index_sql, index_params, index_count = index.with_new_trace()
        index_sql = "," + index_sql
    sql = (
        f"WITH new_trace AS (INSERT INTO traces ({columns}) VALUES ({marks})"
        " ON CONFLICT (trace_id) DO NOTHING RETURNING trace_id, created_at),"
        f" new_part AS (INSERT INTO trace_parts ({_PART_COLUMNS})"
        " SELECT trace_id, 1, ?, ?, ?, ?, ?, ? FROM new_trace),"
        f" new_chunk AS (INSERT INTO trace_chunks ({_CHUNK_COLUMNS})"
        f" SELECT trace_id, 1, 0, ?, ?, ? FROM new_trace){index_sql}"
        f" SELECT (SELECT count(*) FROM new_trace), {index_count}"
    )
    stored, functions_written = connection.execute(sql, (*row.values(), *part, *chunk, *index_params)).fetchone()
    if stored == 1 and index is not None:
        index.new_trace_written(functions_written)
    return stored == 1


def _store_in_one_transaction(connection, row, part, chunk, index=None) -> bool:
    columns = ", ".join(row)
    marks = ", ".join("?" for _ in row)
    with connection.transaction():
        inserted = connection.execute(
            f"INSERT INTO traces ({columns}) VALUES ({marks}) ON CONFLICT (trace_id) DO NOTHING",
            tuple(row.values()),
        ).rowcount
        if inserted != 1:
            return False  # nothing written: the transaction commits nothing
        trace_id = row["trace_id"]
        connection.execute(
            f"INSERT INTO trace_parts ({_PART_COLUMNS}) VALUES (?, 1, ?, ?, ?, ?, ?, ?)",
            (trace_id, *part),
        )
        connection.execute(
            f"INSERT INTO trace_chunks ({_CHUNK_COLUMNS}) VALUES (?, 1, 0, ?, ?, ?)",
            (trace_id, *chunk),
        )
        if index is not None:
            index.write_within(connection, trace_id, row["created_at"])
    return True
