"""vesk: a function-level tracer for Python programs.

Start tracing with :class:`vesk.Profiler`, or run a whole program with
``vesk run program.py``; read a stored trace with :func:`vesk.load`.
"""

from vesk.profiler import Profiler
from vesk.version import __version__

__all__ = ["Profiler", "__version__", "load"]


def load(trace_id, db=None):
    """Read a stored trace as a tree of calls; see :func:`vesk.reader.load`."""
    from vesk.reader import load as load_trace

    return load_trace(trace_id, db=db)
