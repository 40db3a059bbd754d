"""The ``run`` command.

``vesk run [--db PATH] [--redact RULES] program.py [args ...]`` runs a script
under the tracer, and ``python -m vesk run [--db PATH] -m package.module [args ...]`` runs
a module the way ``python -m`` does.  The program keeps its own output, and its
exit status becomes the command's.  When it ends, normally or not, its trace is
stored and a short summary of it is printed to standard error.

``--redact`` chooses what is kept out of the trace: "off", "default", a
comma-separated list of name patterns used instead of the defaults, or the
same list after a "+" to add to them (see :mod:`vesk.redaction`).
"""

import argparse
import importlib.util
import os
import runpy
import sys
from collections import Counter

from vesk import db, redaction
from vesk.profiler import Profiler

TOP_FUNCTIONS = 10
USAGE = "vesk run [-h] [--db PATH] [--redact RULES] (program.py | -m module) [args ...]"


def add_parser(commands):
    """Register the ``run`` sub-parser; program arguments are kept verbatim."""
    run = commands.add_parser(
        "run",
        help="run a Python program under the tracer and store its trace",
        usage=USAGE,
    )
    run.add_argument(
        "--db", metavar="PATH", help="SQLite database for the trace (default: .vesk/traces.sqlite3)"
    )
    run.add_argument(
        "--redact",
        metavar="RULES",
        help="values kept out of the trace: 'off', 'default', name patterns 'a,b' instead of the "
        "defaults, or '+a,b' added to them (default: passwords, tokens, keys, cookies, sessions, ...)",
    )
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
    db_path, target, program_args, module, redact = run
    return run_program(target, program_args, module=module, db_path=db_path, redact=redact)


def split_run_arguments(args):
    """Split ``run``'s arguments into (db path, target, program arguments, is module, redact setting).

    Everything after the script name or the module name belongs to the
    program, verbatim, as with ``python``; None when no program is given or
    help is asked for.
    """
    options = {"--db": None, "--redact": None}
    index = 0
    while index < len(args):
        arg = args[index]
        name = arg.split("=", 1)[0]
        if name in options and "=" in arg:
            options[name], index = arg[len(name) + 1:], index + 1
        elif arg in options and index + 1 < len(args):
            options[arg], index = args[index + 1], index + 2
        elif arg == "-m" and index + 1 < len(args):
            return _split(options, args[index + 1], args[index + 2:], True)
        elif arg.startswith("-m") and len(arg) > 2:
            return _split(options, arg[2:], args[index + 1:], True)
        elif arg == "--" and index + 1 < len(args):
            return _split(options, args[index + 1], args[index + 2:], False)
        elif arg.startswith("-"):
            return None
        else:
            return _split(options, arg, args[index + 1:], False)
    return None


def _split(options, target, program_args, module):
    redact = options["--redact"]
    setting = redaction.setting_from_option(redact) if redact is not None else None
    return options["--db"], target, program_args, module, setting


def run_program(target, program_args, *, module=False, db_path=None, redact=None) -> int:
    """Trace the script (or module) ``target`` run with ``program_args``; return its exit status.

    ``redact`` is the profiler's "redact" setting (None: the default rules).
    """
    if not module and not os.path.isfile(target):
        print(f"vesk run: can't open file {target!r}", file=sys.stderr)
        return 2
    config = {"threading": True}
    if redact is not None:
        config["redact"] = redact
    profiler = Profiler(config, db_path=db_path, source="vesk run")
    saved_argv, saved_path = sys.argv[:], sys.path[:]
    sys.argv = [target, *program_args]
    try:
        try:
            profiler.start()
        except Exception as error:
            print(f"vesk run: cannot start the tracer: {error}", file=sys.stderr)
            return 1
        try:
            status = _execute(target, module)
        finally:
            profiler.stop()
        _flush_output()
        if module:
            # runpy puts back argv[0] when the module ends; record what it saw.
            sys.argv[0] = _module_file(target) or target
        # Saved while sys.argv is still the program's: the trace records it.
        try:
            profiler.save()
        except Exception as error:
            print(f"vesk run: could not save the trace: {error}", file=sys.stderr)
            return status
    finally:
        sys.argv, sys.path[:] = saved_argv, saved_path
    print_summary(profiler.db_path, profiler.trace_id)
    return status


def _execute(target, module) -> int:
    """Run the program as ``__main__``; return its exit status as Python would."""
    try:
        if module:
            sys.path[:1] = [os.getcwd()]
            runpy.run_module(target, run_name="__main__", alter_sys=True)
        else:
            sys.path[:1] = [os.path.dirname(os.path.abspath(target))]
            runpy.run_path(target, run_name="__main__")
    except SystemExit as exit_request:
        return _exit_status(exit_request.code)
    except BaseException as error:
        _print_program_error(error)
        return 130 if isinstance(error, KeyboardInterrupt) else 1
    return 0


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
    if tb is None:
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


def print_summary(db_path, trace_id, out=None) -> None:
    """Print the stored trace's id, database, records per thread and most-called functions."""
    out = out if out is not None else sys.stderr
    data = db.load_trace(db_path, trace_id)
    if data is None:
        print(f"vesk: trace {trace_id} was not found in {db_path}", file=out)
        return
    trace = db.decode_trace(data)
    main_records = trace.get("frames_of_interest") or []
    other_threads = trace.get("frames") or {}
    print(f"vesk: trace {trace_id}", file=out)
    print(f"vesk: database {db_path}", file=out)
    print("vesk: records per thread:", file=out)
    main_id = trace.get("main_thread_id")
    print(f"  main thread {main_id}: {len(main_records)} records", file=out)
    for thread_id, records in other_threads.items():
        name = next((r.get("thread") for r in records if isinstance(r, dict)), None) or "?"
        print(f"  thread {thread_id} ({name}): {len(records)} records", file=out)
    calls = Counter(
        record.get("qualname") or record.get("co_name")
        for records in (main_records, *other_threads.values())
        for record in records
        if isinstance(record, dict) and record.get("type") == "frame" and record.get("event") == "call"
    )
    print(f"vesk: most called functions (of {sum(calls.values())} calls):", file=out)
    for name, count in calls.most_common(TOP_FUNCTIONS):
        print(f"  {count:>6}  {name}", file=out)

