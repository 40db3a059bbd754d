"""A store shared by many CI runs: retention, bounded lists, CI columns, upgrades.

Every test runs on both engines through the `store_db` fixture.
"""
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from vesk import db
from vesk.cli import main as vesk_main
from vesk.store import ci_metadata, connections, retention
from vesk.store.location import is_server_url
from vesk.store.schema import SCHEMA_VERSION

from test_store import query

DAY = 86400.0
NOW = 1_700_000_000.0


def save(store, trace_id, *, days_ago, nodeid=None, outcome=None, document=b"\xc0"):
    fields = {"test_nodeid": nodeid, "outcome": outcome} if nodeid else {}
    return db.save_trace(store, trace_id, document, fields=fields, created_at=NOW - days_ago * DAY)


def stored_ids(store, table="traces"):
    return sorted(row[0] for row in query(store, f"SELECT DISTINCT trace_id FROM {table}"))


@pytest.fixture
def aged_store(store_db):
    """Traces of two tests and of one command line, one a day for five days; some failed."""
    for day in range(5):
        save(store_db, f"trc_a{day}", days_ago=day, nodeid="t.py::a", outcome="failed" if day == 4 else "passed")
        save(store_db, f"trc_b{day}", days_ago=day, nodeid="t.py::b", outcome="passed")
        save(store_db, f"trc_r{day}", days_ago=day)
    # A trace in two parts: both parts and their chunks go with it.
    db.save_trace(store_db, "trc_a4", b"\xc0", created_at=NOW - 4 * DAY)
    return store_db


PRUNE_CASES = [
    # rule, the traces that stay
    (dict(older_than=2.5 * DAY), {f"trc_{k}{d}" for k in "abr" for d in (0, 1, 2)}),
    (dict(keep_last=1), {"trc_a0", "trc_b0", "trc_r0"}),
    (dict(keep_last=1, keep_failed=True), {"trc_a0", "trc_b0", "trc_r0", "trc_a4"}),
    (dict(older_than=3.5 * DAY, keep_last=4), {f"trc_{k}{d}" for k in "abr" for d in range(4)}),
    (dict(older_than=0.5 * DAY, keep_last=2, keep_failed=True),
     {f"trc_{k}{d}" for k in "abr" for d in (0, 1)} | {"trc_a4"}),
]


@pytest.mark.parametrize("rule, staying", PRUNE_CASES)
def test_prune_deletes_exactly_the_planned_traces_with_their_rows(aged_store, rule, staying):
    every = set(stored_ids(aged_store))
    dry = retention.prune(aged_store, retention.RetentionRule(**rule), dry_run=True, now=NOW)
    assert set(dry.trace_ids) == every - staying
    assert dry.stored_bytes > 0
    assert set(stored_ids(aged_store)) == every  # a dry run deletes nothing

    done = retention.prune(aged_store, retention.RetentionRule(**rule), now=NOW)

    assert done.trace_ids == dry.trace_ids
    for table in ("traces", "trace_parts", "trace_chunks"):
        assert set(stored_ids(aged_store, table)) == staying, table


def test_deleting_a_trace_row_cascades_to_its_parts_and_chunks(store_db):
    save(store_db, "trc_gone", days_ago=1)
    save(store_db, "trc_kept", days_ago=1)
    if is_server_url(store_db):
        import psycopg

        with psycopg.connect(store_db, autocommit=True) as connection:
            connection.execute("DELETE FROM traces WHERE trace_id = 'trc_gone'")
    else:
        with sqlite3.connect(store_db) as connection:
            connection.execute("PRAGMA foreign_keys = ON")
            connection.execute("DELETE FROM traces WHERE trace_id = 'trc_gone'")
    for table in ("trace_parts", "trace_chunks"):
        assert stored_ids(store_db, table) == ["trc_kept"]


