"""Where a trace's deep calls ran, stored beside each part's call index.

The viewer opens a large trace from its outline (the calls of the top
levels); the levels below are drawn in the coarse chart as the time their
calls cover, per thread and depth. That coverage is worked out natively when
the part's index is built (by the native indexer, from the part's packed
entries), stored in ``chart_coverage`` in the same transaction or statement
as the part's ``call_index`` rows, and read back merged over the parts
(:func:`load_stored_coverage`): the coarse chart is then exact at its
resolution from the first screen. See docs/call-index.md.
"""

from __future__ import annotations

from typing import Optional

from vesk import _vesk
from vesk.store import compression

COVERAGE_FORMAT = 1
"""The layout of a stored coverage; one in another is not read (the coarse chart does without)."""

COVERAGE_FROM_DEPTH = 1
"""The depths covered are those from this one on: the roots are always drawn as themselves, but the
first screen may hold fewer levels than the outline does."""

COVERAGE_PER_SPAN = 1 / 8192
"""Gaps shorter than this share of a part's span (of the trace's, once merged) are merged."""

BLOCK_SIZE = 32
"""thread u32, depth u32, start f64, end f64, calls u32, 4 bytes unused (0), little-endian."""

_LARGEST = 1 << 30


def insert_sqlite(connection, trace_id, part: int, coverage: tuple, created_at) -> None:
    """Store a part's coverage (SQLite, within the caller's transaction)."""
    method, data = coverage
    connection.execute(
        "INSERT INTO chart_coverage (trace_id, part, format, from_depth, compression, data, created_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (trace_id, part) DO UPDATE SET format = excluded.format,"
        " from_depth = excluded.from_depth, compression = excluded.compression, data = excluded.data",
        (trace_id, part, COVERAGE_FORMAT, COVERAGE_FROM_DEPTH, method, data, created_at))


POSTGRES_CTE = f"""coverage AS (
  INSERT INTO chart_coverage (trace_id, part, format, from_depth, compression, data, created_at)
  SELECT ?, ?, {COVERAGE_FORMAT}, {COVERAGE_FROM_DEPTH}, ?, ?, (SELECT created_at FROM trace)
  ON CONFLICT (trace_id, part) DO UPDATE SET
    format = EXCLUDED.format, from_depth = EXCLUDED.from_depth, compression = EXCLUDED.compression,
    data = EXCLUDED.data
  RETURNING 1)"""
"""A part of the statement that stores a part's index (PostgreSQL), after its ``trace`` CTE:
parameters trace id, part, compression, data."""

POSTGRES_WITH_NEW_TRACE_CTE = f"""index_coverage AS (
  INSERT INTO chart_coverage (trace_id, part, format, from_depth, compression, data, created_at)
  SELECT t.trace_id, 1, {COVERAGE_FORMAT}, {COVERAGE_FROM_DEPTH}, ?, ?, t.created_at FROM new_trace t
  RETURNING 1)"""
"""The same in the statement that stores a new trace with its first part: parameters compression, data."""


def load_stored_coverage(db, trace_id, span: float) -> Optional[bytes]:
    """The blocks (as :data:`BLOCK_SIZE` bytes each, by thread, depth and start) of every stored part
    of the trace ``trace_id`` (a full id) merged, gaps shorter than ``span`` * COVERAGE_PER_SPAN
    closed; None when the store has none for some part (stored before the table, or by a vesk
    that does not write it) or one that cannot be read."""
    from vesk.index.reading import _tables
    from vesk.store.location import normalise
    from vesk.store.reading import CURRENT, _reader, _reading

    db = normalise(db)
    connection, layout = _reader(db)
    if layout != CURRENT:
        return None
    with _reading(db, trace_id), connection.lock:
        if "chart_coverage" not in _tables(connection):
            return None
        parts = [row[0] for row in connection.execute(
            "SELECT part FROM trace_parts WHERE trace_id = ? ORDER BY part", (trace_id,))]
        rows = connection.execute(
            "SELECT part, format, from_depth, compression, data FROM chart_coverage WHERE trace_id = ?"
            " ORDER BY part", (trace_id,)).fetchall()
    if not parts or [row[0] for row in rows] != parts:
        return None
    if any(layout != COVERAGE_FORMAT or from_depth != COVERAGE_FROM_DEPTH for _, layout, from_depth, _, _ in rows):
        return None
    try:
        blocks = b"".join(compression.decompress(method, bytes(data), _LARGEST) for _, _, _, method, data in rows)
        if len(blocks) % BLOCK_SIZE:
            return None
        return _vesk._merge_chart_blocks(blocks, span * COVERAGE_PER_SPAN)
    except ValueError:
        return None
