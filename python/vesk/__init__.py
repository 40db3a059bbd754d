"""vesk: a function-level tracer for Python programs.

Start tracing with :class:`vesk.Profiler`, or run a whole program with
``python -m vesk run program.py``.
"""

from vesk.profiler import Profiler
from vesk.version import __version__

__all__ = ["Profiler", "__version__"]
