"""The viewer's requests: the traces it has read, kept for the next request,
and the data it serves of them (made by :mod:`vesk.render.viewer_data`)."""

from __future__ import annotations

import threading
from collections import OrderedDict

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
    """The last few traces opened, read once each (the reading is the slow part)."""

    def __init__(self, db: str):
        self.db = db
        self._traces: OrderedDict = OrderedDict()
        self._lock = threading.Lock()

    def get(self, trace_id: str) -> LoadedTrace:
        with self._lock:
            if trace_id in self._traces:
                self._traces.move_to_end(trace_id)
                return self._traces[trace_id]
            loaded = LoadedTrace(reader.load(trace_id, db=self.db))
            self._traces[trace_id] = loaded
            while len(self._traces) > KEPT_TRACES:
                self._traces.popitem(last=False)
            return loaded
