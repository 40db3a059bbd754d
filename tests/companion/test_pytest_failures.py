"""`pytest --vesk` from a failure to its trace: outcomes of every kind, the line
that names a failed test's trace, the JUnit property, --vesk-keep=failed and the
phases of a test's trace.  Each test runs pytest on a small suite in a subprocess."""
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from trace_programs import vesk
from vesk import db

TIMEOUT = 120

SUITE = '''
import pytest


def helper(value):
    return value * 2


@pytest.fixture
def resource():
    helper(1)
    yield "resource"
    helper(2)


@pytest.fixture
def broken():
    raise RuntimeError("fixture fails")


@pytest.fixture
def bad_teardown():
    yield
    raise RuntimeError("teardown fails")


def test_passes(resource):
    assert helper(3) == 6


def test_fails():
    assert helper(1) == 3


def test_skips():
    pytest.skip("not today")


def test_setup_error(broken):
    pass


def test_teardown_error(bad_teardown):
    pass


@pytest.mark.xfail(reason="known")
def test_expected_failure():
    assert helper(1) == 3


@pytest.mark.xfail(reason="fixed since")
def test_unexpected_pass():
    assert helper(1) == 2


@pytest.mark.parametrize("url", ["https://user:pass@example.com/x"])
def test_with_secret_in_id(url):
    assert url
'''

OUTCOMES = {
    "test_suite.py::test_passes": "passed",
    "test_suite.py::test_fails": "failed",
    "test_suite.py::test_skips": "skipped",
    "test_suite.py::test_setup_error": "error",
    "test_suite.py::test_teardown_error": "error",
    "test_suite.py::test_expected_failure": "xfailed",
    "test_suite.py::test_unexpected_pass": "xpassed",
    "test_suite.py::test_with_secret_in_id[https://user:pass@example.com/x]": "passed",
}
FAILED = {nodeid for nodeid, outcome in OUTCOMES.items() if outcome in ("failed", "error")}


@pytest.fixture
def suite(tmp_path):
    directory = tmp_path / "suite"
    directory.mkdir()
    (directory / "test_suite.py").write_text(SUITE)
    return directory


def run_pytest(args, cwd, env):
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *args], cwd=cwd,
                          env=env, capture_output=True, text=True, timeout=TIMEOUT)


def stored_outcomes(store_db):
    """{node id as stored (possibly redacted): trace info}."""
    return {info.test_nodeid: info for info in db.list_traces(store_db)}


def redacted(nodeid, stored):
    """The stored form of ``nodeid``: itself, or the one stored with its secret masked."""
    if nodeid in stored:
        return nodeid
    [match] = [key for key in stored if key.split("[")[0] == nodeid.split("[")[0]]
    assert "pass@" not in match
    return match


def junit_properties(path):
    """{test name: {property: value}} of a JUnit XML report."""
    tree = ElementTree.parse(path)
    return {
        case.get("name"): {p.get("name"): p.get("value") for p in case.iter("property")}
        for case in tree.iter("testcase")
    }


def test_every_outcome_stored_and_each_failure_names_its_trace(suite, vesk_env, store_db, tmp_path):
    report = tmp_path / "junit.xml"
    result = run_pytest(["--vesk", "--vesk-db", store_db, f"--junitxml={report}"], suite, vesk_env)

    assert result.returncode == 1, result.stdout + result.stderr
    stored = stored_outcomes(store_db)
    assert {nodeid: stored[redacted(nodeid, stored)].outcome for nodeid in OUTCOMES} == OUTCOMES
    # A redacted node id keeps its columns, and the filters find it.
    secret = stored[redacted("test_suite.py::test_with_secret_in_id[https://user:pass@example.com/x]", stored)]
    assert secret.duration is not None
    assert secret.trace_id in [info.trace_id for info in db.list_traces(store_db, outcome="passed")]
    # Each failure's section ends with the line that names its trace and opens it.
    for nodeid in FAILED:
        trace_id = stored[nodeid].trace_id
        line = f"vesk: trace {trace_id}: vesk show {trace_id} --db {db.masked(store_db)}"
        assert line in result.stdout, nodeid
    passed_id = stored["test_suite.py::test_passes"].trace_id
    assert f"vesk show {passed_id}" not in result.stdout
    # The JUnit report carries every test's trace id.
    properties = junit_properties(report)
    for nodeid in OUTCOMES:
        name = nodeid.split("::")[1]
        assert properties[name]["vesk_trace_id"] == stored[redacted(nodeid, stored)].trace_id, name


