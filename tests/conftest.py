"""Shared fixtures: profiler objects, tracing scopes and trace decoding."""
import contextlib
import os
import shutil
import subprocess
import sys
import threading
from importlib.util import find_spec
from pathlib import Path
from typing import NamedTuple

import msgpack
import pytest

from vesk import _vesk


class ProfilerObject:
    """The object handed to register_profiler: callable, with the attributes it reads."""

    def __init__(self, config=None, db_path="unused.sqlite3", one_trace_per_test=False,
                 trace_id="trc_01J0000000000000000000TEST", source="tests"):
        self.config = {} if config is None else config
        self.db_path = db_path
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = trace_id
        self.source = source

    def __call__(self, *args):
        return None


class _BoolLike:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


# numpy.bool_ is recognised by its type name; this stands in for it without numpy.
NumpyBool = type("numpy.bool_", (_BoolLike,), {})


@pytest.fixture
def make_profiler(tmp_path):
    """Builds a profiler object; keywords override its attributes."""

    def make(**attributes):
        attributes.setdefault("db_path", str(tmp_path / "traces.sqlite3"))
        return ProfilerObject(**attributes)

    return make


@contextlib.contextmanager
def tracing(profiler):
    """Registers `profiler` for the block and removes every hook afterwards."""
    _vesk.register_profiler(profiler)
    try:
        yield profiler.zorv_profiler
    finally:
        sys.setprofile(None)
        threading.setprofile(None)


def thread_hook():
    """What traces the calling thread: the VeskProfiler that traces it through
    sys.monitoring (3.12 and newer), else its profile function."""
    monitored = _vesk._monitored_by()
    return monitored if monitored is not None else sys.getprofile()


def idle_hook(frame, event, arg):
    return None


@pytest.fixture
def idle_hooks():
    """A do-nothing profile hook on this thread and for new threads, removed afterwards."""
    sys.setprofile(idle_hook)
    threading.setprofile(idle_hook)
    try:
        yield idle_hook
    finally:
        sys.setprofile(None)
        threading.setprofile(None)


def detached(profiler):
    """Registers `profiler` and removes its hooks at once, so that nothing gets recorded."""
    try:
        _vesk.register_profiler(profiler)
    finally:
        sys.setprofile(None)
        threading.setprofile(None)
    return profiler.zorv_profiler


def decode(document):
    """A trace document or record as Python values."""
    return msgpack.unpackb(document, strict_map_key=False, raw=False)


class TracedCall(NamedTuple):
    """What `trace_call` gives back: the call's result and the decoded trace document."""
    result: object
    document: dict

    @property
    def records(self):
        """The records of the main thread."""
        return self.document["frames_of_interest"]


@pytest.fixture
def trace_call(make_profiler):
    """Calls `function(*args)` with tracing on and returns a TracedCall.

    The profiler object is `profiler` when given, else a new one built from the
    other keywords (see make_profiler). The call comes straight from here, a
    frame the profiler never saw called, so `function` has no traced caller."""

    def trace(function, *args, profiler=None, **attributes):
        if profiler is None:
            profiler = make_profiler(**attributes)
        with tracing(profiler) as zorv:
            result = function(*args)
        return TracedCall(result, decode(zorv.build_trace()))

    return trace


def records_named(records, *co_names):
    """The frame records of the given code names, in order."""
    return [r for r in records if r.get("type") == "frame" and r["co_name"] in co_names]


def load_functions(source, filename):
    """Compiles `source` as if it came from `filename` and returns its namespace."""
    namespace = {"__name__": "fixture_module"}
    exec(compile(source, filename, "exec"), namespace)
    return namespace


@pytest.fixture(scope="module")
def vesk_env(tmp_path_factory):
    """Environment for subprocesses whose `vesk` is the repository's python/vesk plus the built
    extension, outside site-packages: vesk's own frames are then kept out of traces by the
    own-package rule, not merely by the library rule."""
    root = tmp_path_factory.mktemp("vesk_src")
    shutil.copytree(Path(__file__).resolve().parents[1] / "python" / "vesk", root / "vesk",
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(find_spec("vesk._vesk").origin, root / "vesk")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST_", "PYTHON"))}
    env["PYTHONPATH"] = str(root)
    where = subprocess.run([sys.executable, "-c", "import vesk._vesk, vesk; print(vesk.__file__)"],
                           env=env, capture_output=True, text=True, timeout=120)
    assert where.stdout.strip() == str(root / "vesk" / "__init__.py"), where.stderr
    return env


# ---------------------------------------------------------------- stores

POSTGRES_URL_VARIABLE = "VESK_TEST_POSTGRES_URL"


def postgres_server_url():
    """The test server's URL; skips without one, and fails in CI, where one must run."""
    url = os.environ.get(POSTGRES_URL_VARIABLE)
    if url:
        return url
    reason = (f"no PostgreSQL server: {POSTGRES_URL_VARIABLE} is not set "
              "(eval \"$(bash scripts/start_postgres.sh)\" starts one)")
    if os.environ.get("VESK_CI") == "1":
        pytest.fail(reason)
    pytest.skip(reason)


@contextlib.contextmanager
def fresh_postgres_database():
    """A new, empty database on the test server, dropped afterwards; yields its URL."""
    import secrets
    import urllib.parse

    import psycopg

    from vesk.store import connections

    server = postgres_server_url()
    name = "vesk_test_" + secrets.token_hex(6)
    with psycopg.connect(server, autocommit=True) as admin:
        admin.execute(f"CREATE DATABASE {name}")
    url = urllib.parse.urlsplit(server)._replace(path="/" + name).geturl()
    try:
        yield url
    finally:
        connections.close_all()
        with psycopg.connect(server, autocommit=True) as admin:
            admin.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture(params=["sqlite", "postgresql"])
def store_db(request, tmp_path):
    """A store on each engine: an SQLite file path (not yet created) or a fresh PostgreSQL URL."""
    if request.param == "sqlite":
        from vesk.store import connections

        yield str(tmp_path / "store" / "traces.sqlite3")
        connections.close_all()
        return
    with fresh_postgres_database() as url:
        yield url


# A program for `signal_vesk_run`: prints "ready", then calls step() for a minute.
LOOPING_PROGRAM = """\
import time
def step(n):
    return n + 1
print("ready", flush=True)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    step(1)
"""


def signal_vesk_run(script, database, cwd, env, signum, timeout=60):
    """Runs `vesk run` on a script that prints "ready" and then loops, sends it
    `signum` once it is ready; returns (exit status, standard error)."""
    import time

    process = subprocess.Popen([sys.executable, "-m", "vesk", "run", "--db", str(database), str(script)],
                               cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "ready"
        time.sleep(0.05)
        process.send_signal(signum)
        status = process.wait(timeout=timeout)
    finally:
        process.kill()
    return status, process.stderr.read()
