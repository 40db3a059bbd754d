"""The trace store, on an SQLite file and on a PostgreSQL server alike.

Every test runs on both engines through the `store_db` fixture, except where
a case only exists for one of them (the first SQLite layout, file modes).
Columns are checked with plain SQL through the engines' own drivers.
"""
import gc
import json
import re
import os
import shlex
import sqlite3
import stat
import subprocess
import sys
import textwrap
import threading
import time

import msgpack
import pytest

from vesk.store.schema import SCHEMA_VERSION

import vesk.db
from vesk import db
from vesk.store import compression, connections
from vesk.store.location import is_server_url
from vesk.store.schema import SCHEMA_VERSION

from conftest import decode, load_functions, tracing


def query(store, sql, params=()):
    """Rows of a plain SQL query ("?" placeholders), through the engine's driver."""
    if is_server_url(store):
        import psycopg

        with psycopg.connect(store) as connection:
            return connection.execute(sql.replace("?", "%s"), params).fetchall()
    with sqlite3.connect(store) as connection:
        return connection.execute(sql, params).fetchall()


def python(code, *args, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=300, env=env)


# ---------------------------------------------------------------- documents


def mixed_document(size):
    """Bytes that compress in places and not in others."""
    pattern = b"frame record " * 64
    random_part = os.urandom(size // 4)
    body = (pattern * (size // len(pattern) + 1))[: size - len(random_part)]
    return body[: len(body) // 2] + random_part + body[len(body) // 2:]


@pytest.mark.parametrize("document, chunk_size, method", [
    (b"\xc0", None, "zstd"),
    (b"", None, "zstd"),
    (mixed_document(1_000_000), 64 * 1024, "zstd"),
    (mixed_document(1_000_000), 64 * 1024, "zlib"),
    (mixed_document(20_000_000), None, "zstd"),
], ids=["tiny", "empty", "chunked-zstd", "chunked-zlib", "larger-than-a-chunk"])
def test_documents_round_trip_byte_for_byte(store_db, monkeypatch, document, chunk_size, method):
    if chunk_size:
        monkeypatch.setattr(compression, "CHUNK_SIZE", chunk_size)
    monkeypatch.setattr(compression, "default_method", lambda: method)

    db.save_trace_in_sqlite(store_db, "trc_doc", timeout=5, msgpack=document)

    assert db.load_trace(store_db, "trc_doc") == document
    assert db.load_trace(store_db, "trc_missing") is None
    chunks = query(store_db, "SELECT chunk, compression, length(data) FROM trace_chunks"
                             " WHERE trace_id = ? ORDER BY chunk", ("trc_doc",))
    expected_chunks = max(1, -(-len(document) // compression.CHUNK_SIZE))
    assert [row[0] for row in chunks] == list(range(expected_chunks))
    assert {row[1] for row in chunks} <= {method, "none"}
    assert all(row[2] <= compression.CHUNK_SIZE for row in chunks)
    if len(document) > 1000:
        assert method in {row[1] for row in chunks}
        assert sum(row[2] for row in chunks) < len(document)
    (size,), = query(store_db, "SELECT size FROM traces WHERE trace_id = ?", ("trc_doc",))
    assert size == len(document)


def test_a_failure_compressing_a_large_document_aside_keeps_it_in_a_file(store_db, tmp_path, monkeypatch):
    """A document of several chunks is compressed on a thread of its own while its index is made:
    what fails there fails the save as it would in place, and the document is kept."""
    import vesk.store as store_package

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(compression, "CHUNK_SIZE", 64 * 1024)
    records = [{"type": "frame", "event": "call", "frame_id": f"frm_{n}", "qualname": "m.f", "path": "m.py:1",
                "locals": {"text": "x" * 200}} for n in range(2000)]
    document = msgpack.packb({"trace_id": "trc_aside", "frames_of_interest": records})
    threads = []

    def failing(compressed_document):
        threads.append(threading.current_thread())
        raise OSError("no room to compress")

    monkeypatch.setattr(store_package, "compress_document", failing)
    with pytest.raises(db.TraceNotStoredError) as raised:
        db.save_trace(store_db, "trc_aside", document, timeout=5)

    assert threads and threads[0] is not threading.main_thread()
    assert "no room to compress" in str(raised.value)
    assert open(raised.value.kept_at, "rb").read().endswith(document)
    assert db.load_trace(store_db, "trc_aside") is None


PIECES = {
    "nothing": [],
    "one small piece": [b"abc"],
    "pieces within a chunk": [b"ab", memoryview(b"cdef"), b""],
    "exactly a chunk": [b"a" * 8, b"b" * 8],
    "across chunks": [b"a" * 5, b"b" * 30, b"c" * 2],
    "one large piece": [bytes(range(50))],
}


@pytest.mark.parametrize("pieces", PIECES.values(), ids=list(PIECES))
def test_pieces_are_cut_into_chunks_as_the_whole_would_be(pieces):
    whole = b"".join(pieces)
    chunks = [bytes(chunk) for chunk in compression.chunks_of_pieces(iter(pieces), chunk_size=16)]
    assert chunks == [bytes(chunk) for chunk in compression.chunks(whole, chunk_size=16)]


@pytest.mark.parametrize("entries", [b"\x01" * 100, memoryview(b"\x02" * 100), b"\x03" * 70_000],
                         ids=["small bytes", "small view", "large"])
def test_a_part_index_packs_as_its_map_would(entries):
    from vesk.index.building import packed_in_pieces

    fields = {"format": 3, "entries": entries, "names": [["m.f", "m.py"]]}
    assert b"".join(bytes(piece) for piece in packed_in_pieces(fields)) == msgpack.packb(
        {**fields, "entries": bytes(entries)}, use_bin_type=True)


def traced_program(tmp_path):
    return load_functions(textwrap.dedent("""
        import threading

        def leaf(n):
            return n * 2

        def work(save):
            total = leaf(1)
            save()
            return total + leaf(2)

        def in_thread():
            worker = threading.Thread(target=leaf, args=(5,), name="helper")
            worker.start()
            worker.join()
    """), str(tmp_path / "program" / "app.py"))


@pytest.fixture
def saved_documents(monkeypatch):
    """The documents the tracer hands to the store, in order."""
    documents = []
    real = vesk.db.save_trace_in_sqlite

    def save(db_path, trace_id, *, timeout, msgpack):
        documents.append(msgpack)
        return real(db_path, trace_id, timeout=timeout, msgpack=msgpack)

    monkeypatch.setattr(vesk.db, "save_trace_in_sqlite", save)
    return documents


def test_columns_describe_the_stored_trace(store_db, tmp_path, make_profiler, saved_documents):
    program = traced_program(tmp_path)
    profiler = make_profiler(db_path=store_db, config={"threading": True}, trace_id="trc_columns")
    before = time.time()
    with tracing(profiler) as zorv:
        program["leaf"](3)
        program["in_thread"]()
        zorv.save_request_in_db()
    document = decode(saved_documents[0])

    (info,) = db.list_traces(store_db)
    main_id = document["main_thread_id"]
    (worker_id, worker_records), = document["frames"].items()
    assert info.trace_id == "trc_columns"
    assert before <= info.created_at <= time.time()
    assert info.source == "tests"
    assert info.command_line == shlex.join(sys.argv)
    assert info.pid == os.getpid()
    assert info.thread_records == {str(main_id): len(document["frames_of_interest"]),
                                   str(worker_id): len(worker_records)}
    assert info.records == len(document["frames_of_interest"]) + len(worker_records) > 2
    assert info.threads == 2
    assert info.size == len(saved_documents[0])
    assert info.main_thread_id == main_id
    assert (info.parts, info.incomplete, info.test_nodeid, info.outcome) == (1, False, None, None)
    # The same facts in plain SQL.
    rows = query(store_db, "SELECT source, pid, records, threads, size FROM traces")
    assert rows == [("tests", os.getpid(), info.records, 2, info.size)]
    (version,), = query(store_db, "SELECT schema_version FROM vesk_schema")
    assert version == SCHEMA_VERSION


def test_later_saves_of_a_process_are_parts_read_back_in_order(
        store_db, tmp_path, make_profiler, saved_documents):
    program = traced_program(tmp_path)
    profiler = make_profiler(db_path=store_db, trace_id="trc_parts")
    with tracing(profiler) as zorv:
        # The save inside work() ends part 1 between work's call and its return.
        program["work"](zorv.save_request_in_db)
        zorv.save_request_in_db()

    first, second = saved_documents
    assert db.stored_parts(store_db, "trc_parts") == [1, 2]
    assert db.load_trace(store_db, "trc_parts", part=1) == first
    assert db.load_trace(store_db, "trc_parts", part=2) == second
    assert db.load_trace(store_db, "trc_parts") == first
    records = [record for _, record in db.iter_records(store_db, "trc_parts")]
    expected = decode(first)["frames_of_interest"] + decode(second)["frames_of_interest"]
    assert records == expected
    frames = [(r["co_name"], r["event"]) for r in records
              if r.get("type") == "frame" and r["co_name"] in ("work", "leaf")]
    assert frames == [("work", "call"), ("leaf", "call"), ("leaf", "return"),
                      ("leaf", "call"), ("leaf", "return"), ("work", "return")]
    calls = {r["frame_id"] for r in records if r.get("event") == "call" and r["co_name"] == "work"}
    returns = {r["frame_id"] for r in records if r.get("event") == "return" and r["co_name"] == "work"}
    assert calls == returns and len(calls) == 1
    (info,) = db.list_traces(store_db)
    assert (info.parts, info.records, info.size) == (2, len(records), len(first) + len(second))


def test_iter_records_keeps_threads_apart(store_db, tmp_path, make_profiler, saved_documents):
    program = traced_program(tmp_path)
    profiler = make_profiler(db_path=store_db, config={"threading": True}, trace_id="trc_threads")
    with tracing(profiler) as zorv:
        program["in_thread"]()
        zorv.save_request_in_db()
    document = decode(saved_documents[0])

    pairs = list(db.iter_records(store_db, "trc_threads"))

    main_id = document["main_thread_id"]
    expected = [(main_id, r) for r in document["frames_of_interest"]]
    expected += [(tid, r) for tid, records in document["frames"].items() for r in records]
    assert pairs == expected
    assert {tid for tid, _ in pairs} == {main_id, *document["frames"]} and len(document["frames"]) == 1


# ---------------------------------------------------------------- metadata


def test_listing_filters_on_the_columns(store_db):
    cases = [
        ("trc_a", {"source": "pytest", "test_nodeid": "t.py::test_one", "outcome": "passed"}),
        ("trc_b", {"source": "pytest", "test_nodeid": "t.py::test_two", "outcome": "failed"}),
        ("trc_c", {"source": "vesk run"}),
        ("trc_d", {"source": "pytest", "test_nodeid": "u.py::test_100%_one", "outcome": "passed"}),
    ]
    for index, (trace_id, fields) in enumerate(cases):
        db.save_trace(store_db, trace_id, b"\xc0", fields=fields, created_at=1000.0 + index)

    def ids(**filters):
        return [info.trace_id for info in db.list_traces(store_db, **filters)]

    assert ids() == ["trc_d", "trc_c", "trc_b", "trc_a"]
    assert ids(source="pytest") == ["trc_d", "trc_b", "trc_a"]
    assert ids(outcome="passed") == ["trc_d", "trc_a"]
    assert ids(test="test_two") == ["trc_b"]
    assert ids(test="100%") == ["trc_d"]
    assert ids(test="t.py::test_") == ["trc_b", "trc_a"]
    assert ids(since=1001.5) == ["trc_d", "trc_c"]
    assert ids(source="pytest", limit=1) == ["trc_d"]
    assert ids(source="nobody") == []
    assert db.list_trace_ids(store_db) == ["trc_a", "trc_b", "trc_c", "trc_d"]


def test_trace_ids_are_stored_verbatim(store_db):
    for trace_id in ["x'); DROP TABLE traces; --", 'trc_"quoted"', "trc_ünïcode_☃", "?", "%s"]:
        db.save_trace_in_sqlite(store_db, trace_id, timeout=5, msgpack=trace_id.encode())
        assert db.load_trace(store_db, trace_id) == trace_id.encode()
    assert len(db.list_traces(store_db)) == 5


def first_layout_file(path, documents):
    """A database as the first vesk wrote it."""
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE IF NOT EXISTS traces ("
                           "trace_id TEXT PRIMARY KEY, created_at REAL, data BLOB)")
        for index, (trace_id, document) in enumerate(documents.items()):
            connection.execute("INSERT INTO traces VALUES (?, ?, ?)",
                               (trace_id, 1000.0 + index, document))
    connection.close()


def test_a_first_layout_file_is_read_and_upgraded_in_place(tmp_path, make_profiler):
    path = str(tmp_path / "old.sqlite3")
    profiler = make_profiler(trace_id="trc_old_real", source="vesk run")
    with tracing(profiler) as zorv:
        load_functions("def f():\n    return 1\nf()\n", str(tmp_path / "app.py"))
        real_document = zorv.build_trace()
    documents = {"trc_old_real": real_document, "trc_old_raw": b"\x81\xa1a\x01"}
    first_layout_file(path, documents)

    # Read as it is, without changing it.
    assert db.list_trace_ids(path) == ["trc_old_real", "trc_old_raw"]
    assert db.load_trace(path, "trc_old_raw") == b"\x81\xa1a\x01"
    assert [info.source for info in db.list_traces(path)] == [None, None]
    records = [record for _, record in db.iter_records(path, "trc_old_real")]
    assert records == decode(real_document)["frames_of_interest"]
    assert [r["event"] for r in records if r["co_name"] == "f"] == ["call", "return"]
    assert query(path, "SELECT name FROM sqlite_master WHERE name = 'vesk_schema'") == []

    db.save_trace_in_sqlite(path, "trc_new", timeout=5, msgpack=b"\xc0")

    assert db.list_trace_ids(path) == ["trc_old_real", "trc_old_raw", "trc_new"]
    for trace_id, document in documents.items():
        assert db.load_trace(path, trace_id) == document
    info = db.trace_info(path, "trc_old_real")
    assert (info.created_at, info.source, info.records, info.pid) == (1000.0, "vesk run", len(records), None)
    assert query(path, "SELECT schema_version FROM vesk_schema") == [(SCHEMA_VERSION,)]
    assert query(path, "SELECT name FROM sqlite_master WHERE name = 'traces_v1'") == []


def execute_directly(store, *statements):
    connections.close_all()
    if is_server_url(store):
        import psycopg

        with psycopg.connect(store, autocommit=True) as connection:
            for statement in statements:
                connection.execute(statement)
    else:
        with sqlite3.connect(store) as connection:
            for statement in statements:
                connection.execute(statement)


def test_a_version_2_store_is_read_as_it_is_and_gains_the_outcome_columns(store_db):
    db.set_trace_metadata("trc_before", outcome="passed", duration=1.5)
    db.save_trace_in_sqlite(store_db, "trc_before", timeout=5, msgpack=b"\xc0")
    # The layout of version 2: no exit status, no outcome detail.
    execute_directly(store_db, "ALTER TABLE traces DROP COLUMN exit_status",
                     "ALTER TABLE traces DROP COLUMN outcome_detail",
                     "UPDATE vesk_schema SET schema_version = 2")

    [before] = db.list_traces(store_db)
    assert (before.trace_id, before.outcome, before.exit_status, before.outcome_detail) == (
        "trc_before", "passed", None, None)
    assert db.trace_info(store_db, "trc_before").duration == 1.5
    assert query(store_db, "SELECT schema_version FROM vesk_schema") == [(2,)]  # readers change nothing

    db.set_trace_metadata("trc_after", outcome="failed", exit_status=3, outcome_detail="SystemExit(3)")
    db.save_trace_in_sqlite(store_db, "trc_after", timeout=5, msgpack=b"\xc0")

    assert query(store_db, "SELECT schema_version FROM vesk_schema") == [(SCHEMA_VERSION,)]
    assert [(info.trace_id, info.outcome, info.exit_status, info.outcome_detail)
            for info in db.list_traces(store_db)] == [
        ("trc_after", "failed", 3, "SystemExit(3)"), ("trc_before", "passed", None, None)]
    assert [info.trace_id for info in db.list_traces(store_db, outcome="failed")] == ["trc_after"]


def test_a_newer_schema_is_refused(store_db):
    db.save_trace_in_sqlite(store_db, "trc_1", timeout=5, msgpack=b"\xc0")
    connections.close_all()
    if is_server_url(store_db):
        import psycopg

        with psycopg.connect(store_db, autocommit=True) as connection:
            connection.execute("UPDATE vesk_schema SET schema_version = 99")
    else:
        with sqlite3.connect(store_db) as connection:
            connection.execute("UPDATE vesk_schema SET schema_version = 99")

    with pytest.raises(db.TraceNotStoredError, match="schema version 99"):
        db.save_trace(store_db, "trc_2", b"\xc0", timeout=5)
    with pytest.raises(RuntimeError, match="schema version 99"):
        db.list_traces(store_db)


# ---------------------------------------------------------------- never replace


def test_a_forked_child_saving_the_same_id_is_stored_beside(store_db):
    db.save_trace_in_sqlite(store_db, "trc_same", timeout=5, msgpack=b"parent")
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            db.save_trace_in_sqlite(store_db, "trc_same", timeout=5, msgpack=b"child")
            # Releasing the connections inherited from the parent leaves the parent's intact.
            connections._inherited.clear()
            gc.collect()
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    # The parent's connection still works after the child has ended.
    db.save_trace_in_sqlite(store_db, "trc_same", timeout=5, msgpack=b"parent again")

    traces = {info.trace_id: info for info in db.list_traces(store_db)}
    assert len(traces) == 2
    (beside,) = [info for info in traces.values() if info.trace_id != "trc_same"]
    assert beside.original_trace_id == "trc_same" and beside.pid == pid
    assert db.load_trace(store_db, beside.trace_id) == b"child"
    assert db.stored_parts(store_db, "trc_same") == [1, 2]
    assert db.load_trace(store_db, "trc_same", part=1) == b"parent"
    assert db.load_trace(store_db, "trc_same", part=2) == b"parent again"


CONCURRENT_SAVER = """
    import sys
    from vesk import db
    store, worker, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for index in range(count):
        # Half the ids are the same in every process.
        trace_id = f"trc_shared_{index}" if index % 2 else f"trc_{worker}_{index}"
        db.save_trace_in_sqlite(store, trace_id, timeout=60, msgpack=f"{worker}/{index}".encode())
"""


def test_processes_saving_at_once_store_everything(store_db):
    processes, saves = 8, 200
    db.save_trace_in_sqlite(store_db, "trc_setup", timeout=5, msgpack=b"\xc0")
    workers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(CONCURRENT_SAVER),
                                 store_db, str(worker), str(saves)], stderr=subprocess.PIPE, text=True)
               for worker in range(processes)]
    errors = [worker.communicate(timeout=600)[1] for worker in workers]
    assert [worker.returncode for worker in workers] == [0] * processes, errors

    infos = db.list_traces(store_db)
    assert len(infos) == processes * saves + 1
    documents = {db.load_trace(store_db, info.trace_id) for info in infos}
    assert documents == {b"\xc0"} | {f"{w}/{i}".encode() for w in range(processes) for i in range(saves)}
    for index in range(1, saves, 2):
        same = [info for info in infos if f"trc_shared_{index}" in (info.trace_id, info.original_trace_id)]
        assert len(same) == processes


FIRST_SAVER = """
    import os, sys, time
    from vesk import db
    store, go = sys.argv[1], sys.argv[2]
    while not os.path.exists(go):
        time.sleep(0.001)
    db.save_trace(store, f"trc_first_{os.getpid()}", b"\\xc0", timeout=60)
"""


def test_processes_creating_a_new_store_at_once_store_everything(tmp_path):
    # Several processes open a store that does not exist yet at the same
    # moment: each must wait for the others, not fail with "locked".
    for round_ in range(5):
        store, go = str(tmp_path / f"round{round_}" / "new.sqlite3"), tmp_path / f"go{round_}"
        workers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(FIRST_SAVER), store, str(go)],
                                    stderr=subprocess.PIPE, text=True) for _ in range(4)]
        time.sleep(0.3)  # let them all reach the starting line
        go.write_text("go")
        errors = [worker.communicate(timeout=120)[1] for worker in workers]
        assert [worker.returncode for worker in workers] == [0] * 4, errors
        assert len(db.list_traces(store)) == 4


