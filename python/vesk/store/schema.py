"""The store's tables, the same on SQLite and PostgreSQL.

``traces`` holds one row per trace with the columns a user queries; a trace's
document is stored in one or more parts (``trace_parts``), each cut into
compressed chunks of bounded size (``trace_chunks``).  ``vesk_schema`` holds
the ``schema_version``.  The first databases had only
``traces(trace_id, created_at, data)``; the first save into such a file moves it
into this layout in place.

Version 3 added to ``traces`` how a traced program ended (``exit_status``,
``outcome_detail``) and the CI columns (see :mod:`vesk.store.ci_metadata`);
the trace's ``created_at`` on its parts and chunks (the key a large
PostgreSQL store is partitioned by, see docs/store.md); the cascade from a
trace to its parts and chunks; and the indexes of bounded reads.  A version 2
store gets them in place on its first save by this vesk (:func:`upgrade_to_3`).

Version 4 added the call index (see docs/call-index.md and
:mod:`vesk.index`): ``call_names`` (every function name once per store),
``trace_functions`` (per trace and function: calls, raised calls, time) and
``call_index`` (per part, the packed entries of its calls).  A version 3
store gets the new tables on its first save by this vesk; its traces are
indexed when first read, or by ``vesk reindex``.

``call_outline`` (per part, the top levels of its calls: what ``vesk show
--depth N`` reads) came later within version 4: readers of version 4 that
do not know it pass it over, so the version stays, and a version 4 store
without it gets it on its first save by this vesk (:data:`LATER_TABLES`).
Its traces stored before are drawn from their whole index until ``vesk
reindex`` writes their outline. ``chart_coverage`` (per part, where its
calls below the roots ran: what the viewer's coarse chart of a large trace
draws) came later still, in the same way; a trace stored without it is drawn
coarsely from its outline until its whole index is read.
"""

SCHEMA_VERSION = 4

# Tables added within the current version (made by their CREATE statements
# when a store of this version lacks one).
LATER_TABLES = ("call_outline", "chart_coverage")

# Columns added to ``traces`` after version 2, by the version that added them:
# an older store gets them with ALTER TABLE on its first save by this vesk,
# and readers of an older store read them as NULL.
ADDED_COLUMNS = {
    3: (
        # How the traced program ended: its exit status, and what ended it
        # (the uncaught exception, or the signal's name).
        ("exit_status", "INTEGER"),
        ("outcome_detail", "TEXT"),
        # Where the trace was taken (see vesk.store.ci_metadata).
        ("commit_sha", "TEXT"),
        ("branch", "TEXT"),
        ("ci_provider", "TEXT"),
        ("ci_job", "TEXT"),
        ("host", "TEXT"),
    ),
}


