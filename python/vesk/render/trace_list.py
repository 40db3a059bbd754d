"""The stored traces as a table, one row each, newest first."""

from __future__ import annotations

from typing import Optional, TextIO

from vesk.render.text import cut, format_duration, format_time

COLUMNS = ("ID", "TIME", "SOURCE", "COMMAND / TEST", "OUTCOME", "DURATION", "RECORDS", "THREADS")
_RIGHT_ALIGNED = {5, 6, 7}
_TEXT_COLUMN = 3
INCOMPLETE = "incomplete"


def outcome_cell(info) -> str:
    """The outcome, with the exit status of a failed run, and a mark for an incomplete trace."""
    text = info.outcome or "-"
    if info.exit_status not in (None, 0) and info.outcome == "failed":
        text += f" ({info.exit_status})"
    if info.incomplete:
        text += f", {INCOMPLETE}"
    return text


def rows(traces: list) -> list:
    """The cells of each trace's row (a :class:`vesk.db.TraceInfo` each)."""
    return [
        (
            info.trace_id,
            format_time(info.created_at),
            info.source or "-",
            info.test_nodeid or info.command_line or "-",
            outcome_cell(info),
            format_duration(info.duration) if info.duration is not None else "-",
            str(info.records),
            str(info.threads),
        )
        for info in traces
    ]


def write_table(traces: list, width: Optional[int], out: TextIO) -> None:
    """Write the traces' rows under the column titles; the text column is cut to fit ``width``."""
    table = rows(traces)
    widths = [max(len(row[i]) for row in [COLUMNS, *table]) for i in range(len(COLUMNS))]
    if width is not None:
        others = sum(widths) - widths[_TEXT_COLUMN] + 2 * (len(COLUMNS) - 1)
        widths[_TEXT_COLUMN] = max(min(widths[_TEXT_COLUMN], width - others), len(COLUMNS[_TEXT_COLUMN]))
    for row in [COLUMNS, *table]:
        cells = [cut(cell, widths[i]) for i, cell in enumerate(row)]
        line = "  ".join(c.rjust(widths[i]) if i in _RIGHT_ALIGNED else c.ljust(widths[i]) for i, c in enumerate(cells))
        out.write(line.rstrip() + "\n")
