"""Storing trace documents: one transaction per save, never replacing another process's trace.

A save under a trace id that this process already stored adds the next part
of that trace; a save under an id that another process stored goes beside it,
under a new id (its document keeps the id it carries).

Parts carry their number, given by the process that saves them: a part that
could not be stored (and was kept in a file) leaves a gap that marks the
trace incomplete until the part is imported into its place.
"""

import json
import logging
import os
import time

from vesk.store import compression
from vesk.store.connections import database, writer_token
from vesk.store.document import summarise
from vesk.store.engines import StoreUnavailable
from vesk.store.location import scrub
from vesk.store.progress import SaveProgress
from vesk.store import ci_metadata, single_save
from vesk.store.schema import LATER_TABLES, POSTGRES_INDEXES, SCHEMA_VERSION, statements, upgrade_to_3
from vesk.utils import new_trace_id

logger = logging.getLogger("vesk")

# Facts about a trace that its document does not hold (e.g. its parent
# trace), noted by the companion: trace id -> {column: value}.
_trace_metadata: dict = {}
# Outcome and duration of the tests this process ran: trace id (or, when it
# is not known, node id) -> {column: value}.  By trace id, because a node id
# in a trace may be redacted (``test_a[user:pass@host]``).
_test_results: dict = {}
# Traces of tests whose trace is not to be stored (``--vesk-keep=failed``).
_not_kept: set = set()

# Chunks compressed in one call and inserted by one statement (at most 32 MiB of a document).
CHUNKS_PER_STATEMENT = 4

NOTED_COLUMNS = (
    "parent_trace_id", "outcome", "duration", "test_nodeid", "source", "command_line",
    "exit_status", "outcome_detail",
)


def set_trace_metadata(trace_id, **fields) -> None:
    unknown = set(fields) - set(NOTED_COLUMNS)
    if unknown:
        raise TypeError(
            f"unknown trace metadata {', '.join(sorted(unknown))}; known: {', '.join(NOTED_COLUMNS)}"
        )
    _trace_metadata.setdefault(str(trace_id), {}).update(fields)


def trace_metadata(trace_id) -> dict:
    return dict(_trace_metadata.get(str(trace_id), {}))


def note_test_result(nodeid, *, outcome, duration, trace_id=None, keep=True) -> None:
    """Note how the test ``nodeid`` ended, for the columns of its trace ``trace_id``.

    ``keep`` False: its trace is not stored when it ends.
    """
    _test_results[str(trace_id) if trace_id is not None else nodeid] = {
        "outcome": outcome, "duration": duration,
    }
    if trace_id is not None and not keep:
        _not_kept.add(str(trace_id))


def is_kept(trace_id) -> bool:
    """Whether the trace ``trace_id`` is to be stored; asking forgets a "no"."""
    if trace_id in _not_kept:
        _not_kept.discard(trace_id)
        _test_results.pop(trace_id, None)
        _trace_metadata.pop(trace_id, None)
        return False
    return True


def open_for_writing(db, timeout):
    connection = database(db, writable=True, timeout=timeout)
    if not getattr(connection, "schema_ready", False):
        with connection.lock:
            ensure_schema(connection)
            connection.schema_ready = True
    return connection


def ensure_schema(connection) -> None:
    """Create the tables, or bring an older database up to this version in place."""
    with connection.transaction():
        connection.lock_schema()
        tables = connection.table_names()
        version = _schema_version(connection, tables)
        if version == SCHEMA_VERSION and all(table in tables for table in LATER_TABLES):
            return
        if version is not None and version > SCHEMA_VERSION:
            raise StoreUnavailable(
                f"{connection.shown} has schema version {version}; this vesk knows up to "
                f"{SCHEMA_VERSION}: upgrade vesk to use it"
            )
        legacy = "traces" in tables and version is None
        if legacy:
            connection.execute("ALTER TABLE traces RENAME TO traces_v1")
        if version == 2:
            upgrade_to_3(connection)
        for statement in statements(connection.blob_type):
            connection.execute(statement)
        if connection.engine == "postgresql":
            for statement in POSTGRES_INDEXES:
                connection.execute(statement)
        if legacy:
            _upgrade_v1(connection)
        connection.execute("DELETE FROM vesk_schema")
        connection.execute("INSERT INTO vesk_schema (schema_version) VALUES (?)", (SCHEMA_VERSION,))


