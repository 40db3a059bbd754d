"""``vesk export`` as a stream: the stored records read a chunk at a time, each call's
events written as soon as the call is finished.

The files are those of :mod:`vesk.render.chrome` and :mod:`vesk.render.speedscope`
(``render(trace)``, which need the whole trace in memory): the same events
with the same fields.  The facts that need the whole trace come first from
the call index (:mod:`vesk.index.summary`): the first and last times, which
the events' times are counted from, and the threads.  Memory holds the open
calls only (see :mod:`vesk.render.streamed_calls`), never the list of events.

Chrome's events are written in the order the calls finish; speedscope's, one
profile per thread, need their frames table first and each thread's events
together: they go to one scratch file per thread and are copied into the
document at the end.
"""

from __future__ import annotations

import array
import json
import os
import struct
import tempfile
from typing import Any, Optional

import msgpack

from vesk import reader
from vesk.index.summary import IndexSummary
from vesk.render import chrome
from vesk.render.speedscope import SCHEMA
from vesk.render.streamed_calls import CallStream, StreamedCall, ThreadStream, tied_exceptions
from vesk.store.reading import iter_records_streamed
from vesk.version import __version__

PROCESS_ID = 1


class TraceFacts:
    """What the documents say of the whole trace, as the reader would have them."""

    def __init__(self, trace_id: str, info, summary: IndexSummary):
        self.trace_id = trace_id
        self.first, self.last = summary.first, summary.last
        self.summary = summary
        document_facts = reader._document_facts(msgpack.packb(summary.facts))  # noqa: SLF001
        self.command_line: Optional[list] = document_facts.get("command_line")
        test_nodeid = None
        self.program_exceptions = []
        for record in summary.trace_records:
            kind = record.get("type")
            if kind in ("start_test", "end_test"):
                test_nodeid = reader._text(record.get("test_nodeid")) or test_nodeid  # noqa: SLF001
            elif kind == "program_exception":
                self.program_exceptions.append(reader.program_exception_of(record))
        self.test_nodeid = test_nodeid or (info.test_nodeid if info is not None else None)
        self.source = (info.source if info is not None else None) or document_facts.get("source")

    def at(self, seconds: float) -> float:
        """Microseconds from the trace's first time, as the exports give times."""
        return round((seconds - self.first) * 1e6, 3)


def export(form: str, out, db: str, facts: TraceFacts) -> int:
    """Write the trace as ``form`` ("chrome" or "speedscope") to the text file ``out``; the calls written."""
    writer: Any = WRITERS[form](out, facts)
    stream = CallStream(writer, tied_exceptions(facts.program_exceptions) if facts.program_exceptions else None)
    writer.begin()
    try:
        for _thread_id, record in iter_records_streamed(db, facts.trace_id):
            stream.feed(record)
        if stream.latest is not None and stream.latest > facts.last:
            facts.last = stream.latest  # where the calls that never finished end
        stream.finish()
        writer.end(stream.ordered_threads())
    finally:
        writer.close()
    return stream.calls


