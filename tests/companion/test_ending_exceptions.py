"""The exception that ended a program (`vesk run`) or failed a test
(`pytest --vesk`): recorded in the trace with its message, bounded and
redacted, and its traceback's frames tied to the traced calls it passed
through, on every interpreter version."""
import subprocess
import sys
import textwrap

import pytest

import vesk
from conftest import decode
from vesk import db

TIMEOUT = 120
TOKEN = "Bearer abcdefghijklmnopqrstuvwxyz0123456789"

PROGRAM = textwrap.dedent(f'''
    import sys

    class Store:
        def __init__(self):
            self.slots = {{}}

        def take(self, name):
            return self.slots[name]  # <- take

    def reserve(store, name):
        return store.take(name)  # <- reserve

    def main(kind):
        if kind == "exit":
            sys.exit("stopped: {TOKEN}")  # <- exit
        if kind == "raise":
            reserve(Store(), "FREE")  # <- main
        return kind

    main(sys.argv[1])  # <- module
''')


def marked_lines(source):
    return {line.split("# <- ")[1]: number for number, line in enumerate(source.splitlines(), start=1)
            if "# <- " in line}


def as_value(text):
    """What the value serializers keep of `text`: bounded and redacted."""
    import vesk.serialize

    return decode(vesk.serialize.dump_msgpack(text))


def only_trace(db_path):
    (info,) = db.list_traces(str(db_path))
    return vesk.load(info.trace_id, db=str(db_path))


def run(args, cwd, env, module="vesk"):
    return subprocess.run([sys.executable, "-m", module, *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=TIMEOUT)


def test_run_records_the_exception_that_ended_the_program(tmp_path, vesk_env):
    (tmp_path / "prog.py").write_text(PROGRAM)
    db_path = tmp_path / "t.sqlite3"
    lines = marked_lines(PROGRAM)

    result = run(["run", "--db", str(db_path), "prog.py", "raise"], tmp_path, vesk_env)

    assert result.returncode == 1
    assert "vesk: the program ended by KeyError: 'FREE'" in result.stderr.splitlines()
    trace = only_trace(db_path)
    ending = trace.ending_exception
    assert (ending.type, ending.message, ending.frames_omitted) == ("KeyError", "'FREE'", 0)
    # Outermost first, from the program's own module: vesk's and runpy's frames are left out.
    assert [(frame.qualname, frame.path) for frame in ending.frames] == [
        ("__main__.<module>", f"prog.py:{lines['module']}"),
        ("__main__.main", f"prog.py:{lines['main']}"),
        ("__main__.reserve", f"prog.py:{lines['reserve']}"),
        ("__main__.Store.take", f"prog.py:{lines['take']}"),
    ]
    # Each frame is tied to its call, which shows the exception and the line it left from.
    for frame in ending.frames:
        assert frame.call is not None and frame.call.frame_id == frame.frame_id
        assert frame.call.name == frame.qualname and frame.call.raised
        assert str(frame.call.exception) == "KeyError: 'FREE'"
        assert frame.call.exception.line == frame.line


@pytest.mark.parametrize("kind, expected", [
    ("exit", ("SystemExit", as_value(f"stopped: {TOKEN}"))),
    ("done", None),
])
def test_run_records_a_failing_exit_and_nothing_for_a_program_that_ends_well(tmp_path, vesk_env, kind, expected):
    (tmp_path / "prog.py").write_text(PROGRAM)
    db_path = tmp_path / "t.sqlite3"

    result = run(["run", "--db", str(db_path), "prog.py", kind], tmp_path, vesk_env)

    assert result.returncode == (1 if kind == "exit" else 0), result.stderr
    ending = only_trace(db_path).ending_exception
    if expected is None:
        assert ending is None
        return
    assert (ending.type, ending.message) == expected
    assert TOKEN not in ending.message and "[redacted]" in ending.message
    assert ending.frames[-1].qualname == "__main__.main"


SUITE = textwrap.dedent(f'''
    import pytest

    def lookup(table, key):
        return table[key]  # <- lookup

    @pytest.fixture
    def broken():
        raise RuntimeError("fixture fails")

    def test_missing_key():
        lookup({{}}, "FREE")  # <- test_missing_key

    def test_assertion():
        header = "{TOKEN}"
        assert header == "Bearer other", "login refused for " + header

    def test_errors(broken):
        pass

    def test_passes():
        assert lookup({{"FREE": 1}}, "FREE") == 1
''')


def test_pytest_records_the_exception_that_failed_each_test(tmp_path, vesk_env):
    (tmp_path / "test_suite.py").write_text(SUITE)
    db_path = tmp_path / "t.sqlite3"
    lines = marked_lines(SUITE)

    result = run(["-q", "-p", "no:cacheprovider", "--vesk", "--vesk-db", str(db_path)], tmp_path, vesk_env,
                 module="pytest")

    assert "2 failed, 1 passed, 1 error" in result.stdout, result.stdout + result.stderr
    traces = {info.test_nodeid.split("::")[1]: vesk.load(info.trace_id, db=str(db_path))
              for info in db.list_traces(str(db_path))}

    missing = traces["test_missing_key"].ending_exception
    assert (missing.type, missing.message) == ("KeyError", "'FREE'")
    assert [(frame.qualname, frame.line) for frame in missing.frames] == [
        ("test_suite.test_missing_key", lines["test_missing_key"]),
        ("test_suite.lookup", lines["lookup"]),
    ]
    assert all(str(frame.call.exception) == "KeyError: 'FREE'" for frame in missing.frames)

    # The assertion's text, as pytest's rewriting makes it, redacted like any value.
    assertion = traces["test_assertion"].ending_exception
    assert assertion.type == "AssertionError"
    assert assertion.message.startswith("login refused for Bearer [redacted]")
    assert "assert " in assertion.message and TOKEN not in assertion.message

    error = traces["test_errors"].ending_exception
    assert (error.type, error.message) == ("RuntimeError", "fixture fails")
    assert traces["test_passes"].ending_exception is None
