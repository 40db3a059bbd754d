"""The ``list`` command: the stored traces as a table, newest first."""

from __future__ import annotations

import argparse
import shutil
import sys

from vesk import db as store
from vesk.cli.common import (
    add_db_argument,
    cut,
    database,
    example_epilog,
    fail,
    format_time,
    parse_command,
    parse_since,
)

COLUMNS = ("ID", "TIME", "SOURCE", "COMMAND / TEST", "OUTCOME", "RECORDS", "THREADS")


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
    parser.add_argument("--outcome", choices=("passed", "failed", "skipped"), help="only tests with this outcome")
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
    db = database(args)
    try:
        traces = store.list_traces(
            db, source=args.source, test=args.test, outcome=args.outcome, since=since, limit=args.limit,
            skipped=lambda error: print(f"vesk list: skipped {error}", file=sys.stderr),
        )
    except (store.DamagedStoreError, store.StoreUnavailable) as error:
        return fail("list", str(error))
    if not traces:
        print(f"no traces in {store.masked(db)}" + (" match" if any((args.source, args.test, args.outcome, since)) else ""))
        return 0
    rows = [
        (
            info.trace_id,
            format_time(info.created_at),
            info.source or "-",
            info.test_nodeid or info.command_line or "-",
            info.outcome or "-",
            str(info.records),
            str(info.threads),
        )
        for info in traces
    ]
    print_table(rows, shutil.get_terminal_size((160, 24)).columns if sys.stdout.isatty() else None)
    return 0


def print_table(rows, width) -> None:
    """Print the rows under the column titles; the text column is cut to fit ``width``."""
    widths = [max(len(row[i]) for row in [COLUMNS, *rows]) for i in range(len(COLUMNS))]
    if width is not None:
        others = sum(widths) - widths[3] + 2 * (len(COLUMNS) - 1)
        widths[3] = max(min(widths[3], width - others), len(COLUMNS[3]))
    for row in [COLUMNS, *rows]:
        cells = [cut(cell, widths[i]) for i, cell in enumerate(row)]
        right = {5, 6}
        print("  ".join(c.rjust(widths[i]) if i in right else c.ljust(widths[i]) for i, c in enumerate(cells)).rstrip())
