"""The :class:`Profiler`: configures, starts, stops and saves one trace."""

import os
import sys
import threading

from vesk.utils import new_trace_id


def default_db_path() -> str:
    """Return the default database: ``.vesk/traces.sqlite3`` in the working directory."""
    return os.path.join(os.getcwd(), ".vesk", "traces.sqlite3")


class Profiler:
    """One tracing session of the native tracer.

    ``config`` may hold "filters" ({"include_frames": [...], "ignore_frames":
    [...]}), "sqlite_busy_timeout" (seconds), "threading" (also trace threads
    started after :meth:`start`), "lightweight_repr" (cheaper value encoding),
    "plugins" (dotted paths of plugin descriptions) and "redact" (what is kept
    out of the trace; see :mod:`vesk.redaction`: missing means the default
    rules, False none).

    Usable as a context manager: tracing runs inside the ``with`` block.
    """

    def __init__(
        self,
        config=None,
        *,
        db_path=None,
        one_trace_per_test=False,
        trace_id=None,
        source="vesk",
    ):
        self.config = dict(config or {})
        # Absolute, so that a program changing directory still saves in the same place.
        self.db_path = os.path.abspath(db_path) if db_path is not None else default_db_path()
        self.one_trace_per_test = bool(one_trace_per_test)
        self.trace_id = trace_id or new_trace_id()
        self.source = source
        self.zorv_profiler = None

    def __call__(self, *args):
        """Do nothing: the native tracer only needs a callable profiler object."""
        return None

    def start(self) -> None:
        """Install the tracer on the calling thread (and on new threads if configured)."""
        # vesk.git reads the commit once, on import: do it before the program runs.
        from vesk import _vesk, git  # noqa: F401

        _vesk.register_profiler(self)

    def stop(self) -> None:
        """Remove the tracer from the calling thread and from threads started later.

        Threads that are already running keep tracing until they end.
        """
        sys.setprofile(None)
        threading.setprofile(None)

    def build_trace(self) -> bytes:
        """Return the records collected so far as a MessagePack trace document."""
        return self._native().build_trace()

    def save(self) -> None:
        """Store the records collected so far in the SQLite database ``db_path``."""
        self._native().save_request_in_db()

    def _native(self):
        if self.zorv_profiler is None:
            raise RuntimeError("the profiler has not been started")
        return self.zorv_profiler

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False
