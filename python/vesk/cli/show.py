"""The ``show`` command: a trace's call tree, per thread, in the terminal
(drawn by :mod:`vesk.render.tree`)."""

from __future__ import annotations

import argparse
import shutil
import sys

from vesk import reader
from vesk.cli.common import add_db_argument, database, example_epilog, fail, load_trace, parse_command
from vesk.render.steps import only_threads
from vesk.render.tree import Style, TreeRenderer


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
    show.add_argument("--depth", type=int, metavar="N", help="show calls down to depth N (1: top-level only)")
    show.add_argument("--grep", metavar="QUALNAME", help="only calls whose name matches, with their callers")
    show.add_argument(
        "--values",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="show arguments and return values (default: yes)",
    )
    show.add_argument("--width", type=int, metavar="N", help="line width (default: the terminal's)")
    return show


def main(argv) -> int:
    parser, args = parse_command("show", add_parser, argv)
    if args.depth is not None and args.depth < 1:
        parser.error("show: --depth must be 1 or more")
    trace, status = load_trace("show", args.trace, database(args))
    if trace is None:
        return status
    if args.thread:
        trace = only_threads(trace, args.thread)
        if not trace.threads:
            return fail("show", f"no thread matches {args.thread!r}")
    style = Style.for_stream(sys.stdout)
    width = args.width or shutil.get_terminal_size((120, 24)).columns
    TreeRenderer(style, width, values=args.values, depth=args.depth, pattern=args.grep).render(trace, sys.stdout)
    return 0
