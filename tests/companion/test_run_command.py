"""`python -m vesk run`: tracing whole programs from the command line.

Every run is a real subprocess.  The companion package is imported from a copy
of this repository's python/ tree (with the built extension beside it), which
lies outside site-packages: frames of vesk's own modules are then kept out of
the records by the tracer's own-package rule, not merely by the library rule.
"""
import collections
import json
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import decode
from vesk import db

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
TIMEOUT = 120

FRAME_KEYS = [
    "path", "co_name", "qualname", "event", "frame_id", "arg", "locals", "thread",
    "thread_native_id", "timestamp", "type", "user_code_call_site",
]


def python(args, cwd, env):
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=TIMEOUT)


def vesk_run(args, cwd, env):
    return python(["-m", "vesk", "run", *args], cwd, env)


def stored_traces(db_path):
    """{trace id: decoded document} of the store, oldest first."""
    return {trace_id: decode(db.load_trace(str(db_path), trace_id))
            for trace_id in db.list_trace_ids(str(db_path))}


def only_trace(db_path):
    traces = stored_traces(db_path)
    assert len(traces) == 1, list(traces)
    return next(iter(traces.items()))


def all_records(document):
    """The frame records of every thread (the exception records that follow some are left out)."""
    records = [*document["frames_of_interest"],
               *(record for records in document["frames"].values() for record in records)]
    return [record for record in records if record["type"] == "frame"]


def files_of(records):
    return {record["path"].rsplit(":", 1)[0] for record in records}


@pytest.fixture
def shop(tmp_path):
    shutil.copytree(EXAMPLES, tmp_path / "shop", ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path / "shop"


@pytest.mark.parametrize("use_db_option", [False, True], ids=["default-db", "db-option"])
def test_run_stores_one_trace_and_reports_it(shop, vesk_env, use_db_option):
    workdir = shop.parent
    if use_db_option:
        db_path = workdir / "elsewhere" / "runs.sqlite3"
        result = vesk_run(["--db", str(db_path), "shop/shop.py", "alice", "3"], workdir, vesk_env)
    else:
        db_path = workdir / ".vesk" / "traces.sqlite3"
        result = vesk_run(["shop/shop.py", "alice", "3"], workdir, vesk_env)

    assert result.returncode == 0, result.stderr
    trace_id, document = only_trace(db_path)
    # Never next to the script, and nowhere else when --db is given.
    assert not (shop / ".vesk").exists()
    assert (workdir / ".vesk").exists() is not use_db_option
    assert document["trace_id"] == trace_id
    assert document["command_line_args"] == ["shop/shop.py", "alice", "3"]
    assert document["meta"]["source"] == "vesk run"
    # Summary on stderr: trace id, database, the threads and their record counts.
    assert f"vesk: trace {trace_id}" in result.stderr
    assert f"vesk: database {db_path}" in result.stderr
    main_id = document["main_thread_id"]
    assert f"main thread {main_id}: {len(document['frames_of_interest'])} records" in result.stderr
    (worker_id, worker_records), = document["frames"].items()
    assert f"thread {worker_id} (auditor): {len(worker_records)} records" in result.stderr
    assert "pricing.PriceList.price" in result.stderr


def test_shop_trace_holds_the_program_frames_per_thread(shop, vesk_env, tmp_path):
    db_path = tmp_path / "t.sqlite3"
    plain = python(["shop.py", "bob", "12"], shop, vesk_env)
    traced = vesk_run(["--db", str(db_path), "shop.py", "bob", "12"], shop, vesk_env)

    assert traced.returncode == plain.returncode == 0, traced.stderr
    assert plain.stdout and traced.stdout == plain.stdout
    _, document = only_trace(db_path)
    records = all_records(document)
    assert records and all(list(record) == FRAME_KEYS for record in records)
    assert all(record["type"] == "frame" for record in records)
    # Only the program's own files: no runner, no vesk module, no library.
    assert files_of(records) == {"shop.py", "inventory.py", "pricing.py"}
    assert not [r["path"] for r in records if "vesk/" in r["path"]]

    main_id = document["main_thread_id"]
    # Besides frame records, only exception records (the orders that ran out of stock raised)
    # and suspension records (the generator expressions that yield).
    assert {r["type"] for r in document["frames_of_interest"]} == {"frame", "exception", "suspension"}
    main_records = [r for r in document["frames_of_interest"] if r["type"] == "frame"]
    assert {(r["thread"], r["thread_native_id"]) for r in main_records} == {("MainThread", main_id)}
    main_names = {r["co_name"] for r in main_records}
    assert {"main", "open_shop", "place_order", "reserve", "bulk_discount", "apply_discount",
            "bundle_total", "low_stock"} <= main_names
    assert "audit" not in main_names

    (worker_id, worker_records), = document["frames"].items()
    worker_records = [r for r in worker_records if r["type"] == "frame"]
    assert worker_id != main_id
    assert {(r["thread"], r["thread_native_id"]) for r in worker_records} == {("auditor", worker_id)}
    assert {"audit", "price"} <= {r["co_name"] for r in worker_records}

    # Tracing ends after the program: every traced call has its return.
    for thread_records in (main_records, worker_records):
        calls = collections.Counter(r["frame_id"] for r in thread_records if r["event"] == "call")
        returns = collections.Counter(r["frame_id"] for r in thread_records if r["event"] == "return")
        assert calls == returns


SHOW_ARGS = textwrap.dedent("""\
    import json, sys

    def describe():
        return json.dumps([__name__, sys.argv])

    print(describe())
""")


@pytest.mark.parametrize("args", [
    ["show.py", "plain", "words"],
    ["show.py", "-m", "x", "--db", "y", "-h", "--", "z"],
    ["-m", "pkg.show", "one", "-h", "--db", "two"],
    ["-m", "pkg.show", "one", "--", "-x"],
], ids=["script", "script-option-like-args", "module", "module-args-with-double-dash"])
def test_program_sees_its_own_argv_and_main_name(tmp_path, vesk_env, args):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "__init__.py").write_text("")
    (tmp_path / "pkg" / "show.py").write_text(SHOW_ARGS)
    (tmp_path / "show.py").write_text(SHOW_ARGS)
    db_path = tmp_path / "t.sqlite3"

    plain = python(args, tmp_path, vesk_env)
    traced = vesk_run(["--db", str(db_path), *args], tmp_path, vesk_env)

    assert traced.returncode == plain.returncode == 0, traced.stderr
    name, argv = json.loads(traced.stdout)
    assert name == "__main__"
    assert traced.stdout == plain.stdout
    _, document = only_trace(db_path)
    assert document["command_line_args"][1:] == argv[1:]
    describe = [r for r in document["frames_of_interest"] if r["co_name"] == "describe"]
    assert [r["event"] for r in describe] == ["call", "return"]
    assert json.loads(describe[1]["arg"]) == [name, argv]


