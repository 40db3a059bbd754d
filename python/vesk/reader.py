"""Reading stored traces as a tree of calls.

``vesk.load(trace_id, db=...)`` reads a trace once and gives a :class:`Trace`:
per thread, the tree of traced calls, each :class:`Call` with its arguments,
its return value or the fact that it raised, its locals at the end, its
duration, its parent and its children.  ``trace.calls()`` gives the same calls
as one flat list.  Every output of vesk (the terminal tree, the exports, the
web viewer) renders this model; none of them walks the document itself.

``vesk.load`` builds the tree from the trace's call index (see
:mod:`vesk.index.lazy`): a call is made when first reached, from its index
entry, and what only its records hold (``args`` beyond the index's copy,
``return_value``, ``locals``, ``frame_id``) is read from its own records when
first asked for; a generator's ``runs`` and (while the index does not keep
them) the asyncio tasks come from one decoding of the whole trace, the first
time one is asked for.  :func:`load_whole` decodes the whole trace at once,
through :func:`from_records`, and gives the same answers.

Records of types the reader does not know (plugin records, for example) are
skipped, so documents written by newer tracers keep loading.  A field of the
wrong type, or a time that is not a finite number, is read as unknown: a
damaged document still gives its calls.  A trace whose parts are not all
stored loads what is stored and says which parts are missing.
"""

from __future__ import annotations

import contextlib
import dataclasses
import gc
import math
import os
from typing import Any, Iterable, Iterator, Optional

import msgpack

from vesk import db as store
from vesk.store import outcomes

__all__ = [
    "Call",
    "Run",
    "RaisedException",
    "ProgramException",
    "TracebackFrame",
    "Task",
    "Thread",
    "Trace",
    "load",
    "load_whole",
    "from_records",
]


@dataclasses.dataclass(eq=False, slots=True)
class RaisedException:
    """What the trace tells of the exception that ended a call.

    On CPython 3.12 and newer the tracer records all three; on 3.11 only the
    exception that ended the program or failed the test is known, and it is
    given to the calls its traceback passed through.
    """

    type: Optional[str] = None
    """The qualified name of its type, e.g. "KeyError" or "inventory.OutOfStock"."""
    message: Any = None
    """``str()`` of the exception, bounded and redacted like every recorded value."""
    line: Optional[int] = None
    """The line where the exception left the call's frame."""

    def __str__(self) -> str:
        """"KeyError: 'FREE'" as a traceback ends; the type alone without a message."""
        name = self.type or "an exception"
        if self.message is None or self.message == "":
            return name
        message = self.message if isinstance(self.message, str) else repr(self.message)
        return f"{name}: {message}"


@dataclasses.dataclass(eq=False, slots=True)
class TracebackFrame:
    """One frame of the traceback of a :class:`ProgramException`, outermost first."""

    path: str
    """"file:line": the file as frame records give it, and the line the frame was on."""
    qualname: Optional[str]
    frame_id: Optional[str]
    """The traced call of this frame, when the tracer could tie it to one."""
    call: Optional["Call"] = dataclasses.field(default=None, repr=False)

    @property
    def file(self) -> str:
        return _split_path(self.path)[0]

    @property
    def line(self) -> int:
        return _split_path(self.path)[1]


@dataclasses.dataclass(eq=False, slots=True)
class ProgramException:
    """The exception that ended the program (``vesk run``) or failed the test (``pytest --vesk``)."""

    type: Optional[str]
    message: Any
    frames: "list[TracebackFrame]"
    frames_omitted: int = 0
    """Frames left out of the middle of a very long traceback."""

    def __str__(self) -> str:
        return str(RaisedException(self.type, self.message))


@dataclasses.dataclass(eq=False, slots=True)
class CutFunction:
    """A function whose calls passed the trace's budget: only its first
    ``recorded`` calls are in the trace, all ``calls`` were counted.

    The budget counts a generator's or coroutine's resumptions as runs of
    their own: ``runs`` (starts and resumptions) is set when they passed it.
    """

    path: str
    qualname: Optional[str]
    calls: int
    recorded: int
    runs: Optional[int] = None

    def counts_text(self) -> str:
        """"1500000 calls", or for a generator "1 call, 25001 runs"."""
        calls = f"{self.calls} {'call' if self.calls == 1 else 'calls'}"
        return calls if self.runs is None else f"{calls}, {self.runs} runs"