class ChromeWriter:
    """Chrome trace event JSON: the metadata first, then one complete event per run of each call."""

    def __init__(self, out, facts: TraceFacts):
        self.out = out
        self.facts = facts
        self.tracks: dict = {}
        """(native id, name) -> the track of a thread whose native id is unknown, numbered as the reader orders them."""
        self.described: set = set()

    def begin(self) -> None:
        facts = self.facts
        self.out.write('{"traceEvents": [')
        self._write_event({"ph": "M", "name": "process_name", "pid": PROCESS_ID, "tid": 0,
                           "args": {"name": _process_name(facts)}}, first=True)
        threads = facts.summary.threads
        for track, thread in enumerate(facts.summary.thread_order(), start=1):
            native_id, name = threads[thread][0], threads[thread][1]
            key = (native_id if type(native_id) is int else None, name if type(name) is str else None)
            self.tracks[key] = track
            self._describe(key)

    def _describe(self, key) -> None:
        if key not in self.described:
            self.described.add(key)
            self._write_event({"ph": "M", "name": "thread_name", "pid": PROCESS_ID, "tid": self._tid(key),
                               "args": {"name": str(key[1])}})

    def _tid(self, key) -> int:
        return key[0] if key[0] is not None else self.tracks[key]

    def _write_event(self, event: dict, first: bool = False) -> None:
        if not first:
            self.out.write(", ")
        self.out.write(json.dumps(event, ensure_ascii=False, allow_nan=False))

    def thread_seen(self, thread: ThreadStream) -> None:
        thread.marks = thread.key
        if thread.key not in self.tracks:  # a thread the index does not list: after those it does
            self.tracks[thread.key] = len(self.tracks) + 1
        self._describe(thread.key)

    def run_started(self, call: StreamedCall) -> None:
        pass

    def run_ended(self, call: StreamedCall) -> None:
        pass

    def call_finished(self, call: StreamedCall) -> None:
        args = chrome.event_args(call)
        spans = call.spans(self.facts.last)
        tid = self._tid(call.thread.marks)
        at = self.facts.at
        for number, (start, end) in enumerate(spans, start=1):
            self._write_event({
                "name": call.label,
                "cat": "raised" if call.raised else "call",
                "ph": "X",
                "ts": at(start),
                "dur": round((max(end, start) - start) * 1e6, 3),
                "pid": PROCESS_ID,
                "tid": tid,
                "args": dict(args, run=f"{number} of {len(spans)}") if call.runs else args,
            })

    def end(self, threads) -> None:
        facts = self.facts
        other = {"trace_id": facts.trace_id, "source": facts.source, "test": facts.test_nodeid}
        self.out.write('], "displayTimeUnit": "ms", "otherData": ')
        self.out.write(json.dumps(other, ensure_ascii=False, allow_nan=False))
        self.out.write("}")

    def close(self) -> None:
        pass


def _process_name(facts: TraceFacts) -> str:
    if facts.test_nodeid:
        return f"test {facts.test_nodeid}"
    if facts.command_line:
        return " ".join(facts.command_line)
    return facts.trace_id


# One speedscope event in a scratch file: "O" or "C", the frame, the time (epoch seconds).
_EVENT = struct.Struct("<cId")
_FRAME_AND_TIME = struct.Struct("<Id")
_UNSET_FRAME = 0xFFFFFFFF


class SpeedscopeWriter:
    """speedscope's evented profiles: each run's open and close events, written in record
    order (time order) to its thread's scratch file as the run starts and ends. Its frame
    (which names whether the call raised) and a start not recorded are known only when
    the call is finished: they are then filled in where the events were written."""

    def __init__(self, out, facts: TraceFacts):
        self.out = out
        self.facts = facts
        self.frames: list = []
        self.frame_index: dict = {}
        self.scratch = tempfile.TemporaryDirectory(prefix="vesk-export-")
        self.files = ScratchFiles(self.scratch.name)

    def begin(self) -> None:
        pass

    def thread_seen(self, thread: ThreadStream) -> None:
        thread.marks = ThreadEvents(self.files)

    def run_started(self, call: StreamedCall) -> None:
        self._add_event(call, b"O")

    def run_ended(self, call: StreamedCall) -> None:
        self._add_event(call, b"C")

    def _add_event(self, call: StreamedCall, kind: bytes) -> None:
        if call.marks is None:
            call.marks = array.array("q")
        call.marks.append(call.thread.marks.add(kind))

    def _frame_of(self, call: StreamedCall) -> int:
        key = (call.label + (" (raised)" if call.raised else ""), call.file, call.line)
        index = self.frame_index.get(key)
        if index is None:
            index = self.frame_index[key] = len(self.frames)
            self.frames.append({"name": key[0], "file": key[1], "line": key[2]})
        return index

    def call_finished(self, call: StreamedCall) -> None:
        frame = self._frame_of(call)
        events: ThreadEvents = call.thread.marks
        marks = call.marks
        for position, (start, end) in enumerate(call.spans(self.facts.last)):
            end = max(end, start)
            events.fill(marks[2 * position], frame, start)
            events.fill(marks[2 * position + 1], frame, end)
            events.note_span(start, end)
        call.marks = None

    def end(self, threads) -> None:
        facts = self.facts
        out = self.out
        out.write('{"$schema": ' + json.dumps(SCHEMA) + ', "shared": {"frames": ')
        out.write(json.dumps(self.frames, ensure_ascii=False, allow_nan=False))
        out.write('}, "profiles": [')
        for number, thread in enumerate(threads):
            events: ThreadEvents = thread.marks
            start = events.first_open if events.first_open is not None else facts.first
            end = events.last_close if events.last_close is not None else facts.last
            header = {"type": "evented", "name": f"{thread.name} ({thread.native_id})", "unit": "microseconds",
                      "startValue": facts.at(start), "endValue": facts.at(max(end, start))}
            out.write(", " if number else "")
            # The header's fields, then its events, which come last in the profile's map.
            out.write(json.dumps(header, ensure_ascii=False, allow_nan=False)[:-1] + ', "events": [')
            separator = ""
            for kind, frame, time in events.read():
                out.write(f'{separator}{{"type": "{kind}", "frame": {frame}, "at": {facts.at(time)!r}}}')
                separator = ", "
            out.write("]}")
        name = facts.test_nodeid or " ".join(facts.command_line or []) or facts.trace_id
        out.write('], "name": ' + json.dumps(name, ensure_ascii=False))
        out.write(', "activeProfileIndex": 0, "exporter": ' + json.dumps(f"vesk {__version__}") + "}")

    def close(self) -> None:
        self.files.close()
        self.scratch.cleanup()