def test_parts_and_chunks_carry_their_trace_time(store_db):
    save(store_db, "trc_timed", days_ago=3)
    db.save_trace(store_db, "trc_timed", b"\xc0")  # a second part, later
    expected = [(NOW - 3 * DAY,)]
    assert query(store_db, "SELECT DISTINCT created_at FROM trace_parts") == expected
    assert query(store_db, "SELECT DISTINCT created_at FROM trace_chunks") == expected


def test_the_prune_command_reports_and_deletes(aged_store, capsys):
    assert vesk_main(["prune", "--db", aged_store, "--keep-last", "2", "--dry-run"]) == 0
    assert capsys.readouterr().out.startswith("would delete 9 traces (")
    assert len(stored_ids(aged_store)) == 15
    assert vesk_main(["prune", "--db", aged_store, "--keep-last", "2", "--keep-failed"]) == 0
    assert capsys.readouterr().out.startswith("deleted 8 traces (")
    assert len(stored_ids(aged_store)) == 7


@pytest.mark.parametrize("argv, message", [
    ([], "give --older-than, --keep-last or both"),
    (["--older-than", "soon"], "cannot read 'soon' as a duration"),
    (["--keep-last", "-1"], "keep_last must be 0 or more"),
])
def test_the_prune_command_refuses_unclear_rules(tmp_path, capsys, argv, message):
    with pytest.raises(SystemExit):
        vesk_main(["prune", "--db", str(tmp_path / "x.sqlite3"), *argv])
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("setting, problem", [
    ({"older_than": 30}, "older_than must be a duration text"),
    ({"keep_last": "5"}, "keep_last must be an integer"),
    ({"keep_failed": "yes"}, "keep_failed must be a boolean"),
    ({"older": "3d"}, "unknown key 'older'"),
    ({}, "give older_than, keep_last or both"),
    ("30d", "must be a table"),
])
def test_retention_settings_are_checked(setting, problem):
    with pytest.raises((TypeError, ValueError), match=problem):
        retention.rule_from_setting(setting)


def test_prune_gives_the_space_back_to_an_sqlite_file(tmp_path):
    path = str(tmp_path / "big.sqlite3")
    for number in range(40):
        db.save_trace(path, f"trc_{number:03}", os.urandom(200_000), created_at=NOW - number * DAY)
    connections.close_all()
    before = os.path.getsize(path)
    retention.prune(path, retention.RetentionRule(older_than=19.5 * DAY), now=NOW)
    connections.close_all()
    assert os.path.getsize(path) <= 0.6 * before
    assert len(db.list_traces(path, limit=None)) == 20


def test_retention_is_applied_after_a_pytest_run(vesk_env, tmp_path):
    store = tmp_path / "traces.sqlite3"
    db.save_trace(str(store), "trc_ancient", b"\xc0", created_at=NOW - 400 * DAY)
    (tmp_path / "pyproject.toml").write_text(
        f'[tool.vesk]\ndb = "{store.name}"\nretention = {{ older_than = "30d" }}\n'
    )
    (tmp_path / "test_one.py").write_text("def test_one():\n    assert True\n")
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--vesk",
                             "test_one.py"], cwd=tmp_path, env=vesk_env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert [info.test_nodeid for info in db.list_traces(str(store))] == ["test_one.py::test_one"]


def test_the_documented_partitioning_of_chunks_by_time_works(store_db):
    if not is_server_url(store_db):
        pytest.skip("partitioning is PostgreSQL's")
    import psycopg

    page = open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "store.md")).read()
    section = page[page.index("## Partitioning"):]
    sql = section[section.index("```sql") + len("```sql"):]
    sql = sql[:sql.index("```")]
    save(store_db, "trc_first", days_ago=400)
    with psycopg.connect(store_db, autocommit=True) as connection:
        connection.execute(sql)
    save(store_db, "trc_new", days_ago=0)
    save(store_db, "trc_old", days_ago=40)
    db.save_trace(store_db, "trc_new", b"\xc0")  # a second part
    assert db.load_trace(store_db, "trc_new", part=2) == b"\xc0"
    retention.prune(store_db, retention.RetentionRule(older_than=30 * DAY), now=NOW)
    assert stored_ids(store_db) == ["trc_new"]
    assert stored_ids(store_db, "trace_chunks") == ["trc_new"]


