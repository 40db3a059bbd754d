"""Retention: deleting old traces with their parts and chunks (``vesk prune``).

A rule selects the traces to delete:

- ``older_than``: traces stored more than this many seconds ago;
- ``keep_last``: all but the newest N traces of each test (node id); traces
  of no test are grouped by their command line;
- ``keep_failed``: never a trace of a test that failed or errored.

With both ``older_than`` and ``keep_last``, a trace is deleted when it is
older than the limit and not among the newest N of its test.  The plan is
made first (which traces, how many bytes they take in the store), then
carried out in batches, each batch one transaction that deletes the traces'
chunks, parts and rows.  On SQLite the freed pages are then given back to the
file system (incremental vacuum); PostgreSQL's autovacuum does the same in
its own time.
"""

from __future__ import annotations

import contextlib
import dataclasses
import logging
import re
import time
from typing import Optional

logger = logging.getLogger("vesk")

BATCH = 500
"""Traces deleted per transaction on PostgreSQL: small enough not to hold writers up for long."""
SQLITE_BATCH = 5000
"""Traces deleted per transaction on SQLite, about half a second of holding the file's write lock.

Each transaction writes every page it touched once more (the node-id and
time indexes are spread over the whole file), so a few large transactions
cost a third of what many small ones do."""
SQLITE_PRUNE_CACHE_KIB = 65536
"""Page cache of the pruning connection: the index pages that consecutive batches touch stay in memory."""

_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}
FAILED_OUTCOMES = ("failed", "error")


def parse_duration(text: str) -> float:
    """Seconds of "45s", "30m", "12h", "30d" or "2w"; ValueError otherwise."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([smhdw])\s*", str(text))
    if not match:
        raise ValueError(f"cannot read {text!r} as a duration: give e.g. 12h, 30d or 2w")
    return float(match.group(1)) * _UNITS[match.group(2)]


@dataclasses.dataclass(frozen=True)
class RetentionRule:
    older_than: Optional[float] = None
    """Seconds; None for no age limit."""
    keep_last: Optional[int] = None
    keep_failed: bool = False

    def __post_init__(self):
        if self.older_than is None and self.keep_last is None:
            raise ValueError("give older_than, keep_last or both")
        if self.older_than is not None and self.older_than < 0:
            raise ValueError("older_than must not be negative")
        if self.keep_last is not None and (isinstance(self.keep_last, bool) or self.keep_last < 0):
            raise ValueError("keep_last must be 0 or more")


def rule_from_setting(value) -> RetentionRule:
    """The rule of ``[tool.vesk] retention``: a table of older_than (a duration text),
    keep_last (an integer) and keep_failed (a boolean).  Raises TypeError or ValueError."""
    if not isinstance(value, dict):
        raise TypeError('must be a table, e.g. { older_than = "30d", keep_last = 5 }')
    unknown = sorted(set(value) - {"older_than", "keep_last", "keep_failed"})
    if unknown:
        raise ValueError(f"unknown key {unknown[0]!r} (known: older_than, keep_last, keep_failed)")
    older_than = value.get("older_than")
    keep_last = value.get("keep_last")
    keep_failed = value.get("keep_failed", False)
    if older_than is not None and not isinstance(older_than, str):
        raise TypeError('older_than must be a duration text such as "30d"')
    if keep_last is not None and (not isinstance(keep_last, int) or isinstance(keep_last, bool)):
        raise TypeError("keep_last must be an integer")
    if not isinstance(keep_failed, bool):
        raise TypeError("keep_failed must be a boolean")
    return RetentionRule(
        older_than=parse_duration(older_than) if older_than is not None else None,
        keep_last=keep_last, keep_failed=keep_failed,
    )


def check_setting(value) -> None:
    rule_from_setting(value)


@dataclasses.dataclass
class PrunePlan:
    trace_ids: list
    stored_bytes: int
    """Bytes of the traces' compressed chunks in the store."""


