"""The trace document: its exact bytes, draining of the record stores, and saving through vesk.db."""
import struct
import sys
import threading
import time

import msgpack
import pytest

import vesk.db
import vesk.git
import vesk.serialize
import vesk.version
from conftest import decode, detached, records_named, tracing
from vesk import _vesk

WAIT = 30  # seconds; only turns a hang into a failure
DOCUMENT_KEYS = [
    "command_line_args", "current_commit_sha", "frames", "frames_of_interest",
    "main_thread_id", "meta", "timestamp", "trace_id",
]
PREFIX = b"\x88\xb1command_line_args"


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def calls_of(records, *co_names):
    return [(r["co_name"], r["event"]) for r in records_named(records, *co_names)]


@pytest.fixture
def save_calls(monkeypatch):
    """Replaces the SQLite save with a recorder of its arguments."""
    calls = []
    monkeypatch.setattr(vesk.db, "save_trace_in_sqlite", lambda *args, **kwargs: calls.append((args, kwargs)))
    return calls


# Traced workload, in user code.

def document_probe(value):
    return value * 2


def before_failure():
    return "before"


def after_failure():
    return "after"


def failing_save(*args, **kwargs):
    raise OSError("disk full")


def stepped_work(step):
    return step


class MainThreadWithoutNativeId:
    pass


@pytest.mark.parametrize(
    "argv, commit_sha, main_thread_known",
    [(["prog", "-x", "é"], "0123abcd" * 5, True), ([], None, False)],
    ids=["full", "nil-values"],
)
def test_document_without_records_byte_for_byte(argv, commit_sha, main_thread_known, make_profiler, monkeypatch):
    monkeypatch.setattr(sys, "argv", argv)
    monkeypatch.setattr(vesk.git, "COMMIT_SHA", commit_sha)
    monkeypatch.setattr(vesk.version, "__version__", "9.8.7")
    profiler = make_profiler(source="docs", trace_id="trc_EMPTY")
    main_thread_id = threading.main_thread().native_id
    with monkeypatch.context() as patch:
        if not main_thread_known:
            patch.setattr(threading, "main_thread", MainThreadWithoutNativeId)
        vp = detached(profiler)
    document = vp.build_trace()
    timestamp = decode(document)["timestamp"]
    expected = b"".join([
        b"\x88",
        pack("command_line_args"), pack(argv),
        pack("current_commit_sha"), b"\xc0" if commit_sha is None else pack(commit_sha),
        pack("frames"), b"\x80",
        pack("frames_of_interest"), b"\x90",
        pack("main_thread_id"), pack(main_thread_id) if main_thread_known else b"\xc0",
        pack("meta"), b"\x83",
        pack("version"), pack("9.8.7"),
        pack("source"), pack("docs"),
        pack("use_frame_boundaries"), b"\xc3",
        pack("timestamp"), b"\xcb" + struct.pack(">d", timestamp),
        pack("trace_id"), pack("trc_EMPTY"),
    ])
    assert document == expected
    assert document.startswith(PREFIX)
    assert vp.build_trace() == document  # same timestamp, trace id and meta every time


