"""The viewer's requests: the traces it has opened, kept for the next request,
and the data it serves of them: from the trace's call index
(:mod:`vesk.render.indexed_viewer_data`), or, when the index cannot be read,
from the whole trace (:mod:`vesk.render.viewer_data`)."""

from __future__ import annotations

import logging
import threading
from collections import OrderedDict
from concurrent.futures import Future
from typing import Union

from vesk import reader
from vesk import db as store
from vesk.db import DamagedStoreError
from vesk.render import indexed_viewer_data as indexed
from vesk.render import viewer_data as whole
from vesk.render.indexed_viewer_data import IndexedTrace
from vesk.render.large_trace import LARGE_TRACE_CALLS, LargeTrace, open_large
from vesk.render.viewer_data import LIST_PAGE, LIST_PAGE_MOST, LoadedTrace, trace_list  # noqa: F401

logger = logging.getLogger("vesk")

OpenTrace = Union[IndexedTrace, LoadedTrace, LargeTrace]

KEPT_TRACES = 3


class TraceCache:
    """The last few traces opened, read once each (the reading is the slow part).

    A trace is read outside the cache's lock: requests for other traces go on
    meanwhile, and requests for the same trace wait for that one reading.  A
    reading that failed is not kept; the next request tries again.
    """

    def __init__(self, db: str, large_from: int = LARGE_TRACE_CALLS):
        self.db = db
        self.large_from = large_from
        self._traces: OrderedDict = OrderedDict()
        self._loading: dict = {}  # trace id -> Future of the reading under way
        self._lock = threading.Lock()

    def get(self, trace_id: str) -> OpenTrace:
        with self._lock:
            if trace_id in self._traces:
                self._traces.move_to_end(trace_id)
                return self._traces[trace_id]
            loading = self._loading.get(trace_id)
            if loading is not None:
                reading = False
            else:
                reading = True
                loading = self._loading[trace_id] = Future()
        if not reading:
            return loading.result()
        try:
            loaded = open_trace(self.db, trace_id, self.large_from)
        except BaseException as error:
            with self._lock:
                del self._loading[trace_id]
            loading.set_exception(error)
            raise
        with self._lock:
            del self._loading[trace_id]
            self._traces[trace_id] = loaded
            while len(self._traces) > KEPT_TRACES:
                self._traces.popitem(last=False)
        loading.set_result(loaded)
        return loaded


def open_trace(db: str, trace_id: str, large_from: int = LARGE_TRACE_CALLS) -> OpenTrace:
    """The trace from its stored outline when it has ``large_from`` calls or more (its whole index
    read meanwhile), else from its call index; read whole only when its index cannot be read."""
    try:
        large = open_large(db, trace_id, large_from)
        if large is not None:
            return large
        return IndexedTrace(db, trace_id)
    except DamagedStoreError as error:
        logger.warning("vesk view: %s; reading the whole trace instead", error)
        return LoadedTrace(reader.load(trace_id, db=db))


def _views(loaded: OpenTrace):
    return indexed if isinstance(loaded, IndexedTrace) else whole


def call_count(loaded: OpenTrace) -> int:
    return loaded.call_count if isinstance(loaded, (IndexedTrace, LargeTrace)) else len(loaded.calls)


def thread_count(loaded: OpenTrace) -> int:
    return loaded.thread_count if isinstance(loaded, (IndexedTrace, LargeTrace)) else len(loaded.trace.threads)


# A large trace answers from its outline what the outline holds, else from its whole index
# (waiting for its reading).

def _shown(loaded: OpenTrace, number: "int | None" = None) -> OpenTrace:
    return _large_shown(loaded, number) if isinstance(loaded, LargeTrace) else loaded


def _large_shown(loaded: LargeTrace, number: "int | None" = None) -> IndexedTrace:
    if loaded.ready() or (number is not None and not loaded.outline.holds(number)):
        return loaded.whole()
    return loaded.outline


def summary(loaded: OpenTrace) -> dict:
    if not isinstance(loaded, LargeTrace):
        return _views(loaded).summary(loaded)
    shown = indexed.summary(_large_shown(loaded))
    shown["calls"] = loaded.call_count
    shown["large"] = dict(loaded.status(), outline_depth=loaded.outline.depth)
    return shown


def roots(loaded: OpenTrace, thread_index: int, offset: int = 0) -> dict:
    shown = loaded.outline if isinstance(loaded, LargeTrace) else loaded
    return _views(shown).roots(shown, thread_index, offset)


def children(loaded: OpenTrace, index: int, offset: int = 0) -> dict:
    if isinstance(loaded, LargeTrace):
        shown = loaded.outline if loaded.outline.holds_children_of(index) else loaded.whole()
        return indexed.children(shown, index, offset)
    return _views(loaded).children(loaded, index, offset)


def detail(loaded: OpenTrace, index: int) -> dict:
    shown = _shown(loaded, index)
    return _views(shown).detail(shown, index)


