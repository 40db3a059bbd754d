"""The viewer's data served from a trace's call index.

:class:`IndexedTrace` answers the same requests as :mod:`vesk.render.viewer_data`
(in the same JSON shapes, so the page is the same) without decoding the
trace: the tree comes from the index's entries, and a call's values are
read from the stored document, record by record, only when the call is
shown. Call ids (``i``) are the index's call numbers.
"""

from __future__ import annotations

import array
import heapq
import itertools
import threading
from typing import Any, Optional

import msgpack

from vesk import _vesk
from vesk import db as store
from vesk import reader
from vesk.index import entries as layout
from vesk.index.reading import NOT_COPIED, load_index
from vesk.index.tree import IndexTree, RecordReader
from vesk.render.json_values import exception_fields, jsonable
from vesk.render.steps import compiled_pattern, name_matches, text_matcher
from vesk.render.value_search import ValueTexts
from vesk.store.damage import DamagedTraceError
from vesk.render.text import format_arguments, format_exception, format_value
from vesk.render.viewer_data import (
    PAGE, PREVIEW, SEARCH_LIMIT, TIMELINE_DEPTH, TIMELINE_SPANS, VALUE_TEXT_MOST,
)
from vesk.store import outcomes
from vesk.store.document import iter_document_records
from vesk.store.reading import load_trace, read_range

_WORDS = layout.ENTRY_SIZE // 4
_DOUBLES = layout.ENTRY_SIZE // 8


_VALUE_TEXTS_LOCK = threading.Lock()

RUNS_READ_MOST = 8 << 20
AFTER_LAST_RETURN = 256
"""Bytes read past a generator's last return for the suspension record that may follow it."""
"""Bytes of document read at most to find a generator's runs; beyond, only their count is shown."""

FRAMES_TIED_MOST = 64
"""Calls of one function whose records are read to tie a traceback frame to its call."""


