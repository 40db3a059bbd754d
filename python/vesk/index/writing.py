"""Writing the call index and its outline into the store, after each part is saved.

The index is derived from the stored documents: a failure to write it never
fails the save (the trace is indexed when first read instead).
"""

from __future__ import annotations

import base64
import json
import logging
from typing import Optional

from vesk.index import chart_coverage
from vesk.index.building import FORMAT, OUTLINE_FORMAT, BuiltPart, TraceIndexing
from vesk.store.background import Background
from vesk.store.saving import CHUNKS_PER_STATEMENT, insert_rows, open_for_writing

logger = logging.getLogger("vesk")

# The traces this process is saving in parts: (db, trace id) -> their indexing so far.
_in_progress: dict = {}


class PartIndex:
    """A part's index, built before the part is stored, and written in the same transaction where it can be."""

    def __init__(self, key, indexing: TraceIndexing, built: BuiltPart, last: bool):
        self.key, self.indexing, self.built, self.last = key, indexing, built, last
        self.functions = indexing.functions()
        self.written = False
        self._chunks = None
        self._outline_chunks = None
        self._compressing: Optional[tuple] = None
        self._looked_up: Optional[tuple] = None  # (connection, name ids) looked up in the save's transaction

    def begin_save(self) -> None:
        """A save (or a save tried again) is starting: nothing of the index is written yet."""
        self.written = False
        self._looked_up = None

    def saved(self) -> None:
        """The save that wrote the index is committed."""
        if self._looked_up is not None:
            _keep_name_ids(*self._looked_up)

    def compress_meanwhile(self) -> None:
        """Start compressing the index and its outline, each on a thread of its own: the save
        stores the document's rows meanwhile."""
        if self._chunks is None and self._compressing is None:
            self._compressing = (Background(self.built.chunks), Background(self.built.outline_chunks))

    def _take_compressed(self) -> None:
        compressing, self._compressing = self._compressing, None
        if compressing is not None:
            try:
                self._chunks, self._outline_chunks = (work.result() for work in compressing)
            except Exception:  # noqa: BLE001 - compressed again here, where a failure is the save's to handle
                self._chunks = self._outline_chunks = None

    @property
    def chunks(self):
        self._take_compressed()
        if self._chunks is None:
            self._chunks = self.built.chunks()
        return self._chunks

    @property
    def outline_chunks(self):
        self._take_compressed()
        if self._outline_chunks is None:
            self._outline_chunks = self.built.outline_chunks()
        return self._outline_chunks

    def write_within(self, connection, trace_id, created_at=None) -> None:
        """Write the index in the caller's transaction, after the part's rows
        (``created_at``: the trace's, when the caller knows it).

        A failure undoes the index only: the part is stored, and the index is
        tried again on its own (:func:`finish_part_index`).
        """
        try:
            with connection.savepoint():
                self._looked_up = (connection, _write_rows(connection, trace_id, self.built,
                                                           (self.chunks, self.outline_chunks),
                                                           self.functions, created_at))
        except Exception:  # noqa: BLE001 - the part's save goes on
            if connection.engine == "postgresql" and connection.is_broken():
                raise
            return
        self.written = True

    def with_new_trace(self):
        """(SQL, parameters, count SQL) to add to the statement that stores a new trace (PostgreSQL),
        for the trace's first part.

        The count SQL gives the function totals written, which tells whether
        every name was found (see :meth:`new_trace_written`)."""
        function_columns, chunk_columns = _statement_columns(self.functions, (self.chunks, self.outline_chunks))
        calls = self.built.calls
        params = (*function_columns, calls, *chunk_columns[:3], calls, *chunk_columns[3:], *self.built.coverage)
        return _POSTGRES_WITH_NEW_TRACE, params, "(SELECT count(*) FROM index_functions)"

    def new_trace_written(self, functions_written) -> None:
        """Note what that statement wrote: all of the index, or (a name added meanwhile
        by another writer) less, and the part's index is written again on its own."""
        if functions_written == len(self.functions):
            self.written = True


