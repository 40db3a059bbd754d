"""The store's tables, the same on SQLite and PostgreSQL.

``traces`` holds one row per trace with the columns a user queries; a trace's
document is stored in one or more parts (``trace_parts``), each cut into
compressed chunks of bounded size (``trace_chunks``).  ``vesk_schema`` holds
the ``schema_version``.  The first databases had only
``traces(trace_id, created_at, data)``; the first save into such a file moves it
into this layout in place; a save into a store of an older version adds the
columns it lacks (:data:`ADDED_COLUMNS`).
"""

SCHEMA_VERSION = 3

# Columns added to ``traces`` after version 2, by the version that added them:
# an older store gets them with ALTER TABLE on its first save by this vesk.
ADDED_COLUMNS = {
    3: (
        # How the traced program ended: its exit status, and what ended it
        # (the uncaught exception, or the signal's name).
        ("exit_status", "INTEGER"),
        ("outcome_detail", "TEXT"),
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
        " incomplete INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX IF NOT EXISTS traces_by_created_at ON traces (created_at)",
        "CREATE INDEX IF NOT EXISTS traces_by_test_nodeid ON traces (test_nodeid)",
        "CREATE INDEX IF NOT EXISTS traces_by_source ON traces (source)",
        "CREATE TABLE IF NOT EXISTS trace_parts ("
        " trace_id TEXT NOT NULL,"
        " part INTEGER NOT NULL,"
        " size BIGINT NOT NULL,"
        " records BIGINT NOT NULL,"
        " chunks INTEGER NOT NULL,"
        " stored_size BIGINT NOT NULL,"  # bytes of its compressed chunks
        " stored_at DOUBLE PRECISION NOT NULL,"
        " PRIMARY KEY (trace_id, part))",
        "CREATE TABLE IF NOT EXISTS trace_chunks ("
        " trace_id TEXT NOT NULL,"
        " part INTEGER NOT NULL,"
        " chunk INTEGER NOT NULL,"
        " compression TEXT NOT NULL,"
        f" data {blob_type} NOT NULL,"
        " PRIMARY KEY (trace_id, part, chunk))",
    ]
