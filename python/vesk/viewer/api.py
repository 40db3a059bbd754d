"""The viewer's requests: the traces it has read, kept for the next request,
and the data it serves of them (made by :mod:`vesk.render.viewer_data`)."""

from __future__ import annotations

import threading
from collections import OrderedDict
from concurrent.futures import Future

from vesk import reader
from vesk.render.viewer_data import (  # noqa: F401  (served by vesk.viewer.server)
    LIST_PAGE,
    LIST_PAGE_MOST,
    LoadedTrace,
    children,
    detail,
    roots,
    search,
    summary,
    timeline,
    trace_list,
)

KEPT_TRACES = 3


class TraceCache:
    """The last few traces opened, read once each (the reading is the slow part).

    A trace is read outside the cache's lock: requests for other traces go on
    meanwhile, and requests for the same trace wait for that one reading.  A
    reading that failed is not kept; the next request tries again.
    """

    def __init__(self, db: str):
        self.db = db
        self._traces: OrderedDict = OrderedDict()
        self._loading: dict = {}  # trace id -> Future of the reading under way
        self._lock = threading.Lock()

    def get(self, trace_id: str) -> LoadedTrace:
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
            loaded = LoadedTrace(reader.load(trace_id, db=self.db))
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