def _schema_version(connection, tables):
    if "vesk_schema" not in tables:
        return None
    row = connection.execute("SELECT MAX(schema_version) FROM vesk_schema").fetchone()
    return row[0] if row else None


def _upgrade_v1(connection) -> None:
    """Move every trace of the first layout into the current one, inside the caller's transaction."""
    rowids = [row[0] for row in connection.execute("SELECT rowid FROM traces_v1 ORDER BY rowid")]
    for rowid in rowids:
        trace_id, created_at, data = connection.execute(
            "SELECT trace_id, created_at, data FROM traces_v1 WHERE rowid = ?", (rowid,)
        ).fetchone()
        document = bytes(data) if data is not None else b""
        _write_trace(
            connection, str(trace_id), document, summarise(document), {},
            writer="upgrade", created_at=float(created_at or 0.0),
        )
    connection.execute("DROP TABLE traces_v1")


def gather_fields(trace_id, facts, fields=None) -> dict:
    """The columns noted for this trace and its test, overridden by ``fields``."""
    noted = dict(_trace_metadata.get(trace_id, {}))
    noted.update(fields or {})
    nodeid = noted.get("test_nodeid") or facts.get("test_nodeid")
    result = _test_results.get(trace_id) or _test_results.get(nodeid) or {}
    for key, value in result.items():
        noted.setdefault(key, value)
    return noted


def forget_fields(trace_id, facts) -> None:
    """Drop what was noted for a trace once its last part is stored (or kept in a file).

    Not after an earlier part: the program may note more (a test's outcome)
    while that part is stored on the writer thread.
    """
    _trace_metadata.pop(trace_id, None)
    _test_results.pop(trace_id, None)
    _test_results.pop(facts.get("test_nodeid"), None)


class PartAlreadyStored(ValueError):
    """The part given is stored already (a kept file imported twice, for example)."""


def store_document(db, trace_id, document, *, timeout=60, writer=None, fields=None,
                   created_at=None, facts=None, part=None, index=None, compressed=None) -> str:
    """Store ``document`` under ``trace_id`` in ``db`` (normalised); return the id it is stored under.

    ``fields`` are the columns known besides the document (see
    :func:`gather_fields`); ``part`` is the part's number (by default the
    one after the last stored); ``index``, the part's call index
    (``vesk.index.writing.PartIndex``), is written in the same transaction
    where it can be; ``compressed``, its chunks being compressed already
    (see :func:`_write_part`).  Raises what the store raises; the caller
    decides what to do with the document then.
    """
    facts = summarise(document) if facts is None else facts
    if index is not None:
        index.begin_save()
    connection = open_for_writing(db, timeout)
    with connection.lock:
        connection.set_timeout(timeout)
        # A first part (the common save) goes in one round trip when the id is new.
        if part in (None, 1) and single_save.store_new_trace(
            connection, trace_id, document, facts, _insert_values(
                connection, trace_id, facts, dict(fields or {}), writer or writer_token(),
                created_at or time.time()), index):
            return trace_id
        with connection.transaction():
            stored_as, trace_created_at = _write_trace(
                connection, trace_id, document, facts, dict(fields or {}),
                writer=writer or writer_token(), created_at=created_at, part=part, compressed=compressed,
            )
            if index is not None:
                index.write_within(connection, stored_as, trace_created_at)
            return stored_as


def delete_trace(db, trace_id, *, writer, timeout=60) -> None:
    """Remove the parts of ``trace_id`` that ``writer`` stored (a trace not to be kept after all)."""
    connection = open_for_writing(db, timeout)
    with connection.lock:
        connection.set_timeout(timeout)
        with connection.transaction():
            row = _trace_row(connection, trace_id)
            if row is None or row["writer"] != writer:
                return
            for table in ("chart_coverage", "call_outline", "call_index", "trace_functions", "trace_chunks", "trace_parts", "traces"):
                connection.execute(f"DELETE FROM {table} WHERE trace_id = ?", (trace_id,))


