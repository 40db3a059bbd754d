"""pytest plugin: ``pytest --vesk`` stores one trace per test.

Each test (its setup, call and teardown) becomes a trace of its own in the
SQLite database given by ``--vesk-db`` (default ``.vesk/traces.sqlite3`` in the
working directory).  The test boundaries come from the plugin description
:data:`TEST_MARKERS`, which marks the start and end of pytest's per-test
protocol function with "start_test" and "end_test" records.
"""

import pytest

_STATE = pytest.StashKey[dict]()


def _test_nodeid(frame, event, arg, context):
    """Add the node id of the test whose protocol ``frame`` runs to its marker record."""
    try:
        nodeid = getattr(frame.f_locals.get("item"), "nodeid", None)
    except Exception:
        nodeid = None
    return {"test_nodeid": nodeid if isinstance(nodeid, str) else None}


# `runtestprotocol` runs the setup, call and teardown of exactly one test item.
TEST_MARKERS = {
    "co_names": ["runtestprotocol"],
    "path_fragment": "_pytest/runner.py",
    "call_type": "start_test",
    "return_type": "end_test",
    "process": _test_nodeid,
}


def pytest_addoption(parser):
    group = parser.getgroup("vesk", "vesk tracing")
    group.addoption(
        "--vesk",
        action="store_true",
        default=False,
        help="trace every test and store one vesk trace per test",
    )
    group.addoption(
        "--vesk-db",
        metavar="PATH",
        default=None,
        help="SQLite database for the traces of --vesk (default: .vesk/traces.sqlite3)",
    )
    group.addoption(
        "--vesk-redact",
        metavar="RULES",
        default=None,
        help="values kept out of the traces of --vesk: 'off', 'default', name patterns 'a,b' "
        "instead of the defaults, or '+a,b' added to them",
    )


def pytest_configure(config):
    if not config.getoption("vesk"):
        return
    try:
        from vesk import _vesk  # noqa: F401  (fail early when the tracer is missing)
    except ImportError as error:
        raise pytest.UsageError(f"--vesk: the vesk tracer cannot be loaded: {error}") from error


@pytest.hookimpl(tryfirst=True)
def pytest_runtestloop(session):
    """Start tracing just before the first test runs (collection is not traced)."""
    config = session.config
    if not config.getoption("vesk") or config.option.collectonly:
        return None
    from vesk import db
    from vesk.profiler import Profiler

    from vesk.redaction import setting_from_option

    tracer_config = {"plugins": ["vesk.pytest_plugin.TEST_MARKERS"], "threading": True}
    redact = config.getoption("vesk_redact")
    if redact is not None:
        tracer_config["redact"] = setting_from_option(redact)
    profiler = Profiler(
        tracer_config,
        db_path=config.getoption("vesk_db"),
        one_trace_per_test=True,
        source="pytest",
    )
    config.stash[_STATE] = {
        "profiler": profiler,
        "known_ids": set(db.list_trace_ids(profiler.db_path)),
        "stored": None,
    }
    profiler.start()
    return None


def pytest_sessionfinish(session):
    state = session.config.stash.get(_STATE, None)
    if state is None or state["stored"] is not None:
        return
    from vesk import db

    profiler = state["profiler"]
    profiler.stop()
    ids = db.list_trace_ids(profiler.db_path)
    state["stored"] = sum(1 for trace_id in ids if trace_id not in state["known_ids"])


def pytest_terminal_summary(terminalreporter, config):
    state = config.stash.get(_STATE, None)
    if state is None:
        return
    stored = state["stored"] or 0
    noun = "trace" if stored == 1 else "traces"
    terminalreporter.write_line(f"vesk: {stored} {noun} stored in {state['profiler'].db_path}")