@dataclasses.dataclass(eq=False, slots=True)
class Run:
    """One stretch of a generator's or coroutine's frame running: its start, or a resumption."""

    start: Optional[float]
    end: Optional[float] = None
    """None while the frame was still running when the trace was saved."""
    yielded: Any = None
    """The value it gave up at its suspension (``await`` of a future gives the future)."""
    suspended: bool = False
    """Whether the run ended at a suspension (yield, await) rather than by the frame ending."""


@dataclasses.dataclass(eq=False, slots=True)
class Call:
    """One traced call: from its "call" record to its "return" record."""

    frame_id: Optional[str]
    name: str
    """The qualified name, or the code name when the tracer found none."""
    path: str
    """Where the call started: "file:line" as recorded (see :attr:`file` and :attr:`line`)."""
    start: Optional[float]
    """Epoch seconds; None for a call whose start was not recorded."""
    args: Any = None
    """The frame's locals when it started: its arguments."""
    end: Optional[float] = None
    """Epoch seconds; None for a call still running when the trace was saved."""
    return_value: Any = None
    locals: Any = None
    """The frame's locals when it ended."""
    raised: bool = False
    exception: Optional[RaisedException] = None
    """The exception that ended the call, where the trace tells it (see :class:`RaisedException`)."""
    call_site_line: Optional[int] = None
    """The line of the calling traced frame that led to this call."""
    parent: Optional["Call"] = dataclasses.field(default=None, repr=False)
    children: "list[Call]" = dataclasses.field(default_factory=list, repr=False)
    index: int = 0
    """Position of the call in :meth:`Trace.calls`."""
    depth: int = 0
    started_in_trace: bool = True
    """False for a call that began before tracing: only its return was recorded."""
    phase: Optional[str] = None
    """In a test's trace: the phase the call ran in ("setup", "call" or "teardown")."""
    ended_by_exit: bool = False
    """True for a call that raised only because the program ended there through
    ``sys.exit`` (or ``SystemExit``): the calls from the program's top down to
    the one that asked to exit."""
    runs: "Optional[list[Run]]" = None
    """For a generator or coroutine that was suspended: each time its frame ran (its start,
    then each resumption), in order. None for every other call."""
    body: Optional[str] = None
    """"class" for a class body, "module" for a module body; None for a call of a function."""
    task_number: Optional[int] = None
    """The number of the asyncio task the call ran on (see :class:`Task`), or None."""
    task: Optional[str] = None
    """The name of the asyncio task the call ran on, or None: a coroutine's (or async
    generator's) as the trace records it, any other call's that of its caller when it
    started (so the calls a coroutine made before a task took it over ran on no task)."""

    @property
    def resumptions(self) -> "list[Run]":
        """The runs after the first: each time the suspended frame was resumed."""
        runs = self.runs
        return runs[1:] if runs else []

    @property
    def suspended(self) -> bool:
        """Whether the trace ended while the generator or coroutine was suspended."""
        runs = self.runs
        return bool(runs) and runs is not None and runs[-1].suspended and self.end is None

    @property
    def running_time(self) -> Optional[float]:
        """Seconds the frame ran: its duration less the time spent suspended (awaiting)."""
        if not self.runs:
            return self.duration
        spans = [run.end - run.start for run in self.runs if run.start is not None and run.end is not None]
        return sum(spans) if spans else None

    @property
    def awaited_time(self) -> Optional[float]:
        """Seconds the frame spent suspended between its runs (0 for a call never suspended)."""
        if not self.runs:
            return 0.0 if self.duration is not None else None
        gaps = [
            later.start - earlier.end
            for earlier, later in zip(self.runs, self.runs[1:] if self.runs else [])
            if earlier.end is not None and later.start is not None
        ]
        return sum(gaps)

    @property
    def label(self) -> str:
        """How outputs name the call: its name, or "class Item body" / "module inventory" for a body."""
        return label_of(self.name, self.body)

    @property
    def shown_start(self) -> Optional[float]:
        """The start to place the call at: its recorded start, else (began before tracing)
        the earliest time recorded of it, so that it is never placed at the beginning of time."""
        if self.start is not None:
            return self.start
        child_starts = [child.shown_start for child in self.children]
        known = [t for t in child_starts if t is not None]
        return min(known) if known else self.end

    @property
    def file(self) -> str:
        """The file of the call, relative to the traced program's working directory when under it."""
        return _split_path(self.path)[0]

    @property
    def line(self) -> int:
        """The line the call started at (0 for a module's first event)."""
        return _split_path(self.path)[1]

    @property
    def duration(self) -> Optional[float]:
        """Seconds from start to end; None when either is unknown."""
        if self.start is None or self.end is None:
            return None
        return self.end - self.start

    @property
    def returned(self) -> bool:
        """Whether the call ended, by returning or by raising."""
        return self.end is not None

    def walk(self) -> Iterator["Call"]:
        """This call and every call under it, depth first, in order."""
        stack = [self]
        while stack:
            call = stack.pop()
            yield call
            stack.extend(reversed(call.children))


