"""The ``import`` command: load traces that a failed save kept in files.

``vesk import FILE... --db DB`` checks each file (a kept trace, whose
document is a trace document of the trace it names), stores its trace in the
database given, never in one that the file names, each part into its place
and the parts of a trace in order, and removes the file once its trace is
stored, unless ``--keep`` is given.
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
        help="SQLite file or postgresql:// URL to store the traces in (default: found as every command "
        "finds it: $VESK_DB, then db in [tool.vesk] of pyproject.toml, then ./.vesk; never the path a "
        "kept file names)",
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
    # The store is the one every command finds; a kept file's own note of where
    # it was meant to go is never followed (the file may come from anywhere).
    args.db = found.db
    failures = 0
    ordered = []
    for position, path in enumerate(args.files):
        try:
            ordered.append((db.kept_trace_order(path), position, path))
        except (OSError, ValueError) as error:
            failures += 1
            print(f"vesk import: {_reason(error, path)}", file=sys.stderr)
    for _, _, path in sorted(ordered):
        try:
            stored_as = db.import_kept_trace(path, args.db, timeout=args.timeout)
        except Exception as error:  # noqa: BLE001 - reported, the next file is tried
            failures += 1
            print(f"vesk import: {db.scrub(_reason(error, path), args.db)}", file=sys.stderr)
            continue
        print(f"vesk import: {path}: stored as trace {stored_as} in {db.masked(args.db)}", file=sys.stderr)
        if not args.keep:
            os.remove(path)
    return 1 if failures else 0


def _reason(error, path) -> str:
    """The error as one line that starts with the file's name."""
    if isinstance(error, OSError) and error.strerror:
        return f"{path}: {error.strerror}"
    text = " ".join(str(error).split()) or type(error).__name__
    return text if text.startswith(str(path)) else f"{path}: {text}"
