"""The ``reindex`` command: make the call index of stored traces (again)."""

from __future__ import annotations

import argparse
import sys

from vesk import query, reader
from vesk.cli.common import add_db_argument, example_epilog, parse_command, reading


def add_parser(commands):
    parser = commands.add_parser(
        "reindex",
        help="make the call index of stored traces",
        description="Make the call index of the traces stored without one, or without its outline or chart "
        "coverage (stored by an older vesk), or of the traces named, or of every trace with --all.",
        epilog=example_epilog("vesk reindex", "vesk reindex trc_01J...", "vesk reindex --all"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("traces", nargs="*", metavar="ID|last", help="traces to index again (default: those without one)")
    add_db_argument(parser)
    parser.add_argument("--all", action="store_true", help="index every stored trace again")
    return parser


def main(argv) -> int:
    parser, args = parse_command("reindex", add_parser, argv)
    if args.all and args.traces:
        parser.error("reindex: give trace ids or --all, not both")
    return reading("reindex", args, lambda found: _reindex(args, found.db))


def _reindex(args, db) -> int:
    if args.all:
        trace_ids = query.unindexed_traces(db) + [
            info.trace_id for info in reversed(reader.store.list_traces(db)) if info.trace_id]
        trace_ids = list(dict.fromkeys(trace_ids))
    elif args.traces:
        trace_ids = []
        for named in args.traces:
            info = reader.resolve(named, db)
            trace_ids.append(info.trace_id if info is not None else named)
    else:
        trace_ids = query.unindexed_traces(db)
    count = query.reindex(db, trace_ids)
    print(f"vesk reindex: {count} trace(s) indexed", file=sys.stderr)
    return 0
