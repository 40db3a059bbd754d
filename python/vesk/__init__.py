"""vesk: a function-level tracer for Python programs.

Start tracing with :class:`vesk.Profiler`, or run a whole program with
``python -m vesk run program.py``.

PYTEST_DONT_REWRITE: ``vesk run -m pytest`` imports this package before pytest
starts, so pytest must not try to rewrite its assertions (it would warn that
it cannot).
"""

from vesk.profiler import Profiler
from vesk.version import __version__

__all__ = ["Profiler", "__version__"]
