"""How long the viewer takes to show a large trace's first screen (its summary and
the first page of roots), read whole and read from its call index, and the
most memory each process held (its peak resident size).

    .venv/bin/python scripts/measure_viewer_first_screen.py [CALLS]

Traces a program of about CALLS calls (1,000,000 by default) with `vesk run`
into a temporary store, then measures each way in a fresh process, so that
neither profits from the other's reading.
"""
from __future__ import annotations

import json
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

PROGRAM = '''
import sys


class Order:
    def __init__(self, number):
        self.number = number

    def total(self, prices):
        return sum(price(n) for n in prices)


def price(n):
    return n % 7


def batch(start):
    # 242 calls: itself, its list comprehension, and per order 6
    return [Order(n).total(range(3)) for n in range(start, start + 40)]


for start in range(0, int(sys.argv[1]) // 242):
    batch(start)
'''

MEASURE = '''
import json, resource, sys, time
from vesk.viewer import api
from vesk.render import viewer_data

db, trace_id, way = sys.argv[1:4]
began = time.perf_counter()
if way == "index":
    loaded = api.open_trace(db, trace_id)
else:
    from vesk import reader
    loaded = viewer_data.LoadedTrace(reader.load(trace_id, db=db))
summary = api.summary(loaded)
first_roots = api.roots(loaded, 0)
first_screen = time.perf_counter() - began
began = time.perf_counter()
opened = api.detail(loaded, first_roots["calls"][-1]["i"])
detail = time.perf_counter() - began
print(json.dumps({"way": type(loaded).__name__, "calls": summary["calls"], "first_screen_s": round(first_screen, 2),
                  "detail_s": round(detail, 4),
                  "max_rss_mb": round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3)}))
'''


def main(calls: int) -> None:
    with tempfile.TemporaryDirectory() as root:
        program, db = Path(root) / "orders.py", Path(root) / "traces.sqlite3"
        program.write_text(textwrap.dedent(PROGRAM))
        subprocess.run([sys.executable, "-m", "vesk", "run", "--db", str(db), "--budget", "0", str(program),
                        str(calls)], cwd=root, check=True, capture_output=True)
        from vesk import db as store

        trace_id = store.list_traces(str(db), limit=1)[0].trace_id
        for way in ("whole", "index"):
            measured = subprocess.run([sys.executable, "-c", MEASURE, str(db), trace_id, way],
                                      check=True, capture_output=True, text=True)
            print(json.dumps(json.loads(measured.stdout)))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