def prepare_part_index(db, trace_id, document, part, *, last) -> Optional[PartIndex]:
    """Index the part about to be stored; None for parts stored out of order (left to the first read)."""
    key = (db, trace_id)
    indexing = _in_progress.pop(key, None)
    if part == 1:
        indexing = TraceIndexing()
    elif indexing is None or indexing.next_part != part:
        return None
    try:
        return PartIndex(key, indexing, indexing.add_part(document, part), last)
    except Exception as error:  # noqa: BLE001 - the trace is stored; its index can be made later
        _warn_not_indexed(trace_id, part, error)
        return None


def finish_part_index(db, trace_id, part_index: Optional[PartIndex], *, timeout=60) -> None:
    """After the part is stored: write its index if the save could not, and follow the trace to its next part."""
    if part_index is None:
        return
    if part_index.written:
        part_index.saved()
    else:
        try:
            connection = open_for_writing(db, timeout)
            with connection.lock:
                connection.set_timeout(timeout)
                write_part(connection, trace_id, part_index.built, part_index.functions,
                           (part_index.chunks, part_index.outline_chunks))
        except Exception as error:  # noqa: BLE001 - the trace is stored; its index can be made later
            _warn_not_indexed(trace_id, part_index.built.part, error)
            return
    if not part_index.last:
        _in_progress[part_index.key] = part_index.indexing


def _warn_not_indexed(trace_id, part, error) -> None:
    logger.warning("vesk: trace %s part %s is stored, but not indexed (%s); it is indexed when first read",
                   trace_id, part, " ".join(str(error).split()) or type(error).__name__)


def write_part(connection, trace_id, built: BuiltPart, functions, chunks=None) -> None:
    """Store one part's index, its outline and the trace's function totals so far, in a transaction
    of its own (``chunks``: (the index's, the outline's) when already compressed)."""
    chunks = (built.chunks(), built.outline_chunks()) if chunks is None else chunks
    if connection.engine == "postgresql":
        _write_in_one_statement(connection, trace_id, built, chunks, functions)
    else:
        with connection.transaction():
            looked_up = _write_sqlite(connection, trace_id, built, chunks, functions)
        _keep_name_ids(connection, looked_up)


def _write_rows(connection, trace_id, built, chunks, functions, created_at=None) -> dict:
    """Store one part's index and outline within the caller's transaction; the SQLite name ids it
    looked up."""
    if connection.engine == "postgresql":
        _write_in_one_statement(connection, trace_id, built, chunks, functions)
        return {}
    return _write_sqlite(connection, trace_id, built, chunks, functions, created_at)


def forget_part_indexes(connection, trace_id) -> None:
    """Drop what is stored of a trace's index (before it is made again)."""
    for table in ("call_index", "call_outline", "chart_coverage", "trace_functions"):
        connection.execute(f"DELETE FROM {table} WHERE trace_id = ?", (trace_id,))


def _write_sqlite(connection, trace_id, built, chunks, functions, created_at=None) -> dict:
    """Write the rows; return the name ids it looked up that the connection does not know yet
    (to be kept by :func:`_keep_name_ids` once the transaction is committed)."""
    index_chunks, outline_chunks = chunks
    ids, looked_up = _sqlite_name_ids(connection, [(qualname, file) for qualname, file, *_ in functions])
    if created_at is None:
        row = connection.execute("SELECT created_at FROM traces WHERE trace_id = ?", (trace_id,)).fetchone()
        created_at = row[0] if row else None
    insert_rows(
        connection,
        "INSERT INTO trace_functions (trace_id, name_id, calls, raised, total_time, argument_filter, created_at)"
        " VALUES {rows} ON CONFLICT (trace_id, name_id) DO UPDATE SET"
        " calls = excluded.calls, raised = excluded.raised, total_time = excluded.total_time,"
        " argument_filter = excluded.argument_filter",
        [(trace_id, ids[(qualname, file)], calls, raised, total, argument_filter, created_at)
         for qualname, file, calls, raised, total, argument_filter in functions],
    )
    insert_rows(
        connection,
        "INSERT INTO call_index (trace_id, part, chunk, format, calls, compression, data, created_at)"
        " VALUES {rows}",
        [(trace_id, built.part, number, FORMAT, built.calls, method, data, created_at)
         for number, (method, data) in enumerate(index_chunks)],
        per_statement=CHUNKS_PER_STATEMENT,
    )
    insert_rows(
        connection,
        "INSERT INTO call_outline (trace_id, part, depth, chunk, format, calls, compression, data, created_at)"
        " VALUES {rows}",
        [(trace_id, built.part, depth, number, OUTLINE_FORMAT, built.calls, method, data, created_at)
         for depth, number, method, data in outline_chunks],
        per_statement=CHUNKS_PER_STATEMENT,
    )
    chart_coverage.insert_sqlite(connection, trace_id, built.part, built.coverage, created_at)
    return looked_up


