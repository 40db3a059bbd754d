"""pytest plugin: ``pytest --vesk`` stores one trace per test.

Each test (its setup, call and teardown) becomes a trace of its own in the
store given by ``--vesk-db``: an SQLite file (default ``.vesk/traces.sqlite3``
in the working directory) or a ``postgresql://`` URL.  The other tracing
settings (include and exclude rules, light encoding, threads, memory limit)
and a default database come from ``[tool.vesk]`` in the project's
pyproject.toml, or from ``--vesk-config FILE``, as for ``vesk run``.  The test
boundaries come from the plugin description :data:`TEST_MARKERS`, which marks
the start and end of pytest's per-test protocol function with "start_test" and
"end_test" records.  Each trace's row in the store also gets the test's node
id, outcome and duration.
"""

import os
import sys

import pytest

_STATE = pytest.StashKey[dict]()
# Sent by pytest-xdist workers to the controller when they finish.
_WORKER_OUTPUT_KEY = "vesk_saves"
_SETTINGS = pytest.StashKey[object]()
_FOUND = pytest.StashKey[object]()


def _test_nodeid(frame, event, arg, context):
    """Add the node id of the test whose protocol ``frame`` runs to its marker record.

    The end marker also gets the test's outcome, from the reports that the
    protocol function returns.
    """
    try:
        nodeid = getattr(frame.f_locals.get("item"), "nodeid", None)
    except Exception:
        nodeid = None
    fields = {"test_nodeid": nodeid if isinstance(nodeid, str) else None}
    if event == "return":
        fields["outcome"] = _outcome(arg)
    return fields


def _outcome(reports):
    """The outcome of a test from its reports (see :func:`outcome_of_reports`); None when unknown."""
    try:
        return outcome_of_reports(list(reports))
    except Exception:
        return None


def outcome_of_reports(reports) -> "str | None":
    """"passed", "failed", "skipped", "error" (setup or teardown failed), "xfailed" or
    "xpassed" for a test's reports so far; None when there are none."""
    outcome = None
    for report in reports:
        outcome = _next_outcome(outcome, report)
    return outcome


def _next_outcome(outcome, report):
    expected_failure = hasattr(report, "wasxfail")
    if report.failed:
        return "failed" if report.when == "call" else (outcome if outcome == "failed" else "error")
    if outcome in ("failed", "error"):
        return outcome
    if report.skipped:
        return "xfailed" if expected_failure else "skipped"
    if report.when == "call":
        return "xpassed" if expected_failure else "passed"
    return outcome or "passed"


def _test_phase(frame, event, arg, context):
    """The phase ("setup", "call" or "teardown") that ``call_and_report`` runs."""
    try:
        phase = frame.f_locals.get("when")
    except Exception:
        phase = None
    return {"phase": phase if isinstance(phase, str) else None}


# `runtestprotocol` runs the setup, call and teardown of exactly one test item.
TEST_MARKERS = {
    "co_names": ["runtestprotocol"],
    "path_fragment": "_pytest/runner.py",
    "call_type": "start_test",
    "return_type": "end_test",
    "process": _test_nodeid,
}

# Each phase runs through `call_and_report`: fixture setup and teardown are in
# the test's trace, and these records tell which calls belong to which phase.
TEST_PHASES = {
    "co_names": ["call_and_report"],
    "path_fragment": "_pytest/runner.py",
    "call_type": "test_phase",
    "return_type": "test_phase_end",
    "process": _test_phase,
}


def pytest_addoption(parser):
    from vesk.options import add_pytest_options

    group = parser.getgroup("vesk", "vesk tracing")
    group.addoption(
        "--vesk",
        action="store_true",
        default=False,
        help="trace every test and store one vesk trace per test",
    )
    add_pytest_options(group)


def pytest_configure(config):
    if not config.getoption("vesk"):
        return
    try:
        from vesk import _vesk  # noqa: F401  (fail early when the tracer is missing)
    except ImportError as error:
        raise pytest.UsageError(f"--vesk: the vesk tracer cannot be loaded: {error}") from error
    from vesk.settings import SettingsError, load_settings

    from vesk.options import given_value_problem, pytest_values

    try:
        given = pytest_values(config.getoption)
    except ValueError as error:
        raise pytest.UsageError(f"--vesk: {error}") from None
    problem = given_value_problem(given, lambda option: option.pytest)
    if problem:
        raise pytest.UsageError(f"--vesk: {problem}")
    try:
        settings = load_settings(given.pop("config"), start=str(config.rootpath))
    except SettingsError as error:
        raise pytest.UsageError(f"--vesk: {error}") from error
    given.pop("progress")  # read when tracing starts
    db_option = given.pop("db")
    from vesk import config_checks
    from vesk.store.location import DB_ENV, find_database, scrub

    settings = settings.with_options(**given)
    from vesk.store import ci_metadata

    ci_metadata.set_overrides(settings.meta)
    # Found now rather than when the first test's trace is saved.
    try:
        found = find_database(db_option, settings, cwd=os.getcwd())
        settings.db = found.db
        config_checks.check_database_writable(settings.db)
    except Exception as error:
        given_db = db_option or os.environ.get(DB_ENV) or settings.db or ""
        raise pytest.UsageError(f"--vesk: {scrub(' '.join(str(error).split()), given_db)}") from None
    config.stash[_SETTINGS] = settings
    config.stash[_FOUND] = found


