"""The trace of :func:`vesk.load` built from its call index: the tree at once, the values when asked.

:func:`load_lazy` gives the same :class:`vesk.reader.Trace` as the whole-trace
reader (:func:`vesk.reader.from_records`), with its threads and their root
calls made from the index's entries.  A call is made when it is first
reached (a thread's roots, a call's ``children`` or ``parent``), and holds
what its entry tells: name, place, depth, start and end, raised with its
exception, phase, body.  What only the records hold is read from the call's
own records, through the offsets the entry gives, the first time it is
asked for, and kept: ``args`` (from the index's copy when small enough),
``return_value``, ``locals``, ``frame_id`` (and ``path`` for a call at line
0, which the index cannot tell from a path without a line).

A call's asyncio task and the trace's tasks come from the index.  A few
answers need records that no entry points at: the runs of a generator or
coroutine that was suspended (its resumptions' records).  The first time one
of them is asked for, the whole trace is decoded once by the whole-trace
reader and those answers are taken from it.

Where the index cannot give the whole-trace reader's answer before anything
is read (a traceback frame that no raised call of the index can be tied
to), :func:`load_lazy` returns None and the caller reads the trace whole.
"""

from __future__ import annotations

import bisect
import collections
import dataclasses
import math
import threading
from typing import Any, Optional

import msgpack

from vesk import _vesk
from vesk import db as store
from vesk import reader
from vesk.index import entries as layout
from vesk.index.outline import _take_document_facts, _take_trace_records
from vesk.index.reading import NOT_COPIED, TraceIndex, load_index
from vesk.store import compression
from vesk.store.damage import DamagedTraceError

_WORDS = layout.ENTRY_SIZE // 4
# Word positions in an entry (see vesk/index/entries.py).
_PARENT, _NAME, _THREAD, _LINE, _FLAGS, _ARGS_OFFSET, _ARGS_SIZE, _TASK = 1, 3, 4, 5, 7, 28, 29, 34

# The base class's slots that the lazy properties below fill on first use, and each one's bit
# in a call's ``_loaded`` (set once its slot holds the value).
_LAZY = ("frame_id", "path", "args", "return_value", "locals", "exception", "children", "runs", "task_number",
         "task")
_SLOTS = {name: reader.Call.__dict__[name] for name in _LAZY}
_BIT = {name: 1 << position for position, name in enumerate(_LAZY)}
_SET_PATH, _SET_EXCEPTION, _SET_RUNS, _SET_CHILDREN = (
    _SLOTS[name].__set__ for name in ("path", "exception", "runs", "children"))
_PHASES = layout.PHASES
_UNSET = object()


def load_lazy(database: str, trace_id: str, info: Optional[store.TraceInfo]) -> "Optional[reader.Trace]":
    """The trace ``trace_id`` (a full id) of ``database`` from its call index, the index made first when
    the trace has none; None when only the whole trace gives the reader's answer.

    Raises KeyError for a trace that is not stored, DamagedTraceError for one whose index
    or documents cannot be read."""
    index = load_index(database, trace_id)
    parts = store.stored_parts(database, trace_id)
    try:
        source = _Source(database, trace_id, index, parts)
    except ValueError:
        return None  # an index this vesk did not write: the whole trace tells
    trace = LazyTrace(trace_id=trace_id, threads=[])
    trace._source = source
    _take_trace_records(trace, index)
    document_source = _take_document_facts(trace, index)
    reader.apply_store_facts(trace, info)
    trace.source = trace.source or document_source
    trace.threads = source.threads()
    if trace.program_exceptions and not source.tie_traceback_frames(trace.program_exceptions):
        return None
    reader._mark_program_exit(trace)
    return trace


