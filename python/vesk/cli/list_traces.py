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

DEFAULT_LIMIT = 50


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
    parser.add_argument("--branch", help="only traces made on this branch")
    parser.add_argument("--commit", metavar="SHA", help="only traces made at this commit (or a beginning of it)")
    parser.add_argument("--limit", type=int, metavar="N", help=f"at most N traces (default: {DEFAULT_LIMIT})")
    parser.add_argument("--all", action="store_true", help="every matching trace, however many")
    parser.add_argument("--before", metavar="TRACE_ID",
                        help="the next page: the traces listed after this one")
    return parser


def main(argv) -> int:
    parser, args = parse_command("list", add_parser, argv)
    if args.limit is not None and args.limit < 1:
        parser.error("list: --limit must be 1 or more")
    try:
        since = parse_since(args.since) if args.since else None
    except ValueError as error:
        return fail("list", str(error))
    if args.all and args.limit is not None:
        parser.error("list: give --limit or --all, not both")
    limit = None if args.all else (args.limit or DEFAULT_LIMIT)
    return reading("list", args, lambda found: _list(found, args, since, limit))


def _list(found, args, since, limit) -> int:
    # One row more than shown tells whether there is a next page.
    traces = store.list_traces(
        found.db, source=args.source, test=args.test, outcome=args.outcome, since=since,
        limit=None if limit is None else limit + 1, branch=args.branch, commit=args.commit,
        before=args.before, skipped=lambda error: print(f"vesk list: skipped {error}", file=sys.stderr),
    )
    if not traces:
        filtered = any((args.source, args.test, args.outcome, since, args.branch, args.commit, args.before))
        print(f"no traces in {masked(found.db)}{' match' if filtered else ''} (looked in {found.origin})")
        return 0
    more = limit is not None and len(traces) > limit
    traces = traces[:limit] if more else traces
    width = shutil.get_terminal_size((160, 24)).columns if sys.stdout.isatty() else None
    trace_list.write_table(traces, width, sys.stdout)
    if more:
        print(f"(first {limit} shown; the next ones: --before {traces[-1].trace_id}, or --all)",
              file=sys.stderr)
    return 0