# ---------------------------------------------------------------- failures


@pytest.fixture
def locked_store(store_db):
    """The store with its tables, write-locked by another connection until `unlock()`."""
    db.save_trace_in_sqlite(store_db, "trc_before", timeout=5, msgpack=b"\x01")
    if is_server_url(store_db):
        import psycopg

        holder = psycopg.connect(store_db)
        holder.execute("LOCK TABLE traces IN ACCESS EXCLUSIVE MODE")
        release = holder.commit
    else:
        holder = sqlite3.connect(store_db, isolation_level=None, check_same_thread=False)
        holder.execute("BEGIN EXCLUSIVE")
        release = lambda: holder.in_transaction and holder.execute("COMMIT")  # noqa: E731
    lock = threading.Lock()

    def unlock():
        with lock:
            release()

    try:
        yield store_db, unlock
    finally:
        unlock()
        holder.close()


def test_a_locked_store_past_the_timeout_keeps_the_trace_in_a_file(locked_store, tmp_path,
                                                                   monkeypatch):
    store, unlock = locked_store
    monkeypatch.chdir(tmp_path)
    failed_before = len(db.failed_saves())
    started = time.monotonic()
    document = msgpack.packb({"trace_id": "trc_new", "frames_of_interest": [{"kept": b"\x00"}]})
    with pytest.raises(db.TraceNotStoredError) as raised:
        db.save_trace(store, "trc_new", document, timeout=1)
    assert 0.8 < time.monotonic() - started < 30
    error = raised.value
    assert error.kept_at and os.path.isfile(error.kept_at)
    assert f"kept in {error.kept_at}" in str(error) and "vesk import" in str(error)
    expected_directory = tmp_path / ".vesk" if is_server_url(store) else os.path.dirname(store)
    assert os.path.dirname(error.kept_at) == str(expected_directory)
    assert stat.S_IMODE(os.stat(error.kept_at).st_mode) == 0o600
    (failure,) = db.failed_saves()[failed_before:]
    assert failure["trace_id"] == "trc_new" and failure["kept_at"] == error.kept_at
    assert "lock" in failure["reason"]
    unlock()
    assert db.load_trace(store, "trc_new") is None

    loaded = subprocess.run([sys.executable, "-m", "vesk", "import", error.kept_at, "--db", store],
                            capture_output=True, text=True, timeout=120)

    assert loaded.returncode == 0, loaded.stderr
    assert "stored as trace trc_new" in loaded.stderr
    assert db.load_trace(store, "trc_new") == document
    assert not os.path.exists(error.kept_at)