def statements(blob_type):
    """CREATE statements, given the engine's name for a binary column."""
    return [
        "CREATE TABLE IF NOT EXISTS vesk_schema (schema_version INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS traces ("
        " trace_id TEXT PRIMARY KEY,"
        " created_at DOUBLE PRECISION NOT NULL,"
        " updated_at DOUBLE PRECISION NOT NULL,"
        " source TEXT,"
        " command_line TEXT,"
        " test_nodeid TEXT,"
        " outcome TEXT,"
        " duration DOUBLE PRECISION,"
        " exit_status INTEGER,"
        " outcome_detail TEXT,"
        " pid BIGINT,"
        " parent_trace_id TEXT,"
        # Set when the trace was stored beside another process's trace of
        # the same id: the id that its document carries.
        " original_trace_id TEXT,"
        # Host, process id and a per-process random token of the process
        # that stored the trace: only that process adds parts to it.
        " writer TEXT NOT NULL,"
        " main_thread_id BIGINT,"
        " records BIGINT NOT NULL,"
        " threads INTEGER NOT NULL,"
        " thread_records TEXT NOT NULL,"  # JSON: thread id -> record count
        " size BIGINT NOT NULL,"  # document bytes, all parts
        " parts INTEGER NOT NULL,"
        " incomplete INTEGER NOT NULL DEFAULT 0,"
        " commit_sha TEXT, branch TEXT, ci_provider TEXT, ci_job TEXT, host TEXT)",
        # By time and by test: see INDEXES (stores made before keep two more
        # indexes, on created_at and on test_nodeid alone, which those cover).
        "CREATE INDEX IF NOT EXISTS traces_by_source ON traces (source)",
        "CREATE TABLE IF NOT EXISTS trace_parts ("
        " trace_id TEXT NOT NULL,"
        " part INTEGER NOT NULL,"
        " size BIGINT NOT NULL,"
        " records BIGINT NOT NULL,"
        " chunks INTEGER NOT NULL,"
        " stored_size BIGINT NOT NULL,"  # bytes of its compressed chunks
        " stored_at DOUBLE PRECISION NOT NULL,"
        " created_at DOUBLE PRECISION,"  # the trace's, for partitioning by time
        " PRIMARY KEY (trace_id, part),"
        " FOREIGN KEY (trace_id) REFERENCES traces (trace_id) ON DELETE CASCADE)",
        "CREATE TABLE IF NOT EXISTS trace_chunks ("
        " trace_id TEXT NOT NULL,"
        " part INTEGER NOT NULL,"
        " chunk INTEGER NOT NULL,"
        " compression TEXT NOT NULL,"
        f" data {blob_type} NOT NULL,"
        " created_at DOUBLE PRECISION,"  # the trace's, for partitioning by time
        " PRIMARY KEY (trace_id, part, chunk),"
        " FOREIGN KEY (trace_id) REFERENCES traces (trace_id) ON DELETE CASCADE)",
        *INDEXES,
        *call_index_statements(blob_type),
    ]


def call_index_statements(blob_type):
    """The tables of the call index, given the engine's name for a binary column."""
    name_id = "BIGSERIAL PRIMARY KEY" if blob_type == "BYTEA" else "INTEGER PRIMARY KEY"
    return [
        # Every function (qualified name and file) once per store.
        f"CREATE TABLE IF NOT EXISTS call_names (name_id {name_id},"
        " qualname TEXT NOT NULL, file TEXT NOT NULL, UNIQUE (qualname, file))",
        # Per trace and function: how often it was called, how often it raised,
        # and the seconds its calls took (nested calls of itself counted again).
        "CREATE TABLE IF NOT EXISTS trace_functions ("
        " trace_id TEXT NOT NULL,"
        " name_id BIGINT NOT NULL REFERENCES call_names (name_id),"
        " calls BIGINT NOT NULL,"
        " raised BIGINT NOT NULL,"
        " total_time DOUBLE PRECISION NOT NULL,"
        # A Bloom filter of the (argument, value) pairs of its calls (see vesk/query.py).
        f" argument_filter {blob_type},"
        " created_at DOUBLE PRECISION,"  # the trace's
        " PRIMARY KEY (trace_id, name_id),"
        " FOREIGN KEY (trace_id) REFERENCES traces (trace_id) ON DELETE CASCADE)",
        "CREATE INDEX IF NOT EXISTS trace_functions_by_name ON trace_functions (name_id, created_at)",
        # Per part: its calls' packed entries (see vesk/index/entries.py), cut into
        # compressed chunks like documents.
        "CREATE TABLE IF NOT EXISTS call_index ("
        " trace_id TEXT NOT NULL,"
        " part INTEGER NOT NULL,"
        " chunk INTEGER NOT NULL,"
        " format INTEGER NOT NULL,"
        " calls BIGINT NOT NULL,"  # calls of the trace up to this part's end
        " compression TEXT NOT NULL,"
        f" data {blob_type} NOT NULL,"
        " created_at DOUBLE PRECISION,"
        " PRIMARY KEY (trace_id, part, chunk),"
        " FOREIGN KEY (trace_id) REFERENCES traces (trace_id) ON DELETE CASCADE)",
        # Per part and depth: its outline, the calls of the index's top levels
        # with the calls below each (see docs/call-index.md), cut into chunks likewise.
        "CREATE TABLE IF NOT EXISTS call_outline ("
        " trace_id TEXT NOT NULL,"
        " part INTEGER NOT NULL,"
        " depth INTEGER NOT NULL,"  # of its calls (0: the roots)
        " chunk INTEGER NOT NULL,"
        " format INTEGER NOT NULL,"
        " calls BIGINT NOT NULL,"
        " compression TEXT NOT NULL,"
        f" data {blob_type} NOT NULL,"
        " created_at DOUBLE PRECISION,"
        " PRIMARY KEY (trace_id, part, depth, chunk),"
        " FOREIGN KEY (trace_id) REFERENCES traces (trace_id) ON DELETE CASCADE)",
        # Per part: where its calls below the roots ran, per thread and depth, as
        # merged blocks of time (see docs/call-index.md and vesk.index.chart_coverage).
        "CREATE TABLE IF NOT EXISTS chart_coverage ("
        " trace_id TEXT NOT NULL,"
        " part INTEGER NOT NULL,"
        " format INTEGER NOT NULL,"
        " from_depth INTEGER NOT NULL,"  # the first depth covered
        " compression TEXT NOT NULL,"
        f" data {blob_type} NOT NULL,"
        " created_at DOUBLE PRECISION,"
        " PRIMARY KEY (trace_id, part),"
        " FOREIGN KEY (trace_id) REFERENCES traces (trace_id) ON DELETE CASCADE)",
    ]