# ---------------------------------------------------------------- bounded lists


@pytest.fixture
def listed_store(store_db):
    for number in range(12):
        nodeid = f"tests/test_{'ab'[number % 2]}.py::test_{number}"
        save(store_db, f"trc_{number:02}x", days_ago=12 - number, nodeid=nodeid)
    save(store_db, "trc_99same1", days_ago=0)
    save(store_db, "trc_99same2", days_ago=0)
    return store_db


def test_keyset_pages_walk_the_whole_list_once(listed_store):
    every = [info.trace_id for info in db.list_traces(listed_store)]
    pages, before = [], None
    while True:
        page = db.list_traces(listed_store, limit=5, before=before)
        if not page:
            break
        pages.append([info.trace_id for info in page])
        before = page[-1].trace_id
    assert [trace_id for page in pages for trace_id in page] == every
    assert [len(page) for page in pages] == [5, 5, 4]
    assert every[:2] == ["trc_99same2", "trc_99same1"]  # the same time: by id, newest first


@pytest.mark.parametrize("test, expected", [
    ("test_a.py", [f"trc_{n:02}x" for n in (10, 8, 6, 4, 2, 0)]),
    ("tests/test_b.py::test_1*", ["trc_11x", "trc_01x"]),
    ("*test_?.py::test_3", ["trc_03x"]),
    ("nothing", []),
])
def test_the_test_filter_finds_node_ids_through_the_index(listed_store, test, expected):
    assert [info.trace_id for info in db.list_traces(listed_store, test=test)] == expected


@pytest.mark.parametrize("prefix, expected", [
    ("trc_0", ["trc_00x", "trc_01x"]),
    ("trc_07", ["trc_07x"]),
    ("trc_99same", ["trc_99same1", "trc_99same2"]),
    ("trc_%", []),
    ("trc__", []),
    ("zzz", []),
])
def test_id_prefixes_are_looked_up_in_the_key(listed_store, prefix, expected):
    assert [info.trace_id for info in db.traces_by_prefix(listed_store, prefix, limit=2)] == expected


def test_the_list_command_shows_a_page_and_says_how_to_go_on(listed_store, capsys):
    assert vesk_main(["list", "--db", listed_store, "--limit", "3"]) == 0
    out, err = capsys.readouterr()
    assert len(out.splitlines()) == 4  # titles and three rows
    assert "--before trc_11x" in err
    assert vesk_main(["list", "--db", listed_store, "--limit", "3", "--before", "trc_11x"]) == 0
    out, _ = capsys.readouterr()
    assert [line.split()[0] for line in out.splitlines()[1:]] == ["trc_10x", "trc_09x", "trc_08x"]
    assert vesk_main(["list", "--db", listed_store, "--all"]) == 0
    out, err = capsys.readouterr()
    assert len(out.splitlines()) == 15 and err == ""


def test_the_schema_is_looked_at_once_per_process(listed_store):
    connections.close_all()
    db.list_traces(listed_store)
    reader = connections.database(listed_store, writable=False)
    calls = []
    original = type(reader).table_names
    type(reader).table_names = lambda self: calls.append(1) or original(self)
    try:
        for _ in range(3):
            db.list_traces(listed_store, limit=2)
            db.trace_info(listed_store, "trc_00x")
    finally:
        type(reader).table_names = original
    assert calls == []


# ---------------------------------------------------------------- CI columns

