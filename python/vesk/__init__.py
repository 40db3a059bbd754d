"""vesk: a function-level tracer for Python programs.

Start tracing with :class:`vesk.Profiler`, or run a whole program with
``vesk run program.py``; read a stored trace with :func:`vesk.load`.

PYTEST_DONT_REWRITE: ``vesk run -m pytest`` imports this package before pytest
starts, so pytest must not try to rewrite its assertions (it would warn that
it cannot).
"""

from typing import TYPE_CHECKING

from vesk.profiler import Profiler
from vesk.version import __version__

if TYPE_CHECKING:
    from vesk.reader import Trace

__all__ = ["Profiler", "__version__", "load"]


def load(trace_id: str, db: "str | None" = None) -> "Trace":
    """Read a stored trace as a tree of calls; see :func:`vesk.reader.load`."""
    from vesk.reader import load as load_trace

    return load_trace(trace_id, db=db)