def test_document_holds_the_records_and_building_drains_them(make_profiler):
    profiler = make_profiler(source="svc", trace_id="trc_RECORDS")
    before_creation = time.time()
    with tracing(profiler) as vp:
        document_probe(21)
    raw = vp.build_trace()
    document = decode(raw)

    assert raw.startswith(PREFIX)
    assert list(document) == DOCUMENT_KEYS
    assert list(document["meta"]) == ["version", "source", "use_frame_boundaries"]
    assert document["meta"] == {"version": vesk.version.__version__, "source": "svc", "use_frame_boundaries": True}
    assert document["command_line_args"] == sys.argv
    assert document["current_commit_sha"] == vesk.git.COMMIT_SHA
    assert document["main_thread_id"] == threading.main_thread().native_id
    assert document["trace_id"] == "trc_RECORDS"
    assert document["frames"] == {}
    records = document["frames_of_interest"]
    probe = records_named(records, "document_probe")
    assert [(r["event"], r["arg"], r["locals"]) for r in probe] == [
        ("call", None, {"value": 21}),
        ("return", 42, {"value": 21}),
    ]
    # Smallest encodings, exact counts, records inserted unchanged: re-encoding gives the same bytes.
    assert pack(document) == raw
    # The document's time is the profiler's creation time, not the build time.
    assert before_creation <= document["timestamp"] <= min(r["timestamp"] for r in records)

    again = decode(vp.build_trace())
    assert again["frames"] == {} and again["frames_of_interest"] == []
    for key in ("command_line_args", "current_commit_sha", "main_thread_id", "meta", "timestamp", "trace_id"):
        assert again[key] == document[key]


def test_records_of_other_threads_are_listed_per_thread(make_profiler):
    profiler = make_profiler(config={"threading": True})
    with tracing(profiler) as vp:
        document_probe(1)
        worker = threading.Thread(target=stepped_work, args=(5,), name="doc-worker")
        worker.start()
        worker.join(WAIT)
    assert not worker.is_alive()
    raw = vp.build_trace()
    document = decode(raw)
    assert list(document["frames"]) == [worker.native_id]
    assert calls_of(document["frames"][worker.native_id], "stepped_work", "document_probe") == [
        ("stepped_work", "call"), ("stepped_work", "return"),
    ]
    assert calls_of(document["frames_of_interest"], "stepped_work", "document_probe") == [
        ("document_probe", "call"), ("document_probe", "return"),
    ]
    assert pack(document) == raw


@pytest.mark.parametrize(
    "text, header",
    [
        ("", b"\xa0"),
        ("a" * 31, b"\xbf"),
        ("a" * 32, b"\xd9\x20"),
        ("é" * 16, b"\xd9\x20"),  # the length counts UTF-8 bytes, not characters
        ("a" * 255, b"\xd9\xff"),
        ("a" * 256, b"\xda\x01\x00"),
        ("a" * 65535, b"\xda\xff\xff"),
        ("a" * 65536, b"\xdb\x00\x01\x00\x00"),
    ],
    ids=["0", "31", "32", "32-bytes-of-16-chars", "255", "256", "65535", "65536"],
)
def test_argv_texts_use_the_smallest_string_header(text, header, make_profiler, monkeypatch):
    monkeypatch.setattr(sys, "argv", [text])
    document = detached(make_profiler()).build_trace()
    assert document.startswith(PREFIX + b"\x91" + header + text.encode() + b"\xb2current_commit_sha")


@pytest.mark.parametrize(
    "count, header",
    [(0, b"\x90"), (15, b"\x9f"), (16, b"\xdc\x00\x10"), (65535, b"\xdc\xff\xff"), (65536, b"\xdd\x00\x01\x00\x00")],
)
def test_argv_uses_the_smallest_array_header(count, header, make_profiler, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["x"] * count)
    document = detached(make_profiler()).build_trace()
    assert document.startswith(PREFIX + header + b"\xa1x" * count + b"\xb2current_commit_sha")