@dataclasses.dataclass(eq=False)
class Thread:
    """The calls of one thread: the roots of its call tree."""

    name: str
    native_id: Optional[int]
    calls: "list[Call]" = dataclasses.field(default_factory=list)
    started_at: Optional[float] = None
    """The time of the thread's first record: threads are listed in this order."""
    started_by: Optional[str] = None
    """The name of the thread that started it, when the trace tells."""
    call_count: Optional[int] = None
    """Its calls in all, when an outline (the top levels only) holds fewer; None: those of ``calls``."""

    def walk(self) -> Iterator[Call]:
        for root in self.calls:
            yield from root.walk()


@dataclasses.dataclass(eq=False)
class Task:
    """An asyncio task that ran traced coroutines, as the trace first saw it."""

    number: int
    """Its number in the trace: 1, 2, ... in the order the tasks were first seen."""
    name: Optional[str]
    """Its ``get_name()`` when first seen; None when the trace does not tell."""
    thread: Optional[str] = None
    """The name of the thread it ran in."""
    created_by: Optional[str] = None
    """The name of the task that created it; None when it was created outside any task (as
    ``asyncio.run`` creates its main task), by a task that ran no traced coroutine, or where
    the trace cannot tell (an eager task, which starts running inside ``create_task``)."""
    created_by_number: Optional[int] = None
    """The number of the task that created it, when the trace tells; see ``created_by``."""
    calls: "list[Call]" = dataclasses.field(default_factory=list)
    """Its root calls: the calls on this task whose caller ran on no task or another one."""

    def walk(self) -> Iterator[Call]:
        """Every call of the task, depth first, in order."""
        for root in self.calls:
            for call in root.walk():
                if call.task_number == self.number:
                    yield call