CI_ENVIRONMENTS = [
    ({"GITHUB_ACTIONS": "true", "GITHUB_SHA": "a" * 40, "GITHUB_REF_NAME": "main", "GITHUB_JOB": "tests"},
     {"ci_provider": "github-actions", "commit": "a" * 40, "branch": "main", "ci_job": "tests"}),
    ({"GITLAB_CI": "true", "CI_COMMIT_SHA": "b" * 40, "CI_COMMIT_REF_NAME": "feature/x", "CI_JOB_NAME": "unit"},
     {"ci_provider": "gitlab", "commit": "b" * 40, "branch": "feature/x", "ci_job": "unit"}),
    ({"CIRCLECI": "true", "CIRCLE_SHA1": "c" * 40, "CIRCLE_BRANCH": "dev", "CIRCLE_JOB": "build"},
     {"ci_provider": "circleci", "commit": "c" * 40, "branch": "dev", "ci_job": "build"}),
    ({"JENKINS_URL": "http://ci", "GIT_COMMIT": "d" * 40, "GIT_BRANCH": "refs/heads/rel", "JOB_NAME": "nightly"},
     {"ci_provider": "jenkins", "commit": "d" * 40, "branch": "rel", "ci_job": "nightly"}),
]


@pytest.mark.parametrize("environ, expected", CI_ENVIRONMENTS)
def test_ci_facts_come_from_the_services_variables(environ, expected):
    found = ci_metadata.detect(environ)
    assert {key: found[key] for key in expected} == expected
    assert found["host"]


def test_git_gives_the_commit_and_branch_outside_ci(tmp_path):
    git_dir = tmp_path / ".git"
    (git_dir / "refs" / "heads").mkdir(parents=True)
    (git_dir / "HEAD").write_text("ref: refs/heads/topic\n")
    (git_dir / "refs" / "heads" / "topic").write_text("e" * 40 + "\n")
    found = ci_metadata.detect({}, start=str(tmp_path))
    assert (found["commit"], found["branch"], found["ci_provider"]) == ("e" * 40, "topic", None)


def test_a_traced_run_in_a_faked_ci_fills_the_columns_and_list_filters_on_them(store_db, vesk_env, tmp_path):
    program = tmp_path / "app.py"
    program.write_text("def work():\n    return 1\nwork()\n")
    env = {**vesk_env, "GITLAB_CI": "true", "CI_COMMIT_SHA": "f" * 40, "CI_COMMIT_REF_NAME": "release",
           "CI_JOB_NAME": "integration"}
    for extra in ([], ["--meta", "branch=hotfix", "--meta", "host=runner-7"]):
        result = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", store_db, *extra, str(program)],
                                env=env, capture_output=True, text=True, timeout=300, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
    rows = query(store_db, "SELECT commit_sha, branch, ci_provider, ci_job, host FROM traces ORDER BY created_at")
    assert rows[0][:4] == ("f" * 40, "release", "gitlab", "integration") and rows[0][4]
    assert rows[1] == ("f" * 40, "hotfix", "gitlab", "integration", "runner-7")
    assert len(db.list_traces(store_db, branch="hotfix")) == 1
    assert len(db.list_traces(store_db, commit="fff")) == 2
    assert db.list_traces(store_db, commit="abc") == []


# ---------------------------------------------------------------- upgrades

