"""The ``show`` command: a trace's call tree, per thread, in the terminal
(drawn by :mod:`vesk.render.tree`)."""

from __future__ import annotations

import argparse
import shutil
import sys

from vesk.cli.common import add_db_argument, example_epilog, fail, parse_command, read_trace, reading
from vesk.render.steps import only_tasks, only_threads, task_numbers
from vesk.render.tree import Style, TreeRenderer, task_table


def add_parser(commands):
    show = commands.add_parser(
        "show",
        help="print a trace's call tree",
        description="Print the call tree of a stored trace, one tree per thread.",
        epilog=example_epilog("vesk show last", "vesk show trc_01J... --grep 'Inventory.*' --depth 3"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    show.add_argument("trace", metavar="ID|last", help="trace id (or its unique beginning), or 'last'")
    add_db_argument(show)
    show.add_argument("--thread", metavar="NAME", help="only the threads of this name (a glob) or native id")
    show.add_argument("--task", metavar="NAME",
                      help="only the calls of the asyncio tasks of this name (a glob) or number")
    show.add_argument("--tasks", action="store_true",
                      help="list the asyncio tasks with their calls and times instead of the tree")
    show.add_argument("--depth", type=int, metavar="N", help="show calls down to depth N (1: top-level only)")
    show.add_argument("--grep", metavar="QUALNAME", help="only calls whose name matches, with their callers")
    show.add_argument(
        "--values",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="show arguments and return values (default: yes)",
    )
    show.add_argument("--width", type=int, metavar="N", help="line width (default: the terminal's)")
    show.add_argument("--full", action="store_true",
                      help="whole values and full reprs of objects, however wide the lines get")
    return show


def main(argv) -> int:
    parser, args = parse_command("show", add_parser, argv)
    if args.depth is not None and args.depth < 1:
        parser.error("show: --depth must be 1 or more")
    return reading("show", args, lambda found: _show(args, _trace_for(args, found.db)))


def _trace_for(args, db):
    """The trace to draw: only its top levels, from the call index, when --depth limits it
    (--grep looks at every call, and the tasks are known from every call, so those read the whole trace)."""
    if args.depth is not None and not args.grep and not args.task and not args.tasks:
        from vesk.index.outline import load_outline

        return read_trace("show", args.trace, db,
                          load=lambda trace_id, db: load_outline(trace_id, db, depth=args.depth, values=args.values))
    return read_trace("show", args.trace, db)


def _show(args, trace) -> int:
    if args.thread:
        trace = only_threads(trace, args.thread)
        if not trace.threads:
            return fail("show", f"no thread matches {args.thread!r}")
    numbers = None
    if args.task:
        numbers = task_numbers(trace, args.task)
        trace = only_tasks(trace, numbers)
        if not trace.threads:
            return fail("show", f"no asyncio task matches {args.task!r}")
    style = Style.for_stream(sys.stdout)
    width = args.width or shutil.get_terminal_size((120, 24)).columns
    if args.tasks:
        sys.stdout.write(task_table(trace, numbers))
        return 0
    TreeRenderer(style, width, values=args.values, depth=args.depth, pattern=args.grep,
                 full=args.full, tasks=numbers).render(trace, sys.stdout)
    return 0