@dataclasses.dataclass(eq=False)
class Trace:
    """One trace document as call trees, one per thread."""

    trace_id: str
    threads: "list[Thread]"
    source: Optional[str] = None
    command_line: "Optional[list[str]]" = None
    commit: Optional[str] = None
    version: Optional[str] = None
    started_at: Optional[float] = None
    test_nodeid: Optional[str] = None
    outcome: Optional[str] = None
    info: Optional[store.TraceInfo] = None
    exit_status: Optional[int] = None
    """The program's exit status (``vesk run``)."""
    outcome_detail: Optional[str] = None
    """What ended the program: its uncaught exception, or the signal's name."""
    incomplete: bool = False
    """True when the trace was still being written, or some of its parts are not stored."""
    missing_parts: "list[int]" = dataclasses.field(default_factory=list)
    program_exceptions: "list[ProgramException]" = dataclasses.field(default_factory=list)
    """The exceptions that ended the program or failed the test, in the order recorded."""
    cut_functions: "list[CutFunction]" = dataclasses.field(default_factory=list)
    """The functions whose later calls the budget left out (counted only), the most called first."""
    tasks: "list[Task]" = dataclasses.field(default_factory=list)
    """The asyncio tasks that ran traced coroutines, in the order first seen."""

    @property
    def ending_exception(self) -> Optional[ProgramException]:
        """The exception that ended the program or failed the test, or None."""
        return self.program_exceptions[0] if self.program_exceptions else None

    def calls(self) -> "list[Call]":
        """Every call of every thread, depth first, each with ``parent`` and ``index`` set."""
        return [call for thread in self.threads for call in thread.walk()]

    def find(self, frame_id: str) -> Optional[Call]:
        """The call with identifier ``frame_id``, or None."""
        return next((call for call in self.calls() if call.frame_id == frame_id), None)

    def raised_calls(self) -> "list[Call]":
        """The calls that raised an exception none of their callees raised: where each exception came from."""
        return [call for call in self.calls() if call.raised and not any(c.raised for c in call.children)]


def load(trace_id: str, db: Optional[str] = None) -> Trace:
    """Read the trace ``trace_id`` ("last": the newest that is not a child process's) from the store ``db``.

    ``trace_id`` may also be a unique beginning of an id. ``db`` is a database
    path or URL; by default ``.vesk/traces.sqlite3`` in the working directory.
    Raises LookupError when there is no such trace, and
    :class:`vesk.db.DamagedStoreError` when it, or the store, cannot be read.

    The tree comes from the trace's call index (made first for a trace stored
    without one); each call's values are read from its own records when first
    asked for (see the module's docstring).  :func:`load_whole` decodes the
    whole trace at once, and gives the same answers.
    """
    database = db if db is not None else default_db()
    info = resolve(trace_id, database)
    full_id = info.trace_id if info is not None else trace_id
    if info is None:
        info = store.trace_info(database, full_id)
    from vesk.index.lazy import load_lazy

    try:
        trace = load_lazy(database, full_id, info)
    except KeyError:
        raise LookupError(f"no trace {full_id} in {store.masked(database)}") from None
    except store.DamagedTraceError:
        # The index cannot be read nor made: the whole trace, read as it is, says what it can.
        trace = None
    if trace is None:
        return _load_whole(database, full_id, info)
    return trace


def load_whole(trace_id: str, db: Optional[str] = None) -> Trace:
    """:func:`load`, decoding the whole trace into its calls at once, every value with them."""
    database = db if db is not None else default_db()
    info = resolve(trace_id, database)
    full_id = info.trace_id if info is not None else trace_id
    if info is None:
        info = store.trace_info(database, full_id)
    return _load_whole(database, full_id, info)


def _load_whole(database: str, full_id: str, info: Optional[store.TraceInfo]) -> Trace:
    facts: dict = {}
    try:
        with _collector_paused():
            records = store.iter_records(database, full_id, on_first_document=lambda document: facts.update(_document_facts(document)))
            trace = from_records(records, trace_id=full_id)
    except KeyError:
        raise LookupError(f"no trace {full_id} in {store.masked(database)}") from None
    apply_store_facts(trace, info)
    _apply_document_facts(trace, facts)
    _mark_program_exit(trace)
    return trace


def apply_store_facts(trace: Trace, info: Optional[store.TraceInfo]) -> None:
    """What the store's row of the trace says, where the records do not say it."""
    trace.info = info
    if info is None:
        return
    trace.source = trace.source or info.source
    trace.outcome = trace.outcome or info.outcome
    trace.test_nodeid = trace.test_nodeid or info.test_nodeid
    trace.incomplete = bool(info.incomplete)
    trace.missing_parts = list(info.missing_parts or [])
    trace.exit_status = info.exit_status
    trace.outcome_detail = info.outcome_detail


