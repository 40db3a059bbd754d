"""Reading stored traces as a tree of calls.

``vesk.load(trace_id, db=...)`` reads a trace once and gives a :class:`Trace`:
per thread, the tree of traced calls, each :class:`Call` with its arguments,
its return value or the fact that it raised, its locals at the end, its
duration, its parent and its children.  ``trace.calls()`` gives the same calls
as one flat list.  Every output of vesk (the terminal tree, the exports, the
web viewer) renders this model; none of them walks the document itself.

Records of types the reader does not know (plugin records, for example) are
skipped, so documents written by newer tracers keep loading.
"""

from __future__ import annotations

import contextlib
import dataclasses
import gc
import os
from typing import Any, Iterable, Iterator, Optional

import msgpack

from vesk import db as store
from vesk.store.document import iter_document_records

__all__ = ["Call", "Thread", "Trace", "load", "from_records"]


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
    exception: Optional[dict] = None
    """What the tracer recorded of the exception beyond the fact that it raised."""
    call_site_line: Optional[int] = None
    """The line of the calling traced frame that led to this call."""
    parent: Optional["Call"] = dataclasses.field(default=None, repr=False)
    children: "list[Call]" = dataclasses.field(default_factory=list, repr=False)
    index: int = 0
    """Position of the call in :meth:`Trace.calls`."""
    depth: int = 0
    started_in_trace: bool = True
    """False for a call that began before tracing: only its return was recorded."""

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

    def walk(self) -> Iterator[Call]:
        for root in self.calls:
            yield from root.walk()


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
    """Read the trace ``trace_id`` ("last": the newest) from the store ``db``.

    ``trace_id`` may also be a unique beginning of an id. ``db`` is a database
    path or URL; by default ``.vesk/traces.sqlite3`` in the working directory.
    Raises LookupError when there is no such trace.
    """
    database = db if db is not None else default_db()
    info = resolve(trace_id, database)
    full_id = info.trace_id if info is not None else trace_id
    parts = store.stored_parts(database, full_id)
    if not parts:
        raise LookupError(f"no trace {full_id} in {store.masked(database)}")
    facts: dict = {}
    with _collector_paused():
        trace = from_records(_records_of_parts(database, full_id, parts, facts), trace_id=full_id)
    trace.info = info
    if info is not None:
        trace.source = trace.source or info.source
        trace.outcome = trace.outcome or info.outcome
        trace.test_nodeid = trace.test_nodeid or info.test_nodeid
    _apply_document_facts(trace, facts)
    return trace


def _records_of_parts(db: str, trace_id: str, parts: "list[int]", facts: dict) -> Iterator:
    """(native thread id, record) of every part, each part read once; the first part's facts go to ``facts``."""
    for part in parts:
        document = store.load_trace(db, trace_id, part=part)
        if document is None:
            continue
        if part == parts[0]:
            facts.update(_document_facts(document))
        yield from iter_document_records(document)
        del document


def default_db() -> str:
    return os.path.join(os.getcwd(), ".vesk", "traces.sqlite3")


_FULL_ID_LENGTH = 30