def test_a_locked_store_is_waited_for_within_the_timeout(locked_store):
    store, unlock = locked_store
    outcome = {}

    def save():
        try:
            db.save_trace_in_sqlite(store, "trc_new", timeout=60, msgpack=b"\x02")
            outcome["result"] = "saved"
        except Exception as error:  # noqa: BLE001 - the error is what is checked
            outcome["result"] = error

    worker = threading.Thread(target=save, daemon=True)
    worker.start()
    time.sleep(0.5)
    assert worker.is_alive()
    unlock()
    worker.join(60)
    assert outcome.get("result") == "saved"
    assert db.load_trace(store, "trc_new") == b"\x02"


@pytest.mark.parametrize("url, shown", [
    ("postgresql://ann:s3cret@db.example:5432/traces", "postgresql://ann:***@db.example:5432/traces"),
    ("postgres://ann:p%40ss@h/t?sslmode=require", "postgres://ann:***@h/t?sslmode=require"),
    ("postgresql://h/t?user=ann&password=s3cret", "postgresql://h/t?user=ann&password=***"),
    ("postgresql://ann@h/t", "postgresql://ann@h/t"),
    ("/data/traces.sqlite3", "/data/traces.sqlite3"),
])
def test_passwords_are_masked(url, shown):
    assert db.masked(url) == shown
    assert db.scrub(f"failed for {url} (password s3cret, p@ss)", url).count("***") >= (
        1 if "***" in shown else 0)
    for secret in ("s3cret", "p%40ss", "p@ss"):
        if secret in url:
            assert secret not in db.scrub(f"{url} {secret}", url)


