"""Command line interface.

``python -m vesk run [--db PATH] program.py [args ...]`` runs a script under the
tracer, and ``python -m vesk run [--db PATH] -m package.module [args ...]`` runs
a module the way ``python -m`` does.  The program keeps its own output, and its
exit status becomes the command's.  When it ends, normally or not, its trace is
stored and a short summary of it is printed to standard error.
"""

import argparse
import os
import runpy
import sys
from collections import Counter

from vesk import db
from vesk.profiler import Profiler

TOP_FUNCTIONS = 10


def build_parser() -> argparse.ArgumentParser:
    """Return the parser of the command line; program arguments are kept verbatim."""
    parser = argparse.ArgumentParser(prog="python -m vesk", description="vesk, a function-level tracer")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    run = commands.add_parser(
        "run",
        help="run a Python program under the tracer and store its trace",
        usage="python -m vesk run [-h] [--db PATH] (program.py | -m module) [args ...]",
    )
    run.add_argument(
        "--db", metavar="PATH", help="SQLite database for the trace (default: .vesk/traces.sqlite3)"
    )
    run.add_argument(
        "-m",
        dest="module",
        nargs=argparse.REMAINDER,
        metavar="module",
        help="run a library module as a script, with the arguments that follow",
    )
    run.add_argument("program", nargs=argparse.REMAINDER, help="the script to run and its arguments")
    return parser


def main(argv=None) -> int:
    """Run the command line ``argv`` (default: ``sys.argv[1:]``); return the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    program = args.program
    if program[:1] == ["--"]:
        program = program[1:]
    if args.module:
        # "-mNAME args" leaves the args to the positional remainder.
        return run_program(args.module[0], args.module[1:] + program, module=True, db_path=args.db)
    if program:
        return run_program(program[0], program[1:], module=False, db_path=args.db)
    parser.error("run: give the program to run, as program.py or -m module")


def run_program(target, program_args, *, module=False, db_path=None) -> int:
    """Trace the script (or module) ``target`` run with ``program_args``; return its exit status."""
    if not module and not os.path.isfile(target):
        print(f"vesk run: can't open file {target!r}", file=sys.stderr)
        return 2
    profiler = Profiler({"threading": True}, db_path=db_path, source="vesk run")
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


if __name__ == "__main__":
    sys.exit(main())