class LazyTrace(reader.Trace):
    """A :class:`vesk.reader.Trace` whose ``tasks`` are worked out when first asked for."""

    _source: "Optional[_Source]"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if "tasks" not in kwargs and len(args) < _TASKS_POSITION + 1:
            del self.__dict__["_tasks"]  # the field's default: left to work out

    @property  # type: ignore[override]
    def tasks(self) -> "list[reader.Task]":
        tasks = self.__dict__.get("_tasks", _UNSET)
        if tasks is _UNSET:
            source = self.__dict__.get("_source")
            tasks = self.__dict__["_tasks"] = source.tasks() if source is not None else []
        return tasks

    @tasks.setter
    def tasks(self, value) -> None:
        self.__dict__["_tasks"] = value

    def calls(self) -> "list[reader.Call]":
        """Every call of every thread, depth first, each with ``parent`` and ``index`` set."""
        # Most calls are made here at once: the collector's passes would only cost time (none is garbage).
        with reader._collector_paused():
            return super().calls()

    def __repr__(self) -> str:
        return "Trace" + reader.Trace.__repr__(self)[len(type(self).__qualname__):]


_TASKS_POSITION = [field.name for field in dataclasses.fields(reader.Trace)].index("tasks")


def _lazy_slot(name: str, load):
    """A property over the base class's slot ``name``: ``load(call)`` fills it when it is not yet."""
    slot_get, slot_set = _SLOTS[name].__get__, _SLOTS[name].__set__
    bit = _BIT[name]

    def get(self):
        if not self._loaded & bit:
            load(self)
        return slot_get(self, LazyCall)

    def set(self, value) -> None:
        slot_set(self, value)
        self._loaded |= bit

    return property(get, set)


class LazyCall(reader.Call):
    """A :class:`vesk.reader.Call` made from its index entry; what only its records hold is read when first asked."""

    __slots__ = ("_source", "_number", "_loaded")
    _source: "_Source"
    _number: int
    _loaded: int

    frame_id = _lazy_slot("frame_id", lambda call: call._source.load_call_record(call))  # type: ignore[assignment]
    args = _lazy_slot("args", lambda call: call._source.load_args(call))  # type: ignore[assignment]
    path = _lazy_slot("path", lambda call: call._source.load_call_record(call))  # type: ignore[assignment]
    return_value = _lazy_slot("return_value", lambda call: call._source.load_return_record(call))  # type: ignore[assignment]
    locals = _lazy_slot("locals", lambda call: call._source.load_return_record(call))  # type: ignore[assignment]
    exception = _lazy_slot("exception", lambda call: call._source.load_from_whole(call))  # type: ignore[assignment]
    runs = _lazy_slot("runs", lambda call: call._source.load_from_whole(call))  # type: ignore[assignment]
    task_number = _lazy_slot("task_number", lambda call: call._source.load_task(call))  # type: ignore[assignment]
    task = _lazy_slot("task", lambda call: call._source.load_task(call))  # type: ignore[assignment]
    children = _lazy_slot("children", lambda call: call._source.load_children(call))  # type: ignore[assignment]

    @property
    def file(self) -> str:
        """The file of the call, relative to the traced program's working directory when under it."""
        if _empty(self, "path"):
            return self._source.index.names[self._source.words[self._number * _WORDS + _NAME]][1]
        return reader.Call.file.fget(self)  # type: ignore[attr-defined]

    @property
    def line(self) -> int:
        """The line the call started at (0 for a module's first event)."""
        if _empty(self, "path"):
            return self._source.words[self._number * _WORDS + _LINE]
        return reader.Call.line.fget(self)  # type: ignore[attr-defined]

    def __repr__(self) -> str:
        return "Call" + reader.Call.__repr__(self)[len(type(self).__qualname__):]

    @property
    def suspended(self) -> bool:
        """Whether the trace ended while the generator or coroutine was suspended."""
        if not self._loaded & _BIT["runs"]:
            # The runs not read yet: the entry tells (its last run ended at a suspension).
            flags = self._source.flags(self._number)
            return bool(flags & layout.RESUMABLE and flags & layout.SUSPENDED_AT_END) and self.end is None
        return reader.Call.suspended.fget(self)  # type: ignore[attr-defined]