def test_an_unreachable_server_keeps_the_trace_and_hides_the_password(tmp_path, monkeypatch):
    server = pytest.importorskip("conftest").postgres_server_url()
    import urllib.parse

    parts = urllib.parse.urlsplit(server)
    wrong = parts._replace(netloc=f"vesk:wrong-pass-w0rd@{parts.hostname}:{parts.port}").geturl()
    monkeypatch.chdir(tmp_path)

    with pytest.raises(db.TraceNotStoredError) as raised:
        db.save_trace(wrong, "trc_x", b"\xc0", timeout=5)

    message = str(raised.value)
    assert "wrong-pass-w0rd" not in message and "vesk:***@" in message
    assert raised.value.__cause__ is None and raised.value.__context__ is not None
    assert "wrong-pass-w0rd" not in repr(db.failed_saves())
    assert os.path.dirname(raised.value.kept_at) == str(tmp_path / ".vesk")
    header = open(raised.value.kept_at, "rb").read()
    assert b"wrong-pass-w0rd" not in header


def test_store_files_are_private(tmp_path):
    path = tmp_path / "private" / "traces.sqlite3"
    old_umask = os.umask(0)
    try:
        db.save_trace_in_sqlite(str(path), "trc_1", timeout=5, msgpack=b"\xc0")
        files = {name: stat.S_IMODE(os.stat(path.parent / name).st_mode)
                 for name in os.listdir(path.parent)}
    finally:
        os.umask(old_umask)
        connections.close_all()
    assert files == {"traces.sqlite3": 0o600, "traces.sqlite3-wal": 0o600,
                     "traces.sqlite3-shm": 0o600}
    assert stat.S_IMODE(os.stat(path.parent).st_mode) == 0o700