@pytest.mark.parametrize(
    "break_inputs, expected, fragments",
    [
        (lambda m: m.setattr(sys, "argv", ["prog", 3]), TypeError, ["'int'", "string"]),
        (lambda m: m.setattr(sys, "argv", "prog --flag"), TypeError, ["'str'", "list"]),
        (lambda m: m.setattr(sys, "argv", 42), TypeError, ["'int'", "sequence"]),
        (lambda m: m.delattr(sys, "argv"), AttributeError, ["argv"]),
        (lambda m: m.setattr(vesk.version, "__version__", 1), TypeError, ["'int'", "string"]),
        (lambda m: m.setattr(vesk.version, "__version__", None), TypeError, ["'NoneType'", "string"]),
        (lambda m: m.delattr(vesk.version, "__version__"), AttributeError, ["__version__"]),
        (lambda m: m.setattr(vesk.git, "COMMIT_SHA", b"0123abcd"), TypeError, ["'bytes'", "string"]),
        (lambda m: m.delattr(vesk.git, "COMMIT_SHA"), AttributeError, ["COMMIT_SHA"]),
        (lambda m: m.setitem(sys.modules, "vesk.version", None), ImportError, ["vesk.version"]),
        (lambda m: m.setitem(sys.modules, "vesk.git", None), ImportError, ["vesk.git"]),
    ],
    ids=[
        "argv-int-item", "argv-str", "argv-int", "argv-missing", "version-int", "version-none",
        "version-missing", "commit-bytes", "commit-missing", "version-unimportable", "git-unimportable",
    ],
)
def test_unreadable_inputs_fail_the_build_and_keep_the_records(
    break_inputs, expected, fragments, make_profiler, monkeypatch
):
    with tracing(make_profiler()) as vp:
        document_probe(1)
    with monkeypatch.context() as patch:
        break_inputs(patch)
        with pytest.raises(expected) as caught:
            vp.build_trace()
    for fragment in fragments:
        assert fragment in str(caught.value)
    records = decode(vp.build_trace())["frames_of_interest"]
    assert calls_of(records, "document_probe") == [("document_probe", "call"), ("document_probe", "return")]


def test_save_with_unreadable_inputs_does_not_call_the_save(make_profiler, monkeypatch, save_calls):
    with tracing(make_profiler()) as vp:
        document_probe(1)
    with monkeypatch.context() as patch:
        patch.setattr(sys, "argv", ["prog", None])
        with pytest.raises(TypeError, match="'NoneType'"):
            vp.save_request_in_db()
    assert save_calls == []
    vp.save_request_in_db()
    [(args, kwargs)] = save_calls
    assert calls_of(decode(kwargs["msgpack"])["frames_of_interest"], "document_probe") == [
        ("document_probe", "call"), ("document_probe", "return"),
    ]


def test_save_passes_path_and_trace_id_then_timeout_and_document(make_profiler, save_calls):
    profiler = make_profiler(trace_id="trc_SAVE", config={"sqlite_busy_timeout": 7})
    with tracing(profiler) as vp:
        document_probe(4)
    assert vp.save_request_in_db() is None
    [(args, kwargs)] = save_calls
    assert args == (profiler.db_path, "trc_SAVE")
    assert [type(arg) for arg in args] == [str, str]
    assert list(kwargs) == ["timeout", "msgpack"]
    assert kwargs["timeout"] == 7 and type(kwargs["timeout"]) is int
    assert type(kwargs["msgpack"]) is bytes and kwargs["msgpack"].startswith(PREFIX)
    saved = decode(kwargs["msgpack"])
    assert saved["trace_id"] == "trc_SAVE"
    assert calls_of(saved["frames_of_interest"], "document_probe") == [
        ("document_probe", "call"), ("document_probe", "return"),
    ]
    drained = decode(vp.build_trace())
    assert drained["frames_of_interest"] == [] and drained["frames"] == {}
    assert drained["timestamp"] == saved["timestamp"]


def test_save_stores_the_document_in_sqlite(make_profiler, tmp_path):
    db_path = tmp_path / "store" / "traces.sqlite3"
    profiler = make_profiler(db_path=db_path, trace_id="trc_SQLITE", source="sqlite-test")
    with tracing(profiler) as vp:
        document_probe(8)
    vp.save_request_in_db()
    assert db_path.is_file()
    assert vesk.db.list_trace_ids(db_path) == ["trc_SQLITE"]
    stored = decode(vesk.db.load_trace(db_path, "trc_SQLITE"))
    assert stored["trace_id"] == "trc_SQLITE"
    assert stored["meta"]["source"] == "sqlite-test"
    probe = records_named(stored["frames_of_interest"], "document_probe")
    assert [(r["event"], r["arg"]) for r in probe] == [("call", None), ("return", 16)]


