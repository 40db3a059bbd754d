"""Parts that could not be stored, kept in files, and `vesk import`, which checks
what it loads: on both engines, with real lock timeouts and a really full database."""
import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import msgpack
import pytest

import vesk
from vesk import cli, db
from vesk.store import connections
from vesk.store.aside import SIGNATURE, read_kept_trace
from vesk.store.location import is_server_url, normalise

from conftest import ProfilerObject, load_functions, tracing

TRACE = "trc_" + "KEPT".ljust(26, "0")

PROGRAM = textwrap.dedent("""
    def leaf(n):
        return n * 2

    def work(save, n):
        total = sum(leaf(i) for i in range(n))
        save()
        return total
""")


@pytest.fixture(scope="module")
def part_documents(tmp_path_factory):
    """Four documents of one real trace; each call of work() returns in the part after its own."""
    program = load_functions(PROGRAM, str(tmp_path_factory.mktemp("program") / "app.py"))
    documents = []

    def outer():
        for _ in range(3):
            program["work"](lambda: documents.append(zorv.build_trace()), 5)

    with tracing(ProfilerObject(trace_id=TRACE)) as zorv:
        program["work"](outer, 1)
        documents.append(zorv.build_trace())
    return documents


class StoreLock:
    """Holds the store's write lock from another connection while in a `with` block."""

    def __init__(self, store):
        self.store = store

    def __enter__(self):
        if is_server_url(self.store):
            import psycopg

            self.holder = psycopg.connect(self.store)
            self.holder.execute("LOCK TABLE traces IN ACCESS EXCLUSIVE MODE")
        else:
            self.holder = sqlite3.connect(self.store, isolation_level=None, check_same_thread=False)
            self.holder.execute("BEGIN EXCLUSIVE")
        return self

    def __exit__(self, *exc):
        self.holder.rollback() if is_server_url(self.store) else self.holder.execute("ROLLBACK")
        self.holder.close()


def save_parts(store, documents, failing):
    """Save the documents as the parts of TRACE, the parts numbered in `failing` while the store
    is locked; return the files the failed parts were kept in."""
    kept = []
    for number, document in enumerate(documents, start=1):
        last = number == len(documents)
        if number in failing:
            with StoreLock(store), pytest.raises(db.TraceNotStoredError) as raised:
                db.save_trace(store, TRACE, document, timeout=0.3, incomplete=not last)
            assert f"part {number} of trace {TRACE}" in str(raised.value) or number == 1
            kept.append(raised.value.kept_at)
        else:
            db.save_trace(store, TRACE, document, incomplete=not last)
    return kept


def run(capsys, *argv):
    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def call_tree(store):
    """(roots, calls) of the loaded trace, each call as (name, child count)."""
    trace = vesk.load(TRACE, db=store)
    (thread,) = trace.threads
    return [call.name for call in thread.calls], [(call.name, len(call.children)) for call in trace.calls()]


def whole_tree(tmp_path, documents):
    """The call tree of the trace with every part stored at once, in a store of its own."""
    whole = str(tmp_path / "whole" / "traces.sqlite3")
    save_parts(whole, documents, failing=())
    roots, calls = call_tree(whole)
    # work() holds the other calls of the program (the rest are the test's own frames).
    assert "fixture_module.work" in roots and len(calls) > 20
    return roots, calls