def _sqlite_name_ids(connection, names):
    """(the id of every name, the ids looked up in the store), adding the names new to it.

    A name's id never changes once committed, so the ids a connection has
    seen committed are kept on it and not looked up again."""
    known = getattr(connection, "committed_name_ids", {})
    missing = [name for name in names if name not in known]
    if missing:
        insert_rows(connection, "INSERT INTO call_names (qualname, file) VALUES {rows}"
                    " ON CONFLICT (qualname, file) DO NOTHING", missing)
    looked_up = {}
    for start in range(0, len(missing), 400):
        batch = missing[start:start + 400]
        marks = ", ".join("(?, ?)" for _ in batch)
        rows = connection.execute(
            f"SELECT name_id, qualname, file FROM call_names WHERE (qualname, file) IN (VALUES {marks})",
            tuple(value for name in batch for value in name),
        ).fetchall()
        looked_up.update({(qualname, file): name_id for name_id, qualname, file in rows})
    return {**{name: known[name] for name in names if name in known}, **looked_up}, looked_up


def _keep_name_ids(connection, looked_up) -> None:
    """After the commit: the name ids looked up are the store's for good."""
    if looked_up:
        if not hasattr(connection, "committed_name_ids"):
            connection.committed_name_ids = {}
        connection.committed_name_ids.update(looked_up)


# The trace's function totals, given as one JSON parameter: psycopg spends
# more time on six arrays than the server does on the whole statement.
_FUNCTIONS_FROM_JSON = """
  SELECT q AS qualname, f AS file, c AS calls, r AS raised, t AS total_time,
         decode(a, 'base64') AS argument_filter
  FROM json_to_recordset(?::json) AS t(q text, f text, c bigint, r bigint, t float8, a text)"""


def _names_of(functions: str, prefix: str) -> str:
    """`{prefix}inserted` (the names new to the store) and `{prefix}named` (every
    name of the CTE ``functions`` with its id)."""
    return f"""{prefix}inserted AS (
  INSERT INTO call_names (qualname, file) SELECT qualname, file FROM {functions}
  ON CONFLICT (qualname, file) DO NOTHING RETURNING name_id, qualname, file),
{prefix}named AS (
  SELECT name_id, qualname, file FROM {prefix}inserted
  UNION ALL SELECT c.name_id, c.qualname, c.file FROM call_names c JOIN {functions} i USING (qualname, file))"""


# One round trip: the names (new ones added), the trace's function totals and
# the part's index and outline chunks and its chart coverage.  A name added meanwhile by another writer is not
# seen by this statement's snapshot: the count tells, and it is run again.
_POSTGRES_STATEMENT = f"""
WITH input AS ({_FUNCTIONS_FROM_JSON}),
{_names_of("input", "")},
trace AS (SELECT created_at FROM traces WHERE trace_id = ?),
functions AS (
  INSERT INTO trace_functions (trace_id, name_id, calls, raised, total_time, argument_filter, created_at)
  SELECT ?, n.name_id, i.calls, i.raised, i.total_time, i.argument_filter, (SELECT created_at FROM trace)
  FROM input i JOIN named n USING (qualname, file)
  ON CONFLICT (trace_id, name_id) DO UPDATE SET
    calls = EXCLUDED.calls, raised = EXCLUDED.raised, total_time = EXCLUDED.total_time,
    argument_filter = EXCLUDED.argument_filter
  RETURNING 1),
chunks AS (
  INSERT INTO call_index (trace_id, part, chunk, format, calls, compression, data, created_at)
  SELECT ?, ?, c.chunk, ?, ?, c.method, c.data, (SELECT created_at FROM trace)
  FROM unnest(?::int[], ?::text[], ?::bytea[]) AS c(chunk, method, data)
  ON CONFLICT (trace_id, part, chunk) DO UPDATE SET
    format = EXCLUDED.format, calls = EXCLUDED.calls, compression = EXCLUDED.compression, data = EXCLUDED.data
  RETURNING 1),
outline AS (
  INSERT INTO call_outline (trace_id, part, depth, chunk, format, calls, compression, data, created_at)
  SELECT ?, ?, c.depth, c.chunk, ?, ?, c.method, c.data, (SELECT created_at FROM trace)
  FROM unnest(?::int[], ?::int[], ?::text[], ?::bytea[]) AS c(depth, chunk, method, data)
  ON CONFLICT (trace_id, part, depth, chunk) DO UPDATE SET
    format = EXCLUDED.format, calls = EXCLUDED.calls, compression = EXCLUDED.compression, data = EXCLUDED.data
  RETURNING 1),
{chart_coverage.POSTGRES_CTE}
SELECT (SELECT count(*) FROM functions), (SELECT count(*) FROM chunks) + (SELECT count(*) FROM outline)
"""


