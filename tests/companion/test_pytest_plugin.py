"""`pytest --vesk`: one stored trace per test, run on the sample suite in a subprocess.

The companion package is imported from a copy of this repository's python/ tree
(with the built extension beside it), outside site-packages, so that the
plugin's own hooks would show up in the traces if they were not filtered.
"""
import collections
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import decode
from vesk import db

REPO = Path(__file__).resolve().parents[2]
TIMEOUT = 120

# The frames each test of the sample suite runs: its own function and the calc code it calls.
EXPECTED_FRAMES = {
    "check_calc.py::test_add": {"test_add", "add_numbers"},
    "check_calc.py::test_multiply": {"test_multiply", "multiply_numbers"},
    "check_calc.py::test_mean_square": {
        "test_mean_square", "mean_square", "_sum_of_squares", "<genexpr>", "multiply_numbers",
    },
}


@pytest.fixture
def suite(tmp_path):
    shutil.copytree(REPO / "tests" / "sample_suite", tmp_path / "suite",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path / "suite"


def run_pytest(args, cwd, env):
    return subprocess.run([sys.executable, "-m", "pytest", "-q", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=TIMEOUT)


def stored_traces(db_path):
    """{trace id: decoded document} of the store, oldest first."""
    return {trace_id: decode(db.load_trace(str(db_path), trace_id))
            for trace_id in db.list_trace_ids(str(db_path))}


def records_of(document):
    return [*document["frames_of_interest"],
            *(record for records in document["frames"].values() for record in records)]


# The plugin is registered through the package's pytest11 entry point; with
# automatic loading switched off it is named with -p.
@pytest.mark.parametrize("loading, db_option", [
    ("entry-point", False),
    ("explicit", True),
])
def test_vesk_option_stores_one_trace_per_test(suite, vesk_env, loading, db_option):
    env = dict(vesk_env)
    args = ["--vesk"]
    if loading == "explicit":
        env["PYTEST_DISABLE_PLUGIN_AUTOLOAD"] = "1"
        args = ["-p", "vesk.pytest_plugin", *args]
    if db_option:
        db_path = suite.parent / "db" / "tests.sqlite3"
        args += ["--vesk-db", str(db_path)]
    else:
        db_path = suite / ".vesk" / "traces.sqlite3"

    result = run_pytest(args, suite, env)

    assert result.returncode == 0, result.stdout + result.stderr
    assert f"vesk: 3 traces stored in {db_path}" in result.stdout
    traces = stored_traces(db_path)
    by_test = {}
    for trace_id, document in traces.items():
        assert document["trace_id"] == trace_id
        assert document["meta"]["source"] == "pytest"
        records = records_of(document)
        markers = [r for r in records if r["type"] in ("start_test", "end_test")]
        # The test's protocol opens and closes its trace, both naming the test.
        assert [r["type"] for r in markers] == ["start_test", "end_test"]
        assert records[0] is markers[0] and records[-1] is markers[1]
        # Between them, its three phases, each opened and closed.
        phases = [(r["type"], r["phase"]) for r in records if r["type"].startswith("test_phase")]
        assert phases == [(kind, phase) for phase in ("setup", "call", "teardown")
                          for kind in ("test_phase", "test_phase_end")]
        nodeid = markers[0]["test_nodeid"]
        assert markers[1]["test_nodeid"] == nodeid
        assert nodeid not in by_test
        by_test[nodeid] = records

    assert set(by_test) == set(EXPECTED_FRAMES)
    for nodeid, records in by_test.items():
        frames = [r for r in records if r["type"] == "frame"]
        assert {r["co_name"] for r in frames} == EXPECTED_FRAMES[nodeid], nodeid
        assert {r["path"].rsplit(":", 1)[0] for r in frames} <= {"check_calc.py", "calc.py"}
        calls = collections.Counter(r["frame_id"] for r in frames if r["event"] == "call")
        returns = collections.Counter(r["frame_id"] for r in frames if r["event"] == "return")
        assert calls == returns, nodeid


def test_without_vesk_option_nothing_is_stored(suite, vesk_env):
    db_path = suite.parent / "db" / "tests.sqlite3"

    result = run_pytest(["--vesk-db", str(db_path)], suite, vesk_env)

    assert result.returncode == 0, result.stdout + result.stderr
    assert "3 passed" in result.stdout
    assert "vesk:" not in result.stdout
    assert not db_path.parent.exists()
    assert not (suite / ".vesk").exists()


OUTCOME_SUITE = '''
import time

import pytest


@pytest.fixture
def broken():
    raise RuntimeError("fixture fails")


def test_passes():
    time.sleep(0.02)


def test_fails():
    assert 1 == 2


def test_skips():
    pytest.skip("not today")


def test_errors(broken):
    pass
'''

EXPECTED_OUTCOMES = {
    "test_outcomes.py::test_passes": "passed",
    "test_outcomes.py::test_fails": "failed",
    "test_outcomes.py::test_skips": "skipped",
    "test_outcomes.py::test_errors": "error",
}


@pytest.fixture
def outcome_suite(tmp_path):
    suite = tmp_path / "outcomes"
    suite.mkdir()
    (suite / "test_outcomes.py").write_text(OUTCOME_SUITE)
    return suite


def test_each_trace_row_names_its_test_outcome_and_duration(outcome_suite, vesk_env, store_db):
    result = run_pytest(["--vesk", "--vesk-db", store_db, "-p", "no:cacheprovider"],
                        outcome_suite, vesk_env)

    assert result.returncode == 1, result.stdout + result.stderr
    assert f"vesk: 4 traces stored in {db.masked(store_db)}" in result.stdout
    infos = db.list_traces(store_db)
    assert {info.test_nodeid: info.outcome for info in infos} == EXPECTED_OUTCOMES
    assert all(info.source == "pytest" and info.duration is not None for info in infos)
    passed = next(info for info in infos if info.outcome == "passed")
    assert passed.duration >= 0.02 and passed.records > 0 and "--vesk" in passed.command_line
    if "***" in db.masked(store_db):  # a server URL with its password
        password = store_db.split("@")[0].rsplit(":", 1)[1]
        assert password not in result.stdout + result.stderr
        assert all(password not in info.command_line for info in infos)
    assert [info.test_nodeid for info in db.list_traces(store_db, outcome="failed")] == [
        "test_outcomes.py::test_fails"]
    # Every row's node id is the one its document's start marker carries.
    for info in infos:
        records = [record for _, record in db.iter_records(store_db, info.trace_id)]
        assert records[0]["type"] == "start_test"
        assert records[0]["test_nodeid"] == info.test_nodeid


def test_parallel_workers_store_every_test_into_one_database(suite, vesk_env, tmp_path):
    db_path = tmp_path / "db" / "parallel.sqlite3"

    result = run_pytest(["-n", "2", "--vesk", "--vesk-db", str(db_path)], suite, vesk_env)

    assert result.returncode == 0, result.stdout + result.stderr
    assert f"vesk: 3 traces stored in {db_path}" in result.stdout
    assert "could not be stored" not in result.stdout
    traces = stored_traces(db_path)
    nodeids = {records_of(document)[0]["test_nodeid"] for document in traces.values()}
    assert nodeids == set(EXPECTED_FRAMES)


def test_traces_that_cannot_be_stored_are_reported_and_kept(suite, vesk_env, tmp_path):
    db_path = tmp_path / "db" / "traces.sqlite3"
    # The store can be written when pytest starts (it is checked then); once
    # the session runs, a directory stands where the database file should be.
    (suite / "conftest.py").write_text(
        "import os\n\n\ndef pytest_sessionstart(session):\n"
        f"    os.makedirs({str(db_path)!r})\n"
    )

    result = run_pytest(["--vesk", f"--vesk-db={db_path}"], suite, vesk_env)

    assert result.returncode == 0, result.stdout + result.stderr
    assert "3 passed" in result.stdout
    assert f"vesk: 0 traces stored in {db_path}" in result.stdout
    assert f"vesk: 3 traces could not be stored in {db_path}" in result.stdout
    assert "3 x unable to open database file" in result.stdout
    assert f"vesk: 3 of them kept in {db_path.parent}" in result.stdout
    kept = sorted(db_path.parent.glob("unsaved-*.vesktrace"))
    assert len(kept) == 3

    target = tmp_path / "recovered.sqlite3"
    loaded = subprocess.run([sys.executable, "-m", "vesk", "import", *map(str, kept),
                             "--db", str(target)], capture_output=True, text=True,
                            timeout=TIMEOUT, env=vesk_env)

    assert loaded.returncode == 0, loaded.stderr
    traces = stored_traces(target)
    assert {records_of(document)[0]["test_nodeid"] for document in traces.values()} == set(
        EXPECTED_FRAMES)
    assert {info.outcome for info in db.list_traces(str(target))} == {"passed"}
    assert not list(db_path.parent.glob("unsaved-*.vesktrace"))


LONG_TEST = '''
def step(index):
    text = "x" * 200
    return index + len(text)


def test_long():
    assert sum(step(index) for index in range(3000)) > 0
'''


def test_a_long_test_is_stored_in_parts(tmp_path, vesk_env):
    suite = tmp_path / "long"
    suite.mkdir()
    (suite / "test_long.py").write_text(LONG_TEST)
    db_path = tmp_path / "long.sqlite3"

    result = run_pytest(["--vesk", f"--vesk-db={db_path}", "--vesk-memory-limit=50000",
                         "-p", "no:cacheprovider"], suite, vesk_env)

    assert result.returncode == 0, result.stdout + result.stderr
    assert f"vesk: 1 trace stored in {db_path}" in result.stdout
    (info,) = db.list_traces(str(db_path))
    assert info.parts > 3 and info.incomplete is False
    assert (info.test_nodeid, info.outcome) == ("test_long.py::test_long", "passed")
    records = [record for _, record in db.iter_records(str(db_path), info.trace_id)]
    assert records[0]["type"] == "start_test" and records[-1]["type"] == "end_test"
    steps = [r["event"] for r in records if r.get("co_name") == "step"]
    assert steps == ["call", "return"] * 3000


# Tests long enough to be stored in many parts each, ending every way a test
# can: each one's outcome is noted while the writer may still be storing its
# parts (in the teardown, too).
LONG_OUTCOME_SUITE = '''
import pytest


def step(index):
    text = "x" * 200
    return index + len(text)


def steps():
    return sum(step(index) for index in range(1500))


@pytest.fixture
def failing_teardown():
    yield
    steps()
    raise RuntimeError("teardown fails")


def test_passes():
    assert steps() > 0


def test_fails():
    assert steps() < 0


def test_skips():
    steps()
    pytest.skip("not today")


@pytest.mark.xfail(reason="known")
def test_xfails():
    assert steps() < 0


def test_errors_in_teardown(failing_teardown):
    assert steps() > 0


def test_passes_again():
    assert steps() > 0
'''

LONG_OUTCOMES = {
    "test_long_outcomes.py::test_passes": "passed",
    "test_long_outcomes.py::test_fails": "failed",
    "test_long_outcomes.py::test_skips": "skipped",
    "test_long_outcomes.py::test_xfails": "xfailed",
    "test_long_outcomes.py::test_errors_in_teardown": "error",
    "test_long_outcomes.py::test_passes_again": "passed",
}


def test_every_long_test_stored_in_parts_keeps_its_outcome(tmp_path, vesk_env, store_db):
    suite = tmp_path / "long_outcomes"
    suite.mkdir()
    (suite / "test_long_outcomes.py").write_text(LONG_OUTCOME_SUITE)

    result = run_pytest(["--vesk", "--vesk-db", store_db, "--vesk-memory-limit=50000",
                         "-p", "no:cacheprovider"], suite, vesk_env)

    assert result.returncode == 1, result.stdout + result.stderr
    assert f"vesk: 6 traces stored in {db.masked(store_db)}" in result.stdout
    infos = db.list_traces(store_db)
    assert {info.test_nodeid: info.outcome for info in infos} == LONG_OUTCOMES
    for info in infos:
        assert info.parts > 3 and info.incomplete is False and info.duration is not None, info
        records = [record for _, record in db.iter_records(store_db, info.trace_id)]
        steps = [r["event"] for r in records if r.get("co_name") == "step"]
        expected = 3000 if info.test_nodeid.endswith("test_errors_in_teardown") else 1500
        assert steps == ["call", "return"] * expected, info.test_nodeid
