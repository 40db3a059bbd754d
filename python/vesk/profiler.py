"""The :class:`Profiler`: configures, starts, stops and saves one trace."""

import os
import sys
import threading

from vesk import process_traces, settings
from vesk.utils import new_trace_id


def default_db_path() -> str:
    """Return the default database: ``.vesk/traces.sqlite3`` in the working directory."""
    return os.path.join(os.getcwd(), ".vesk", "traces.sqlite3")


class Profiler:
    """One tracing session of the native tracer.

    ``config`` may hold "filters" ({"include_frames": [...], "ignore_frames":
    [...]}), "sqlite_busy_timeout" (seconds), "threading" (also trace threads
    started after :meth:`start`), "lightweight_repr" (cheaper value encoding)
    and "plugins" (dotted paths of plugin descriptions).

    A mistake in ``config`` raises ``TypeError`` or ``ValueError`` here, and
    a plugin that cannot be imported raises ``ImportError`` from :meth:`start`.

    Usable as a context manager: tracing runs inside the ``with`` block.
    Starting again after :meth:`stop` resumes the same trace: the records
    collected so far are kept.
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
        self.config = settings.check_config(config)
        # Absolute, so that a program changing directory still saves in the same place.
        self.db_path = os.path.abspath(db_path) if db_path is not None else default_db_path()
        self.one_trace_per_test = bool(one_trace_per_test)
        self.trace_id = trace_id or new_trace_id()
        self.source = source
        self.parent_trace_id = None
        self.zorv_profiler = None

    def __call__(self, *args):
        """Do nothing: the native tracer only needs a callable profiler object."""
        return None

    def start(self) -> None:
        """Install the tracer on the calling thread (and on new threads if configured).

        The first start creates the native tracer; a later one puts the same
        tracer back, so that the trace goes on where it stopped.
        """
        if self.zorv_profiler is not None:
            self._resume(self.zorv_profiler)
            return
        settings.check_plugins_importable(self.config)
        # vesk.git reads the commit once, on import: do it before the program runs.
        from vesk import _vesk, git  # noqa: F401

        _vesk.register_profiler(self)
        process_traces.track(self)

    def become_child_trace(self) -> bool:
        """In a forked child: start a trace of this process's own; return whether it is tracing.

        The records of the parent stay with the parent. The new trace notes
        the parent's trace id. A profiler that was not tracing the forking
        thread is left to be started again.
        """
        from vesk import db

        tracing = sys.getprofile() is self.zorv_profiler
        self.parent_trace_id = self.trace_id
        self.trace_id = new_trace_id()
        db.set_trace_metadata(self.trace_id, parent_trace_id=self.parent_trace_id)
        self.zorv_profiler = None
        if tracing:
            self.start()
        return tracing

    def _resume(self, native) -> None:
        # The hook installed on a thread's first event is the one that new
        # threads get too; called here, it installs the tracer on this thread.
        native.register_threading_profiler(None, None, None)
        if self.config.get("threading"):
            threading.setprofile(native.register_threading_profiler)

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
        try:
            self._native().save_request_in_db()
        except OSError:
            # Say what is wrong with the path (a file where a directory
            # should be, say) rather than only which call failed.
            settings.check_database_writable(self.db_path)
            raise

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