class IndexedTrace:
    """A stored trace as its call index, with the few document facts the first screen needs."""

    def __init__(self, db: str, trace_id: str):
        info = reader.resolve(trace_id, db)
        self.trace_id = info.trace_id if info is not None else trace_id
        self.info = info if info is not None else store.trace_info(db, self.trace_id)
        self.db = db
        try:
            self.index = load_index(db, self.trace_id)
        except KeyError:
            raise LookupError(f"no trace {self.trace_id} in {store.masked(db)}") from None
        self.tree = IndexTree(self.index)
        self.records = RecordReader(db, self.trace_id)
        words = memoryview(self.index.entries).cast("I")
        self.flags = words[7::_WORDS].tolist()
        self.name_ids = words[3::_WORDS].tolist()
        self.first, self.last = self._span()
        self.thread_order = self.tree.thread_order()
        self.roots_of = self._roots_by_thread()
        self._facts: Optional[dict] = None
        self._runs: dict = {}
        self._shown_starts: dict = {}
        self._raised_numbers: Optional[list] = None
        self._part_sizes: Optional[dict] = None
        self._depth_first: Optional[bool] = None
        self._value_texts: Optional[ValueTexts] = None
        self._thread_rank: dict = {}
        self.exited = self._exited_calls()

    # What the server asks of every loaded trace.

    @property
    def call_count(self) -> int:
        return len(self.index)

    @property
    def thread_count(self) -> int:
        return len(self.thread_order)

    @property
    def outcome(self) -> Optional[str]:
        return self.info.outcome if self.info is not None else None

    @property
    def exit_status(self) -> Optional[int]:
        return self.info.exit_status if self.info is not None else None

    # The tree.

    def _span(self) -> tuple:
        doubles = memoryview(self.index.entries).cast("d")
        times = [t for t in doubles[4::_DOUBLES].tolist() + doubles[5::_DOUBLES].tolist() if t == t]  # not NaN
        return (min(times), max(times)) if times else (0.0, 0.0)

    def _roots_by_thread(self) -> dict:
        roots: dict = {thread: [] for thread in range(len(self.index.threads))}
        threads_of = self.tree.threads_of
        for number in [number for number, parent in enumerate(self.tree.parents) if not parent]:
            roots[threads_of[number]].append(number)
        return roots

    def raised_numbers(self) -> "list[int]":
        """The numbers of the calls that raised, in number order."""
        if self._raised_numbers is None:
            self._raised_numbers = [number for number, flags in enumerate(self.flags) if flags & layout.RAISED]
        return self._raised_numbers

    def raised(self, number: int) -> bool:
        return bool(self.flags[number] & layout.RAISED)

    def ancestry(self, number: int) -> list:
        chain = [number]
        parents = self.tree.parents
        while parents[chain[-1]]:
            chain.append(parents[chain[-1]] - 1)
        return chain[::-1]

    def _walk_order(self, number: int) -> tuple:
        """Sorts calls as the reader lists them: thread by thread, each tree depth first
        (siblings are numbered in the order they started)."""
        if self._numbered_depth_first():
            # Each call's number comes after its caller's and its earlier siblings' calls'.
            return (self._thread_rank[self.tree.threads_of[number]], number)
        return (self.thread_order.index(self.tree.threads_of[number]), self.ancestry(number))

    def calls_named(self, wanted: bytes, limit: int) -> "tuple[int, list[int]]":
        """(how many calls have a name whose index i has ``wanted[i]`` set, the first ``limit`` of them
        in walk order), scanned natively: a Python object per call would take seconds on millions."""
        if self._numbered_depth_first():
            # Walk order is thread rank, then number: each thread's first matches are enough.
            ranks = array.array("I", [0] * len(self.index.threads))
            listed = list(dict.fromkeys([*self.thread_order, *range(len(self.index.threads))]))
            for rank, thread in enumerate(listed):
                ranks[thread] = rank
            total, first = _vesk._calls_named(self.index.entries, wanted, ranks.tobytes(), limit)
            return total, memoryview(first).cast("I").tolist()
        found = [number for number, name in enumerate(self.name_ids) if wanted[name]]
        return len(found), heapq.nsmallest(limit, found, key=self._walk_order)

    def _numbered_depth_first(self) -> bool:
        """Whether a thread's calls are numbered depth first: when every call's record starts it
        (a call begun before tracing is numbered at its return, after its callees) and no
        generator or coroutine that suspended has callees (those of its later runs are
        numbered after its later siblings')."""
        if self._depth_first is None:
            self._depth_first = _vesk._numbered_depth_first(self.index.entries)
            self._thread_rank = {thread: rank for rank, thread in enumerate(self.thread_order)}
        return self._depth_first

    def _exited_calls(self) -> set:
        """The calls the program only exited through, as :func:`vesk.reader._mark_program_exit` marks them."""
        if self.info is None or not outcomes.ended_by_exit(self.info.outcome, self.info.outcome_detail):
            return set()
        for thread in self.thread_order:
            roots = self.roots_of[thread]
            if not roots or not self.index.names[self.name_ids[roots[-1]]][0].endswith("<module>"):
                continue
            exited = set()
            call: Optional[int] = roots[-1]
            while call is not None and self.raised(call):
                exited.add(call)
                children = self.tree.children(call)
                call = children[-1] if children and self.raised(children[-1]) else None
            return exited
        return set()

    def shown_raised(self, number: int) -> bool:
        return self.raised(number) and not (number in self.exited and not self.exit_status)

    def shown_start(self, entry: layout.Entry) -> Optional[float]:
        """As :attr:`vesk.reader.Call.shown_start`: a call begun before tracing is placed at its first known time."""
        if entry.start is not None:
            return entry.start
        if entry.number not in self._shown_starts:
            starts = (self.shown_start(self.index.entry(child)) for child in self.tree.children(entry.number))
            known = [t for t in starts if t is not None]
            self._shown_starts[entry.number] = min(known) if known else entry.end
        return self._shown_starts[entry.number]

    # One call's facts and values.

    def label(self, entry: layout.Entry) -> str:
        return reader.label_of(self.index.name_of(entry), entry.body)

    def returned(self, entry: layout.Entry) -> bool:
        return entry.ended and not entry.suspended and entry.end is not None

    def exception(self, entry: layout.Entry) -> Optional[reader.RaisedException]:
        if not entry.raised or not entry.flags & layout.EXCEPTION_KNOWN:
            return None
        return reader.RaisedException(self.index.text(entry.exception_type), self.index.text(entry.exception_message),
                                      entry.exception_line or None)

    def args(self, entry: layout.Entry) -> Any:
        args = self.index.args(entry)
        if args is NOT_COPIED:
            record = self.records.record(entry.call_part, entry.call_offset, entry.call_size)
            args = record.get("locals") if record is not None else None
        return args

    def return_value(self, entry: layout.Entry) -> Any:
        if not self.returned(entry) or entry.raised:
            return None
        value = self.index.return_value(entry)
        if value is NOT_COPIED:
            record = self.records.record(entry.return_part, entry.return_offset, entry.return_size)
            value = record.get("arg") if record is not None else None
        return value

    def runs(self, entry: layout.Entry) -> "Optional[list[reader.Run]]":
        """A suspended generator's or coroutine's runs, read from its records; None when too far apart to read."""
        if not entry.flags & layout.RESUMABLE:
            return None
        if entry.number not in self._runs:
            self._runs[entry.number] = self._read_runs(entry)
        return self._runs[entry.number]

    def _read_runs(self, entry: layout.Entry) -> "Optional[list[reader.Run]]":
        """Its runs from its records: from its call record to its last return, in one part or
        across parts (then the parts after the first are read whole), up to RUNS_READ_MOST bytes."""
        first, last = entry.call_part, entry.return_part
        if not first or not last:
            return None
        if first == last:
            size = entry.return_offset + entry.return_size - entry.call_offset
            if not 0 < size <= RUNS_READ_MOST:
                return None
            # With the record after its last return: the suspension of one that never finished.
            room = self.part_sizes().get(first, 0) - entry.call_offset
            size = max(size, min(size + AFTER_LAST_RETURN, room))
            return runs_of_records(records_from(read_range(self.db, self.trace_id, first, entry.call_offset, size)))
        sizes = self.part_sizes()
        later = range(first + 1, last + 1)
        rest_of_first = sizes.get(first, 0) - entry.call_offset
        if rest_of_first <= 0 or rest_of_first + sum(sizes.get(part, 0) for part in later) > RUNS_READ_MOST:
            return None
        start = read_range(self.db, self.trace_id, first, entry.call_offset, rest_of_first)
        return runs_of_records(itertools.chain(records_from(start), *(self._records_of(part) for part in later)))

    def _records_of(self, part: int):
        document = load_trace(self.db, self.trace_id, part=part) or b""
        for _thread, record in iter_document_records(document):
            yield record

    def part_sizes(self) -> dict:
        if self._part_sizes is None:
            self._part_sizes = part_sizes(self.db, self.trace_id)
        return self._part_sizes

    def node(self, number: int) -> dict:
        """A row of the tree, as :func:`vesk.render.viewer_data.node` makes it."""
        entry = self.index.entry(number)
        name = self.index.name_of(entry)
        exception = self.exception(entry)
        exited = number in self.exited
        returned = self.returned(entry)
        if exited:
            status = self.exit_status
            outcome = "exit" if status is None else f"exit {status}"
        elif entry.raised:
            outcome = "raised" + (" " + format_exception(exception, PREVIEW) if exception is not None else "")
        elif entry.body is not None:
            outcome = "" if returned else "did not finish"
        elif returned:
            outcome = format_value(self.return_value(entry), PREVIEW)
        elif entry.suspended:
            outcome = "suspended"
        else:
            outcome = "did not return"
        shown_start = self.shown_start(entry)
        runs = self.runs(entry)
        without_args = name.endswith("<module>") or entry.body is not None
        return {
            "i": number,
            "name": self.label(entry),
            "loc": f"{self.index.file_of(entry)}:{entry.line}",
            "start": None if shown_start is None else shown_start - self.first,
            "dur": entry.duration if returned else None,
            "raised": self.shown_raised(number),
            "exit": exited,
            "phase": entry.phase,
            "returned": returned,
            "n": len(self.tree.children(number)),
            "args": "" if without_args else format_arguments(self.args(entry), PREVIEW),
            "ret": outcome,
            "exc": format_exception(exception, PREVIEW) if exception is not None else None,
            "body": entry.body,
            "runs": (len(runs) if runs is not None else entry.runs) if entry.flags & layout.RESUMABLE else None,
            "running": running_time(runs) if runs else None,
            "awaited": awaited_time(runs) if runs else None,
        }

    def value_texts(self) -> ValueTexts:
        """The texts of every call's arguments and return value, made once (in the background)."""
        with _VALUE_TEXTS_LOCK:
            if self._value_texts is None:
                self._value_texts = ValueTexts(self._value_texts_of, len(self.index))
        return self._value_texts

    def _value_texts_of(self):
        for entry in self.index:
            if entry.body is not None:
                continue
            try:
                text = format_arguments(self.args(entry), VALUE_TEXT_MOST)
                if self.returned(entry) and not entry.raised:
                    text += " → " + format_value(self.return_value(entry), VALUE_TEXT_MOST)
            except DamagedTraceError:
                continue  # a record that cannot be read matches nothing
            yield entry.number, text

    def node_with_path(self, number: int) -> dict:
        return dict(self.node(number), path=self.ancestry(number))

    # The document's own facts: read once, when the summary first needs them.

    def facts(self) -> dict:
        if self._facts is None:
            self._facts = self._read_facts()
        return self._facts

    def _read_facts(self) -> dict:
        """The document's facts and the records about the whole trace (the budget's, the
        program's exception), as the index keeps them."""
        index = self.index
        facts = reader._document_facts(msgpack.packb({key: index.fact(key) for key in index.facts}))  # noqa: SLF001
        facts["program_exceptions"] = []
        facts["cut_functions"] = []
        for record in index.records_about_trace():
            kind = record.get("type")
            if kind == "program_exception":
                facts["program_exceptions"].append(reader.program_exception_of(record))
            elif kind == "budget":
                facts["cut_functions"].extend(reader.cut_functions_of(record))
        return facts

    def frame_call(self, frame: reader.TracebackFrame) -> Optional[int]:
        """The raised call a traceback frame names, found through its function's raised calls' records."""
        if frame.frame_id is None:
            return None
        names = {index for index, (qualname, file) in enumerate(self.index.names)
                 if qualname == frame.qualname and file == frame.file}
        candidates = [number for number in self.raised_numbers() if self.name_ids[number] in names]
        for number in reversed(candidates[-FRAMES_TIED_MOST:]):
            if self.frame_id(self.index.entry(number)) == frame.frame_id:
                return number
        return None

    def frame_id(self, entry: layout.Entry) -> Any:
        record = (self.records.record(entry.return_part, entry.return_offset, entry.return_size)
                  or self.records.record(entry.call_part, entry.call_offset, entry.call_size))
        return record.get("frame_id") if record is not None else None


