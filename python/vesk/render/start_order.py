"""A large trace's calls by start, so that a range of its chart looks only at the calls that can
overlap it, not at every call of the trace.

A call shorter than :attr:`StartOrder.long_from` overlaps ``[start, end]`` only if it starts in
``(start - long_from, end]``: one bisection of the short calls' starts finds them. The long ones,
at most the trace's span over ``long_from`` per thread and depth (calls of one thread and depth
do not overlap, but for generators), are always looked at.
"""

from __future__ import annotations

import bisect

from vesk import _vesk

LONG_PER_SPAN = 1 / 1024
"""Calls at least this share of the trace's span long are looked at for every range."""


class StartOrder:
    """The positions of a whole index's entries ordered for ranges (made once, natively)."""

    def __init__(self, entries: bytes, span: float):
        self.entries = entries
        self.long_from = span * LONG_PER_SPAN
        positions, starts, long_positions, self.earliest, self.latest = _vesk._start_order(entries, self.long_from)
        self._positions = memoryview(positions).cast("I")
        self._starts = memoryview(starts).cast("d")
        self._long = long_positions

    def overlapping(self, start: float, end: float) -> bytes:
        """The positions (u32s) of the calls that may overlap ``[start, end]`` (absolute times):
        every one that does, and a few short ones just before it that do not."""
        first = bisect.bisect_right(self._starts, start - self.long_from)
        last = bisect.bisect_right(self._starts, end, first)
        return self._positions[first:last].tobytes() + self._long

    def chart_blocks(self, start: float, end: float, keep_width: float, gap: float) -> tuple:
        """As ``_vesk._chart_blocks`` over the whole entries, looking only at those that may overlap."""
        return _vesk._chart_blocks_at(self.entries, self.overlapping(start, end), self.earliest, self.latest,
                                      start, end, keep_width, gap, 0.0, 0)
