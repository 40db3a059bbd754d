"""Fuzzing the readers with mutated trace documents and mutated stored chunks.

A real document, written by the tracer, is mutated (bytes flipped, cut out,
inserted, repeated, the end cut off), stored, and read through every reader:
`vesk.load`, the terminal tree, both exports (from the whole trace and
streamed), the viewer's answers and the import's check.  Each must either
read it or raise DamagedTraceError; any other exception fails.  Where the
call index was made from the mutated document itself, the streamed export
must give the same events as the whole-trace one.

In CI the run is short.  For a longer one:
    VESK_FUZZ_EXAMPLES=200000 VESK_FUZZ_DEADLINE_MS=5000 bash scripts/test.sh tests/reading/test_reading_fuzz.py
(the deadline makes any example slower than it a failure); the same under the
sanitizer build with `bash scripts/test.sh --sanitize ...`, as CI runs it.
"""
import io
import itertools
import json
import os
import textwrap
from collections import Counter

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vesk
from vesk import db
from vesk.index.summary import read_summary
from vesk.render import chrome, speedscope, streamed_export
from vesk.render.tree import Style, TreeRenderer
from vesk.store import connections
from vesk.store.document import check_trace_document
from vesk.viewer import api

from conftest import ProfilerObject, load_functions, tracing

EXAMPLES = int(os.environ.get("VESK_FUZZ_EXAMPLES", "25"))
DEADLINE = int(os.environ["VESK_FUZZ_DEADLINE_MS"]) if os.environ.get("VESK_FUZZ_DEADLINE_MS") else None
TRACE = "trc_" + "FUZZ".ljust(26, "0")

PROGRAM = textwrap.dedent("""
    import threading

    class Box:
        def __init__(self, items):
            self.items = items

    def leaf(n, box):
        if n == 3:
            raise ValueError("three")
        return {"n": n, "box": box, "nested": [[n], {"k": (n, n * 1.5)}]}

    def work(count):
        box = Box(list(range(5)))
        results = []
        for n in range(count):
            try:
                results.append(leaf(n, box))
            except ValueError:
                results.append(None)
        return results

    def run():
        worker = threading.Thread(target=work, args=(3,), name="helper")
        worker.start()
        work(6)
        worker.join()
""")


@pytest.fixture(scope="module")
def document(tmp_path_factory):
    program = load_functions(PROGRAM, str(tmp_path_factory.mktemp("program") / "app.py"))
    with tracing(ProfilerObject(trace_id=TRACE, config={"threading": True})) as zorv:
        program["run"]()
        return zorv.build_trace()


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """A new store path for each example."""
    folder = tmp_path_factory.mktemp("fuzz")
    return (str(folder / f"store{number}.sqlite3") for number in itertools.count())


# Each mutation: (kind, where in the bytes as a fraction, a length, bytes to insert).
mutation = st.tuples(
    st.sampled_from(["flip", "delete", "insert", "repeat", "truncate"]),
    st.floats(min_value=0, max_value=1, exclude_max=True),
    st.integers(min_value=1, max_value=64),
    st.binary(min_size=1, max_size=16),
)


def mutate(data, mutations) -> bytes:
    data = bytearray(data)
    for kind, where, length, inserted in mutations:
        at = int(where * len(data)) if data else 0
        if kind == "flip" and data:
            data[at] ^= inserted[0] or 0xFF
        elif kind == "delete":
            del data[at:at + length]
        elif kind == "insert":
            data[at:at] = inserted
        elif kind == "repeat":
            data[at:at] = data[at:at + length]
        elif kind == "truncate":
            del data[at:]
    return bytes(data)


def read_everywhere(store, index_matches=True):
    """Read the trace through every reader; DamagedTraceError is the only failure allowed.

    ``index_matches``: the stored call index was made from the stored document, so the
    streamed export, which takes its times from the index, must give the whole-trace
    renderers' events (a chunk damaged after the save leaves the index as it was)."""
    try:
        trace = vesk.load(TRACE, db=store)
        TreeRenderer(Style(colour=False, unicode=True), 120).render(trace, io.StringIO())
        for format in (chrome, speedscope):
            json.dumps(format.render(trace), allow_nan=False)
        for form in ("chrome", "speedscope"):
            assert_streamed_export(store, form, trace if index_matches else None)
        loaded = api.LoadedTrace(trace)
        answers = [api.summary(loaded), api.timeline(loaded), api.search(loaded, "leaf")]
        answers += [api.detail(loaded, index) for index in range(min(len(loaded.calls), 50))]
        json.dumps(answers, allow_nan=False)
        db.list_traces(store)
    except db.DamagedTraceError as error:
        assert error.trace_id == TRACE and TRACE in str(error)


def assert_streamed_export(store, form, trace):
    """The streamed export gives valid JSON; with ``trace``, the events its renderer gives."""
    out = io.StringIO()
    facts = streamed_export.TraceFacts(TRACE, db.trace_info(store, TRACE), read_summary(store, TRACE))
    streamed_export.export(form, out, store, facts)
    new = json.loads(out.getvalue())
    if trace is None:
        return
    old = json.loads(json.dumps((chrome if form == "chrome" else speedscope).render(trace), allow_nan=False))
    if form == "chrome":
        assert Counter(map(as_text, new["traceEvents"])) == Counter(map(as_text, old["traceEvents"]))
    else:
        frames_of = lambda document: document["shared"]["frames"]  # noqa: E731
        assert [Counter((e["type"], as_text(frames_of(new)[e["frame"]]), e["at"]) for e in profile["events"])
                for profile in new["profiles"]] == \
               [Counter((e["type"], as_text(frames_of(old)[e["frame"]]), e["at"]) for e in profile["events"])
                for profile in old["profiles"]]


def as_text(value):
    return json.dumps(value, sort_keys=True)


def stored_chunk(store):
    import sqlite3

    with sqlite3.connect(store) as connection:
        return connection.execute("SELECT data FROM trace_chunks WHERE trace_id = ?", (TRACE,)).fetchone()[0]


def replace_chunk(store, data):
    import sqlite3

    with sqlite3.connect(store) as connection:
        connection.execute("UPDATE trace_chunks SET data = ? WHERE trace_id = ?", (data, TRACE))


fuzz_settings = settings(
    max_examples=EXAMPLES, deadline=DEADLINE, database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


@fuzz_settings
@given(mutations=st.lists(mutation, min_size=1, max_size=8))
def test_mutated_documents_are_read_or_refused_clearly(document, stores, mutations):
    store = next(stores)
    mutated = mutate(document, mutations)
    problem = check_trace_document(mutated, TRACE)
    assert problem is None or isinstance(problem, str)
    try:
        db.save_trace(store, TRACE, mutated)
        read_everywhere(store)
    finally:
        connections.close_all()


@fuzz_settings
@given(mutations=st.lists(mutation, min_size=1, max_size=4))
def test_mutated_stored_chunks_are_read_or_refused_clearly(document, stores, mutations):
    store = next(stores)
    try:
        db.save_trace(store, TRACE, document)
        connections.close_all()
        replace_chunk(store, mutate(stored_chunk(store), mutations))
        read_everywhere(store, index_matches=False)
    finally:
        connections.close_all()