def resolve(trace_id: str, db: str) -> Optional[store.TraceInfo]:
    """The facts of the trace named by ``trace_id``: "last", an id or a unique beginning of one.

    A full id is taken as it is (None is returned: the caller reads the trace
    itself); anything else is looked up among the stored traces.
    """
    if trace_id == "last":
        newest = store.list_traces(db, limit=1)
        if not newest:
            raise LookupError(f"no traces in {store.masked(db)}")
        return newest[0]
    if trace_id.startswith("trc_") and len(trace_id) == _FULL_ID_LENGTH:
        return None
    matches = [info for info in store.list_traces(db) if info.trace_id.startswith(trace_id)]
    if not matches:
        raise LookupError(f"no trace {trace_id} in {store.masked(db)}")
    if len(matches) > 1:
        raise LookupError(f"{trace_id} names {len(matches)} traces; give more of the id")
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
                facts["command_line"] = value
            elif key == "current_commit_sha":
                facts["commit"] = value
            elif key == "meta" and isinstance(value, dict):
                facts["version"] = value.get("version")
                facts["source"] = value.get("source")
            elif key == "timestamp":
                facts["started_at"] = value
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
        for call in trace.calls():
            call.index = index
            index += 1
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
    for _thread_key, record in records:
        if type(record) is not dict:
            continue
        kind = record.get("type")
        if kind == "frame":
            record_key = (record.get("thread_native_id"), record.get("thread"))
            if record_key != key:
                key = record_key
                builder = builders.get(key)
                if builder is None:
                    builder = builders[key] = _ThreadBuilder(Thread(name=str(key[1]), native_id=key[0]))
                    trace.threads.append(builder.thread)
            assert builder is not None
            if record.get("event") == "call":
                builder.start(record)
            else:
                builder.end(record)
        elif kind == "exception":
            # An exception record carries no thread: it follows its frame's return record.
            if builder is not None:
                builder.mark_raised(record)
        elif kind in ("start_test", "end_test"):
            trace.test_nodeid = record.get("test_nodeid") or trace.test_nodeid
            trace.outcome = record.get("outcome") or trace.outcome
    return trace


class _ThreadBuilder:
    """Turns one thread's frame records into its call tree."""

    __slots__ = ("thread", "open", "last_returned")

    def __init__(self, thread: Thread):
        self.thread = thread
        self.open: list = []
        self.last_returned: Optional[Call] = None

    def _new_call(self, record: dict, start: Optional[float]) -> Call:
        parent = self.open[-1] if self.open else None
        path = record.get("path")
        call = Call(
            record.get("frame_id"),
            record.get("qualname") or record.get("co_name") or "?",
            path if type(path) is str else "?",
            start,
            parent=parent,
            depth=parent.depth + 1 if parent is not None else 0,
            started_in_trace=False,
        )
        (parent.children if parent is not None else self.thread.calls).append(call)
        return call

    def start(self, record: dict) -> None:
        open_calls = self.open
        parent = open_calls[-1] if open_calls else None
        path = record.get("path")
        call = Call(
            record.get("frame_id"),
            record.get("qualname") or record.get("co_name") or "?",
            path if type(path) is str else "?",
            record.get("timestamp"),
            record.get("locals"),
        )
        if parent is not None:
            call.parent = parent
            call.depth = parent.depth + 1
            parent.children.append(call)
        else:
            self.thread.calls.append(call)
        site = record.get("user_code_call_site")
        if type(site) is dict:
            call.call_site_line = site.get("line_number")
        open_calls.append(call)
        self.last_returned = None

    def end(self, record: dict) -> None:
        call = self._close(record.get("frame_id"))
        if call is None:
            # A return whose call was not recorded: the call began before tracing.
            call = self._new_call(record, None)
        call.end = record.get("timestamp")
        call.return_value = record.get("arg")
        call.locals = record.get("locals")
        self.last_returned = call

    def _close(self, frame_id) -> Optional[Call]:
        """Pop the open call ``frame_id`` (and any left open above it, which never returned)."""
        if frame_id is None:
            return None
        open_calls = self.open
        if open_calls and open_calls[-1].frame_id == frame_id:
            return open_calls.pop()
        for position in range(len(open_calls) - 1, -1, -1):
            if open_calls[position].frame_id == frame_id:
                call = open_calls[position]
                del open_calls[position:]
                return call
        return None

    def mark_raised(self, record: dict) -> None:
        """Mark the call that just returned as raised, when the record is about it."""
        call = self.last_returned
        if call is None or (record.get("frame_id") is not None and record.get("frame_id") != call.frame_id):
            return
        call.raised = True
        extra = {k: v for k, v in record.items() if k not in ("type", "frame_id")}
        call.exception = extra or None
        call.return_value = None
        self.last_returned = None


def _split_path(path) -> tuple:
    """("file", line) from the record's "file:line"."""
    if not isinstance(path, str):
        return "?", 0
    file, _, line = path.rpartition(":")
    if not file or not line.isdigit():
        return path, 0
    return file, int(line)