def _write_trace(connection, trace_id, document, facts, noted, *, writer, created_at=None,
                 part=None, compressed=None) -> tuple:
    """Store the document as a part of ``trace_id``; return (the id stored under, the trace's created time)."""
    now = time.time()
    row = _trace_row(connection, trace_id, part)
    stored_as = trace_id
    extended = None  # the row of the trace this part goes on, or None for a trace new here
    if row is None and _insert_trace(connection, trace_id, facts, noted, writer, created_at or now):
        part = part or 1
        trace_created_at = created_at or now
    else:
        row = row or _trace_row(connection, trace_id, part)
        trace_created_at = row["created_at"]
        if row["writer"] == writer:
            part = part or row["parts"] + 1
            if row["part_exists"]:
                raise PartAlreadyStored(f"part {part} of trace {trace_id} is stored already")
            extended = row
        else:
            stored_as = new_trace_id()
            logger.warning(
                "vesk: trace %s is already stored in %s by another process; "
                "this one is stored beside it as %s", trace_id, connection.shown, stored_as,
            )
            noted = {**noted, "original_trace_id": trace_id}
            _insert_trace(connection, stored_as, facts, noted, writer, created_at or now)
            part = 1
            trace_created_at = created_at or now
    size = _write_part(connection, stored_as, part, document, facts.get("records", 0), now, trace_created_at,
                       compressed)
    if extended is None:
        connection.execute(
            "UPDATE traces SET size = ?, parts = ? WHERE trace_id = ?", (size, part, stored_as)
        )
    else:
        _extend_trace(connection, stored_as, extended, facts, noted, now, size=size, part=part)
    return stored_as, trace_created_at


def _trace_row(connection, trace_id, part=None):
    """The trace's row, and whether its part ``part`` (by default the one after its last) is stored."""
    row = connection.execute(
        "SELECT writer, parts, thread_records, created_at, EXISTS (SELECT 1 FROM trace_parts p"
        " WHERE p.trace_id = t.trace_id AND p.part = COALESCE(?, t.parts + 1))"
        " FROM traces t WHERE trace_id = ?", (part, trace_id)
    ).fetchone()
    if row is None:
        return None
    return {"writer": row[0], "parts": row[1], "thread_records": row[2], "created_at": row[3],
            "part_exists": bool(row[4])}


def _insert_trace(connection, trace_id, facts, noted, writer, created_at) -> bool:
    """Insert the trace's row; False when another process inserted one first."""
    values = _insert_values(connection, trace_id, facts, noted, writer, created_at)
    columns = ", ".join(values)
    marks = ", ".join("?" for _ in values)
    cursor = connection.execute(
        f"INSERT INTO traces ({columns}) VALUES ({marks}) ON CONFLICT (trace_id) DO NOTHING",
        tuple(values.values()),
    )
    return cursor.rowcount == 1


def _insert_values(connection, trace_id, facts, noted, writer, created_at) -> dict:
    """The columns of a new trace's row, before any part is stored."""
    thread_records = facts.get("thread_records", {})
    values = {
        "trace_id": trace_id,
        "created_at": created_at,
        "updated_at": time.time(),
        "source": noted.get("source") or facts.get("source"),
        # A server URL given on the command line keeps its password out of the column.
        "command_line": scrub(noted.get("command_line") or facts.get("command_line"), connection.db)
        if (noted.get("command_line") or facts.get("command_line")) else None,
        "test_nodeid": noted.get("test_nodeid") or facts.get("test_nodeid"),
        "outcome": noted.get("outcome"),
        "duration": noted.get("duration"),
        "exit_status": noted.get("exit_status"),
        "outcome_detail": noted.get("outcome_detail"),
        "pid": os.getpid() if writer != "upgrade" else None,
        "parent_trace_id": noted.get("parent_trace_id"),
        "original_trace_id": noted.get("original_trace_id"),
        "writer": writer,
        "main_thread_id": _bigint(facts.get("main_thread_id")),
        "records": facts.get("records", 0),
        "threads": facts.get("threads", 0),
        "thread_records": json.dumps(thread_records, sort_keys=True),
        "size": 0,
        "parts": 0,
        "incomplete": int(bool(noted.get("incomplete"))),
        **ci_metadata.columns(),
    }
    return values


def _bigint(value):
    """``value`` when a signed 64-bit column can hold it, else None."""
    return value if isinstance(value, int) and 0 <= value < 2**63 else None


