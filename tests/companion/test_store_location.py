"""One store, found by every command: --db, then VESK_DB, then db in [tool.vesk]
of the nearest pyproject.toml (or --config FILE), then ./.vesk; a location
that is not a store is refused, an unreachable server told in one line before
the program runs.  Every command is a real subprocess."""
import os
import textwrap

import pytest

from trace_programs import vesk
from vesk import db as store

PROGRAM = "def work(n):\n    return n + 1\n\nwork(1)\nopen('ran', 'w').close()\n"

READERS = [
    ["list"],
    ["show", "last"],
    ["export", "last", "-o", "out.json"],
]


@pytest.fixture
def project(tmp_path):
    """A project with [tool.vesk] db = "var/traces.db", a program and a sub-directory."""
    tmp_path = tmp_path / "project"
    tmp_path.mkdir()
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "p"\n\n[tool.vesk]\ndb = "var/traces.db"\n')
    (tmp_path / "prog.py").write_text(PROGRAM)
    (tmp_path / "src" / "deep").mkdir(parents=True)
    return tmp_path


def env_with(env, **entries):
    return {**{k: v for k, v in env.items() if k != "VESK_DB"}, **entries}


@pytest.mark.parametrize("where", [".", "src/deep"])
def test_every_command_finds_the_store_of_tool_vesk(project, vesk_env, where):
    env = env_with(vesk_env)
    ran = vesk(["run", str(project / "prog.py")], project / where, env)
    assert ran.returncode == 0, ran.stderr
    [info] = store.list_traces(str(project / "var" / "traces.db"))
    assert not (project / where / ".vesk").exists()
    assert "--db" not in ran.stderr  # the commands it names find the store themselves

    for command in READERS:
        result = vesk(command, project / where, env)
        assert result.returncode == 0, (command, result.stderr)
        assert "no trace" not in result.stdout + result.stderr, command
    assert info.trace_id in vesk(["list"], project / where, env).stdout
    assert info.trace_id in vesk(["show", "last"], project / where, env).stdout


def test_option_then_environment_then_tool_vesk_then_default(project, vesk_env, tmp_path):
    option_db, environment_db = tmp_path / "option.db", tmp_path / "environment.db"
    env = env_with(vesk_env, VESK_DB=str(environment_db))
    vesk(["run", "--db", str(option_db), "prog.py"], project, env)
    vesk(["run", "prog.py"], project, env)
    vesk(["run", "prog.py"], project, env_with(vesk_env))
    other = tmp_path / "elsewhere"
    other.mkdir()
    vesk(["run", str(project / "prog.py")], other, env_with(vesk_env))
    for database in (option_db, environment_db, project / "var" / "traces.db", other / ".vesk" / "traces.sqlite3"):
        assert len(store.list_traces(str(database))) == 1, database
    # The readers look in the same order.
    assert len(vesk(["list"], project, env).stdout.splitlines()) == 2  # VESK_DB: title and one row
    config = tmp_path / "vesk.toml"
    config.write_text(f'db = "{option_db}"\n')
    listed = vesk(["list", "--config", str(config)], project, env_with(vesk_env))
    [row] = listed.stdout.splitlines()[1:]
    assert row.startswith(store.list_traces(str(option_db))[0].trace_id)


def test_an_empty_place_says_where_it_looked(tmp_path, vesk_env):
    env = env_with(vesk_env)
    listed = vesk(["list"], tmp_path, env)
    shown = vesk(["show", "last"], tmp_path, env)
    assert f"no traces in {tmp_path / '.vesk' / 'traces.sqlite3'}" in listed.stdout
    assert "looked in the default: no --db, VESK_DB or pyproject.toml with [tool.vesk] db" in listed.stdout
    assert shown.returncode == 1 and "found through the default" in shown.stderr
    (tmp_path / "pyproject.toml").write_text('[tool.vesk]\ndb = "t.db"\n')
    listed = vesk(["list"], tmp_path, env)
    assert f"no traces in {tmp_path / 't.db'} (looked in [tool.vesk] db in {tmp_path / 'pyproject.toml'})" in listed.stdout


@pytest.mark.parametrize("location", ["mysql://user:secret@host/y", "sqlite:///x.db", "http://host/x"])
def test_a_location_that_is_not_a_store_is_refused(tmp_path, vesk_env, location):
    (tmp_path / "prog.py").write_text(PROGRAM)
    env = env_with(vesk_env)
    ran = vesk(["run", "--db", location, "prog.py"], tmp_path, env)
    listed = vesk(["list", "--db", location], tmp_path, env)
    from_environment = vesk(["list"], tmp_path, env_with(vesk_env, VESK_DB=location))

    for result in (ran, listed, from_environment):
        assert result.returncode != 0
        assert "is not a trace store: give a file path or a postgresql:// URL" in result.stderr
        assert len(result.stderr.strip().splitlines()) == 1 and "secret" not in result.stderr
    assert not (tmp_path / "ran").exists()  # refused before the program ran
    assert sorted(os.listdir(tmp_path)) == ["prog.py"]  # no directory named after the scheme


def test_an_unreachable_server_is_one_line_before_the_program_runs(tmp_path, vesk_env):
    (tmp_path / "prog.py").write_text(PROGRAM)
    env = env_with(vesk_env)
    # A port nothing listens on: the connection is refused at once.
    url = "postgresql://vesk:hunter2@127.0.0.1:9/traces"

    ran = vesk(["run", "--db", url, "prog.py"], tmp_path, env)
    commands = [vesk(command + ["--db", url], tmp_path, env) for command in READERS]

    assert ran.returncode == 2 and not (tmp_path / "ran").exists()
    for result in (ran, *commands):
        assert result.returncode != 0
        assert len(result.stderr.strip().splitlines()) == 1, result.stderr
        assert "cannot connect to postgresql://vesk:***@127.0.0.1:9/traces" in result.stderr
        assert "hunter2" not in result.stderr and "Traceback" not in result.stderr


def test_a_server_store_is_found_through_the_environment(tmp_path, vesk_env, store_db):
    (tmp_path / "prog.py").write_text(PROGRAM)
    env = env_with(vesk_env, VESK_DB=store_db)
    ran = vesk(["run", "prog.py"], tmp_path, env)
    assert ran.returncode == 0, ran.stderr
    [info] = store.list_traces(store_db)
    assert info.trace_id in vesk(["list"], tmp_path, env).stdout
    assert not (tmp_path / ".vesk").exists()


PYTEST_SUITE = textwrap.dedent("""\
    def test_one():
        assert 1 + 1 == 2
""")


def test_pytest_finds_the_same_store(project, vesk_env):
    import subprocess
    import sys

    (project / "src" / "deep" / "test_one.py").write_text(PYTEST_SUITE)
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--vesk",
                             "test_one.py"], cwd=project / "src" / "deep", env=env_with(vesk_env),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    [info] = store.list_traces(str(project / "var" / "traces.db"))
    assert info.outcome == "passed"
    assert info.trace_id in vesk(["list", "--outcome", "passed"], project / "src", env_with(vesk_env)).stdout
