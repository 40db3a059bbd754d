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

REPO = Path(__file__).resolve().parents[1]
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
        markers = [r for r in records if r["type"] != "frame"]
        # The test's protocol opens and closes its trace, both naming the test.
        assert [r["type"] for r in markers] == ["start_test", "end_test"]
        assert records[0] is markers[0] and records[-1] is markers[1]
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
