"""A trace's calls as its records come, holding only what is still open.

:class:`CallStream` pairs the records of a stored trace into calls exactly as
:mod:`vesk.reader` does (the same rules for resumed generators, returns
without their call, calls left open, raised calls), but hands each call to a
sink as soon as nothing later can change it, and then forgets it.  What stays
in memory is each thread's stack of open calls, the generators and coroutines
suspended (with two times per run), and one returned call per thread, kept
until the record after its return (an exception or a suspension record may
still be about it).

The sink is told when a run of a call starts and ends (in record order, which
is time order on each thread) and when a call is finished.  Exports write
their events from these.
"""

from __future__ import annotations

import array
import math
from typing import Any, Optional

from vesk import reader
from vesk.reader import RaisedException, _body_kind, _frame_id, _name, _split_path, _text, _time
from vesk.render.steps import unfinished_end

NOT_RECORDED = math.nan
"""A run's time that was not recorded (None in :class:`vesk.reader.Run`), in a run's array."""


def _stored(time: Optional[float]) -> float:
    return NOT_RECORDED if time is None else time


def _read(time: float) -> Optional[float]:
    return None if time != time else time


class StreamedCall:
    """One call while it is open or kept; the fields of :class:`vesk.reader.Call` that outputs use."""

    __slots__ = ("frame_id", "name", "path", "start", "args", "end", "return_value", "raised", "exception",
                 "body", "runs", "depth", "parent", "earliest_child", "thread", "marks")

    def __init__(self, frame_id, name, path, start, args, parent, thread):
        self.frame_id = frame_id
        self.name = name
        self.path = path
        self.start: Optional[float] = start
        self.args = args
        self.end: Optional[float] = None
        self.return_value = None
        self.raised = False
        self.exception: Optional[RaisedException] = None
        self.body: Optional[str] = None
        self.runs: Optional[array.array] = None
        """For a generator or coroutine that was suspended: start and end of each run, in order."""
        self.parent: Optional[StreamedCall] = parent
        self.depth = parent.depth + 1 if parent is not None else 0
        self.earliest_child: Optional[float] = None
        """The earliest shown start of its children finished so far (for a call whose start is not known)."""
        self.thread: "ThreadStream" = thread
        self.marks: Any = None
        """The sink's own note of where the call's events are."""

    @property
    def label(self) -> str:
        return reader.label_of(self.name, self.body)

    @property
    def file(self) -> str:
        return _split_path(self.path)[0]

    @property
    def line(self) -> int:
        return _split_path(self.path)[1]

    @property
    def run_count(self) -> int:
        return len(self.runs) // 2 if self.runs else 0

    @property
    def shown_start(self) -> Optional[float]:
        """As :attr:`vesk.reader.Call.shown_start`."""
        if self.start is not None:
            return self.start
        return self.earliest_child if self.earliest_child is not None else self.end

    def spans(self, last: float) -> "list[tuple]":
        """As :func:`vesk.render.steps.spans_of`: the (start, end) of each run."""
        if self.runs:
            shown_start = self.shown_start
            runs = self.runs
            spans = []
            for position in range(0, len(runs), 2):
                start, end = _read(runs[position]), _read(runs[position + 1])
                start = start if start is not None else shown_start
                spans.append((start, end if end is not None else unfinished_end(start, last)))
            return spans
        start = self.shown_start
        end = self.end if self.end is not None else unfinished_end(start, last)
        return [(start if start is not None else end, end)]