def _is_xdist_controller(config) -> bool:
    return getattr(config.option, "dist", "no") != "no" and not hasattr(config, "workerinput")


@pytest.hookimpl(tryfirst=True)
def pytest_runtestloop(session):
    """Start tracing just before the first test runs (collection is not traced)."""
    config = session.config
    if not config.getoption("vesk") or config.option.collectonly:
        return None
    from vesk import db
    from vesk.profiler import DEFAULT_BUDGET, DEFAULT_MEMORY_LIMIT, Profiler

    settings = config.stash[_SETTINGS]
    profiler = Profiler(
        {
            **settings.profiler_config(),
            "plugins": ["vesk.pytest_plugin.TEST_MARKERS", "vesk.pytest_plugin.TEST_PHASES"],
            "memory_limit": settings.memory_limit or DEFAULT_MEMORY_LIMIT,
            "budget": DEFAULT_BUDGET if settings.budget is None else settings.budget,
        },
        db_path=settings.db,
        one_trace_per_test=True,
        source="pytest",
    )
    config.stash[_STATE] = {
        "profiler": profiler,
        "stored_before": db.stored_count(),
        "failed_before": len(db.failed_saves()),
        "workers": {"stored": 0, "failed": []},
        "result": None,
    }
    _show_save_progress(config)
    # The controller of pytest-xdist runs no test: its workers trace them.
    if not _is_xdist_controller(config):
        _PROTOCOL.clear()
        _PROTOCOL[_ACTIVE] = True
        _PROTOCOL[_KEEP] = settings.keep
        _PROTOCOL[_TRACE_OF] = lambda: _current_trace_id(config)
        profiler.start()
    return None


class _UncapturedStderr:
    """Standard error with pytest's output capture set aside for each write."""

    def __init__(self, capture_manager):
        self._capture_manager = capture_manager

    def write(self, text):
        with self._capture_manager.global_and_fixture_disabled():
            sys.stderr.write(text)
            sys.stderr.flush()

    def flush(self):
        pass


def _show_save_progress(config) -> None:
    from vesk.store import progress

    reporter = config.pluginmanager.get_plugin("terminalreporter")
    on_terminal = bool(getattr(reporter, "isatty", False))
    if not (config.getoption("vesk_progress") or on_terminal):
        return
    capture_manager = config.pluginmanager.get_plugin("capturemanager")
    progress.show_on(_UncapturedStderr(capture_manager) if capture_manager else sys.stderr)


FAILED_OUTCOMES = ("failed", "error")
KEEP_CHOICES = ("all", "failed")


def _current_trace_id(config):
    state = config.stash.get(_STATE, None)
    native = state["profiler"].zorv_profiler if state is not None else None
    try:
        return native.trace_id if native is not None else None
    except Exception:
        return None


# Outermost, so that it sees the report as the other plugins left it (xfail's marks).
@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    """Record the exception of a failed test phase in the test's trace, and name the
    trace in the failure report and in the JUnit XML."""
    result = yield
    if not _PROTOCOL.get(_ACTIVE):
        return
    report = result.get_result()
    if report.failed and call.excinfo is not None:
        recording = item.config.stash.get(_STATE, None)
        if recording is not None:
            recording["profiler"].record_ending_exception(call.excinfo.value)
    trace_id = _current_trace_id(item.config)
    if trace_id is None:
        return
    state = _PROTOCOL.get(item.nodeid, {})
    outcome = _next_outcome(state.get("outcome"), report)
    kept = item.config.stash[_SETTINGS].keep != "failed" or outcome in FAILED_OUTCOMES
    if report.failed:
        report.sections.append(("vesk trace", _trace_line(item.config, trace_id)))
    if report.when == "teardown" and kept:
        report.user_properties.append(("vesk_trace_id", trace_id))