def _extend_trace(connection, trace_id, row, facts, noted, now, *, size, part) -> None:
    """Add another part's facts (``size`` bytes, part number ``part``) to the trace's row.

    Whether the trace goes on is the word of its latest part: a part imported
    into a gap leaves it as it is.
    """
    thread_records = json.loads(row["thread_records"] or "{}")
    for thread_id, count in facts.get("thread_records", {}).items():
        thread_records[thread_id] = thread_records.get(thread_id, 0) + count
    connection.execute(
        "UPDATE traces SET updated_at = ?, records = ?, threads = ?, thread_records = ?,"
        " size = size + ?, parts = CASE WHEN parts < ? THEN ? ELSE parts END,"
        " incomplete = CASE WHEN ? THEN ? ELSE incomplete END,"
        " outcome = COALESCE(?, outcome), duration = COALESCE(?, duration),"
        " exit_status = COALESCE(?, exit_status), outcome_detail = COALESCE(?, outcome_detail),"
        " test_nodeid = COALESCE(test_nodeid, ?), parent_trace_id = COALESCE(parent_trace_id, ?)"
        " WHERE trace_id = ?",
        (
            now, sum(thread_records.values()),
            sum(1 for count in thread_records.values() if count),
            json.dumps(thread_records, sort_keys=True), size, part, part,
            part > row["parts"], int(bool(noted.get("incomplete"))),
            noted.get("outcome"), noted.get("duration"),
            noted.get("exit_status"), noted.get("outcome_detail"),
            noted.get("test_nodeid") or facts.get("test_nodeid"), noted.get("parent_trace_id"),
            trace_id,
        ),
    )


def insert_rows(connection, statement, rows, per_statement=100) -> None:
    """Run ``statement`` (an INSERT whose ``{rows}`` stands for its VALUES) for
    ``rows``, ``per_statement`` rows at a time: one statement, where
    ``executemany`` makes one step per row, each of which gives the interpreter up."""
    for first in range(0, len(rows), per_statement):
        batch = rows[first:first + per_statement]
        row_marks = "(" + ", ".join("?" * len(batch[0])) + ")"
        connection.execute(statement.replace("{rows}", ", ".join([row_marks] * len(batch))),
                           tuple(value for row in batch for value in row))


def document_batches(document) -> list:
    """The document's chunks, in the batches that :func:`_write_part` stores a statement at a time."""
    pieces = list(compression.chunks(document))
    return [pieces[first:first + CHUNKS_PER_STATEMENT] for first in range(0, len(pieces), CHUNKS_PER_STATEMENT)]


def compress_document(document) -> list:
    """(method, data) of every chunk of the document, batch by batch, as :func:`_write_part` stores them."""
    return [compression.compress_all(batch) for batch in document_batches(document)]


def _write_part(connection, trace_id, part, document, records, now, created_at=None, compressed=None) -> int:
    """Store the document as part ``part``, chunk by chunk, compressed; return its size.

    The chunks go a few at a time, each few compressed in one call and
    inserted by one statement: a writer thread gives the interpreter up at
    each, and waits for the program's thread to give it back. ``compressed``:
    a :class:`~vesk.store.background.Background` compressing them already
    (:func:`compress_document`).
    """
    count = stored_size = done = 0
    size = len(memoryview(document).cast("B"))
    progress = SaveProgress(f"trace {trace_id} part {part}", size)
    batches = document_batches(document)
    already = compressed.result() if compressed is not None else None
    for number, batch in enumerate(batches):
        first = number * CHUNKS_PER_STATEMENT
        stored = already[number] if already is not None else compression.compress_all(batch)
        rows = [(trace_id, part, first + offset, method, data, created_at)
                for offset, (method, data) in enumerate(stored)]
        insert_rows(connection, "INSERT INTO trace_chunks (trace_id, part, chunk, compression, data, created_at)"
                    " VALUES {rows}", rows)
        count += len(rows)
        stored_size += sum(len(data) for _, data in stored)
        done += sum(len(chunk) for chunk in batch)
        progress.advance(done)
    connection.execute(
        "INSERT INTO trace_parts (trace_id, part, size, records, chunks, stored_size, stored_at,"
        " created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        (trace_id, part, size, records, count, stored_size, now, created_at),
    )
    progress.finish()
    return size
