"""The companion's Profiler: checked configuration, and a trace that survives stop and start."""
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from conftest import decode, records_named
from vesk import Profiler, config_checks as settings, db


def traced_square(n):
    return n * n


def calls_of(document, name):
    return [r["arg"] for r in records_named(document["frames_of_interest"], name) if r["event"] == "call"]


def local_values(document, name):
    return [r["locals"]["n"] for r in records_named(document["frames_of_interest"], name) if r["event"] == "call"]


# ------------------------------------------------------------ start after stop


def test_start_after_stop_resumes_the_same_trace(tmp_path):
    profiler = Profiler(db_path=tmp_path / "t.sqlite3")
    profiler.start()
    traced_square(1)
    profiler.stop()
    traced_square(2)  # not traced
    profiler.start()
    traced_square(3)
    profiler.stop()
    document = decode(profiler.build_trace())
    assert local_values(document, "traced_square") == [1, 3]
    assert document["trace_id"] == profiler.trace_id


def test_two_with_blocks_keep_both(tmp_path):
    profiler = Profiler({"threading": True}, db_path=tmp_path / "t.sqlite3")
    with profiler:
        traced_square(4)
    with profiler:
        traced_square(5)
    profiler.save()
    [trace_id] = db.list_trace_ids(str(tmp_path / "t.sqlite3"))
    assert local_values(decode(db.load_trace(str(tmp_path / "t.sqlite3"), trace_id)), "traced_square") == [4, 5]


# ------------------------------------------------------------ configuration


@pytest.mark.parametrize("config, error, words", [
    ({"threads": True}, ValueError, ["'threads'", "'threading'"]),
    ({"plugins": 5}, TypeError, ["'plugins'", "5 (int)", "dotted paths"]),
    ({"plugins": "x"}, TypeError, ["'plugins'", "'x' (str)"]),
    ({"plugins": [None]}, TypeError, ["'plugins'", "None (NoneType)"]),
    ({"threading": 1}, TypeError, ["'threading'", "1 (int)", "True or False"]),
    ({"lightweight_repr": "yes"}, TypeError, ["'lightweight_repr'", "'yes' (str)"]),
    ({"sqlite_busy_timeout": None}, TypeError, ["'sqlite_busy_timeout'", "None (NoneType)", "seconds"]),
    ({"sqlite_busy_timeout": -1}, ValueError, ["'sqlite_busy_timeout'", "-1 (int)"]),
    ({"budget": -5}, ValueError, ["'budget'", "-5 (int)", "calls per function"]),
    ({"budget": 2.5}, TypeError, ["'budget'", "2.5 (float)"]),
    ({"filters": ["src"]}, TypeError, ["'filters'", "(list)"]),
    ({"filters": {"include": ["src"]}}, ValueError, ["'include'", "'include_frames'"]),
    ({"filters": {"include_frames": "src"}}, TypeError, ["'include_frames'", "'src' (str)"]),
    ({"filters": {"ignore_frames": ["a", 3]}}, TypeError, ["'ignore_frames'", "3 (int)"]),
    ([("threading", True)], TypeError, ["config must be a dict", "(list)"]),
], ids=repr)
def test_configuration_mistakes_are_user_errors(tmp_path, config, error, words):
    with pytest.raises(error) as raised:
        Profiler(config, db_path=tmp_path / "t.sqlite3")
    for word in words:
        assert word in str(raised.value)


def test_valid_configuration_is_accepted(tmp_path):
    config = {"filters": {"include_frames": ("app/",), "ignore_frames": []}, "sqlite_busy_timeout": 5,
              "threading": False, "lightweight_repr": True, "plugins": None}
    assert Profiler(config, db_path=tmp_path / "t.sqlite3").config == config


@pytest.mark.parametrize("path", ["mypkg.missing.PLUGIN", "vesk.plugins.NO_SUCH_PLUGIN", "noplugin"])
def test_a_plugin_that_cannot_be_imported_raises_import_error_at_start(tmp_path, path, capfd):
    profiler = Profiler({"plugins": [path]}, db_path=tmp_path / "t.sqlite3")
    with pytest.raises(ImportError) as raised:
        profiler.start()
    assert path in str(raised.value)
    assert sys.getprofile() is None
    assert "internal fault" not in capfd.readouterr().err


def test_a_plugin_error_is_caught_by_an_ordinary_handler_under_vesk_run(tmp_path, vesk_env):
    # A program that configures a broken plugin itself, under `vesk run`.
    script = tmp_path / "broken.py"
    script.write_text(textwrap.dedent('''
        from vesk import Profiler
        try:
            Profiler({"plugins": ["mypkg.missing.PLUGIN"]}).start()
        except Exception as error:
            print("caught", type(error).__name__)
    '''))
    done = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", str(tmp_path / "t.sqlite3"), str(script)],
                          cwd=tmp_path, env=vesk_env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "caught ImportError"
    assert "internal fault" not in done.stderr


# ------------------------------------------------------------ database path


@pytest.fixture
def blocked_path(tmp_path):
    """A database path below a regular file."""
    (tmp_path / "plain_file").write_text("not a directory")
    return tmp_path / "plain_file" / "traces.sqlite3"


def test_a_database_below_a_file_says_so_on_save(blocked_path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # where the unsaved trace is kept
    profiler = Profiler(db_path=blocked_path)
    with profiler:
        traced_square(1)
    with pytest.raises(db.TraceNotStoredError) as raised:
        profiler.save()
    assert "plain_file is a file" in str(raised.value)
    assert os.path.isfile(raised.value.kept_at)


@pytest.mark.parametrize("make, error, words", [
    (lambda tmp: tmp / "plain_file" / "t.sqlite3", NotADirectoryError, ["is a file, not a directory"]),
    (lambda tmp: tmp, IsADirectoryError, ["is a directory"]),
    (lambda tmp: tmp / "corrupt.sqlite3", sqlite3.DatabaseError, ["not a database"]),
])
def test_unwritable_databases_are_found_before_the_run(tmp_path, make, error, words):
    (tmp_path / "plain_file").write_text("x")
    (tmp_path / "corrupt.sqlite3").write_bytes(b"this is not an SQLite file at all" * 100)
    with pytest.raises(error) as raised:
        settings.check_database_writable(make(tmp_path))
    assert all(word in str(raised.value) for word in words)
    settings.check_database_writable(tmp_path / "new" / "dir" / "t.sqlite3")  # creatable: fine


def test_vesk_run_refuses_an_unwritable_database_before_running(tmp_path, vesk_env, blocked_path):
    script = tmp_path / "prog.py"
    script.write_text("print('ran')\n")
    done = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", str(blocked_path), str(script)],
                          cwd=tmp_path, env=vesk_env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 2
    assert "ran" not in done.stdout
    assert "is a file, not a directory" in done.stderr


def test_pytest_vesk_refuses_an_unwritable_database_before_running(tmp_path, vesk_env, blocked_path):
    (tmp_path / "test_one.py").write_text("def test_one():\n    print('ran')\n")
    done = subprocess.run([sys.executable, "-m", "pytest", "-s", "-p", "vesk.pytest_plugin", "--vesk",
                           "--vesk-db", str(blocked_path), "test_one.py"],
                          cwd=tmp_path, env=vesk_env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 4, done.stdout + done.stderr
    assert "ran" not in done.stdout
    assert "is a file, not a directory" in done.stderr
