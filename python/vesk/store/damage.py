"""What readers raise when a store or a stored trace cannot be read as it is.

A store may be damaged (a disk fault, a copy cut short) or written by hand
or by someone hostile.  Readers turn every such case into one of these
errors, whose message names the database, the trace, the part and the chunk
concerned and what is wrong with them, so that commands print one line and
the viewer answers with it; the other traces of the store stay readable.
"""

from vesk.store.location import masked


class DamagedStoreError(RuntimeError):
    """The store as a whole cannot be read (not a database, a newer layout, unreadable tables)."""

    def __init__(self, db, problem):
        super().__init__(f"{masked(db)}: {problem}")
        self.db = masked(db)
        self.problem = problem


class DamagedTraceError(DamagedStoreError):
    """One stored trace cannot be read; ``part`` and ``chunk`` say where, when known."""

    def __init__(self, db, trace_id, problem, *, part=None, chunk=None):
        where = f"trace {trace_id}"
        if part is not None:
            where += f" part {part}"
        if chunk is not None:
            where += f" chunk {chunk}"
        Exception.__init__(self, f"{where} in {masked(db)}: {problem}")
        self.db = masked(db)
        self.problem = problem
        self.trace_id = trace_id
        self.part = part
        self.chunk = chunk