def _trace_line(config, trace_id) -> str:
    """The line that names a failed test's trace and how to open it."""
    found = config.stash[_FOUND]
    where = ""
    if found.origin == "--db":  # the read commands would not find it by themselves
        from vesk.store.location import masked

        where = f" --db {masked(found.db)}"
    return f"vesk: trace {trace_id}: vesk show {trace_id}{where}  |  vesk view {trace_id}{where}"


def pytest_runtest_logreport(report):
    """Note each test's outcome and duration for the columns of its trace."""
    if not _PROTOCOL.get(_ACTIVE):
        return
    state = _PROTOCOL.setdefault(report.nodeid, {"outcome": None, "duration": 0.0})
    state["duration"] += getattr(report, "duration", 0.0) or 0.0
    state["outcome"] = _next_outcome(state["outcome"], report)
    if report.when == "teardown":
        from vesk import db

        result = _PROTOCOL.pop(report.nodeid)
        keep = _PROTOCOL.get(_KEEP, "all") != "failed" or result["outcome"] in FAILED_OUTCOMES
        db.note_test_result(report.nodeid, outcome=result["outcome"] or "passed",
                            duration=result["duration"], trace_id=_PROTOCOL.get(_TRACE_OF)(),
                            keep=keep)


# node id -> outcome and duration so far, while the test's phases are reported;
# under the key _ACTIVE, whether this process traces its tests; under _KEEP,
# which traces are stored; under _TRACE_OF, what gives the current trace id.
_PROTOCOL: dict = {}
_ACTIVE, _KEEP, _TRACE_OF = object(), object(), object()


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    """pytest-xdist controller: add up what a finished worker stored and failed to store."""
    state = node.config.stash.get(_STATE, None)
    saves = getattr(node, "workeroutput", {}).get(_WORKER_OUTPUT_KEY)
    if state is None or not saves:
        return
    state["workers"]["stored"] += saves["stored"]
    state["workers"]["failed"].extend(saves["failed"])


def pytest_sessionfinish(session):
    _finish_tracing(session)
    _apply_retention(session.config)


def _apply_retention(config) -> None:
    """Prune the store by ``[tool.vesk] retention`` once the run's traces are stored
    (by the xdist controller, not by each worker)."""
    settings = config.stash.get(_SETTINGS, None)
    if settings is None or settings.retention is None or hasattr(config, "workerinput"):
        return
    from vesk.store import retention

    retention.apply_setting(settings.db, settings.retention)


def _finish_tracing(session) -> None:
    state = session.config.stash.get(_STATE, None)
    if state is None or state["result"] is not None:
        return
    from vesk import db

    state["profiler"].stop()
    _PROTOCOL.clear()
    from vesk.store import progress

    progress.show_on(None)
    result = {
        "stored": db.stored_count() - state["stored_before"],
        "failed": db.failed_saves()[state["failed_before"]:],
    }
    state["result"] = result
    workerinput = getattr(session.config, "workeroutput", None)
    if workerinput is not None:
        workerinput[_WORKER_OUTPUT_KEY] = result


def pytest_terminal_summary(terminalreporter, config):
    state = config.stash.get(_STATE, None)
    if state is None:
        return
    from vesk import db

    result = state["result"] or {"stored": 0, "failed": []}
    stored = result["stored"] + state["workers"]["stored"]
    failed = result["failed"] + state["workers"]["failed"]
    where = db.masked(state["profiler"].db_path)
    noun = "trace" if stored == 1 else "traces"
    kept = "" if config.stash[_SETTINGS].keep != "failed" else " (--vesk-keep=failed: failed tests only)"
    terminalreporter.write_line(f"vesk: {stored} {noun} stored in {where}{kept}")
    if failed:
        _report_failed_saves(terminalreporter, failed, where)


def _report_failed_saves(terminalreporter, failed, where) -> None:
    noun = "trace" if len(failed) == 1 else "traces"
    terminalreporter.write_line(
        f"vesk: {len(failed)} {noun} could not be stored in {where}", red=True, bold=True
    )
    reasons: dict = {}
    for failure in failed:
        reasons.setdefault(failure["reason"], []).append(failure)
    for reason, failures in reasons.items():
        terminalreporter.write_line(f"  {len(failures)} x {reason}")
    kept = [failure["kept_at"] for failure in failed if failure["kept_at"]]
    if kept:
        directories = sorted({_directory(path) for path in kept})
        terminalreporter.write_line(
            f"vesk: {len(kept)} of them kept in {', '.join(directories)}; load them with: "
            f"vesk import FILE... --db DB"
        )
    lost = len(failed) - len(kept)
    if lost:
        terminalreporter.write_line(f"vesk: {lost} could not be kept in a file either", red=True)


def _directory(path) -> str:
    return os.path.dirname(path)