def _mark_program_exit(trace: Trace) -> None:
    """Mark the calls that raised only because the program exited there (see :attr:`Call.ended_by_exit`).

    They are the chain from the main thread's last top-level call (the
    program's module) down through the last call of each that raised.
    """
    if not outcomes.ended_by_exit(trace.outcome, trace.outcome_detail):
        return
    for thread in trace.threads:
        if not thread.calls or not is_module_call(thread.calls[-1]):
            continue
        call: Optional[Call] = thread.calls[-1]
        while call is not None and call.raised:
            call.ended_by_exit = True
            last = call.children[-1] if call.children else None
            call = last if last is not None and last.raised else None
        return


def is_module_call(call: Call) -> bool:
    return call.name.endswith("<module>")


def default_db() -> str:
    return os.path.join(os.getcwd(), ".vesk", "traces.sqlite3")


_FULL_ID_LENGTH = 30


def resolve(trace_id: str, db: str) -> Optional[store.TraceInfo]:
    """The facts of the trace named by ``trace_id``: "last", an id or a unique beginning of one.

    A full id is taken as it is (None is returned: the caller reads the trace
    itself); anything else is looked up among the stored traces.
    """
    if trace_id == "last":
        # The newest trace of its own: not a child process's, which may end after its parent.
        newest = store.list_traces(db, limit=1, top_level=True)
        if not newest:  # the newest row may be one that cannot be read (and was warned of)
            newest = store.list_traces(db, top_level=True, skipped=lambda error: None)[:1]
        if not newest:
            raise LookupError(f"no traces in {store.masked(db)}")
        return newest[0]
    if trace_id.startswith("trc_") and len(trace_id) == _FULL_ID_LENGTH:
        return None
    matches = store.traces_by_prefix(db, trace_id, limit=2)
    if not matches:
        raise LookupError(f"no trace {trace_id} in {store.masked(db)}")
    if len(matches) > 1:
        count = store.count_by_prefix(db, trace_id)
        raise LookupError(f"{trace_id} names {count} traces; give more of the id")
    return matches[0]


def _document_facts(document: bytes) -> dict:
    """The command line, commit, version, source and start time that a document records."""
    facts: dict = {}
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=max(len(document), 1))
    unpacker.feed(document)
    try:
        for _ in range(unpacker.read_map_header()):
            key = unpacker.unpack()
            if key in ("frames", "frames_of_interest"):
                unpacker.skip()  # the records are read by from_records
                continue
            value = unpacker.unpack()
            if key == "command_line_args":
                if type(value) is list and all(type(arg) is str for arg in value):
                    facts["command_line"] = value
            elif key == "current_commit_sha":
                facts["commit"] = _text(value)
            elif key == "meta" and isinstance(value, dict):
                facts["version"] = _text(value.get("version"))
                facts["source"] = _text(value.get("source"))
            elif key == "timestamp":
                facts["started_at"] = _time(value)
    except Exception:
        pass  # a damaged document still gives its calls
    return facts


def _apply_document_facts(trace: Trace, facts: dict) -> None:
    for name in ("command_line", "commit", "version", "started_at"):
        if name in facts:
            setattr(trace, name, facts[name])
    trace.source = trace.source or facts.get("source")


def from_records(records: Iterable, trace_id: str = "") -> Trace:
    """Build a :class:`Trace` from (native thread id, record) pairs in document order."""
    with _collector_paused():
        trace = _build(records, trace_id)
        index = 0
        names = {task.number: task.name for task in trace.tasks}
        roots: dict = {}
        for call in trace.calls():
            call.index = index
            index += 1
            if call.task_number is None:
                continue
            parent = call.parent
            call.task = names.get(call.task_number)
            if parent is None or parent.task_number != call.task_number:
                roots.setdefault(call.task_number, []).append(call)
        for task in trace.tasks:
            task.calls = roots.get(task.number, [])
            if task.created_by_number not in names:
                task.created_by_number = None  # a creator whose own task record was not stored
            else:
                task.created_by = names[task.created_by_number]
    return trace