# The same, as more parts of the statement that stores a new trace in one
# round trip (see vesk.store.single_save): written only when `new_trace`
# inserted the row (which returns its id and time: the statement cannot read
# the row back).
_POSTGRES_WITH_NEW_TRACE = f"""
index_input AS ({_FUNCTIONS_FROM_JSON}
  WHERE EXISTS (SELECT 1 FROM new_trace)),
{_names_of("index_input", "index_")},
index_functions AS (
  INSERT INTO trace_functions (trace_id, name_id, calls, raised, total_time, argument_filter, created_at)
  SELECT t.trace_id, n.name_id, i.calls, i.raised, i.total_time, i.argument_filter, t.created_at
  FROM index_input i JOIN index_named n USING (qualname, file) CROSS JOIN new_trace t
  RETURNING 1),
index_chunks AS (
  INSERT INTO call_index (trace_id, part, chunk, format, calls, compression, data, created_at)
  SELECT t.trace_id, 1, c.chunk, {int(FORMAT)}, ?, c.method, c.data, t.created_at
  FROM unnest(?::int[], ?::text[], ?::bytea[]) AS c(chunk, method, data) CROSS JOIN new_trace t
  RETURNING 1),
index_outline AS (
  INSERT INTO call_outline (trace_id, part, depth, chunk, format, calls, compression, data, created_at)
  SELECT t.trace_id, 1, c.depth, c.chunk, {int(OUTLINE_FORMAT)}, ?, c.method, c.data, t.created_at
  FROM unnest(?::int[], ?::int[], ?::text[], ?::bytea[]) AS c(depth, chunk, method, data) CROSS JOIN new_trace t
  RETURNING 1),
{chart_coverage.POSTGRES_WITH_NEW_TRACE_CTE}"""
# (The statement stays within psycopg's 50 parameters, past which it parses
# the statement's text again at every save.)


def _statement_columns(functions, chunks):
    """The JSON of the function totals, and the columns of the index's chunks and of the outline's."""
    function_rows = json.dumps([
        {"q": qualname, "f": file, "c": calls, "r": raised, "t": total,
         "a": base64.b64encode(bytes(argument_filter)).decode("ascii")}
        for qualname, file, calls, raised, total, argument_filter in functions
    ])
    index_chunks, outline_chunks = chunks
    index_columns = (list(range(len(index_chunks))), [method for method, _ in index_chunks],
                     [bytes(data) for _, data in index_chunks])
    outline_columns = tuple(list(column) for column in zip(*outline_chunks)) or ([], [], [], [])
    outline_columns = (*outline_columns[:3], [bytes(data) for data in outline_columns[3]])
    return (function_rows,), (*index_columns, *outline_columns)


def _write_in_one_statement(connection, trace_id, built, chunks, functions) -> None:
    function_columns, chunk_columns = _statement_columns(functions, chunks)
    index_columns, outline_columns = chunk_columns[:3], chunk_columns[3:]
    params = (*function_columns, trace_id, trace_id, trace_id, built.part, FORMAT, built.calls, *index_columns,
              trace_id, built.part, OUTLINE_FORMAT, built.calls, *outline_columns,
              trace_id, built.part, *built.coverage)
    for _attempt in range(3):
        stored, _ = connection.execute(_POSTGRES_STATEMENT, params).fetchone()
        if stored == len(functions):
            return
    raise RuntimeError(f"the names of trace {trace_id}'s functions could not be stored")