@pytest.mark.parametrize(
    "break_save, expected, stored_meanwhile",
    [
        (lambda m: m.setitem(sys.modules, "vesk.db", None), ImportError, []),
        (lambda m: m.delattr(vesk.db, "save_trace_in_sqlite"), AttributeError, []),
        (
            lambda m: m.setattr(vesk.db, "save_trace_in_sqlite", failing_save),
            OSError,
            [("failing_save", "call"), ("failing_save", "return")],
        ),
    ],
    ids=["unimportable", "missing-function", "save-raises"],
)
def test_failed_save_puts_the_records_back_in_order(break_save, expected, stored_meanwhile, make_profiler, monkeypatch):
    with tracing(make_profiler()) as vp:
        before_failure()
        with monkeypatch.context() as patch:
            break_save(patch)
            with pytest.raises(expected):
                vp.save_request_in_db()
        after_failure()
    records = decode(vp.build_trace())["frames_of_interest"]
    assert calls_of(records, "before_failure", "failing_save", "after_failure") == [
        ("before_failure", "call"),
        ("before_failure", "return"),
        *stored_meanwhile,
        ("after_failure", "call"),
        ("after_failure", "return"),
    ]


def test_failed_save_puts_other_threads_records_back(make_profiler, monkeypatch):
    go = [threading.Event(), threading.Event()]
    done = [threading.Event(), threading.Event()]

    def worker_steps():
        for step in range(2):
            if go[step].wait(WAIT):
                stepped_work(step)
            done[step].set()

    profiler = make_profiler(config={"threading": True})
    with tracing(profiler) as vp:
        worker = threading.Thread(target=worker_steps, name="stepped")
        worker.start()
        try:
            go[0].set()
            assert done[0].wait(WAIT)
            with monkeypatch.context() as patch:
                patch.setattr(vesk.db, "save_trace_in_sqlite", failing_save)
                with pytest.raises(OSError, match="disk full"):
                    vp.save_request_in_db()
        finally:
            go[1].set()
            worker.join(WAIT)
    assert not worker.is_alive()
    records = records_named(decode(vp.build_trace())["frames"][worker.native_id], "stepped_work")
    assert [(r["event"], r["locals"]["step"]) for r in records] == [
        ("call", 0), ("return", 0), ("call", 1), ("return", 1),
    ]


def sized_probe(payload):
    return len(payload)


@pytest.mark.parametrize("fail_first_save", [False, True], ids=["built", "put-back-then-built"])
def test_records_of_every_size_survive_the_store(fail_first_save, make_profiler, monkeypatch):
    # Thousands of small records fill many storage blocks; the 3 MB one is
    # larger than any block. Each must come out whole, in order, also after
    # a failed save has put them back. (The shipped serializers cut long
    # text: a plain packer keeps the 3 MB payload whole.)
    monkeypatch.setattr(vesk.serialize, "dump_msgpack", msgpack.Packer(use_bin_type=True).pack)
    payloads = ["x" * (index % 300) for index in range(3000)] + ["y" * 3_000_000, "z"]
    with tracing(make_profiler()) as vp:
        for payload in payloads:
            sized_probe(payload)
    if fail_first_save:
        monkeypatch.setattr(vesk.db, "save_trace_in_sqlite", failing_save)
        with pytest.raises(OSError):
            vp.save_request_in_db()
    raw = vp.build_trace()
    assert pack(decode(raw)) == raw
    records = records_named(decode(raw)["frames_of_interest"], "sized_probe")
    assert [r["locals"]["payload"] for r in records[::2]] == payloads
    assert [r["arg"] for r in records[1::2]] == [len(payload) for payload in payloads]