def plan(connection, rule: RetentionRule, now: Optional[float] = None) -> PrunePlan:
    """The traces that ``rule`` deletes from the store behind ``connection``, oldest first."""
    now = time.time() if now is None else now
    conditions: list = []
    params: list = []
    if rule.older_than is not None:
        conditions.append("created_at < ?")
        params.append(now - rule.older_than)
    if rule.keep_last is not None:
        conditions.append("newest > ?")
        params.append(int(rule.keep_last))
    if rule.keep_failed:
        conditions.append(
            f"(outcome IS NULL OR outcome NOT IN ({', '.join('?' for _ in FAILED_OUTCOMES)}))"
        )
        params.extend(FAILED_OUTCOMES)
    sql = (
        "SELECT trace_id FROM (SELECT trace_id, created_at, outcome,"
        " ROW_NUMBER() OVER (PARTITION BY COALESCE(test_nodeid, command_line, '')"
        " ORDER BY created_at DESC, trace_id DESC) AS newest FROM traces) AS ranked"
        f" WHERE {' AND '.join(conditions)} ORDER BY created_at, trace_id"
    )
    with connection.lock:
        trace_ids = [row[0] for row in connection.execute(sql, tuple(params)).fetchall()]
        stored_bytes = 0
        for batch in _batches(trace_ids):
            row = connection.execute(
                f"SELECT COALESCE(SUM(stored_size), 0) FROM trace_parts WHERE trace_id IN ({_marks(batch)})",
                tuple(batch),
            ).fetchone()
            stored_bytes += int(row[0] or 0)
    return PrunePlan(trace_ids, stored_bytes)


def delete(connection, trace_ids) -> None:
    """Delete the traces with their chunks and parts, a batch per transaction."""
    size = SQLITE_BATCH if connection.engine == "sqlite" else BATCH
    with _sqlite_settings_for_pruning(connection):
        for batch in _batches(trace_ids, size):
            with connection.lock, connection.transaction():
                # Children first: a store made before the cascade existed (SQLite) has none.
                for table in ("chart_coverage", "call_outline", "call_index", "trace_functions", "trace_chunks", "trace_parts",
                              "traces"):
                    connection.execute(f"DELETE FROM {table} WHERE trace_id IN ({_marks(batch)})", tuple(batch))


@contextlib.contextmanager
def _sqlite_settings_for_pruning(connection):
    """A larger page cache, and deleted cells zeroed only where that costs no extra writes.

    Where SQLite was built to overwrite all deleted content, every freed page
    would be written once more; the incremental vacuum that follows a prune
    gives the freed pages back to the file system anyway.
    """
    if connection.engine != "sqlite":
        yield
        return
    with connection.lock:
        before = [connection.execute(f"PRAGMA {name}").fetchone()[0] for name in ("cache_size", "secure_delete")]
        connection.execute(f"PRAGMA cache_size = -{SQLITE_PRUNE_CACHE_KIB}")
        connection.execute("PRAGMA secure_delete = FAST").fetchall()
    try:
        yield
    finally:
        with connection.lock:
            connection.execute(f"PRAGMA cache_size = {int(before[0])}")
            connection.execute(f"PRAGMA secure_delete = {int(before[1])}").fetchall()


def reclaim_space(connection) -> None:
    """Give the pages freed by deleting back to the file system (SQLite only).

    A store made before incremental vacuum was switched on is rewritten once
    by a full VACUUM, which also switches it on.
    """
    if connection.engine != "sqlite":
        return  # PostgreSQL: autovacuum reuses the space
    with connection.lock:
        mode = connection.execute("PRAGMA auto_vacuum").fetchone()[0]
        if mode != 2:  # not INCREMENTAL
            connection.execute("PRAGMA auto_vacuum = INCREMENTAL")
            connection.execute("VACUUM")
        else:
            # Each step of the statement frees one page: run it to its end.
            connection.connection.executescript("PRAGMA incremental_vacuum;")
        connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()


def prune(db, rule: RetentionRule, *, dry_run=False, timeout=60, now=None) -> PrunePlan:
    """Delete the traces that ``rule`` selects from ``db`` (unless ``dry_run``); return the plan."""
    from vesk.store.location import normalise
    from vesk.store.saving import open_for_writing

    connection = open_for_writing(normalise(db), timeout)
    with connection.lock:
        connection.set_timeout(timeout)
    found = plan(connection, rule, now=now)
    if not dry_run and found.trace_ids:
        delete(connection, found.trace_ids)
        reclaim_space(connection)
    return found


def apply_setting(db, setting, *, timeout=60) -> Optional[PrunePlan]:
    """Apply ``[tool.vesk] retention`` after a run; a failure is a warning, never the run's."""
    if setting is None:
        return None
    try:
        return prune(db, rule_from_setting(setting), timeout=timeout)
    except Exception as error:  # noqa: BLE001 - retention must not fail the run it follows
        from vesk.store.location import masked, scrub

        logger.warning("vesk: retention of %s failed: %s", masked(db), scrub(error, db))
        return None


def _batches(items, size=BATCH):
    for start in range(0, len(items), size):
        yield items[start:start + size]


def _marks(batch) -> str:
    return ", ".join("?" for _ in batch)
