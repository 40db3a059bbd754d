"""Damaged and hostile stores, read through every reader on both engines.

Each row of the table damages one trace (or the whole store) of a store that
also holds a sound trace, then reads it through `vesk show`, both exports,
`vesk list`, `vesk.load` and the viewer's API.  Every reader gives one clear
line (exit status 1, or a JSON error), or reads the trace flagged
incomplete, or reads what can be read; never a traceback, and the sound
trace stays readable.
"""
import http.client
import json
import math
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import urllib.parse
import zlib

import msgpack
import pytest
import zstandard

import vesk
from vesk import cli, db
from vesk.store import compression, connections
from vesk.store.location import is_server_url
from vesk.viewer.server import ViewerServer

from conftest import ProfilerObject, decode, load_functions, tracing

GOOD = "trc_" + "GOOD".ljust(26, "0")
BAD = "trc_" + "BAD".ljust(26, "0")

PROGRAM = textwrap.dedent("""
    def leaf(n):
        return {"n": n, "twice": [n, n]}

    def work(save, n):
        total = [leaf(i) for i in range(n)]
        save()
        return len(total) + len(leaf(n))
""")


@pytest.fixture(scope="module")
def part_documents(tmp_path_factory):
    """Three documents of one real trace, saved in parts: calls open across parts."""
    program = load_functions(PROGRAM, str(tmp_path_factory.mktemp("program") / "app.py"))
    documents = []
    with tracing(ProfilerObject(trace_id=BAD)) as zorv:
        program["work"](lambda: documents.append(zorv.build_trace()), 40)
        program["work"](lambda: documents.append(zorv.build_trace()), 40)
        documents.append(zorv.build_trace())
    return documents


def sql(store, statement, params=()):
    """Run one statement through the engine's own driver, outside vesk."""
    connections.close_all()  # vesk's connections must see the store afresh
    if is_server_url(store):
        import psycopg

        with psycopg.connect(store, autocommit=True) as connection:
            connection.execute(statement.replace("?", "%s"), params)
    else:
        connection = sqlite3.connect(store)
        try:
            with connection:
                connection.execute(statement, params)
        finally:
            connection.close()  # closed now: a connection left to the collector may write later


def set_chunk(store, method, data, *, part=1, size=None):
    """Part `part` of BAD becomes one chunk of `method` holding `data` (declared `size`)."""
    sql(store, "DELETE FROM trace_chunks WHERE trace_id = ? AND part = ?", (BAD, part))
    sql(store, "INSERT INTO trace_chunks (trace_id, part, chunk, compression, data) VALUES (?, ?, 0, ?, ?)",
        (BAD, part, method, data))
    if size is not None:
        sql(store, "UPDATE trace_parts SET chunks = 1, size = ? WHERE trace_id = ? AND part = ?", (size, BAD, part))


def original(store, part=1):
    return db.load_trace(store, BAD, part=part)