@contextlib.contextmanager
def _collector_paused():
    """Pause the cyclic garbage collector while millions of objects are made.

    None of them is garbage yet, so its passes would only cost time (about
    half of the whole load of a large trace).
    """
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def _build(records: Iterable, trace_id: str) -> Trace:
    trace = Trace(trace_id=trace_id, threads=[])
    builders: dict = {}
    builder: Optional[_ThreadBuilder] = None
    key = None
    phase: Optional[str] = None  # of the test, while one of its phases runs
    tasks: dict = {}  # task number -> Task
    for _thread_key, record in records:
        if type(record) is not dict:
            continue
        kind = record.get("type")
        if kind == "frame" or kind == "thread":
            native_id, name = record.get("thread_native_id"), record.get("thread")
            record_key = (native_id if type(native_id) is int else None, name if type(name) is str else None)
            if record_key != key:
                key = record_key
                builder = builders.get(key)
                if builder is None:
                    builder = builders[key] = _ThreadBuilder(Thread(name=str(key[1]), native_id=key[0]))
                    trace.threads.append(builder.thread)
            assert builder is not None
            if kind == "thread":
                # Names the thread that started this one; it comes before the thread's first record.
                builder.thread.started_by = _text(record.get("started_by"))
            elif record.get("event") == "call":
                builder.start(record)
                # A generator fixture resumed for its teardown keeps the phase it began in.
                if phase is not None and builder.open[-1].phase is None:
                    builder.open[-1].phase = phase
            else:
                builder.end(record)
        elif kind == "exception":
            # An exception record carries no thread: it follows its frame's return record.
            if builder is not None:
                builder.mark_raised(record)
        elif kind == "test_phase":
            phase = record.get("phase") if isinstance(record.get("phase"), str) else None
        elif kind == "test_phase_end":
            phase = None
        elif kind == "suspension":
            if builder is not None:
                builder.mark_suspended(record)
        elif kind == "task":
            # Follows the "call" record of a coroutine's start or resumption on an asyncio task.
            number = record.get("task")
            if builder is None or type(number) is not int:
                continue
            task = tasks.get(number)
            if task is None:
                task = tasks[number] = Task(number=number, name=None, thread=builder.thread.name)
                trace.tasks.append(task)
            if task.name is None:
                task.name = _text(record.get("name"))
            creator = record.get("created_by")
            if task.created_by_number is None and type(creator) is int and creator != number:
                task.created_by_number = creator
            builder.mark_task(record, number)
        elif kind in ("start_test", "end_test"):
            trace.test_nodeid = _text(record.get("test_nodeid")) or trace.test_nodeid
            trace.outcome = _text(record.get("outcome")) or trace.outcome
        elif kind == "program_exception":
            trace.program_exceptions.append(program_exception_of(record))
        elif kind == "budget":
            trace.cut_functions.extend(cut_functions_of(record))
    for each in builders.values():
        each.finish()
    _order_threads(trace)
    if trace.program_exceptions:
        _tie_traceback_frames(trace)
    return trace


def _order_threads(trace: Trace) -> None:
    """Threads in the order they started: by the time of their first record (the main thread's
    records come first in the document, so it stays first among equals)."""
    first_seen = {id(thread): position for position, thread in enumerate(trace.threads)}
    trace.threads.sort(
        key=lambda thread: (thread.started_at is None, thread.started_at or 0.0, first_seen[id(thread)])
    )


def program_exception_of(record: dict) -> ProgramException:
    """The :class:`ProgramException` of a "program_exception" record."""
    frames = []
    for frame in record.get("frames") or ():
        if type(frame) is not dict:
            continue
        path = frame.get("path")
        frames.append(
            TracebackFrame(
                path=path if isinstance(path, str) else "?",
                qualname=_text(frame.get("qualname")),
                frame_id=_frame_id(frame.get("frame_id")),
            )
        )
    omitted = record.get("frames_omitted")
    return ProgramException(
        type=_text(record.get("exception_type")),
        message=record.get("message"),
        frames=frames,
        frames_omitted=omitted if type(omitted) is int else 0,
    )