class ThreadEvents:
    """One thread's events in its scratch file: appended through a buffer, filled in by position."""

    BUFFERED = 64 * 1024

    def __init__(self, files: "ScratchFiles"):
        self.files = files
        self.number = files.add()
        self.buffer = bytearray()
        self.flushed = 0
        """Bytes of the file written out; the buffer holds those after them."""
        self.first_open: Optional[float] = None
        self.last_close: Optional[float] = None

    def add(self, kind: bytes) -> int:
        """Append an event whose frame and time are filled in later; its position."""
        position = self.flushed + len(self.buffer)
        self.buffer += _EVENT.pack(kind, _UNSET_FRAME, 0.0)
        if len(self.buffer) >= self.BUFFERED:
            self.files.write(self.number, bytes(self.buffer), self.flushed)
            self.flushed += len(self.buffer)
            self.buffer.clear()
        return position

    def fill(self, position: int, frame: int, time: float) -> None:
        data = _FRAME_AND_TIME.pack(frame, time)
        if position >= self.flushed:
            offset = position - self.flushed + 1
            self.buffer[offset:offset + len(data)] = data
        else:  # a long call's first event, already written out
            self.files.write(self.number, data, position + 1)

    def note_span(self, start: float, end: float) -> None:
        if self.first_open is None or start < self.first_open:
            self.first_open = start
        if self.last_close is None or end > self.last_close:
            self.last_close = end

    def read(self):
        """(kind, frame, time) of every event, in the order written."""
        if self.buffer:
            self.files.write(self.number, bytes(self.buffer), self.flushed)
            self.flushed += len(self.buffer)
            self.buffer.clear()
        with open(self.files.paths[self.number], "rb") as file:
            while True:
                block = file.read(_EVENT.size * 8192)
                if not block:
                    return
                for kind, frame, time in _EVENT.iter_unpack(block):
                    yield kind.decode(), frame, time


class ScratchFiles:
    """Numbered scratch files in a directory, at most MOST_OPEN of them open at once
    (a program may have started thousands of threads)."""

    MOST_OPEN = 32

    def __init__(self, directory: str):
        self.directory = directory
        self.paths: list = []
        self.open: dict = {}
        """number -> descriptor, the most recently used last."""

    def add(self) -> int:
        number = len(self.paths)
        path = os.path.join(self.directory, f"thread-{number}.events")
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        self.paths.append(path)
        return number

    def write(self, number: int, data: bytes, offset: int) -> None:
        descriptor = self.open.pop(number, None)
        if descriptor is None:
            if len(self.open) >= self.MOST_OPEN:
                os.close(self.open.pop(next(iter(self.open))))
            descriptor = os.open(self.paths[number], os.O_RDWR)
        self.open[number] = descriptor
        view = memoryview(data)
        while view:
            written = os.pwrite(descriptor, view, offset)
            view, offset = view[written:], offset + written

    def close(self) -> None:
        for descriptor in self.open.values():
            os.close(descriptor)
        self.open.clear()


WRITERS: "dict[str, type]" = {"chrome": ChromeWriter, "speedscope": SpeedscopeWriter}