VERSION_2_TABLES = textwrap.dedent("""\
    CREATE TABLE vesk_schema (schema_version INTEGER NOT NULL);
    CREATE TABLE traces (trace_id TEXT PRIMARY KEY, created_at DOUBLE PRECISION NOT NULL,
      updated_at DOUBLE PRECISION NOT NULL, source TEXT, command_line TEXT, test_nodeid TEXT,
      outcome TEXT, duration DOUBLE PRECISION, pid BIGINT, parent_trace_id TEXT,
      original_trace_id TEXT, writer TEXT NOT NULL, main_thread_id BIGINT, records BIGINT NOT NULL,
      threads INTEGER NOT NULL, thread_records TEXT NOT NULL, size BIGINT NOT NULL,
      parts INTEGER NOT NULL, incomplete INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE trace_parts (trace_id TEXT NOT NULL, part INTEGER NOT NULL, size BIGINT NOT NULL,
      records BIGINT NOT NULL, chunks INTEGER NOT NULL, stored_size BIGINT NOT NULL,
      stored_at DOUBLE PRECISION NOT NULL, PRIMARY KEY (trace_id, part));
    CREATE TABLE trace_chunks (trace_id TEXT NOT NULL, part INTEGER NOT NULL, chunk INTEGER NOT NULL,
      compression TEXT NOT NULL, data {blob} NOT NULL, PRIMARY KEY (trace_id, part, chunk));
    INSERT INTO vesk_schema VALUES (2);
    INSERT INTO traces VALUES ('trc_v2', 100.0, 100.0, 'pytest', NULL, 't::x', 'passed', 0.1, 1, NULL,
      NULL, 'w', NULL, 0, 0, '{{}}', 1, 1, 0);
    INSERT INTO trace_parts VALUES ('trc_v2', 1, 1, 0, 1, 1, 100.0);
    INSERT INTO trace_chunks VALUES ('trc_v2', 1, 0, 'none', {byte});
""")


def test_a_version_2_store_is_read_then_upgraded_in_place(store_db):
    if is_server_url(store_db):
        import psycopg

        with psycopg.connect(store_db, autocommit=True) as connection:
            for statement in VERSION_2_TABLES.format(blob="BYTEA", byte="'\\xc0'::bytea").split(";")[:-1]:
                connection.execute(statement)
    else:
        os.makedirs(os.path.dirname(store_db))
        with sqlite3.connect(store_db) as connection:
            connection.executescript(VERSION_2_TABLES.format(blob="BLOB", byte="x'c0'"))
    info = db.list_traces(store_db)[0]
    assert (info.trace_id, info.branch, db.load_trace(store_db, "trc_v2")) == ("trc_v2", None, b"\xc0")
    assert db.list_traces(store_db, branch="main") == []

    save(store_db, "trc_v3", days_ago=0)
    retention.prune(store_db, retention.RetentionRule(older_than=DAY), now=NOW)

    assert query(store_db, "SELECT schema_version FROM vesk_schema") == [(SCHEMA_VERSION,)]
    assert stored_ids(store_db, "trace_chunks") == ["trc_v3"]
    assert stored_ids(store_db, "trace_parts") == ["trc_v3"]
    assert query(store_db, "SELECT COUNT(*) FROM traces WHERE host IS NOT NULL") == [(1,)]


# ---------------------------------------------------------------- round trips


def test_a_new_trace_is_saved_without_reading_back_or_updating(store_db):
    db.save_trace(store_db, "trc_first", b"\xc0")  # opens the connection, makes the tables
    connection = connections.existing(store_db)
    statements = []
    if is_server_url(store_db):
        execute = connection.execute
        connection.execute = lambda sql, params=(): statements.append(sql) or execute(sql, params)
    else:
        connection.connection.set_trace_callback(statements.append)
    try:
        db.save_trace(store_db, "trc_second", b"\xc0" * 5000, fields={"test_nodeid": "t.py::x"})
        later_part = len(statements)
        db.save_trace(store_db, "trc_second", b"\xc0")
    finally:
        if is_server_url(store_db):
            del connection.execute
        else:
            connection.connection.set_trace_callback(None)
    first_save = [sql.split()[0].upper() for sql in statements[:later_part]]
    if is_server_url(store_db):
        assert first_save == ["WITH"]  # one statement: one round trip
    else:
        assert first_save == ["BEGIN", "INSERT", "INSERT", "INSERT", "COMMIT"]
    info = db.trace_info(store_db, "trc_second")
    assert (info.parts, info.size, info.test_nodeid) == (2, 5001, "t.py::x")
    assert db.load_trace(store_db, "trc_second", part=1) == b"\xc0" * 5000