def search(loaded: OpenTrace, pattern: str, regex: bool = False) -> dict:
    shown = loaded.whole() if isinstance(loaded, LargeTrace) else loaded
    return _views(shown).search(shown, pattern, regex)


def timeline(loaded: OpenTrace) -> dict:
    shown = loaded.whole() if isinstance(loaded, LargeTrace) else loaded
    return _views(shown).timeline(shown)


def status(loaded: OpenTrace) -> dict:
    """How far the reading of a large trace's whole index is (a trace of another size is read whole)."""
    return loaded.status() if isinstance(loaded, LargeTrace) else {"ready": True, "progress": 1.0, "error": None}


def chart_range(loaded: OpenTrace, start: float, end: float, pixels: int) -> bytes:
    """The calls of a time range of a large trace, bounded by the pixels (see :mod:`vesk.render.chart_view`)."""
    from vesk.render.chart_view import range_chart

    if not isinstance(loaded, LargeTrace):
        raise LookupError("only a large trace's chart is sent by ranges")
    return range_chart(loaded, start, end, pixels)


def functions(loaded: OpenTrace) -> dict:
    """A large trace's per-function totals (the page sums a smaller trace's calls itself)."""
    from vesk.render.chart_view import function_totals

    if not isinstance(loaded, LargeTrace):
        raise LookupError("the page sums the functions of this trace itself")
    return function_totals(loaded)


def function_links(loaded: OpenTrace, name: str) -> dict:
    """A large trace's function's callers and callees (the page sums a smaller trace's itself)."""
    from vesk.render.chart_view import function_links as links_of

    if not isinstance(loaded, LargeTrace):
        raise LookupError("the page sums the callers and callees of this trace itself")
    try:
        return links_of(loaded, int(name))
    except ValueError:
        raise LookupError(f"no function {name!r}") from None


def chart(loaded: OpenTrace) -> bytes:
    """Every call in columns, for the flame chart and the per-function table (see :mod:`vesk.render.chart_data`);
    for a large trace, its coarse chart (:mod:`vesk.render.chart_view`)."""
    from vesk.render.chart_data import chart_data
    from vesk.render.chart_view import coarse_chart

    if isinstance(loaded, LargeTrace):
        data = coarse_chart(loaded)
        loaded.start_reading()  # the first screen is served
        return data
    data = chart_data(loaded)
    if isinstance(loaded, IndexedTrace):
        # The first screen is served: the texts a search of values needs are made meanwhile.
        loaded.value_texts().start()
    return data


def row(loaded: OpenTrace, index: int) -> dict:
    """One call's row of the tree, with the numbers of the calls above it (for revealing it)."""
    if isinstance(loaded, LargeTrace):
        return _large_shown(loaded, index).node_with_path(index)
    if isinstance(loaded, IndexedTrace):
        return loaded.node_with_path(index)
    call = loaded.calls[index]
    return dict(whole.node(loaded, call), path=whole.ancestry(call))


def value_search(loaded: OpenTrace, pattern: str, regex: bool) -> dict:
    if isinstance(loaded, LargeTrace):
        whole_trace = loaded.whole()
        whole_trace.value_texts().start()
        return indexed.value_search(whole_trace, pattern, regex)
    return _views(loaded).value_search(loaded, pattern, regex)


STORE_SEARCH_MOST = 200


def store_search(db: str, query: dict) -> dict:
    """Calls of the functions ``q`` names across every stored trace, newest first (as ``vesk calls``);
    ``arg`` as NAME=VALUE narrows them by an argument's recorded text."""
    from vesk import query as questions

    pattern = query.get("q", "").strip()
    if not pattern:
        raise ValueError("give a function name to search the store for")
    arg = None
    if query.get("arg"):
        name, equals, value = query["arg"].partition("=")
        if not equals or not name.strip():
            raise ValueError("arg must be NAME=VALUE")
        arg = {name.strip(): value}
    raised = True if query.get("raised") == "1" else None
    found = questions.calls(pattern, db, arg=arg, raised=raised, limit=STORE_SEARCH_MOST + 1)
    return {"pattern": pattern, "more": len(found) > STORE_SEARCH_MOST,
            "calls": [call.to_json() for call in found[:STORE_SEARCH_MOST]]}


def diff(db: str, a: str, b: str) -> dict:
    """The comparison of two stored traces (as ``vesk diff --format json``), with their titles."""
    from vesk import diff as comparing

    ids = []
    for name in (a, b):
        if not name:
            raise ValueError("give the two traces to compare as a and b")
        info = reader.resolve(name, db)
        info = info if info is not None else store.trace_info(db, name)
        if info is None:
            raise LookupError(f"no trace {name}")
        ids.append(info)
    comparison = comparing.compare(db, ids[0].trace_id, ids[1].trace_id).to_json()
    comparison["titles"] = [info.test_nodeid or info.command_line or info.trace_id for info in ids]
    comparison["outcomes"] = [info.outcome for info in ids]
    return comparison
