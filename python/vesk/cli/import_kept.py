"""The ``import`` command: load traces that a failed save kept in files.

``vesk import FILE... [--db DB]`` stores each file's trace in the database
(by default the one it was meant for, when that was a file) and removes the
file once its trace is stored, unless ``--keep`` is given.
"""

import argparse
import os
import sys

from vesk import db


def add_parser(commands):
    parser = commands.add_parser(
        "import",
        help="store traces that could not be saved and were kept in files",
        description="Store traces that a failed save kept in files (unsaved-*.vesktrace).",
    )
    _add_arguments(parser)
    return parser


def _add_arguments(parser):
    parser.add_argument("files", nargs="+", metavar="FILE", help="kept trace files")
    parser.add_argument(
        "--db", metavar="DB",
        help="SQLite file or postgresql:// URL (default: $VESK_DB, then db in [tool.vesk] of "
        "pyproject.toml, then the database each trace was meant for)",
    )
    parser.add_argument(
        "--config", metavar="FILE", default=None,
        help="read [tool.vesk] from FILE instead of the nearest pyproject.toml",
    )
    parser.add_argument("--keep", action="store_true", help="keep the files after storing them")
    parser.add_argument(
        "--timeout", type=float, default=60, metavar="SECONDS",
        help="how long to wait for a busy database (default: 60)",
    )


def main(argv) -> int:
    parser = argparse.ArgumentParser(prog="vesk import")
    _add_arguments(parser)
    args = parser.parse_args(argv)
    from vesk.cli.common import CommandError, find_store

    try:
        found = find_store(args)
    except CommandError as error:
        print(f"vesk import: {error}", file=sys.stderr)
        return 1
    # Without a store named by option, environment or settings, each trace goes
    # back to the database it was meant for.
    args.db = None if found.is_default else found.db
    failures = 0
    for path in args.files:
        try:
            stored_as = db.import_kept_trace(path, args.db, timeout=args.timeout)
        except Exception as error:  # noqa: BLE001 - reported, the next file is tried
            failures += 1
            text = db.scrub(str(error), args.db) if args.db else str(error)
            print(f"vesk import: {path}: {text}", file=sys.stderr)
            continue
        target = db.masked(args.db) if args.db else "its database"
        print(f"vesk import: {path}: stored as trace {stored_as} in {target}", file=sys.stderr)
        if not args.keep:
            os.remove(path)
    return 1 if failures else 0
