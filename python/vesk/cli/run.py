"""The ``run`` command.

``vesk run [options] program.py [args ...]`` runs a script under the tracer,
and ``vesk run [options] -m package.module [args ...]`` runs a module the way
``python -m`` does.  The program keeps its own output, and its exit status
becomes the command's.  When it ends, normally or not, its trace is stored and
a short summary of it is printed to standard error.  Defaults for the options
come from ``[tool.vesk]`` in pyproject.toml or from ``--config FILE``
(see :mod:`vesk.settings`).

The program's end by an exception, Ctrl-C, SIGTERM or SIGHUP keeps its trace
too; a signal then ends the command as it would have ended the program.  How
it ended is stored with the trace (see :mod:`vesk.store.outcomes`): "ok" for
its end or ``sys.exit`` with 0 or None, "failed" with the exit status or the
uncaught exception, "interrupted" with the signal's name.  The program sees
what ``python`` would give it: ``__file__``, ``sys.argv``, ``sys.path[0]``,
``__spec__``, ``__package__`` and ``sys.orig_argv``.  Child
processes that run Python (``subprocess``, ``multiprocessing`` with any start
method, ``os.fork``) are traced each in a trace of its own that notes its
parent's, and the summary lists them; ``--no-children`` turns that off for
children that start a new interpreter.

``--redact`` chooses what is kept out of the trace: "off", "default", a
comma-separated list of name patterns used instead of the defaults, or the
same list after a "+" to add to them (see :mod:`vesk.redaction`).
"""

from __future__ import annotations

import argparse
import builtins
import importlib.machinery
import importlib.util
import io
import os
import runpy
import shlex
import shutil
import signal
import sys
import tempfile
import time
import types
from typing import NamedTuple, Optional

from vesk import config_checks, db, options, process_traces, reader
from vesk.cli import children
from vesk.cli.common import example_epilog
from vesk.profiler import DEFAULT_BUDGET, DEFAULT_MEMORY_LIMIT, Profiler
from vesk.render import run_summary
from vesk.settings import Settings, SettingsError, load_settings
from vesk.store import outcomes
from vesk.store import progress as save_progress
from vesk.store.location import DB_ENV, find_database

USAGE = options.run_usage("(program.py | -m module) [args ...]")


