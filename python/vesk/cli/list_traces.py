"""The ``list`` command: the stored traces as a table, newest first (drawn by :mod:`vesk.render.trace_list`)."""

from __future__ import annotations

import argparse
import shutil
import sys

from vesk import db as store
from vesk.store import outcomes
from vesk.store.location import masked
from vesk.cli.common import add_db_argument, example_epilog, fail, parse_command, parse_since, reading
from vesk.render import trace_list


def add_parser(commands):
    parser = commands.add_parser(
        "list",
        help="list the stored traces, newest first",
        description="List the stored traces, newest first.",
        epilog=example_epilog("vesk list", "vesk list --source pytest --outcome failed --since 2h --limit 20"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add_db_argument(parser)
    parser.add_argument("--source", help="only traces of this source (e.g. 'vesk run' or 'pytest')")
    parser.add_argument("--test", metavar="PATTERN", help="only traces of tests whose id matches (a glob or a part)")
    parser.add_argument("--outcome", choices=outcomes.ALL, help="only traces with this outcome")
    parser.add_argument("--since", metavar="WHEN", help="only traces stored since: 30m, 2h, 3d, 1w or a date")
    parser.add_argument("--limit", type=int, metavar="N", help="at most N traces")
    return parser


def main(argv) -> int:
    parser, args = parse_command("list", add_parser, argv)
    if args.limit is not None and args.limit < 1:
        parser.error("list: --limit must be 1 or more")
    try:
        since = parse_since(args.since) if args.since else None
    except ValueError as error:
        return fail("list", str(error))
    return reading("list", args, lambda found: _list(found, args, since))


def _list(found, args, since) -> int:
    traces = store.list_traces(
        found.db, source=args.source, test=args.test, outcome=args.outcome, since=since, limit=args.limit,
        skipped=lambda error: print(f"vesk list: skipped {error}", file=sys.stderr),
    )
    if not traces:
        filtered = any((args.source, args.test, args.outcome, since))
        print(f"no traces in {masked(found.db)}{' match' if filtered else ''} (looked in {found.origin})")
        return 0
    width = shutil.get_terminal_size((160, 24)).columns if sys.stdout.isatty() else None
    trace_list.write_table(traces, width, sys.stdout)
    return 0