def test_a_save_by_the_tracer_that_fails_keeps_the_records_in_a_file_once(
        locked_store, tmp_path, monkeypatch, caplog, saved_documents):
    from vesk.profiler import Profiler
    from vesk.store.aside import read_kept_trace

    store, unlock = locked_store
    monkeypatch.chdir(tmp_path)
    program = traced_program(tmp_path)
    profiler = Profiler({"sqlite_busy_timeout": 1}, db_path=store, trace_id="trc_kept")
    with profiler:
        program["leaf"](4)

    with pytest.raises(db.TraceNotStoredError) as raised:
        profiler.save()

    header, document = read_kept_trace(raised.value.kept_at)
    assert document == saved_documents[0] and header["trace_id"] == "trc_kept"
    assert [r["co_name"] for r in decode(document)["frames_of_interest"]].count("leaf") == 2
    assert any(raised.value.kept_at in message for message in caplog.messages)
    # The records are in the file, not held again for the next save.
    assert "leaf" not in [r["co_name"] for r in decode(profiler.build_trace())["frames_of_interest"]]
    unlock()


LONG_PROGRAM = """
    import sys
    from vesk.profiler import Profiler

    def step(index):
        payload = {"index": index, "text": "x" * 100}
        return len(payload)

    def loop(count):
        return sum(step(index) for index in range(count))

    store, count, killed = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "kill"
    profiler = Profiler({"memory_limit": 20_000}, db_path=store, trace_id="trc_long", source="long")
    profiler.start()
    loop(count)
    if killed:
        # Tell the test the loop is done, then wait, still tracing, to be killed.
        print("looped", flush=True)
        sys.stdin.read()
    profiler.stop()
    profiler.save()
"""