def add_parser(commands):
    """Register the ``run`` sub-parser; program arguments are kept verbatim."""
    run = commands.add_parser(
        "run",
        help="run a Python program under the tracer and store its trace",
        usage=USAGE,
        description="Run a Python program under the tracer and store its trace. Defaults come from "
        "[tool.vesk] in pyproject.toml (or --config FILE); options given here add to or override them.",
        epilog=example_epilog("vesk run app.py --port 8000", "vesk run --exclude app/generated/ --light -m app.cli serve"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    options.add_run_arguments(run)
    run.add_argument(
        "-m",
        dest="module",
        nargs=argparse.REMAINDER,
        metavar="module",
        help="run a library module as a script, with the arguments that follow",
    )
    run.add_argument("program", nargs=argparse.REMAINDER, help="the script to run and its arguments")
    return run


def main(args) -> int:
    """Run ``vesk run`` with its arguments ``args``; return the exit status."""
    run = split_run_arguments(args)
    if run is None:
        parser = argparse.ArgumentParser(prog="vesk")
        commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
        add_parser(commands)
        parser.parse_args(["run", *args])  # -h, or a usage error for what was given
        parser.error("run: give the program to run, as program.py or -m module")
    given, target, program_args, module = run
    try:
        settings = load_settings(given.pop("config"))
    except SettingsError as error:
        print(f"vesk run: {error}", file=sys.stderr)
        return 2
    progress = bool(given.pop("progress"))
    trace_children = given.pop("children") is not False
    db_option = given.pop("db")
    problem = options.given_value_problem(given, lambda option: option.run)
    if problem:
        print(f"vesk run: {problem}", file=sys.stderr)
        return 2
    settings = settings.with_options(**given)
    return run_program(target, program_args, module=module, settings=settings, progress=progress,
                       trace_children=trace_children, db_option=db_option)


def split_run_arguments(args):
    """Split ``run``'s arguments into (options, target, program arguments, is module).

    Everything after the script name or the module name belongs to the
    program, verbatim, as with ``python``; None when no program is given,
    help is asked for or an option is not understood.
    """
    given = options.empty_run_values()
    index = 0
    while index < len(args):
        arg = args[index]
        name, has_value, text = arg.partition("=")
        option = options.RUN_OPTIONS.get(name)
        if option is not None and not option.is_flag and (has_value or index + 1 < len(args)):
            if not has_value:
                text = args[index + 1]
            index += 1 if has_value else 2
            try:
                value = option.from_text(text)
            except ValueError:
                return None
            if option.repeatable:
                given[option.setting].append(value)
            else:
                given[option.setting] = value
        elif option is not None and option.is_flag and not has_value:
            given[option.setting] = option.flag_value
            index += 1
        elif arg == "-m" and index + 1 < len(args):
            return given, args[index + 1], args[index + 2:], True
        elif arg.startswith("-m") and len(arg) > 2:
            return given, arg[2:], args[index + 1:], True
        elif arg == "--" and index + 1 < len(args):
            return given, args[index + 1], args[index + 2:], False
        elif arg.startswith("-"):
            return None
        else:
            return given, arg, args[index + 1:], False
    return None


def run_program(target, program_args, *, module=False, settings=None, progress=False,
                trace_children=True, db_option=None) -> int:
    """Trace the script (or module) ``target`` run with ``program_args``; return its exit status.

    ``progress``: show the progress of long saves even when standard error is
    not a terminal; ``trace_children``: trace the Python children it starts;
    ``db_option``: the store given with ``--db`` (see
    :func:`vesk.store.location.find_database` for where it is found otherwise).
    """
    settings = settings if settings is not None else Settings()
    if not module and not os.path.isfile(target):
        print(f"vesk run: can't open file {target!r}", file=sys.stderr)
        return 2
    try:
        # Found now rather than when the program has run for an hour.
        store = find_database(db_option, settings).db
        config_checks.check_database_writable(store)
    except Exception as error:
        given = db_option or os.environ.get(DB_ENV) or settings.db or ""
        print(f"vesk run: {db.scrub(' '.join(str(error).split()), given)}", file=sys.stderr)
        return 2
    from vesk.store import ci_metadata

    ci_metadata.set_overrides(settings.meta)
    config = settings.profiler_config()
    config["memory_limit"] = settings.memory_limit or DEFAULT_MEMORY_LIMIT
    config["budget"] = DEFAULT_BUDGET if settings.budget is None else settings.budget
    profiler = Profiler(config, db_path=store, source="vesk run")
    if progress or _is_terminal(sys.stderr):
        save_progress.show_on(sys.stderr)
    child_log = tempfile.mkdtemp(prefix="vesk-children-")
    saved_environ = _set_environment(
        children.environment_for_children(profiler.db_path, profiler.trace_id, child_log, config)
        if trace_children else {process_traces.CHILD_LOG_ENV: child_log}
    )
    creator = os.getpid()
    try:
        status = _run_and_save(profiler, target, program_args, module, child_log)
        if settings.retention is not None:
            from vesk.store import retention

            retention.apply_setting(profiler.db_path, settings.retention)
        return status
    finally:
        _set_environment(saved_environ)
        if os.getpid() == creator:  # a forked child that returns here leaves it to its parent
            shutil.rmtree(child_log, ignore_errors=True)


def _run_and_save(profiler, target, program_args, module, child_log) -> int:
    saved_argv, saved_path = sys.argv[:], sys.path[:]
    saved_orig_argv = list(getattr(sys, "orig_argv", []))
    sys.argv = [target, *program_args]
    # What `python program.py args` (or `python -m module args`) would have given.
    interpreter = saved_orig_argv[:1] or [sys.executable]
    sys.orig_argv = [*interpreter, *(["-m", target] if module else [target]), *program_args]
    try:
        try:
            profiler.start()
        except Exception as error:
            print(f"vesk run: cannot start the tracer: {error}", file=sys.stderr)
            return 1
        # SIGTERM or SIGHUP: store the trace, then end as the signal would have.
        process_traces.save_when_process_ends(profiler)
        started = time.time()
        process_traces.save_on_termination(
            before_exit=lambda: print_summary(profiler.db_path, profiler.trace_id, child_log=child_log),
            on_signal=lambda signum: _note_ending(
                profiler, Ending(128 + signum, outcomes.INTERRUPTED, outcomes.signal_name(signum)), started
            ),
        )
        try:
            ending = _execute(target, module, profiler)
        finally:
            profiler.stop()
        status = ending.status
        _note_ending(profiler, ending, started)
        # Counted while tracing: the summary needs no reading of the trace back.
        counts = _summary_counts(profiler, ending)
        _flush_output()
        if module:
            # runpy puts back argv[0] when the module ends; record what it saw.
            sys.argv[0] = _module_file(target) or target
        # Saved while sys.argv is still the program's: the trace records it.
        saved = process_traces.save_traces()
        if profiler not in saved:
            return status
    finally:
        sys.argv, sys.path[:], sys.orig_argv = saved_argv, saved_path, saved_orig_argv
    print_summary(profiler.db_path, profiler.trace_id, child_log=child_log, counts=counts)
    return status


def _summary_counts(profiler, ending: "Ending") -> "Optional[run_summary.CallCounts]":
    try:
        counted = profiler.call_counts()
    except Exception:
        return None  # the summary reads the trace instead
    if counted is None:
        return None
    return run_summary.CallCounts.from_tracer(counted, exit_chain=ending.exit_chain)


def _note_ending(profiler, ending: Ending, started: float) -> None:
    """Note how the program ended, for the columns of its trace."""
    db.set_trace_metadata(
        profiler.trace_id, outcome=ending.outcome, exit_status=ending.status,
        outcome_detail=ending.detail, duration=time.time() - started,
    )


def _set_environment(entries) -> dict:
    """Set (or, for None, remove) environment entries; return what they were before."""
    previous = {name: os.environ.get(name) for name in entries}
    for name, value in entries.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    return previous


def _is_terminal(stream) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


class Ending(NamedTuple):
    """How the program ended: its exit status, outcome and what ended it (see :mod:`vesk.store.outcomes`)."""

    status: int
    outcome: str
    detail: Optional[str] = None
    exit_chain: int = 0
    """The traced calls that raised only because the program exited there."""


def _execute(target, module, profiler=None) -> Ending:
    """Run the program as ``__main__``; return how it ended, its exit status as Python's.

    An exception that ends the program (an exit with a status other than 0
    included) is recorded in ``profiler``'s trace.
    """
    try:
        if module:
            sys.path[:1] = [os.getcwd()]
            runpy.run_module(target, run_name="__main__", alter_sys=True)
        else:
            sys.path[:1] = [os.path.dirname(os.path.realpath(target))]
            _run_script(target)
    except SystemExit as exit_request:
        status = _exit_status(exit_request.code)
        if status != 0 and profiler is not None:
            profiler.record_ending_exception(exit_request)
        return Ending(status, outcomes.OK if status == 0 else outcomes.FAILED,
                      outcomes.describe_exit(exit_request.code),
                      profiler.raised_frames_passed(exit_request) if profiler is not None else 0)
    except KeyboardInterrupt as interrupt:
        if profiler is not None:
            profiler.record_ending_exception(interrupt)
        _print_program_error(interrupt)
        return Ending(128 + signal.SIGINT, outcomes.INTERRUPTED, outcomes.signal_name(signal.SIGINT))
    except BaseException as error:
        if profiler is not None:
            profiler.record_ending_exception(error)
        _print_program_error(error)
        return Ending(1, outcomes.FAILED, outcomes.describe_exception(error))
    return Ending(0, outcomes.OK)


def _run_script(target) -> None:
    """Run the file ``target`` as ``python target`` does: as a new ``__main__`` module whose
    ``__file__`` is the absolute path, with no ``__spec__`` and no ``__package__``
    (``runpy.run_path`` would give other values, and put the path in ``sys.argv[0]``)."""
    # Joined, not normalised: python gives "/work/./app.py" for "./app.py".
    path = target if os.path.isabs(target) else os.path.join(os.getcwd(), target)
    with io.open_code(path) as file:
        source = file.read()
    code = compile(source, path, "exec", dont_inherit=True)
    main = types.ModuleType("__main__")
    main.__dict__.update(
        __file__=path, __cached__=None, __package__=None, __spec__=None,
        __loader__=importlib.machinery.SourceFileLoader("__main__", path), __builtins__=builtins,
    )
    saved_main = sys.modules.get("__main__")
    sys.modules["__main__"] = main
    try:
        exec(code, main.__dict__)
    finally:
        if saved_main is not None:
            sys.modules["__main__"] = saved_main


def _module_file(name):
    """The file that ``python -m name`` runs, as runpy names it in ``sys.argv[0]``."""
    try:
        found = importlib.util.find_spec(name)
        if found is not None and found.submodule_search_locations is not None:
            found = importlib.util.find_spec(name + ".__main__")
        return found.origin if found is not None else None
    except Exception:
        return None


def _exit_status(code) -> int:
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    _flush_output()
    print(code, file=sys.stderr)
    return 1


def _print_program_error(error) -> None:
    """Print the traceback of an uncaught error without the runner's own frames."""
    tb = error.__traceback__
    while tb is not None and _is_runner_file(tb.tb_frame.f_code.co_filename):
        tb = tb.tb_next
    _flush_output()
    if tb is None and isinstance(error, SyntaxError):
        sys.excepthook(type(error), error.with_traceback(None), None)  # as python shows it
    elif tb is None:
        # The runner itself failed, e.g. the module to run was not found.
        print(f"vesk run: {error}", file=sys.stderr)
    else:
        sys.excepthook(type(error), error.with_traceback(tb), tb)


def _is_runner_file(filename) -> bool:
    if filename == "<frozen runpy>":
        return True
    return os.path.abspath(filename) in {os.path.abspath(__file__), os.path.abspath(runpy.__file__)}


def _flush_output() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass


def print_summary(db_path, trace_id, out=None, child_log=None, counts=None) -> None:
    """Print the summary of the stored trace (see :mod:`vesk.render.run_summary`) and its child traces.

    ``counts`` (a :class:`vesk.render.run_summary.CallCounts`), what the tracer
    counted, spares reading the trace back; without them it is read.
    """
    out = out if out is not None else sys.stderr
    shown = db.masked(db_path)
    info = db.trace_info(db_path, trace_id)
    if counts is None and info is not None:
        try:
            counts = run_summary.CallCounts.from_trace(reader.load(trace_id, db=db_path))
        except LookupError:
            pass
    if info is None or counts is None:
        print(f"vesk: trace {trace_id} was not found in {shown}", file=out)
        return
    run_summary.write_summary(trace_id, counts, info, shown, _child_traces(db_path, trace_id, child_log), out,
                              db_option=_db_option(db_path))


def _child_traces(db_path, trace_id, child_log) -> list:
    """The traces of the run's child processes and theirs: those stored with it as their
    parent, and those the children noted (a child that ended after this summary), oldest first."""
    found: list = []
    parents = [trace_id]
    while parents:
        parent = parents.pop(0)
        try:
            children_of = [info.trace_id for info in reversed(db.list_traces(db_path, parent=parent))]
        except Exception:
            children_of = []
        found.extend(child for child in children_of if child not in found)
        parents.extend(children_of)
    if child_log is not None:
        found.extend(child for child in process_traces.child_traces(child_log) if child not in found)
    return found


def _db_option(db_path) -> str:
    """" --db DB" when the read commands would not find ``db_path`` by themselves."""
    try:
        if find_database(None, load_settings()).db == db_path:
            return ""
    except Exception:
        pass
    return f" --db {shlex.quote(db.masked(db_path))}"