def test_module_run_records_the_argv_the_module_saw(tmp_path, vesk_env):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "__init__.py").write_text("")
    (tmp_path / "pkg" / "show.py").write_text(SHOW_ARGS)
    db_path = tmp_path / "t.sqlite3"

    traced = vesk_run(["--db", str(db_path), "-m", "pkg.show", "one"], tmp_path, vesk_env)

    assert traced.returncode == 0, traced.stderr
    _, argv = json.loads(traced.stdout)
    assert argv == [str(tmp_path / "pkg" / "show.py"), "one"]
    _, document = only_trace(db_path)
    assert document["command_line_args"] == argv


EXIT_PROGRAM = textwrap.dedent("""\
    import sys

    def work(kind):
        print("working", kind)
        if kind == "exit3":
            sys.exit(3)
        if kind == "message":
            sys.exit("stopped: bad input")
        if kind == "raise":
            raise ValueError("broken " + kind)
        return kind

    work(sys.argv[1])
""")


@pytest.mark.parametrize("kind, status", [
    ("done", 0),
    ("exit3", 3),
    ("message", 1),
    ("raise", 1),
])
def test_exit_status_is_the_programs_and_the_trace_is_kept(tmp_path, vesk_env, kind, status):
    (tmp_path / "prog.py").write_text(EXIT_PROGRAM)
    db_path = tmp_path / "t.sqlite3"

    plain = python(["prog.py", kind], tmp_path, vesk_env)
    traced = vesk_run(["--db", str(db_path), "prog.py", kind], tmp_path, vesk_env)

    assert plain.returncode == status
    assert traced.returncode == status, traced.stderr
    assert traced.stdout == plain.stdout == f"working {kind}\n"
    # The program's own error output is there (message, or traceback of its own frames).
    for line in plain.stderr.splitlines()[-1:]:
        assert line in traced.stderr.splitlines()
    if kind == "raise":
        assert "Traceback (most recent call last)" in traced.stderr
        assert 'line 10, in work' in traced.stderr
        assert "runpy" not in traced.stderr and "vesk/" not in traced.stderr
    trace_id, document = only_trace(db_path)
    assert f"vesk: trace {trace_id}" in traced.stderr
    records = document["frames_of_interest"]
    work = [r for r in records if r.get("co_name") == "work"]
    assert [r["event"] for r in work] == ["call", "return"]
    assert work[0]["locals"] == {"kind": kind}
    # Only a return that ended by an exception (SystemExit counts) is followed by one.
    after_return = records[records.index(work[1]) + 1] if records.index(work[1]) + 1 < len(records) else {}
    assert (after_return.get("type") == "exception") == (kind != "done")