class _Source:
    """What the lazy calls of one trace read from: its index, its tree, its documents."""

    def __init__(self, db: str, trace_id: str, index: TraceIndex, parts: "list[int]"):
        self.db = db
        self.trace_id = trace_id
        self.index = index
        self.documents = _Documents(db, trace_id, parts)
        entries = index.entries
        self.entries = entries
        self.words = memoryview(entries).cast("I")
        starts, members = _vesk._call_children(entries)  # ValueError for a damaged index
        self.starts = memoryview(starts).cast("I")
        self.members = memoryview(members).cast("I")
        self.sizes = memoryview(_vesk._subtree_sizes(entries)).cast("I")
        self.count = len(entries) // layout.ENTRY_SIZE
        self.calls: dict = {}  # number -> its LazyCall, once made
        self.paths: dict = {}  # (name, line) -> "file:line", shared by the calls of one place
        self.lock = threading.RLock()
        self._whole: Optional[dict] = None
        self._thread_roots: Optional[dict] = None
        self._thread_first: dict = {}  # thread index -> the position of its first call in Trace.calls()

    # The tree.

    def flags(self, number: int) -> int:
        return self.words[number * _WORDS + _FLAGS]

    def parent_of(self, number: int) -> Optional[int]:
        parent = self.words[number * _WORDS + _PARENT]
        return parent - 1 if parent else None

    def group(self, group: int) -> "list[int]":
        """The calls of one group of ``_call_children``: 0 the roots, p + 1 the children of p."""
        return self.members[self.starts[group]:self.starts[group + 1]].tolist()

    def roots_by_thread(self) -> dict:
        if self._thread_roots is None:
            roots: dict = {}
            words = self.words
            for number in self.group(0):
                roots.setdefault(words[number * _WORDS + _THREAD], []).append(number)
            self._thread_roots = roots
        return self._thread_roots

    def thread_order(self) -> "list[int]":
        threads = self.index.threads
        return sorted(range(len(threads)), key=lambda t: (threads[t][2] is None, threads[t][2] or 0.0, t))

    def threads(self) -> "list[reader.Thread]":
        roots = self.roots_by_thread()
        threads = []
        position = 0
        for thread_index in self.thread_order():
            native_id, name, started_at, started_by = self.index.threads[thread_index]
            thread = reader.Thread(name=str(name), native_id=native_id, started_at=started_at, started_by=started_by)
            self._thread_first[thread_index] = position
            thread.calls = self._made(roots.get(thread_index, []), None, position)
            position += sum(self.sizes[number] for number in roots.get(thread_index, []))
            threads.append(thread)
        return threads

    def _made(self, numbers: "list[int]", parent: Optional[reader.Call], position: int) -> list:
        """The calls ``numbers`` (siblings, in order), made where not yet; the first at ``position``
        of Trace.calls()."""
        calls = []
        made = self.calls
        sizes = self.sizes
        for number in numbers:
            call = made.get(number)
            if call is None:
                call = self._make(number, parent, position)
            calls.append(call)
            position += sizes[number]
        return calls

    def load_children(self, call: "LazyCall") -> None:
        with self.lock:
            if _empty(call, "children"):
                _fill(call, "children", self._made(self.group(call._number + 1), call, call.index + 1))

    def call(self, number: int) -> "LazyCall":
        """The call ``number``, made (with its callers) where not yet."""
        made = self.calls.get(number)
        if made is not None:
            return made
        parent_number = self.parent_of(number)
        if parent_number is None:
            thread = self.words[number * _WORDS + _THREAD]
            siblings = self.roots_by_thread().get(thread, [])
            position, parent = self._thread_first[thread], None
        else:
            parent = self.call(parent_number)
            siblings = self.group(parent_number + 1)
            position = parent.index + 1
        before = bisect.bisect_left(siblings, number)
        position += sum(self.sizes[sibling] for sibling in siblings[:before])
        return self._make(number, parent, position)

    def _make(self, number: int, parent, position: int) -> "LazyCall":
        (_, _, depth, name, _, line, call_site_line, flags, start, end, _, _, _, _, _, _,
         exception_type, exception_message, exception_line, *_rest) = layout.ENTRY.unpack_from(
            self.entries, number * layout.ENTRY_SIZE)
        call = LazyCall.__new__(LazyCall)
        call._source = self
        call._number = number
        call.name = self.index.names[name][0]
        loaded = 0
        if line:
            place = (name, line)
            path = self.paths.get(place)
            if path is None:
                path = self.paths[place] = f"{self.index.names[name][1]}:{line}"
            _SET_PATH(call, path)
            loaded = _BIT["path"]
        # else: "file:0", "file" or "?" all give line 0: the record tells which.
        call.start = None if start != start else start  # NaN: not recorded
        call.end = None if end != end else end
        raised = bool(flags & layout.RAISED)
        call.raised = raised
        if not raised or not flags & layout.EXCEPTION_KNOWN:
            _SET_EXCEPTION(call, None)
            loaded |= _BIT["exception"]
        elif exception_message and exception_line:
            _SET_EXCEPTION(call, reader.RaisedException(self.index.text(exception_type),
                                                        self.index.text(exception_message), exception_line))
            loaded |= _BIT["exception"]
        # else: a message that is not text, or a line the index keeps as 0: the records tell.
        if not flags & layout.RESUMABLE:
            _SET_RUNS(call, None)
            loaded |= _BIT["runs"]
        if self.starts[number + 1] == self.starts[number + 2]:
            _SET_CHILDREN(call, [])
            loaded |= _BIT["children"]
        call._loaded = loaded
        call.call_site_line = call_site_line or None
        call.parent = parent
        call.index = position
        call.depth = depth
        call.started_in_trace = bool(flags & layout.STARTED)
        call.phase = _PHASES[(flags >> layout.PHASE_SHIFT) & 3]
        call.ended_by_exit = False
        call.body = "module" if flags & layout.MODULE_BODY else "class" if flags & layout.CLASS_BODY else None
        self.calls[number] = call
        return call

    # Values from the call's records.

    def _entry(self, number: int) -> layout.Entry:
        return self.index.entry(number)

    def load_args(self, call: "LazyCall") -> None:
        """Fill the call's arguments: the index's copy, else from its call record."""
        number = call._number
        words = self.words
        at = number * _WORDS
        if words[at + _FLAGS] & layout.ARGS_VALUE_CUT:
            self.load_call_record(call)
            return
        size = words[at + _ARGS_SIZE]
        args = None
        if size:
            offset = words[at + _ARGS_OFFSET]
            try:
                args = msgpack.unpackb(self._values(number)[offset:offset + size], raw=False, strict_map_key=False)
            except Exception:  # noqa: BLE001 - a damaged copy: the record tells
                self.load_call_record(call)
                return
        _fill(call, "args", args)

    def _values(self, number: int) -> bytes:
        """The values copied with the index part that holds the last word on call ``number``."""
        index = self.index
        part = index.copied_in.get(number) if index.copied_in else None
        if part is None:
            starts = index.part_starts
            part = starts[0][1] if len(starts) == 1 else starts[bisect.bisect_right(starts, (number, math.inf)) - 1][1]
        return index.part_values[part]

    def load_call_record(self, call: "LazyCall") -> None:
        """Fill what the call's first record tells: its frame id, its arguments, its path
        (its return record for a call begun before tracing)."""
        with self.lock:
            entry = self._entry(call._number)
            record = self.documents.record(entry.call_part, entry.call_offset, entry.call_size)
            if record is None:
                record = self.documents.record(entry.return_part, entry.return_offset, entry.return_size) or {}
                args = None  # a call begun before tracing has no arguments recorded
            else:
                args = self.index.args(entry)
                if args is NOT_COPIED:
                    args = record.get("locals")
            _fill(call, "frame_id", reader._frame_id(record.get("frame_id")))
            _fill(call, "args", args)
            path = record.get("path")
            _fill(call, "path", path if type(path) is str else "?")

    def load_return_record(self, call: "LazyCall") -> None:
        """Fill what the call's last return record tells: its locals and its return value."""
        with self.lock:
            entry = self._entry(call._number)
            returned: Any = None
            if entry.ended and not entry.raised:
                returned = self.index.return_value(entry)
            final_locals = None
            if entry.return_part and (returned is NOT_COPIED or _empty(call, "locals")):
                record = self.documents.record(entry.return_part, entry.return_offset, entry.return_size) or {}
                final_locals = record.get("locals")
                if returned is NOT_COPIED:
                    returned = record.get("arg")
            _fill(call, "return_value", returned)
            _fill(call, "locals", final_locals)

    # Answers from the whole trace, decoded once.

    def whole(self) -> dict:
        """What only the whole trace's records tell, by call number: runs, and the
        exceptions the index does not keep as recorded."""
        with self.lock:
            if self._whole is None:
                self._whole = self._decode_whole()
            return self._whole

    def _decode_whole(self) -> dict:
        try:
            with reader._collector_paused():
                whole = reader.from_records(store.iter_records(self.db, self.trace_id), trace_id=self.trace_id)
        except KeyError:
            raise LookupError(f"no trace {self.trace_id} in {store.masked(self.db)}") from None
        calls = whole.calls()
        numbers = self.preorder()
        if len(calls) != len(numbers):
            raise DamagedTraceError(self.db, self.trace_id, "its records no longer match its call index")
        runs: dict = {}
        exceptions: dict = {}
        for number, call in zip(numbers, calls):
            if call.runs is not None:
                runs[number] = call.runs
            if call.raised:
                exceptions[number] = call.exception
        return {"runs": runs, "exceptions": exceptions}

    def preorder(self) -> "list[int]":
        """Every call's number in the order of Trace.calls()."""
        ordered: list = []
        roots = self.roots_by_thread()
        starts, members = self.starts, self.members
        for thread_index in self.thread_order():
            stack = list(reversed(roots.get(thread_index, [])))
            while stack:
                number = stack.pop()
                ordered.append(number)
                first, last = starts[number + 1], starts[number + 2]
                if last > first:
                    stack.extend(reversed(members[first:last].tolist()))
        return ordered

    def load_from_whole(self, call: "LazyCall") -> None:
        whole = self.whole()
        if _empty(call, "runs"):
            _fill(call, "runs", whole["runs"].get(call._number))
        if _empty(call, "exception"):
            _fill(call, "exception", whole["exceptions"].get(call._number))

    def task_of(self, number: int) -> Optional[int]:
        return self.words[number * _WORDS + _TASK] or None

    def load_task(self, call: "LazyCall") -> None:
        # The index gives each call its task: a coroutine's from its task record, any other
        # call its caller's when it started.
        number = self.task_of(call._number)
        _fill(call, "task_number", number)
        _fill(call, "task", self.index.task_names().get(number) if number is not None else None)

    def tasks(self) -> "list[reader.Task]":
        """The trace's tasks in the order first seen, each with its root calls (those whose
        caller ran on no task or another one) in the order of Trace.calls()."""
        roots: dict = {number: [] for number, _name, _thread, _creator in self.index.tasks}
        for number in self.preorder():
            task = self.task_of(number)
            if task is None or task not in roots:
                continue
            parent = self.words[number * _WORDS + _PARENT]
            if not parent or self.task_of(parent - 1) != task:
                roots[task].append(number)
        threads, names = self.index.threads, self.index.task_names()
        return [reader.Task(number=number, name=name,
                            thread=threads[thread][1] if thread is not None and thread < len(threads) else None,
                            created_by=names.get(creator) if creator in roots else None,
                            created_by_number=creator if creator in roots else None,
                            calls=[self.call(root) for root in roots[number]])
                for number, name, thread, creator in self.index.tasks]

    # The program's exceptions.

    def tie_traceback_frames(self, endings: "list[reader.ProgramException]") -> bool:
        """Tie each traceback frame to its call, as :func:`vesk.reader._tie_traceback_frames` does;
        False when a frame's id is not among the raised calls' (then only the whole trace tells)."""
        words = self.words
        raised = [number for number in range(self.count) if words[number * _WORDS + _FLAGS] & layout.RAISED]
        names = self.index.names
        found: dict = {}
        for ending in endings:
            for frame in ending.frames:
                if frame.frame_id is None:
                    continue
                if frame.frame_id not in found:
                    found[frame.frame_id] = self._raised_call_with_id(frame, raised, names)
                number = found[frame.frame_id]
                if number is None:
                    return False
                frame.call = self.call(number)
        return True

    def _raised_call_with_id(self, frame, raised: "list[int]", names) -> Optional[int]:
        """The raised call whose frame id is the frame's: among those of its function first, the last in
        Trace.calls() order (as the reader's map of ids keeps it), then among every raised call."""
        words = self.words
        named = [number for number in raised
                 if names[words[number * _WORDS + _NAME]][0] == frame.qualname and names[words[number * _WORDS + _NAME]][1]
                 == frame.file]
        for candidates in (named, raised):
            for number in sorted(candidates, key=lambda n: self.call(n).index, reverse=True):
                if self.call(number).frame_id == frame.frame_id:
                    return number
        return None