class ThreadStream:
    """One thread's open calls, as :class:`vesk.reader._ThreadBuilder` keeps them."""

    def __init__(self, stream: "CallStream", native_id: Optional[int], name: Optional[str], first_seen: int):
        self.stream = stream
        self.key = (native_id, name)
        self.native_id = native_id
        self.name = str(name)
        self.started_at: Optional[float] = None
        self.first_seen = first_seen
        self.open: list = []
        self.open_at: dict = {}
        """frame id -> positions in ``open`` of the calls with that id, innermost last."""
        self.last_returned: Optional[StreamedCall] = None
        self.suspended: dict = {}
        """frame id -> the generator or coroutine suspended under it."""
        self.marks: Any = None
        """The sink's own note of the thread."""

    def _note_time(self, timestamp) -> None:
        if timestamp is not None and self.started_at is None:
            self.started_at = _time(timestamp)

    def _settle(self) -> None:
        """The call that returned last can no longer be marked raised or suspended: it is finished."""
        call = self.last_returned
        if call is not None:
            self.last_returned = None
            self.stream.finish_call(call)

    def start(self, record: dict) -> None:
        self._note_time(record.get("timestamp"))
        self._settle()
        frame_id = _frame_id(record.get("frame_id"))
        resumed = self.suspended.pop(frame_id, None) if self.suspended else None
        if resumed is not None:
            # The same frame again: one more run of the call.
            resumed.runs.extend((_stored(_time(record.get("timestamp"))), NOT_RECORDED))
            self._push(resumed)
            self.stream.sink.run_started(resumed)
            return
        path = record.get("path")
        call = StreamedCall(frame_id, _name(record), path if type(path) is str else "?",
                            _time(record.get("timestamp")), record.get("locals"),
                            self.open[-1] if self.open else None, self)
        if record.get("co_name") == "<module>":
            call.body = "module"
        self._push(call)
        self.stream.sink.run_started(call)

    def _push(self, call: StreamedCall) -> None:
        if call.frame_id is not None:
            self.open_at.setdefault(call.frame_id, []).append(len(self.open))
        self.open.append(call)

    def end(self, record: dict) -> None:
        self._note_time(record.get("timestamp"))
        self._settle()
        call = self._close(_frame_id(record.get("frame_id")))
        if call is None:
            # A return whose call was not recorded: the call began before tracing.
            path = record.get("path")
            call = StreamedCall(_frame_id(record.get("frame_id")), _name(record), path if type(path) is str else "?",
                                None, None, self.open[-1] if self.open else None, self)
            self.stream.sink.run_started(call)
        call.end = _time(record.get("timestamp"))
        call.return_value = record.get("arg")
        if call.runs:
            call.runs[-1] = _stored(call.end)
        if call.body is None:
            call.body = _body_kind(record)
        self.stream.sink.run_ended(call)
        self.last_returned = call

    def _close(self, frame_id) -> Optional[StreamedCall]:
        """Pop the open call ``frame_id``; the calls left open above it never returned: they are finished."""
        positions = self.open_at.get(frame_id) if frame_id is not None else None
        if not positions:
            return None
        position = positions[-1]
        popped = self.open[position:]
        del self.open[position:]
        for call in popped:
            if call.frame_id is not None:
                noted = self.open_at[call.frame_id]
                noted.pop()
                if not noted:
                    del self.open_at[call.frame_id]
        for never_returned in reversed(popped[1:]):
            self.stream.sink.run_ended(never_returned)
            self.stream.finish_call(never_returned)
        return popped[0]

    def mark_suspended(self, record: dict) -> None:
        call = self.last_returned
        if call is None or _frame_id(record.get("frame_id")) != call.frame_id or call.frame_id is None:
            return
        if call.runs is None:
            call.runs = array.array("d", (_stored(call.start), _stored(call.end)))
        call.end = None
        call.return_value = None
        self.suspended[call.frame_id] = call
        self.last_returned = None

    def mark_raised(self, record: dict) -> None:
        call = self.last_returned
        frame_id = record.get("frame_id")
        if call is None or (frame_id is not None and frame_id != call.frame_id):
            return
        call.raised = True
        if "exception_type" in record:
            line = record.get("line")
            call.exception = RaisedException(_text(record.get("exception_type")), record.get("message"),
                                             line if type(line) is int else None)
        call.return_value = None
        self._settle()

    def finish(self) -> None:
        """The trace ended: the calls still open never returned, and the suspended ones never finished."""
        self._settle()
        for call in reversed(self.open):
            self.stream.sink.run_ended(call)
            self.stream.finish_call(call)
        self.open.clear()
        self.open_at.clear()
        for call in self.suspended.values():
            self.stream.finish_call(call)
        self.suspended.clear()


class CallStream:
    """Records in, finished calls out to ``sink``.

    ``tied_exceptions`` maps a frame id to the exception of the program's
    traceback frame it names: a raised call whose own records do not tell its
    exception (3.11) gets that one, as :func:`vesk.reader._tie_traceback_frames`
    gives it.
    """

    def __init__(self, sink, tied_exceptions: Optional[dict] = None):
        self.sink = sink
        self.tied_exceptions = tied_exceptions or {}
        self.threads: dict = {}
        self.current: Optional[ThreadStream] = None
        self.current_key: Optional[tuple] = None
        self.calls = 0
        self.latest: Optional[float] = None
        """The latest time of a frame record fed (a generator's last run may begin after every
        call's start and end, which are all that the call index's summary knows)."""

    def feed(self, record) -> None:
        if type(record) is not dict:
            return
        kind = record.get("type")
        if kind == "frame" or kind == "thread":
            native_id, name = record.get("thread_native_id"), record.get("thread")
            key = (native_id if type(native_id) is int else None, name if type(name) is str else None)
            thread = self._switch_to(key)
            if kind == "frame":
                time = _time(record.get("timestamp"))
                if time is not None and (self.latest is None or time > self.latest):
                    self.latest = time
                if record.get("event") == "call":
                    thread.start(record)
                else:
                    thread.end(record)
        elif kind == "exception":
            if self.current is not None:
                self.current.mark_raised(record)
        elif kind == "suspension":
            if self.current is not None:
                self.current.mark_suspended(record)

    def _switch_to(self, key: tuple) -> ThreadStream:
        """The thread of ``key``, now the current one (new at its first record)."""
        if key == self.current_key and self.current is not None:
            return self.current
        thread = self.threads.get(key)
        if thread is None:
            thread = self.threads[key] = ThreadStream(self, key[0], key[1], len(self.threads))
            self.sink.thread_seen(thread)
        self.current_key, self.current = key, thread
        return thread

    def finish(self) -> None:
        for thread in self.threads.values():
            thread.finish()

    def finish_call(self, call: StreamedCall) -> None:
        if call.raised and call.exception is None and call.frame_id is not None:
            call.exception = self.tied_exceptions.get(call.frame_id)
        parent = call.parent
        if parent is not None and parent.start is None:
            shown = call.shown_start
            if shown is not None and (parent.earliest_child is None or shown < parent.earliest_child):
                parent.earliest_child = shown
        call.parent = None  # nothing finished keeps its callers alive
        self.calls += 1
        self.sink.call_finished(call)

    def ordered_threads(self) -> "list[ThreadStream]":
        """The threads in the order the reader lists them: by their first recorded time."""
        return sorted(self.threads.values(),
                      key=lambda thread: (thread.started_at is None, thread.started_at or 0.0, thread.first_seen))


def tied_exceptions(program_exceptions) -> dict:
    """frame id -> the exception a raised call of that frame is given when its records tell none."""
    tied: dict = {}
    for ending in program_exceptions:
        for frame in ending.frames:
            if frame.frame_id is not None:
                tied.setdefault(frame.frame_id, RaisedException(ending.type, ending.message, frame.line))
    return tied
