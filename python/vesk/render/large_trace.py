"""A trace of many calls in the viewer: the first screen from its stored outline,
the whole call index read in the background.

:class:`OutlineTrace` answers the requests of the tree's top levels as
:class:`~vesk.render.indexed_viewer_data.IndexedTrace` does (the same JSON),
from the outline's calls only: those above the depth whose stored levels fit
:data:`FIRST_SCREEN_BYTES`. :class:`LargeTrace` holds it and the whole
index's reading; requests that need every call (deeper children, search, a
range of the chart, the function table) wait for that reading.
"""

from __future__ import annotations

import collections
import threading
import time
from typing import Optional

from vesk import db as store
from vesk import reader
from vesk.index import entries as layout
from vesk.index.building import OUTLINE_DEPTH
from vesk.index.call_outline import OutlineIndex, load_stored_outline
from vesk.index.chart_coverage import load_stored_coverage
from vesk.index.tree import RecordReader, thread_order
from vesk.render.indexed_viewer_data import IndexedTrace
from vesk.render.start_order import StartOrder

LARGE_TRACE_CALLS = 2_000_000
"""Traces of at least this many calls are opened as large ones (``vesk view --large-trace-calls``)."""

FIRST_SCREEN_BYTES = 4 << 20
"""Stored (compressed) bytes of outline levels read at most for the first screen."""

INDEX_SECONDS_PER_CALL = 1e-6
"""About how long reading the whole index takes per call: what its progress is told by."""

START_ORDER = "start order"
"""The key of the calls ordered by start (:class:`~vesk.render.start_order.StartOrder`) among the derived."""

_WORDS = layout.ENTRY_SIZE // 4
_DOUBLES = layout.ENTRY_SIZE // 8


def stored_call_count(db, trace_id) -> Optional[int]:
    """The trace's calls as its stored outline counts them; None when it has no outline."""
    from vesk.index.reading import _tables
    from vesk.store.location import normalise
    from vesk.store.reading import CURRENT, _reader, _reading

    db = normalise(db)
    connection, stored_layout = _reader(db)
    if stored_layout != CURRENT:
        return None
    with _reading(db, trace_id), connection.lock:
        if "call_outline" not in _tables(connection):
            return None
        row = connection.execute("SELECT max(calls) FROM call_outline WHERE trace_id = ?", (trace_id,)).fetchone()
    return row[0] if row and type(row[0]) is int else None


def first_screen_depth(db, trace_id, budget: int = FIRST_SCREEN_BYTES) -> int:
    """The outline's levels (1: the roots only, at most OUTLINE_DEPTH) whose stored bytes fit ``budget``."""
    from vesk.store.location import normalise
    from vesk.store.reading import _reader, _reading

    db = normalise(db)
    connection, _ = _reader(db)
    with _reading(db, trace_id), connection.lock:
        sizes = dict(connection.execute(
            "SELECT depth, sum(length(data)) FROM call_outline WHERE trace_id = ? GROUP BY depth",
            (trace_id,)).fetchall())
    depth, used = 1, sizes.get(0, 0)
    while depth < OUTLINE_DEPTH and used + (sizes.get(depth) or 0) <= budget:
        used += sizes.get(depth) or 0
        depth += 1
    return depth


class OutlineTree:
    """The tree queries of :class:`~vesk.index.tree.IndexTree` over an outline's calls (by number)."""

    def __init__(self, outline: OutlineIndex):
        words = memoryview(outline.entries).cast("I")
        numbers = words[0::_WORDS].tolist()
        self.numbers = numbers
        self.parents = dict(zip(numbers, words[1::_WORDS].tolist()))
        self.depths = dict(zip(numbers, words[2::_WORDS].tolist()))
        self.threads_of = dict(zip(numbers, words[4::_WORDS].tolist()))
        self._children: dict = collections.defaultdict(list)
        for number in numbers:
            parent = self.parents[number]
            if parent:
                self._children[parent - 1].append(number)

    def children(self, number: int) -> "list[int]":
        return self._children.get(number, [])