def runs_of_records(records) -> "list[reader.Run]":
    """The runs of the generator whose call record comes first in ``records``, paired as the
    reader pairs them: a call of its frame starts a run, a return ends it, a suspension right
    after that return keeps what it yielded; another record of its thread after a return
    without one means its frame ended there."""
    runs: list = []
    frame_id = thread = None
    just_returned: Any = None
    for record in records:
        if type(record) is not dict:
            continue
        kind = record.get("type")
        if kind == "suspension":
            if just_returned is not None and record.get("frame_id") == frame_id:
                runs[-1].yielded = just_returned.get("arg")
                runs[-1].suspended = True
                just_returned = None
            continue
        if kind != "frame":
            continue
        key = (record.get("thread_native_id"), record.get("thread"))
        if frame_id is None:
            frame_id, thread = record.get("frame_id"), key
        if key != thread:
            continue
        if just_returned is not None:
            break
        if record.get("frame_id") != frame_id:
            continue
        if record.get("event") == "call":
            runs.append(reader.Run(reader._time(record.get("timestamp"))))  # noqa: SLF001
        elif runs:
            runs[-1].end = reader._time(record.get("timestamp"))  # noqa: SLF001
            just_returned = record
    return runs


def records_from(data: bytes):
    """The records of one thread's list that ``data`` starts at, up to the list's end."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=max(len(data), 1))
    unpacker.feed(data)
    try:
        for record in unpacker:
            if type(record) is not dict:
                return  # the next key of the document: the list ended
            yield record
    except Exception:  # noqa: BLE001 - the end of the bytes read, or damage: the runs so far
        return


def running_time(runs) -> Optional[float]:
    spans = [run.end - run.start for run in runs if run.start is not None and run.end is not None]
    return sum(spans) if spans else None


def awaited_time(runs) -> float:
    return sum(later.start - earlier.end for earlier, later in zip(runs, runs[1:])
               if earlier.end is not None and later.start is not None)


def part_sizes(db, trace_id) -> dict:
    """part -> the size of its document."""
    from vesk.store.reading import _reader, _reading  # noqa: PLC0415 - the store's own connection

    connection, _ = _reader(db)
    with _reading(db, trace_id), connection.lock:
        rows = connection.execute("SELECT part, size FROM trace_parts WHERE trace_id = ?", (trace_id,)).fetchall()
    return {part: size for part, size in rows if type(size) is int}


# The requests, in the shapes of vesk.render.viewer_data.

def summary(loaded: IndexedTrace) -> dict:
    info = loaded.info
    facts = loaded.facts()
    outcome = info.outcome if info is not None else None
    raised = _raised_calls(loaded) if outcome == "failed" else []
    return {
        "trace_id": loaded.trace_id,
        "source": (info.source if info is not None else None) or facts.get("source"),
        "command_line": facts.get("command_line"),
        "commit": facts.get("commit"),
        "started_at": facts.get("started_at"),
        "test_nodeid": info.test_nodeid if info is not None else None,
        "outcome": outcome,
        "exit_status": loaded.exit_status,
        "outcome_detail": info.outcome_detail if info is not None else None,
        "incomplete": bool(info.incomplete) if info is not None else False,
        "missing_parts": list(info.missing_parts or []) if info is not None else [],
        "cut_functions": [{"path": function.path, "qualname": function.qualname, "calls": function.calls,
                           "runs": function.runs, "recorded": function.recorded} for function in facts["cut_functions"]],
        "calls": loaded.call_count,
        "duration": loaded.last - loaded.first,
        "threads": [_thread_summary(loaded, thread) for thread in loaded.thread_order],
        "raised": [loaded.node_with_path(number) for number in raised],
        "ending_exception": ending_exception(loaded),
    }


def _thread_summary(loaded: IndexedTrace, thread: int) -> dict:
    native_id, name, started_at, started_by = loaded.index.threads[thread]
    roots = loaded.roots_of[thread]
    return {
        "name": str(name),
        "native_id": native_id,
        "started_at": None if started_at is None else started_at - loaded.first,
        "started_by": started_by,
        "roots": len(roots),
        "calls": [loaded.node(number) for number in roots[:PAGE]],
    }


def _raised_calls(loaded: IndexedTrace) -> list:
    """The first calls (in the reader's order) that raised an exception none of their callees raised."""
    parents = loaded.tree.parents
    raised = loaded.raised_numbers()
    with_raised_child = {parents[number] - 1 for number in raised if parents[number]}
    first = [number for number in raised if number not in with_raised_child and number not in loaded.exited]
    return heapq.nsmallest(SEARCH_LIMIT, first, key=loaded._walk_order)  # noqa: SLF001


def ending_exception(loaded: IndexedTrace) -> Optional[dict]:
    exceptions = loaded.facts()["program_exceptions"]
    if not exceptions:
        return None
    ending = exceptions[0]
    return {
        "text": format_exception(ending, PREVIEW),
        "type": ending.type,
        "message": jsonable(ending.message),
        "frames": [{"loc": frame.path, "name": frame.qualname, "i": loaded.frame_call(frame)}
                   for frame in ending.frames],
        "frames_omitted": ending.frames_omitted,
    }


def roots(loaded: IndexedTrace, thread_index: int, offset: int = 0) -> dict:
    numbers = loaded.roots_of[loaded.thread_order[thread_index]]
    page = numbers[offset:offset + PAGE]
    return {"thread": thread_index, "offset": offset, "total": len(numbers), "calls": [loaded.node(n) for n in page]}


def children(loaded: IndexedTrace, number: int, offset: int = 0) -> dict:
    numbers = loaded.tree.children(number)
    page = numbers[offset:offset + PAGE]
    return {"i": number, "offset": offset, "total": len(numbers), "calls": [loaded.node(n) for n in page]}


def detail(loaded: IndexedTrace, number: int) -> dict:
    """Everything recorded of one call: its values read from its own records only."""
    entry = loaded.index.entry(number)
    record = loaded.records.record(entry.return_part, entry.return_offset, entry.return_size)
    call_record = None
    if record is None:
        call_record = loaded.records.record(entry.call_part, entry.call_offset, entry.call_size)
    exception = loaded.exception(entry)
    runs = loaded.runs(entry)
    frame_id = (record or call_record or {}).get("frame_id")
    return dict(
        loaded.node(number),
        frame_id=frame_id,
        arguments=jsonable(loaded.args(entry)),
        locals=jsonable(record.get("locals") if record is not None else None),
        return_value=None if entry.raised or entry.body is not None else jsonable(loaded.return_value(entry)),
        resumptions=[
            {
                "start": None if run.start is None else run.start - loaded.first,
                "end": None if run.end is None else run.end - loaded.first,
                "yielded": jsonable(run.yielded) if run.suspended else None,
            }
            for run in runs or []
        ],
        exception=dict(exception_fields(exception), text=str(exception)) if exception else None,
        call_site_line=entry.call_site_line or None,
        path=loaded.ancestry(number),
    )


def search(loaded: IndexedTrace, pattern: str, regex: bool = False) -> dict:
    """The calls whose function's name matches ``pattern``: how many, and the first SEARCH_LIMIT
    as the reader lists them."""
    if not pattern:
        return {"pattern": pattern, "total": 0, "calls": []}
    matches = text_matcher(pattern) if regex else (lambda name: name_matches(name, pattern))
    wanted = bytes(1 if matches(qualname) else 0 for qualname, _file in loaded.index.names)
    total, first = loaded.calls_named(wanted, SEARCH_LIMIT)
    return {"pattern": pattern, "total": total, "calls": [loaded.node_with_path(number) for number in first]}


def value_search(loaded: IndexedTrace, pattern: str, regex: bool = False) -> dict:
    """The calls whose arguments or return value read as matching ``pattern``, in call order
    (see :mod:`vesk.render.value_search`: ``scanned`` tells how many calls were looked at)."""
    compiled = compiled_pattern(pattern, literal=not regex)
    found, scanned = loaded.value_texts().search(compiled)
    return {"pattern": pattern, "total": len(found), "scanned": scanned, "of": len(loaded.index),
            "calls": [loaded.node_with_path(number) for number in found[:SEARCH_LIMIT]]}


def timeline(loaded: IndexedTrace) -> dict:
    """Per thread, the spans of the calls near the top of the tree."""
    tracks = []
    for thread in loaded.thread_order:
        spans: list = []
        level = list(loaded.roots_of[thread])
        depth = 0
        while level and depth < TIMELINE_DEPTH and len(spans) < TIMELINE_SPANS:
            for number in level[:TIMELINE_SPANS - len(spans)]:
                entry = loaded.index.entry(number)
                for start, end in _spans_of(loaded, entry):
                    spans.append([start - loaded.first, end - loaded.first, depth, number, loaded.label(entry),
                                  loaded.shown_raised(number)])
            level = [child for number in level for child in loaded.tree.children(number)]
            depth += 1
        native_id, name, _, _ = loaded.index.threads[thread]
        tracks.append({"name": str(name), "native_id": native_id, "spans": spans})
    return {"duration": loaded.last - loaded.first, "tracks": tracks}


def _spans_of(loaded: IndexedTrace, entry: layout.Entry) -> list:
    """As :func:`vesk.render.steps.spans_of`, from the entry (and a generator's runs when they can be read)."""
    shown_start = loaded.shown_start(entry)
    runs = loaded.runs(entry)
    if runs:
        return [(run.start if run.start is not None else shown_start, run.end if run.end is not None else loaded.last)
                for run in runs]
    end = entry.end if loaded.returned(entry) else loaded.last
    return [(shown_start if shown_start is not None else end, end)]