def cut_functions_of(record: dict) -> "list[CutFunction]":
    """The functions a "budget" record names."""
    recorded = record.get("calls_per_function")
    if type(recorded) is not int:
        return []
    cut = []
    for function in record.get("functions") or ():
        if type(function) is dict and type(function.get("calls")) is int:
            path = function.get("path")
            runs = function.get("runs")
            cut.append(CutFunction(path=path if isinstance(path, str) else "?", qualname=_text(function.get("qualname")),
                                   calls=function["calls"], recorded=recorded,
                                   runs=runs if type(runs) is int else None))
    return cut


def _tie_traceback_frames(trace: Trace) -> None:
    """Link each traceback frame to its call; a raised call that the tracer
    could not tell the exception of gets the program's (3.11)."""
    by_id = {call.frame_id: call for call in trace.calls() if call.frame_id is not None}
    for ending in trace.program_exceptions:
        for frame in ending.frames:
            call = by_id.get(frame.frame_id) if frame.frame_id is not None else None
            frame.call = call
            if call is not None and call.raised and call.exception is None:
                call.exception = RaisedException(ending.type, ending.message, frame.line)


# Epoch seconds beyond this are damage, not times: their differences would not be finite.
_LATEST_TIME = 1e12


def _time(value) -> Optional[float]:
    """``value`` when it is a usable time (a finite number), else None."""
    if type(value) is float or type(value) is int:
        return value if math.isfinite(value) and -_LATEST_TIME < value < _LATEST_TIME else None
    return None


def _text(value) -> Optional[str]:
    return value if type(value) is str else None


def _frame_id(value):
    """A frame id the tracer could have written (text or a number), else None."""
    return value if type(value) is str or type(value) is int else None


def _name(record: dict) -> str:
    return _text(record.get("qualname")) or _text(record.get("co_name")) or "?"