def _fill(call, name: str, value) -> None:
    """Set the slot ``name`` unless it holds a value already (one set by hand stays)."""
    bit = _BIT[name]
    if not call._loaded & bit:
        _SLOTS[name].__set__(call, value)
        call._loaded |= bit


def _empty(call, name: str) -> bool:
    return not call._loaded & _BIT[name]


class _Documents:
    """A trace's stored documents, read a chunk at a time for single records, the last chunks read kept.

    Part numbers are the index's: its n-th part is the n-th stored one (an index made
    from documents with a part missing numbers them on, as if none were)."""

    KEPT = 4

    def __init__(self, db: str, trace_id: str, parts: "list[int]"):
        self.db = db
        self.trace_id = trace_id
        self.parts = parts
        self.pieces: "collections.OrderedDict" = collections.OrderedDict()
        self.whole_parts: set = set()  # parts whose chunks are not all of the usual size: read whole
        self.layout: Optional[str] = None  # the store's layout, looked at once

    def record(self, part: int, offset: int, size: int) -> Optional[dict]:
        """The record at ``offset`` of the index's part ``part``; None for part 0 (no record)."""
        if not part or not size:
            return None
        data = self.read(part, offset, size)
        try:
            record = msgpack.unpackb(data, raw=False, strict_map_key=False)
        except Exception:  # noqa: BLE001 - whatever the bytes are, they are not the record
            record = None
        if type(record) is not dict:
            raise DamagedTraceError(self.db, self.trace_id, f"its document cannot be decoded at byte {offset}",
                                    part=self._stored(part))
        return record

    def _stored(self, part: int) -> int:
        if not 0 < part <= len(self.parts):
            raise DamagedTraceError(self.db, self.trace_id, f"its call index names a part {part} that is not stored")
        return self.parts[part - 1]

    def read(self, part: int, start: int, size: int) -> bytes:
        from vesk.store.reading import CURRENT, _reader

        stored = self._stored(part)
        if self.layout is None:
            self.layout = _reader(self.db)[1]
        if self.layout != CURRENT or stored in self.whole_parts:
            return self._piece(stored, None)[start:start + size]
        chunk_size = compression.CHUNK_SIZE
        first, last = start // chunk_size, (start + max(size, 1) - 1) // chunk_size
        pieces = [self._piece(stored, chunk) for chunk in range(first, last + 1)]
        if any(len(piece) != chunk_size for piece in pieces[:-1]):
            # Chunks cut otherwise than this vesk cuts them: the part is read as it is.
            self.whole_parts.add(stored)
            return self._piece(stored, None)[start:start + size]
        joined = pieces[0] if len(pieces) == 1 else b"".join(pieces)
        at = start - first * chunk_size
        return joined[at:at + size]

    def _piece(self, part: int, chunk: Optional[int]) -> bytes:
        """A decompressed chunk of a stored part (``chunk`` None: the part's whole document)."""
        key = (part, chunk)
        piece = self.pieces.get(key)
        if piece is not None:
            self.pieces.move_to_end(key)
            return piece
        if chunk is None:
            piece = store.load_trace(self.db, self.trace_id, part=part) or b""
        else:
            piece = self._fetch_chunk(part, chunk)
        self.pieces[key] = piece
        while len(self.pieces) > self.KEPT:
            self.pieces.popitem(last=False)
        return piece

    def _fetch_chunk(self, part: int, chunk: int) -> bytes:
        from vesk.store.location import normalise
        from vesk.store.reading import _reader, _reading, stored_chunk

        connection, _ = _reader(self.db)
        db = normalise(self.db)
        with _reading(db, self.trace_id, part), connection.lock:
            row = stored_chunk(connection, self.trace_id, part, chunk)
        if row is None:
            raise DamagedTraceError(db, self.trace_id, f"chunk {chunk} is missing", part=part)
        try:
            return compression.decompress(row[0], row[1], compression.LARGEST_CHUNK)
        except ValueError as error:
            raise DamagedTraceError(db, self.trace_id, str(error), part=part, chunk=chunk) from None