def test_keep_failed_stores_exactly_the_failed_tests(suite, vesk_env, store_db, tmp_path):
    report = tmp_path / "junit.xml"
    result = run_pytest(["--vesk", "--vesk-db", store_db, "--vesk-keep=failed", f"--junitxml={report}"],
                        suite, vesk_env)

    assert result.returncode == 1, result.stdout + result.stderr
    stored = stored_outcomes(store_db)
    assert set(stored) == FAILED
    assert all(not info.incomplete for info in stored.values())
    assert f"vesk: {len(FAILED)} traces stored" in result.stdout
    properties = junit_properties(report)
    named = {name for name, found in properties.items() if "vesk_trace_id" in found}
    assert named == {nodeid.split("::")[1] for nodeid in FAILED}


def test_keep_comes_from_tool_vesk_and_is_checked(suite, vesk_env, tmp_path):
    database = tmp_path / "kept.sqlite3"
    (suite / "pyproject.toml").write_text(f'[tool.vesk]\nkeep = "failed"\ndb = "{database}"\n')
    result = run_pytest(["--vesk"], suite, vesk_env)
    assert set(stored_outcomes(str(database))) == FAILED, result.stdout

    wrong = run_pytest(["--vesk", "--vesk-keep=some"], suite, vesk_env)
    assert wrong.returncode == 4
    assert "keep must be 'all' or 'failed'" in wrong.stderr and "Traceback" not in wrong.stderr


def test_fixture_setup_and_teardown_are_in_the_tests_trace_by_phase(suite, vesk_env, tmp_path):
    database = str(tmp_path / "t.sqlite3")
    run_pytest(["--vesk", "--vesk-db", database, "-k", "test_passes"], suite, vesk_env)

    shown = vesk(["show", "last", "--db", database, "--width", "120"], suite, vesk_env).stdout

    rows = [line for line in shown.splitlines() if "resource" in line or "test_passes(" in line]
    # The fixture is one call, set up and then resumed for its teardown, beside the test.
    assert len(rows) == 2, shown
    assert "(setup)" in rows[0] and "2 runs" in rows[0]
    assert "(setup)" not in rows[1] and "(teardown)" not in rows[1]
    # What the fixture's teardown called is marked by its phase.
    assert any("(teardown)" in line and "helper" in line for line in shown.splitlines()), shown
    helpers = [line for line in shown.splitlines() if "helper(" in line]
    # In tree order: the fixture's two helpers (setup, then teardown), then the test's.
    assert [("value=1" in row, "value=3" in row, "value=2" in row) for row in helpers] == [
        (True, False, False), (False, False, True), (False, True, False)]


LONG_TESTS = '''
def step(index):
    text = "x" * 200
    return index + len(text)


def test_long_passes():
    assert sum(step(index) for index in range(3000)) > 0


def test_long_fails():
    assert sum(step(index) for index in range(3000)) < 0
'''


def test_keep_failed_removes_the_parts_of_a_long_passing_test(tmp_path, vesk_env, store_db):
    suite = tmp_path / "long"
    suite.mkdir()
    (suite / "test_long.py").write_text(LONG_TESTS)

    result = run_pytest(["--vesk", f"--vesk-db={store_db}", "--vesk-memory-limit=50000",
                         "--vesk-keep=failed"], suite, vesk_env)

    assert result.returncode == 1, result.stdout + result.stderr
    [info] = db.list_traces(store_db)
    assert (info.test_nodeid, info.outcome, info.incomplete) == ("test_long.py::test_long_fails", "failed", False)
    assert info.parts > 3
    assert len(db.list_trace_ids(store_db)) == 1
