"""A PostgreSQL store under a CI fleet: connection limits, a pooler in transaction mode,
a server that restarts while traces are saved.

The pooler is Debian's PgBouncer, started by scripts/start_pgbouncer.sh in
front of the test server (CI starts it in .ci/run and exports its URL; a local
run starts one for the session).  The restart test starts a throwaway cluster
of its own, so that the shared server is never stopped.
"""
import json
import os
import secrets
import signal
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse

import pytest

from vesk import db
from vesk.store import connections, retention

from conftest import fresh_postgres_database, postgres_server_url
from test_store import query

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
POOLER_URL_VARIABLE = "VESK_TEST_PGBOUNCER_URL"


# The sanitizer build preloads its runtime into every child; PostgreSQL's own
# programs hang under it, so they are started without it.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def without_sanitizer(env=None) -> dict:
    return {k: v for k, v in (env or os.environ).items() if k not in SANITIZER_VARIABLES}


def script(name, *args, env=None):
    return subprocess.run(["bash", os.path.join(ROOT, "scripts", name), *args], capture_output=True, text=True,
                          timeout=300, env=without_sanitizer(env), check=True).stdout


def exports(text) -> dict:
    """The values of the "export NAME='value'" lines a start script prints."""
    found = {}
    for line in text.splitlines():
        name, _, value = line.removeprefix("export ").partition("=")
        found[name] = value.strip("'")
    return found


@pytest.fixture(scope="session")
def pooler():
    """(URL, directory) of a PgBouncer in transaction mode in front of the test server."""
    server = postgres_server_url()
    if os.environ.get(POOLER_URL_VARIABLE):
        yield os.environ[POOLER_URL_VARIABLE], os.environ.get("VESK_TEST_PGBOUNCER_DIR")
        return
    started = exports(script("start_pgbouncer.sh", env={**os.environ, "VESK_TEST_POSTGRES_URL": server}))
    try:
        yield started[POOLER_URL_VARIABLE], started["VESK_TEST_PGBOUNCER_DIR"]
    finally:
        script("start_pgbouncer.sh", "stop", started["VESK_TEST_PGBOUNCER_DIR"])


def through_pooler(direct_url, pooler_url, user=None, password=None):
    """The URL of ``direct_url``'s database through the pooler, as ``user`` when given."""
    direct = urllib.parse.urlsplit(direct_url)
    pooled = urllib.parse.urlsplit(pooler_url)
    netloc = pooled.netloc
    if user is not None:
        netloc = f"{user}:{password}@{pooled.hostname}:{pooled.port}"
    return pooled._replace(netloc=netloc, path=direct.path).geturl()


def with_user(url, user, password):
    parts = urllib.parse.urlsplit(url)
    return parts._replace(netloc=f"{user}:{password}@{parts.hostname}:{parts.port}").geturl()


def test_saves_reads_and_prunes_through_a_pooler_in_transaction_mode(pooler):
    with fresh_postgres_database() as direct:
        store = through_pooler(direct, pooler[0])
        now = time.time()
        # Enough saves that a driver would have prepared its statements on the server.
        for number in range(30):
            db.save_trace(store, f"trc_pooled{number:02}", b"\xc0", created_at=now - number * 3600,
                          fields={"test_nodeid": "t.py::pooled"})
        db.save_trace(store, "trc_pooled00", b"\xc0")  # a second part: the general path
        assert len(db.list_traces(store, test="pooled", limit=50)) == 30
        assert db.load_trace(store, "trc_pooled00", part=2) == b"\xc0"
        done = retention.prune(store, retention.RetentionRule(keep_last=10))
        assert len(done.trace_ids) == 20
        assert query(direct, "SELECT COUNT(*) FROM trace_chunks") == [(11,)]
        connections.close_all()


WRITER = textwrap.dedent("""\
    import json, sys
    from vesk import db
    url, name = sys.argv[1], sys.argv[2]
    failed = []
    for number in range(5):
        try:
            db.save_trace(url, f"trc_{name}_{number}", b"\\xc0" * 2000, timeout=60)
        except db.TraceNotStoredError as error:
            failed.append(error.reason)
    print(json.dumps(failed))
""")