def test_missing_script_is_refused_without_storing(tmp_path, vesk_env):
    db_path = tmp_path / "t.sqlite3"
    plain = python(["absent.py"], tmp_path, vesk_env)
    traced = vesk_run(["--db", str(db_path), "absent.py"], tmp_path, vesk_env)

    assert traced.returncode == plain.returncode == 2
    assert "absent.py" in traced.stderr
    assert not db_path.exists()


def test_trace_records_the_commit_of_the_working_directory(shop, vesk_env, tmp_path):
    if shutil.which("git") is None:
        pytest.skip("git is not installed")

    def git(*args):
        return subprocess.run(["git", *args], cwd=shop, capture_output=True, text=True,
                              check=True, timeout=TIMEOUT).stdout.strip()

    git("init", "-q")
    git("add", ".")
    git("-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "shop")
    db_path = tmp_path / "t.sqlite3"

    result = vesk_run(["--db", str(db_path), "shop.py"], shop, vesk_env)

    assert result.returncode == 0, result.stderr
    _, document = only_trace(db_path)
    assert document["current_commit_sha"] == git("rev-parse", "HEAD")


def test_run_into_each_store_summarises_from_the_store(shop, vesk_env, store_db):
    result = vesk_run(["--db", store_db, "shop/shop.py", "alice", "3"], shop.parent, vesk_env)

    assert result.returncode == 0, result.stderr
    (info,) = db.list_traces(store_db)
    document = decode(db.load_trace(store_db, info.trace_id))
    assert (info.source, info.command_line) == ("vesk run", "shop/shop.py alice 3")
    assert f"vesk: trace {info.trace_id}" in result.stderr
    assert f"vesk: database {db.masked(store_db)}" in result.stderr
    main_id = document["main_thread_id"]
    assert f"main thread {main_id}: {len(document['frames_of_interest'])} records" in result.stderr
    (worker_id, worker_records), = document["frames"].items()
    assert f"thread {worker_id} (auditor): {len(worker_records)} records" in result.stderr
    calls = collections.Counter(
        r["qualname"] for r in all_records(document) if r["event"] == "call")
    name, count = calls.most_common(1)[0]
    assert f"{count:>6}  {name}" in result.stderr
    if "***" in db.masked(store_db):
        assert store_db.split("@")[0].rsplit(":", 1)[1] not in result.stderr


def test_run_keeps_a_trace_it_cannot_store(vesk_env, tmp_path):
    db_path = tmp_path / "db" / "traces.sqlite3"
    # The store can be written when the run starts; the program then puts a
    # directory where the database file should be.
    program = tmp_path / "breaker.py"
    program.write_text(textwrap.dedent("""
        import os, sys

        def occupy(path):
            os.makedirs(path)
            return [path] * 20

        occupy(sys.argv[1])
    """))

    result = vesk_run(["--db", str(db_path), str(program), str(db_path)], tmp_path, vesk_env)

    assert result.returncode == 0, result.stderr
    (kept,) = db_path.parent.glob("unsaved-*.vesktrace")
    assert "could not store trace" in result.stderr and f"kept in {kept}" in result.stderr
    target = str(tmp_path / "later.sqlite3")
    loaded = python(["-m", "vesk", "import", str(kept), "--db", target], tmp_path, vesk_env)
    assert loaded.returncode == 0, loaded.stderr
    (info,) = db.list_traces(target)
    assert info.source == "vesk run" and info.records >= 2


@pytest.mark.parametrize("strict", [True, False], ids=["warnings-are-errors", "default-warnings"])
def test_running_pytest_adds_no_warning(tmp_path, vesk_env, strict):
    if strict:
        (tmp_path / "pytest.ini").write_text("[pytest]\nfilterwarnings =\n    error\n")
    (tmp_path / "test_sum.py").write_text("def add(a, b):\n    return a + b\n\n\n"
                                          "def test_add():\n    assert add(1, 2) == 3\n")
    done = vesk_run(["--db", str(tmp_path / "t.sqlite3"), "-m", "pytest", "-q", "-p", "no:cacheprovider"],
                    tmp_path, vesk_env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "1 passed in" in done.stdout
    assert "warning" not in done.stdout.lower()