def run_long_program(tmp_path, store, count, ending):
    """Runs LONG_PROGRAM to its end ("finish"), or ("kill") kills it with SIGKILL
    once it has finished its loop and its first parts are in the store."""
    script = tmp_path / "long_program.py"
    script.write_text(textwrap.dedent(LONG_PROGRAM))
    command = [sys.executable, str(script), store, str(count), ending]
    if ending == "finish":
        return subprocess.run(command, capture_output=True, text=True, timeout=300)
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        announced = process.stdout.readline()  # "" if the program ended instead
        if announced == "looped\n":
            assert db.stored_parts(store, "trc_long"), "the loop ended with no part stored"
        process.kill()
        stdout, stderr = process.communicate(timeout=300)
    finally:
        process.kill()
    return subprocess.CompletedProcess(command, process.returncode, announced + stdout, stderr)


def frame_pairs(records):
    calls = [r["frame_id"] for r in records if r.get("type") == "frame" and r["event"] == "call"]
    returns = [r["frame_id"] for r in records if r.get("type") == "frame" and r["event"] == "return"]
    return calls, returns


def test_a_long_trace_is_saved_in_parts_past_the_memory_limit(store_db, tmp_path):
    result = run_long_program(tmp_path, store_db, 2000, "finish")

    assert result.returncode == 0, result.stderr
    info = db.trace_info(store_db, "trc_long")
    parts = db.stored_parts(store_db, "trc_long")
    assert info.parts == len(parts) > 5 and parts == list(range(1, len(parts) + 1))
    assert info.incomplete is False
    for part in parts:
        document = decode(db.load_trace(store_db, "trc_long", part=part))
        assert document["trace_id"] == "trc_long" and document["meta"]["source"] == "long"
    records = [record for _, record in db.iter_records(store_db, "trc_long")]
    assert info.records == len(records)
    steps = [r for r in records if r.get("co_name") == "step"]
    assert [r["event"] for r in steps] == ["call", "return"] * 2000
    # Every call has its return, in order, though many pairs fall across parts.
    calls, returns = frame_pairs(records)
    # (The loop's generator expression is one frame, resumed at each step: its id repeats.)
    step_calls = [r["frame_id"] for r in steps if r["event"] == "call"]
    assert sorted(calls) == sorted(returns) and len(set(step_calls)) == len(step_calls)
    first_part = decode(db.load_trace(store_db, "trc_long", part=1))["frames_of_interest"]
    opened = {r["frame_id"] for r in first_part if r.get("event") == "call"}
    closed = {r["frame_id"] for r in first_part if r.get("event") == "return"}
    assert opened - closed, "no call of the first part returns in a later part"