def test_a_part_kept_in_a_file_leaves_a_gap_until_imported_in_its_place(
        store_db, part_documents, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    expected = whole_tree(tmp_path, part_documents)

    (kept,) = save_parts(store_db, part_documents, failing={2})

    info = db.trace_info(store_db, TRACE)
    assert info.incomplete and info.missing_parts == [2] and db.stored_parts(store_db, TRACE) == [1, 3, 4]
    assert vesk.load(TRACE, db=store_db).missing_parts == [2]
    status, _, err = run(capsys, "show", TRACE, "--db", store_db)
    assert status == 0 and f"trace {TRACE} is incomplete: part 2 missing" in err

    status, _, err = run(capsys, "import", kept, "--db", store_db)

    assert status == 0 and f"stored as trace {TRACE}" in err and not os.path.exists(kept)
    info = db.trace_info(store_db, TRACE)
    assert (info.incomplete, info.missing_parts, info.parts) == (False, [], 4)
    assert db.stored_parts(store_db, TRACE) == [1, 2, 3, 4]
    assert call_tree(store_db) == expected


def test_parts_kept_in_files_are_imported_in_order(store_db, part_documents, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    kept = save_parts(store_db, part_documents, failing={2, 3, 4})
    assert db.trace_info(store_db, TRACE).incomplete

    status, _, err = run(capsys, "import", *reversed(kept), "--db", store_db)

    assert status == 0
    assert [line.split(": ")[1] for line in err.splitlines()] == kept  # parts 2, 3, 4
    info = db.trace_info(store_db, TRACE)
    assert (info.incomplete, info.missing_parts) == (False, [])
    assert call_tree(store_db) == whole_tree(tmp_path, part_documents)


def write_kept(path, header, document):
    encoded = json.dumps(header).encode()
    path.write_bytes(SIGNATURE + len(encoded).to_bytes(4, "big") + encoded + document)
    return str(path)


def document_of(trace_id):
    return msgpack.packb({"trace_id": trace_id, "frames_of_interest": [], "frames": {}})


HEADER = {"trace_id": TRACE, "part": 1, "fields": {"incomplete": False}, "writer": "host/1/abc",
          "created_at": 1000.0}

BAD_FILES = {
    "random bytes": (lambda path: path.write_bytes(os.urandom(4096)) and str(path), "it is not a trace kept by vesk"),
    "a signature, then random bytes": (
        lambda path: path.write_bytes(SIGNATURE + b"\x00\x00\x00\x10" + os.urandom(4096)) and str(path),
        "header is not JSON"),
    "a header claiming 4 GB": (
        lambda path: path.write_bytes(SIGNATURE + b"\xff\xff\xff\xff{}") and str(path), "header claims"),
    "a header that is a list": (lambda path: write_kept(path, [TRACE], document_of(TRACE)), "not a JSON object"),
    "a part numbered 0": (lambda path: write_kept(path, {**HEADER, "part": 0}, document_of(TRACE)),
                          "not a number from 1 up"),
    "a part number as text": (lambda path: write_kept(path, {**HEADER, "part": "2"}, document_of(TRACE)),
                              "not a number from 1 up"),
    "an outcome that is a number": (
        lambda path: write_kept(path, {**HEADER, "fields": {"outcome": 5}}, document_of(TRACE)),
        "field outcome has a value of the wrong type"),
    # 0xc1 starts no MessagePack value: random bytes that could start a small map would
    # instead be told as "bytes after its end", now and then.
    "a document of random bytes": (lambda path: write_kept(path, HEADER, b"\xc1" + os.urandom(4095)),
                                   "holds no trace document"),
    "a document of another trace": (lambda path: write_kept(path, HEADER, document_of("trc_other")),
                                    "is of trace 'trc_other'"),
    "a document with bytes after it": (lambda path: write_kept(path, HEADER, document_of(TRACE) + b"\x01"),
                                       "bytes after its end"),
    "a document naming no trace": (lambda path: write_kept(path, HEADER, msgpack.packb({"frames": {}})),
                                   "names no trace"),
}


@pytest.mark.parametrize("case", list(BAD_FILES))
def test_import_refuses_what_is_not_a_kept_trace_of_its_trace(store_db, tmp_path, capsys, case):
    make, message = BAD_FILES[case]
    path = make(tmp_path / "unsaved-x.vesktrace")

    status, _, err = run(capsys, "import", path, "--db", store_db)

    assert status == 1 and err.count("\n") == 1 and err.startswith(f"vesk import: {path}: ")
    assert message in err and "Traceback" not in err
    assert os.path.exists(path) and db.list_traces(store_db) == []


def test_import_goes_only_into_the_store_given(store_db, tmp_path, capsys, monkeypatch):
    elsewhere = tmp_path / "named" / "by" / "the file.sqlite3"
    path = write_kept(tmp_path / "unsaved-y.vesktrace", {**HEADER, "db": str(elsewhere)}, document_of(TRACE))

    # Without --db the store is found as every command finds it, never at the file's path.
    workdir = tmp_path / "work"
    workdir.mkdir()
    monkeypatch.chdir(workdir)
    monkeypatch.delenv("VESK_DB", raising=False)
    status, _, err = run(capsys, "import", path, "--keep")
    assert status == 0, err
    assert not elsewhere.parent.exists()
    assert [info.trace_id for info in db.list_traces(str(workdir / ".vesk" / "traces.sqlite3"))] == [TRACE]
    with pytest.raises(ValueError, match="--db"):
        db.import_kept_trace(path)

    status, _, err = run(capsys, "import", path, "--db", store_db, "--keep")

    assert status == 0 and [info.trace_id for info in db.list_traces(store_db)] == [TRACE]
    assert not (tmp_path / "named").exists()


@pytest.mark.parametrize("numbered", [True, False], ids=["numbered part", "file without a part number"])
def test_importing_a_file_twice_adds_no_second_part(store_db, tmp_path, capsys, numbered):
    header = HEADER if numbered else {key: value for key, value in HEADER.items() if key != "part"}
    path = write_kept(tmp_path / "unsaved-z.vesktrace", header, document_of(TRACE))
    assert run(capsys, "import", path, "--db", store_db, "--keep")[0] == 0

    status, _, err = run(capsys, "import", path, "--db", store_db, "--keep")

    assert status == 1 and ("part 1 of trace" in err if numbered else "holds this document already" in err)
    assert db.stored_parts(store_db, TRACE) == [1] and os.path.exists(path)


def test_a_full_database_reports_why_and_keeps_the_trace(tmp_path):
    store = str(tmp_path / "full" / "traces.sqlite3")
    db.save_trace(store, "trc_small", document_of("trc_small"))
    writer = connections.existing(normalise(store))
    pages = writer.execute("PRAGMA page_count").fetchone()[0]
    writer.execute(f"PRAGMA max_page_count = {pages + 4}")
    big = msgpack.packb({"trace_id": "trc_big", "frames_of_interest": [os.urandom(1024) for _ in range(2000)]})

    with pytest.raises(db.TraceNotStoredError) as raised:
        db.save_trace(store, "trc_big", big)

    assert raised.value.reason == "database or disk is full"
    assert "rollback" not in str(raised.value)
    header, document = read_kept_trace(raised.value.kept_at)
    assert document == big and header["part"] == 1
    connections.close_all()
    assert db.import_kept_trace(raised.value.kept_at, store) == "trc_big"
    assert db.load_trace(store, "trc_big") == big


def test_a_document_that_cannot_be_kept_whole_leaves_no_file(tmp_path):
    """Writes past a file-size limit fail as on a full disk: for the store and for the kept file."""
    store = tmp_path / "limited" / "traces.sqlite3"
    result = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, resource, signal, sys
        import msgpack
        from vesk import db
        store = sys.argv[1]
        db.save_trace(store, "trc_small", msgpack.packb({"trace_id": "trc_small"}))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024 * 1024, 1024 * 1024))
        big = msgpack.packb({"trace_id": "trc_big", "frames_of_interest": [os.urandom(4 * 1024 * 1024)]})
        try:
            db.save_trace(store, "trc_big", big)
        except db.TraceNotStoredError as error:
            print(error.kept_at)
            print(error)
    """), str(store)], capture_output=True, text=True, timeout=120, cwd=tmp_path)

    kept_at, message = result.stdout.splitlines()
    assert kept_at == "None" and "File too large" in message, result.stderr
    assert "rollback" not in message and "could not be kept in a file either" in message
    leftovers = [name for folder in (tmp_path, store.parent) for name in os.listdir(folder)
                 if name.endswith(".vesktrace")]
    assert leftovers == []