@pytest.fixture
def limited_role(pooler):
    """(direct URL, pooled URL) of a fresh database owned by a role limited to 10 connections."""
    import psycopg

    name = "vesk_fleet_" + secrets.token_hex(4)
    password = secrets.token_hex(16)
    server = postgres_server_url()
    with fresh_postgres_database() as direct:
        with psycopg.connect(server, autocommit=True) as admin:
            admin.execute(f"CREATE ROLE {name} LOGIN CONNECTION LIMIT 10 PASSWORD '{password}'")
            admin.execute(f"ALTER DATABASE {urllib.parse.urlsplit(direct).path[1:]} OWNER TO {name}")
        pooler_dir = pooler[1]
        if pooler_dir:
            with open(os.path.join(pooler_dir, "userlist.txt"), "a") as userlist:
                userlist.write(f'"{name}" "{password}"\n')
            with open(os.path.join(pooler_dir, "pgbouncer.pid")) as pid:
                os.kill(int(pid.read()), signal.SIGHUP)
            time.sleep(0.5)
        try:
            yield with_user(direct, name, password), through_pooler(direct, pooler[0], name, password)
        finally:
            connections.close_all()
    # The database (and the tables the role owned) is gone: the role can go too.
    with psycopg.connect(server, autocommit=True) as admin:
        admin.execute(f"DROP ROLE IF EXISTS {name}")


@pytest.mark.parametrize("route", ["direct", "pooler"])
def test_sixteen_writers_share_a_role_limited_to_ten_connections(limited_role, tmp_path, route):
    url = limited_role[0] if route == "direct" else limited_role[1]
    db.list_traces(url)  # the tables exist before the fleet starts
    env = {**os.environ, "HOME": str(tmp_path)}
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, url, f"w{number:02}"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for number in range(16)]
    failures = []
    for writer in writers:
        out, err = writer.communicate(timeout=300)
        assert writer.returncode == 0, err
        failures.extend(json.loads(out))
    assert failures == []
    assert query(limited_role[0], "SELECT COUNT(*) FROM traces") == [(80,)]


def test_saves_outlast_a_server_restart_of_two_seconds(tmp_path):
    postgres_server_url()  # skipped where no server can run
    started = exports(script("start_postgres.sh"))
    url, cluster = started["VESK_TEST_POSTGRES_URL"], started["VESK_TEST_POSTGRES_DIR"]
    restarting = None
    try:
        db.save_trace(url, "trc_before", b"\xc0", timeout=30)  # the connection is open
        restarting = restart_server(cluster, url, down_for=2.0)
        db.save_trace(url, "trc_during", b"\xc0", timeout=30)
        assert [info.trace_id for info in db.list_traces(url)] == ["trc_during", "trc_before"]
    finally:
        connections.close_all()
        # The save may land before `pg_ctl start` has seen the server up:
        # stopping it then would make the start report a failure.
        if restarting is not None:
            restarting.join(timeout=90)
        script("start_postgres.sh", "stop", cluster)


def restart_server(cluster, url, *, down_for):
    """Stop the cluster now and start it again ``down_for`` seconds later, on the thread returned."""
    with open(os.path.join(cluster, "bindir")) as bindir:
        pg_ctl = os.path.join(bindir.read().strip(), "pg_ctl")
    as_owner = ["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []
    data = os.path.join(cluster, "data")
    port = urllib.parse.urlsplit(url).port
    subprocess.run([*as_owner, pg_ctl, "-D", data, "-m", "fast", "-w", "stop"], check=True,
                   capture_output=True, timeout=60, env=without_sanitizer())

    def start_later():
        time.sleep(down_for)
        subprocess.run([*as_owner, pg_ctl, "-D", data, "-l", os.path.join(cluster, "server.log"), "-w", "-o",
                        f"-c listen_addresses=127.0.0.1 -p {port} -k {cluster} -c fsync=off", "start"],
                       check=True, capture_output=True, timeout=60, env=without_sanitizer())

    starting = threading.Thread(target=start_later, daemon=True)
    starting.start()
    return starting