def zstd_bomb(size, declared):
    """A zstd frame of a few hundred KB that gives `size` zero bytes."""
    packer = zstandard.ZstdCompressor(level=1).compressobj(size=size if declared else -1)
    block = bytes(1024 * 1024)
    pieces = [packer.compress(block) for _ in range(size // len(block))]
    return b"".join(pieces) + packer.flush()


def zlib_bomb(size):
    packer = zlib.compressobj(1)
    block = bytes(1024 * 1024)
    return b"".join(packer.compress(block) for _ in range(size // len(block))) + packer.flush()


BOMB = 256 * 1024 * 1024


def reshape_records(store, change):
    """Part 1 of BAD rewritten with `change(record)` applied to each of its records."""
    document = decode(original(store))
    for record in document["frames_of_interest"]:
        change(record)
    packed = msgpack.packb(document, use_bin_type=True)
    packed = packed.replace(msgpack.packb(NESTED), b"\x91" * 1000 + b"\xc0")
    set_chunk(store, "none", packed, size=len(packed))


def wrong_types(record):
    if record.get("type") != "frame":
        return
    record.update(timestamp="noon", frame_id=[1, 2], qualname=7, co_name=None, path=["x"],
                  thread_native_id={"a": 1}, thread=[3], user_code_call_site="here")


def nan_times(record):
    if record.get("type") == "frame":
        record["timestamp"] = {"call": math.nan, "return": math.inf}[record["event"]]


NESTED = "nested-value-goes-here"


def deeply_nested(record):
    record["locals"] = {"deep": NESTED}  # replaced by 1000 nested lists once packed


# What the readers must give: "error" (one line naming the trace), "skipped"
# (vesk list leaves the row out and says so; reading it is an error), "incomplete"
# (read and flagged, the missing part named), "loads" (read as well as it can be),
# "store" (the whole store is refused, clearly).
CASES = {
    "zstd chunk damaged": ("error", "chunk 0", lambda s: set_chunk(
        s, "zstd", (lambda data: data[:4] + b"\xff" * 8 + data[12:])(
            zstandard.ZstdCompressor().compress(original(s))))),
    "zstd chunk cut short": ("error", "zstd data is damaged", lambda s: set_chunk(
        s, "zstd", (lambda data: data[: len(data) // 2])(zstandard.ZstdCompressor().compress(original(s))))),
    "zlib chunk cut short": ("error", "zlib data is cut short", lambda s: set_chunk(
        s, "zlib", (lambda data: data[: len(data) // 2])(zlib.compress(original(s))))),
    "chunk row missing": ("error", "chunk 0 of 1 is missing", lambda s: sql(
        s, "DELETE FROM trace_chunks WHERE trace_id = ? AND part = 2", (BAD,))),
    "unknown compression": ("error", "unknown compression method 'brotli'", lambda s: sql(
        s, "UPDATE trace_chunks SET compression = 'brotli' WHERE trace_id = ? AND part = 1", (BAD,))),
    "chunk longer than its part": ("error", "more than the", lambda s: set_chunk(
        s, "none", original(s) + b"\x00" * 10)),
    "chunks shorter than their part": ("error", "bytes of the", lambda s: sql(
        s, "UPDATE trace_parts SET size = size + 5 WHERE trace_id = ? AND part = 1", (BAD,))),
    "zstd bomb, size declared": ("error", "declares 268435456 bytes", lambda s: set_chunk(
        s, "zstd", zstd_bomb(BOMB, declared=True))),
    "zstd bomb, size not declared": ("error", "larger than the", lambda s: set_chunk(
        s, "zstd", zstd_bomb(BOMB, declared=False))),
    "zlib bomb": ("error", "decompresses to more than", lambda s: set_chunk(s, "zlib", zlib_bomb(BOMB))),
    "document not a trace": ("error", "cannot be decoded", lambda s: set_chunk(
        s, "none", b"\x93\x01\x02", size=3)),
    "document cut short": ("error", "cannot be decoded", lambda s: (lambda data: set_chunk(
        s, "none", data[: len(data) // 2], size=len(data) // 2))(original(s))),
    "records of the wrong types": ("loads", None, lambda s: reshape_records(s, wrong_types)),
    "NaN and infinite times": ("loads", None, lambda s: reshape_records(s, nan_times)),
    "values nested 1000 deep": ("loads", None, lambda s: reshape_records(s, deeply_nested)),
    "part missing in the middle": ("incomplete", "part 2 missing", lambda s: sql(
        s, "DELETE FROM trace_parts WHERE trace_id = ? AND part = 2", (BAD,))),
    "created_at not a time": ("skipped", "created_at is", lambda s: sql(
        s, "UPDATE traces SET created_at = ? WHERE trace_id = ?",
        ("yesterday" if not is_server_url(s) else math.nan, BAD))),
    "thread_records not JSON": ("skipped", "thread_records is", lambda s: sql(
        s, "UPDATE traces SET thread_records = '{\"1\": ' WHERE trace_id = ?", (BAD,))),
    "chunk stored as text": ("error", "stored as str", lambda s: sql(
        s, "UPDATE trace_chunks SET data = 'plain text' WHERE trace_id = ?", (BAD,))),
    "newer schema_version": ("store", "schema version 99", lambda s: sql(
        s, "UPDATE vesk_schema SET schema_version = 99")),
    "database of random bytes": ("store", "file is not a database", lambda s: scramble_file(s)),
}
SQLITE_ONLY = {"chunk stored as text", "database of random bytes"}


def scramble_file(store):
    connections.close_all()
    for suffix in ("-wal", "-shm"):
        if os.path.exists(store + suffix):
            os.remove(store + suffix)
    with open(store, "wb") as file:
        file.write(os.urandom(64 * 1024))


@pytest.fixture
def damaged(request, store_db, part_documents, monkeypatch):
    """The store with GOOD (one part) and BAD (three parts), BAD then damaged as the case says."""
    name = request.param
    if name in SQLITE_ONLY and is_server_url(store_db):
        pytest.skip("a PostgreSQL column cannot hold this")
    monkeypatch.setattr(compression, "default_method", lambda: "zstd")
    db.save_trace(store_db, GOOD, part_documents[2])
    for index, document in enumerate(part_documents):
        db.save_trace(store_db, BAD, document, incomplete=index < 2)
    kind, message, damage = CASES[name]
    # The index written at the save goes with the damage: readers make it again from the documents.
    sql(store_db, "DELETE FROM call_index WHERE trace_id = ?", (BAD,))
    damage(store_db)
    connections.close_all()
    return store_db, kind, message


def run(capsys, *argv):
    """(exit status, standard output, standard error) of a vesk command run here."""
    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def viewer(damaged):
    store = damaged[0]
    server = ViewerServer(store, "127.0.0.1", 0, require_token=False)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


def api(port, path):
    """(status, decoded JSON) of GET `path` from the viewer's API."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        assert response.getheader("Content-Type").startswith("application/json")
        return response.status, json.loads(response.read())
    finally:
        connection.close()


def one_line(err):
    lines = err.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in err, err
    return lines[0]


@pytest.mark.parametrize("damaged", list(CASES), indirect=True)
def test_every_reader_handles_the_damage(damaged, viewer, capsys, tmp_path):
    store, kind, message = damaged
    exports = [("chrome", tmp_path / "bad.chrome.json"), ("speedscope", tmp_path / "bad.speedscope.json")]

    show = run(capsys, "show", BAD, "--db", store)
    exported = [run(capsys, "export", BAD, "--db", store, "--format", f, "-o", str(path)) for f, path in exports]
    listed = run(capsys, "list", "--db", store)
    summary = api(viewer, f"/api/traces/{BAD}")
    listing = api(viewer, "/api/traces")

    if kind == "store":
        for status, out, err in [show, *exported, listed]:
            assert status == 1 and message in one_line(err)
        assert run(capsys, "show", GOOD, "--db", store)[0] == 1
        with pytest.raises(db.DamagedStoreError, match=message):
            vesk.load(GOOD, db=store)
        assert summary[0] == listing[0] == 422 and message in listing[1]["error"]
        return

    # The sound trace is never hurt.
    good_status, good_out, good_err = run(capsys, "show", GOOD, "--db", store)
    assert good_status == 0 and "work" in good_out and good_err == ""
    assert api(viewer, f"/api/traces/{GOOD}")[0] == 200
    listed_ids = [line.split()[0] for line in listed[1].splitlines()[1:]]
    assert listed[0] == 0 and GOOD in listed_ids
    assert GOOD in [entry["trace_id"] for entry in listing[1]]

    if kind in ("error", "skipped"):
        for status, out, err in [show, *exported]:
            line = one_line(err)
            assert status == 1 and BAD in line and message in line
        with pytest.raises(db.DamagedTraceError, match=message) as raised:
            vesk.load(BAD, db=store)
        assert raised.value.trace_id == BAD
        assert summary[0] == 422 and message in summary[1]["error"] and BAD in summary[1]["error"]
    if kind == "skipped":
        assert BAD not in listed_ids and message in one_line(listed[2]) and BAD in listed[2]
        assert BAD not in [entry["trace_id"] for entry in listing[1]]
    else:
        assert BAD in listed_ids and listed[2] == ""
    if kind == "incomplete":
        for status, out, err in [show, *exported]:
            assert status == 0 and one_line(err).endswith(f"trace {BAD} is incomplete: {message}")
        trace = vesk.load(BAD, db=store)
        assert trace.incomplete and trace.missing_parts == [2]
        assert summary[0] == 200 and summary[1]["incomplete"] and summary[1]["missing_parts"] == [2]
    if kind == "loads":
        for status, out, err in [show, *exported]:
            assert status == 0 and "Traceback" not in err
        for _, path in exports:
            json.loads(path.read_text())  # valid JSON: no NaN, nothing cut
        assert summary[0] == 200 and summary[1]["calls"] == len(vesk.load(BAD, db=store).calls())
        for index in range(summary[1]["calls"]):
            assert api(viewer, f"/api/traces/{BAD}/calls/{index}")[0] == 200


def test_a_decompression_bomb_costs_a_reader_no_more_than_a_chunk(store_db, part_documents, tmp_path):
    """A 256 MB bomb in a chunk: the reader stops at the chunk's bound, in memory too."""
    db.save_trace(store_db, BAD, part_documents[2])
    set_chunk(store_db, "zstd", zstd_bomb(BOMB, declared=False))
    connections.close_all()
    measured = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""
            import resource, sys
            from vesk import cli
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            status = cli.main(["show", sys.argv[1], "--db", sys.argv[2]])
            after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            print(status, (after - before) * 1024)
        """), BAD, store_db],
        capture_output=True, text=True, timeout=300,
    )
    status, grown = measured.stdout.split()
    assert status == "1" and "larger than the" in measured.stderr
    assert int(grown) < 2 * compression.LARGEST_CHUNK + 16 * 1024 * 1024


@pytest.mark.parametrize("name", ["zstd chunk damaged", "unknown compression", "document cut short"])
def test_a_trace_whose_documents_are_damaged_is_drawn_from_its_index(store_db, part_documents, name):
    """The index written at the save still gives the tree; a call's values, read from the
    damaged document, are one clear error."""
    for index, document in enumerate(part_documents):
        db.save_trace(store_db, BAD, document, incomplete=index < 2)
    kind, message, damage = CASES[name]
    damage(store_db)
    connections.close_all()
    server = ViewerServer(store_db, "127.0.0.1", 0, require_token=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        port = server.server_address[1]
        status, summary = api(port, f"/api/traces/{BAD}")
        assert status == 200 and summary["calls"] > 0
        answers = [api(port, f"/api/traces/{BAD}/calls/{number}") for number in range(summary["calls"])]
    finally:
        server.shutdown()
        server.server_close()
    failed = [answer for status, answer in answers if status != 200]
    assert failed and all(message in answer["error"] and BAD in answer["error"] for answer in failed)
    assert {status for status, _ in answers} <= {200, 422}