# The indexes of bounded reads: newest first with keyset pagination, a test's
# traces newest first, and the CI columns that `vesk list` filters on.
INDEXES = (
    "CREATE INDEX IF NOT EXISTS traces_by_time ON traces (created_at, trace_id)",
    "CREATE INDEX IF NOT EXISTS traces_by_test_and_time ON traces (test_nodeid, created_at, trace_id)",
    "CREATE INDEX IF NOT EXISTS traces_by_branch ON traces (branch, created_at)",
    "CREATE INDEX IF NOT EXISTS traces_by_commit ON traces (commit_sha, created_at)",
)
# PostgreSQL only: prefix matches (LIKE 'abc%') of ids and node ids whatever
# the database's collation.
POSTGRES_INDEXES = (
    "CREATE INDEX IF NOT EXISTS traces_by_id_prefix ON traces (trace_id text_pattern_ops)",
    "CREATE INDEX IF NOT EXISTS traces_by_test_prefix ON traces (test_nodeid text_pattern_ops)",
)

# The CI columns of ``traces``, set from the environment of the saving process.
NEW_TRACE_COLUMNS = ("commit_sha", "branch", "ci_provider", "ci_job", "host")


def upgrade_to_3(connection) -> None:
    """Bring a version 2 store to version 3 in place, inside the caller's transaction
    (before the CREATE statements, whose indexes need the new columns)."""
    present = connection.column_names("traces")
    for columns in ADDED_COLUMNS.values():
        for name, kind in columns:
            if name not in present:
                connection.execute(f"ALTER TABLE traces ADD COLUMN {name} {kind}")
    for table in ("trace_parts", "trace_chunks"):
        if "created_at" in connection.column_names(table):
            continue
        connection.execute(f"ALTER TABLE {table} ADD COLUMN created_at DOUBLE PRECISION")
        connection.execute(
            f"UPDATE {table} SET created_at = (SELECT created_at FROM traces"
            f" WHERE traces.trace_id = {table}.trace_id)"
        )
        if connection.engine == "postgresql":
            # SQLite cannot add a constraint to a table: `vesk prune` deletes a
            # trace's parts and chunks itself, so old SQLite stores lose nothing.
            connection.execute(
                f"ALTER TABLE {table} ADD CONSTRAINT {table}_trace_fk FOREIGN KEY (trace_id)"
                " REFERENCES traces (trace_id) ON DELETE CASCADE NOT VALID"
            )
