"""The ``prune`` command: delete old traces, with their parts and chunks (see :mod:`vesk.store.retention`)."""

from __future__ import annotations

import argparse
import os

from vesk import db as store
from vesk.cli.common import add_db_argument, example_epilog, fail, parse_command, reading
from vesk.store import retention
from vesk.store.location import is_server_url


def add_parser(commands):
    parser = commands.add_parser(
        "prune",
        help="delete old traces",
        description="Delete old traces with everything stored of them. Give --older-than, "
        "--keep-last or both (then a trace goes when it is older and not among the last N).",
        epilog=example_epilog("vesk prune --older-than 30d --dry-run",
                              "vesk prune --keep-last 5 --keep-failed"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add_db_argument(parser)
    parser.add_argument("--older-than", metavar="DURATION",
                        help="delete traces stored more than this long ago: 12h, 30d, 2w, ...")
    parser.add_argument("--keep-last", metavar="N", type=int,
                        help="keep the newest N traces of each test (of each command line outside tests)")
    parser.add_argument("--keep-failed", action="store_true",
                        help="never delete the trace of a test that failed or errored")
    parser.add_argument("--dry-run", action="store_true",
                        help="only say how many traces and bytes would be deleted")
    return parser


def main(argv) -> int:
    parser, args = parse_command("prune", add_parser, argv)
    if args.older_than is None and args.keep_last is None:
        parser.error("prune: give --older-than, --keep-last or both")
    try:
        rule = retention.RetentionRule(
            older_than=retention.parse_duration(args.older_than) if args.older_than else None,
            keep_last=args.keep_last, keep_failed=args.keep_failed,
        )
    except ValueError as error:
        parser.error(f"prune: {error}")
    return reading("prune", args, lambda found: _prune(found, rule, args.dry_run))


def _prune(found, rule, dry_run) -> int:
    db = found.db
    shown = store.masked(db)
    if not is_server_url(db) and not os.path.isfile(db):
        print(f"no traces in {shown} (looked in {found.origin})")
        return 0
    try:
        pruned = retention.prune(db, rule, dry_run=dry_run)
    except Exception as error:  # noqa: BLE001 - the store's failure, told plainly
        return fail("prune", store.scrub(str(error), db))
    count = len(pruned.trace_ids)
    noun = "trace" if count == 1 else "traces"
    verb = "would delete" if dry_run else "deleted"
    print(f"{verb} {count} {noun} ({_size(pruned.stored_bytes)} stored) from {shown}")
    return 0


def _size(count: int) -> str:
    if count < 1024:
        return f"{count} bytes"
    amount = float(count)
    for unit in ("KiB", "MiB", "GiB"):
        amount /= 1024
        if amount < 1024 or unit == "GiB":
            break
    return f"{amount:.1f} {unit}"