class _ThreadBuilder:
    """Turns one thread's frame records into its call tree."""

    __slots__ = ("thread", "open", "open_at", "last_returned", "suspended", "task_recorded")

    def __init__(self, thread: Thread):
        self.thread = thread
        self.open: list = []
        # frame id -> positions in ``open`` of the calls with that id, innermost last:
        # a return finds its call at once, however many calls are open.
        self.open_at: dict = {}
        self.last_returned: Optional[Call] = None
        self.suspended: dict = {}
        """frame_id -> the generator or coroutine call suspended under it."""
        self.task_recorded: set = set()
        """ids of the calls whose task came from their own task record (not their caller's)."""

    def _note_time(self, timestamp) -> None:
        if timestamp is not None and self.thread.started_at is None:
            self.thread.started_at = _time(timestamp)

    def _new_call(self, record: dict, start: Optional[float]) -> Call:
        parent = self.open[-1] if self.open else None
        path = record.get("path")
        call = Call(
            _frame_id(record.get("frame_id")),
            _name(record),
            path if type(path) is str else "?",
            start,
            parent=parent,
            depth=parent.depth + 1 if parent is not None else 0,
            started_in_trace=False,
        )
        (parent.children if parent is not None else self.thread.calls).append(call)
        return call

    def start(self, record: dict) -> None:
        self._note_time(record.get("timestamp"))
        resumed = self.suspended.pop(_frame_id(record.get("frame_id")), None) if self.suspended else None
        if resumed is not None:
            # The same frame again: one more run of the call, which keeps its place in the tree.
            resumed.runs.append(Run(_time(record.get("timestamp"))))
            self.open_at.setdefault(resumed.frame_id, []).append(len(self.open))
            self.open.append(resumed)
            self.last_returned = None
            return
        open_calls = self.open
        parent = open_calls[-1] if open_calls else None
        path = record.get("path")
        call = Call(
            _frame_id(record.get("frame_id")),
            _name(record),
            path if type(path) is str else "?",
            _time(record.get("timestamp")),
            record.get("locals"),
        )
        if parent is not None:
            call.parent = parent
            call.depth = parent.depth + 1
            # It runs on its caller's task as it is now; a coroutine's own task record may follow.
            call.task_number = parent.task_number
            parent.children.append(call)
        else:
            self.thread.calls.append(call)
        site = record.get("user_code_call_site")
        if type(site) is dict and type(site.get("line_number")) is int:
            call.call_site_line = site["line_number"]
        if call.frame_id is not None:
            self.open_at.setdefault(call.frame_id, []).append(len(open_calls))
        if record.get("co_name") == "<module>":
            call.body = "module"
        open_calls.append(call)
        self.last_returned = None

    def end(self, record: dict) -> None:
        self._note_time(record.get("timestamp"))
        call = self._close(_frame_id(record.get("frame_id")))
        if call is None:
            # A return whose call was not recorded: the call began before tracing.
            call = self._new_call(record, None)
        call.end = _time(record.get("timestamp"))
        call.return_value = record.get("arg")
        call.locals = record.get("locals")
        if call.runs:
            call.runs[-1].end = call.end
        if call.body is None:
            call.body = _body_kind(record)
        self.last_returned = call

    def mark_suspended(self, record: dict) -> None:
        """The call that just "returned" only suspended: keep it for its resumption."""
        call = self.last_returned
        if call is None or _frame_id(record.get("frame_id")) != call.frame_id or call.frame_id is None:
            return
        if call.runs is None:
            call.runs = [Run(call.start, call.end)]
        run = call.runs[-1]
        run.yielded = call.return_value
        run.suspended = True
        call.end = None
        call.return_value = None
        self.suspended[call.frame_id] = call
        self.last_returned = None

    def mark_task(self, record: dict, number: int) -> None:
        """The call just started or resumed runs on the task ``number``."""
        call = self.open[-1] if self.open else None
        if call is None or call.frame_id is None or _frame_id(record.get("frame_id")) != call.frame_id:
            return
        if id(call) not in self.task_recorded:
            # A coroutine stays on the task it was first seen on.
            self.task_recorded.add(id(call))
            call.task_number = number

    def finish(self) -> None:
        """A generator or coroutine still suspended at the end of the trace did not return."""
        self.suspended.clear()

    def _close(self, frame_id) -> Optional[Call]:
        """Pop the open call ``frame_id`` (and any left open above it, which never returned)."""
        positions = self.open_at.get(frame_id) if frame_id is not None else None
        if not positions:
            return None
        position = positions[-1]
        open_calls = self.open
        call = open_calls[position]
        for above in open_calls[position:]:
            if above.frame_id is not None:
                # Each call popped holds the last position noted for its id.
                noted = self.open_at[above.frame_id]
                noted.pop()
                if not noted:
                    del self.open_at[above.frame_id]
        del open_calls[position:]
        return call

    def mark_raised(self, record: dict) -> None:
        """Mark the call that just returned as raised, when the record is about it."""
        call = self.last_returned
        frame_id = record.get("frame_id")
        if call is None or (frame_id is not None and frame_id != call.frame_id):
            return
        call.raised = True
        if "exception_type" in record:
            line = record.get("line")
            call.exception = RaisedException(
                _text(record.get("exception_type")), record.get("message"), line if type(line) is int else None
            )
        call.return_value = None
        self.last_returned = None


def label_of(name: str, body: Optional[str]) -> str:
    """The label of a call named ``name`` (see :attr:`Call.label`)."""
    if body == "class":
        return f"class {_last_part(name)} body"
    if body == "module":
        return f"module {_module_of(name)}"
    return name


def _body_kind(record: dict) -> Optional[str]:
    """"module" or "class" when the returning frame is a module's or a class's body."""
    if record.get("co_name") == "<module>":
        return "module"
    names = record.get("locals")
    if type(names) is dict and "__qualname__" in names and "__module__" in names:
        return "class"
    return None


def _last_part(name: str) -> str:
    return name.rpartition(".")[2] or name


def _module_of(name: str) -> str:
    module, dot, last = name.rpartition(".")
    return module if dot and last == "<module>" else name


def _split_path(path) -> tuple:
    """("file", line) from the record's "file:line"."""
    if not isinstance(path, str):
        return "?", 0
    file, _, line = path.rpartition(":")
    if not file or not line.isdigit():
        return path, 0
    return file, int(line)
