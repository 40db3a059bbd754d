"""The :class:`Profiler`: configures, starts, stops and saves one trace."""

import importlib
import logging
import os
import sys
import threading
from typing import TYPE_CHECKING

from vesk import config_checks, process_traces
from vesk.store.location import normalise
from vesk.utils import new_trace_id

if TYPE_CHECKING:
    from vesk._vesk import VeskProfiler

logger = logging.getLogger("vesk")


# Every module that the tracer and this class use while a program runs. They
# are imported when tracing starts, through the import system's own entry:
# a program that replaces `builtins.__import__` or adds finders never sees
# the tracer import anything. (vesk.git reads the commit once, on import.)
TRACING_MODULES = (
    "vesk._vesk", "vesk.git", "vesk.version", "vesk.db", "vesk.serialize", "vesk.redaction",
    "vesk.interrupts", "vesk.plugins", "vesk.process_traces", "vesk.object_fields", "logging", "threading",
)


def _tracing_module(name: str):
    """A module of TRACING_MODULES, without `builtins.__import__`."""
    return sys.modules.get(name) or importlib.import_module(name)


def import_tracing_modules() -> None:
    """Import every module the tracer needs while the program runs."""
    for name in TRACING_MODULES:
        _tracing_module(name)


# What `vesk run` and `pytest --vesk` hold in memory before saving a part.
DEFAULT_MEMORY_LIMIT = 256 * 1024 * 1024
# The calls per function that `vesk run` records in full in a trace, and
# `pytest --vesk` in each test's trace; later calls are counted only.
DEFAULT_BUDGET = 10_000


def default_db_path() -> str:
    """Return the default database: ``.vesk/traces.sqlite3`` in the working directory."""
    return os.path.join(os.getcwd(), ".vesk", "traces.sqlite3")


class Profiler:
    """One tracing session of the native tracer.

    ``config`` may hold "filters" ({"include_frames": [...], "ignore_frames":
    [...]}), "sqlite_busy_timeout" (seconds), "threading" (also trace threads
    started after :meth:`start`), "lightweight_repr" (cheaper value encoding),
    "repr" ("pure", the default: only reprs known to run no program code are
    called, other objects are shown by their fields; "all": every one),
    "plugins" (dotted paths of plugin descriptions) "memory_limit" (bytes the
    tracer may hold: past two fifths of it the records held are saved as the
    next part of the trace, the rest being for the part stored meanwhile; no
    limit by default), "budget" (calls per function recorded in
    full; later ones are only counted, and the trace's "budget" record lists
    the functions cut; no budget by default, nor with 0) and "redact" (what
    is kept out of the trace; see :mod:`vesk.redaction`: missing means the
    default rules, False none).

    A mistake in ``config`` raises ``TypeError`` or ``ValueError`` here, and
    a plugin that cannot be imported raises ``ImportError`` from :meth:`start`.

    Usable as a context manager: tracing runs inside the ``with`` block.
    Starting again after :meth:`stop` resumes the same trace: the records
    collected so far are kept.
    """

    def __init__(
        self,
        config: "dict | None" = None,
        *,
        db_path: "str | None" = None,
        one_trace_per_test: bool = False,
        trace_id: "str | None" = None,
        source: str = "vesk",
    ) -> None:
        self.config = config_checks.check_config(config)
        # A file path is made absolute, so that a program changing directory
        # still saves in the same place; a postgresql:// URL is kept as given.
        self.db_path = normalise(db_path) if db_path is not None else default_db_path()
        self.one_trace_per_test = bool(one_trace_per_test)
        self.trace_id = trace_id or new_trace_id()
        self.source = source
        self.parent_trace_id: "str | None" = None
        self.zorv_profiler: "VeskProfiler | None" = None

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
        config_checks.check_plugins_importable(self.config)
        import_tracing_modules()
        _tracing_module("vesk._vesk").register_profiler(self)
        process_traces.track(self)

    def traces_calling_thread(self) -> bool:
        """Whether this profiler's tracer is installed on the calling thread."""
        if self.zorv_profiler is None:
            return False
        return self.zorv_profiler in (sys.getprofile(), _tracing_module("vesk._vesk")._monitored_by())

    def become_child_trace(self) -> bool:
        """In a forked child: start a trace of this process's own; return whether it is tracing.

        The records of the parent stay with the parent. The new trace notes
        the parent's trace id. A profiler that was not tracing the forking
        thread is left to be started again.
        """
        db = _tracing_module("vesk.db")
        tracing = self.traces_calling_thread()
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

    def record_ending_exception(self, error: BaseException) -> None:
        """Add the exception that ended the program or failed a test to the trace.

        Its type, message (bounded and redacted like every value) and the
        frames of its traceback from the first traced one on, each tied to
        the traced call it passed through where the tracer can tell, go into
        a "program_exception" record of the calling thread. A failure is a
        warning on the "vesk" logger: the trace is stored without the record.
        """
        if self.zorv_profiler is None:
            return
        try:
            self.zorv_profiler.record_program_exception(error)
        except Exception:
            logger.warning("the exception that ended the program could not be recorded", exc_info=True)

    def call_counts(self) -> "dict | None":
        """What the tracer counted of the trace being recorded, until it is saved whole:
        {"calls": {qualname: calls}, "raised": calls recorded as raised, "threads":
        {native id: name}, "program_exception": the first program exception record (bytes)
        or None}; None before tracing started."""
        if self.zorv_profiler is None:
            return None
        return self.zorv_profiler.call_counts()

    def raised_frames_passed(self, error: BaseException) -> int:
        """How many traced calls, recorded as raised, ``error`` passed through (0 when it cannot tell)."""
        if self.zorv_profiler is None:
            return 0
        try:
            return self.zorv_profiler.raised_frames_passed(error)
        except Exception:
            logger.warning("the calls an exception passed through could not be counted", exc_info=True)
            return 0

    def build_trace(self) -> bytes:
        """Return the records collected so far as a MessagePack trace document."""
        return self._native().build_trace()

    @property
    def stopped_by_fault(self) -> str | None:
        """The text of the internal fault that switched tracing off, or None.

        A trace saved after such a fault ends where the fault happened; its
        document says so under ``stopped_by_fault``.
        """
        return self._native().stopped_by_fault

    def save(self) -> None:
        """Store the records collected so far in ``db_path`` (an SQLite file or a PostgreSQL URL).

        A later save of the same profiler adds the next part of the trace.
        When the store fails for good, the records are kept in a file and
        :class:`vesk.db.TraceNotStoredError` says where. A trace cut short by
        an internal fault is saved with a warning on the "vesk" logger (see
        :attr:`stopped_by_fault`).
        """
        db = _tracing_module("vesk.db")
        failed_before = len(db.failed_saves())
        native = self._native()
        native.save_request_in_db()
        fault = native.stopped_by_fault
        if fault is not None:
            logger.warning("the saved trace is incomplete: tracing stopped at an internal fault (%s)", fault)
        for failure in db.failed_saves()[failed_before:]:
            if failure["kept_at"] is not None:
                raise db.TraceNotStoredError(
                    failure["message"], trace_id=failure["trace_id"], db=failure["db"],
                    reason=failure["reason"], kept_at=failure["kept_at"],
                )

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