class OutlineTrace(IndexedTrace):
    """The calls above ``depth`` of a trace's stored outline, answering as :class:`IndexedTrace`."""

    # The outline's calls only: its index, its tree and their flags and names by number.
    index: OutlineIndex  # type: ignore[assignment]
    tree: OutlineTree  # type: ignore[assignment]
    flags: dict  # type: ignore[assignment]
    name_ids: dict  # type: ignore[assignment]

    def __init__(self, db: str, trace_id: str, info, outline: OutlineIndex, depth: int):  # noqa: PLR0913
        self.trace_id, self.info, self.db = trace_id, info, db
        self.index = outline
        self.depth = depth
        self.tree = OutlineTree(outline)
        self.records = RecordReader(db, trace_id)
        words = memoryview(outline.entries).cast("I")
        self.flags = dict(zip(self.tree.numbers, words[7::_WORDS].tolist()))
        self.name_ids = dict(zip(self.tree.numbers, words[3::_WORDS].tolist()))
        self.first, self.last = self._span()
        self.thread_order = thread_order(outline.threads)
        self.roots_of = {thread: [] for thread in range(len(outline.threads))}
        for number in self.tree.numbers:
            if not self.tree.parents[number]:
                self.roots_of[self.tree.threads_of[number]].append(number)
        self._facts = None
        self._runs: dict = {}
        self._shown_starts: dict = {}
        self._raised_numbers = None
        self._part_sizes = None
        # Numbered depth first within a thread, as far as the first screen's order goes.
        self._depth_first = True
        self._thread_rank = {thread: rank for rank, thread in enumerate(self.thread_order)}
        self._value_texts = None
        self.exited = self._exited_calls()

    @property
    def call_count(self) -> int:
        return sum(self.index.thread_calls)

    def holds(self, number: int) -> bool:
        return number in self.index.positions

    def holds_children_of(self, number: int) -> bool:
        """Whether every child of the call is in the outline."""
        return self.holds(number) and self.tree.depths[number] + 1 < self.depth

    def raised_numbers(self) -> "list[int]":
        if self._raised_numbers is None:
            self._raised_numbers = [number for number, flags in self.flags.items() if flags & layout.RAISED]
        return self._raised_numbers

    def node(self, number: int) -> dict:
        shown = super().node(number)
        if not self.holds_children_of(number):
            # Its children are not read yet: the count below it tells whether it has any.
            shown["n"] = self.index.calls_below.get(number, 0)
        return shown

    def calls_below(self, number: int) -> int:
        return self.index.calls_below.get(number, 0)


class LargeTrace:
    """A trace of many calls: its outline at once, its whole index when read (in the background)."""

    def __init__(self, db: str, trace_id: str, info, outline: OutlineIndex, depth: int):  # noqa: PLR0913
        self.db, self.trace_id, self.info = db, trace_id, info
        self.outline = OutlineTrace(db, trace_id, info, outline, depth)
        self._whole: Optional[IndexedTrace] = None
        self._error: Optional[BaseException] = None
        self._ready = threading.Event()
        self._began = time.monotonic()
        self._lock = threading.Lock()
        self._derived: dict = {}
        self._reading: Optional[threading.Thread] = None

    def stored_coverage(self) -> Optional[bytes]:
        """Where the calls below the roots ran, as stored with the index (merged over the parts);
        None for a trace stored without it."""
        with self._lock:
            if "stored coverage" not in self._derived:
                span = self.outline.last - self.outline.first
                self._derived["stored coverage"] = load_stored_coverage(self.db, self.trace_id, span)
            return self._derived["stored coverage"]

    def start_reading(self) -> None:
        """Start reading the whole index, in the background (once the first screen is served: the
        reading holds the store's connection a while)."""
        with self._lock:
            if self._reading is None:
                self._began = time.monotonic()
                self._reading = threading.Thread(target=self._read_whole, name=f"vesk view: index of {self.trace_id}",
                                                 daemon=True)
                self._reading.start()

    def _read_whole(self) -> None:
        try:
            whole = IndexedTrace(self.db, self.trace_id)
            # What a search or an opened call first needs of every call, made here rather than then.
            whole.tree.children(0)
            whole._numbered_depth_first()  # noqa: SLF001
            order = StartOrder(whole.index.entries, whole.last - whole.first)
            with self._lock:
                self._derived[START_ORDER] = order
            self._whole = whole
        except BaseException as error:  # noqa: BLE001 - told to every request that waits for it
            self._error = error
        self._ready.set()

    @property
    def call_count(self) -> int:
        return self.outline.call_count

    @property
    def thread_count(self) -> int:
        return self.outline.thread_count

    def ready(self) -> bool:
        return self._ready.is_set()

    def whole(self) -> IndexedTrace:
        """The trace's whole index, waiting for its reading."""
        self.start_reading()
        self._ready.wait()
        if self._error is not None:
            raise self._error
        assert self._whole is not None
        return self._whole

    def status(self) -> dict:
        """Whether the whole index is read, and about how far its reading is (by the time it takes per call)."""
        if self.ready():
            return {"ready": True, "progress": 1.0, "error": str(self._error) if self._error else None}
        if self._reading is None:
            return {"ready": False, "progress": 0.0, "error": None}
        expected = max(self.call_count * INDEX_SECONDS_PER_CALL, 0.1)
        return {"ready": False, "progress": min((time.monotonic() - self._began) / expected, 0.95), "error": None}

    def derived(self, key: str, make):
        """``make(whole index)`` made once (function totals, the chart's coverage)."""
        whole = self.whole()
        with self._lock:
            if key not in self._derived:
                self._derived[key] = make(whole)
            return self._derived[key]


def open_large(db: str, trace_id: str, large_from: int) -> Optional[LargeTrace]:
    """The trace as a large one when its outline counts at least ``large_from`` calls; None otherwise
    (or when it has no outline: it is then read whole, as a small one)."""
    info = reader.resolve(trace_id, db)
    full_id = info.trace_id if info is not None else trace_id
    info = info if info is not None else store.trace_info(db, full_id)
    calls = stored_call_count(db, full_id)
    if calls is None or calls < large_from:
        return None
    depth = first_screen_depth(db, full_id)
    outline = load_stored_outline(db, full_id, depth)
    if outline is None:
        return None
    # As many levels as fit, or as every part's outline keeps.
    return LargeTrace(db, full_id, info, outline, outline.depth)