def test_parts_stored_before_a_kill_stay_readable_and_marked_incomplete(store_db, tmp_path):
    result = run_long_program(tmp_path, store_db, 2000, "kill")

    assert result.returncode == -9, result.stderr
    info = db.trace_info(store_db, "trc_long")
    assert info.incomplete is True and info.parts > 5
    records = [record for _, record in db.iter_records(store_db, "trc_long")]
    assert len(records) == info.records
    steps = [r for r in records if r.get("co_name") == "step"]
    # What the parts stored hold: the loop's first steps, in order and without a gap. The
    # records held in memory at the kill are lost; which those are depends on where the last
    # part was cut (at the loop's very end, every step is stored).
    assert 1000 < len(steps) <= 4000
    assert [r["locals"]["index"] for r in steps if r["event"] == "call"] == list(range((len(steps) + 1) // 2))
    assert [info.trace_id for info in db.list_traces(store_db) if info.incomplete] == ["trc_long"]


@pytest.mark.parametrize("shown", [True, False], ids=["asked", "not-asked"])
def test_a_long_save_shows_its_progress_when_asked(store_db, monkeypatch, shown):
    import io

    from vesk.store import progress

    stream = io.StringIO()
    monkeypatch.setattr(compression, "CHUNK_SIZE", 100_000)
    monkeypatch.setattr(progress, "DELAY", 0.0)
    monkeypatch.setattr(progress, "_INTERVAL", 0.0)
    monkeypatch.setattr(progress, "_settings", {"stream": stream if shown else None})

    db.save_trace(store_db, "trc_progress", mixed_document(1_000_000))

    if not shown:
        assert stream.getvalue() == ""
        return
    updates = stream.getvalue().split("\r")[1:]
    # One update per statement's chunks (four of 0.1 MB).
    assert updates[:-1] == [f"vesk: storing trace trc_progress part 1: {done} of 1.0 MB" for done in ("0.4", "0.8", "1.0")]
    assert re.fullmatch(r"vesk: stored trace trc_progress part 1: 1\.0 MB in \d+\.\d s\n", updates[-1])
