"""What the read commands share: the --db and --config options, finding the
database as every command does (see :func:`vesk.store.location.find_database`),
reporting a failure in one line, and reading a --since time."""

from __future__ import annotations

import datetime
import re
import sys
import time
from typing import Optional

from vesk.store.location import Found, find_database, scrub


def add_db_argument(parser) -> None:
    parser.add_argument(
        "--db",
        metavar="DB",
        default=None,
        help="trace database: a file path or a postgresql:// URL (default: $VESK_DB, then db in "
        "[tool.vesk] of pyproject.toml, then .vesk/traces.sqlite3)",
    )
    parser.add_argument(
        "--config", metavar="FILE", default=None,
        help="read [tool.vesk] from FILE instead of the nearest pyproject.toml",
    )


class CommandError(Exception):
    """A failure of a command, told in one line."""


def find_store(args) -> Found:
    """The store that ``args`` (--db, --config) name, found as ``vesk run`` finds it.

    Raises :class:`CommandError` for a settings file that cannot be read or a
    location that is not a store.
    """
    from vesk.settings import SettingsError, load_settings

    try:
        settings = load_settings(getattr(args, "config", None))
        return find_database(args.db, settings)
    except (SettingsError, ValueError) as error:
        raise CommandError(scrub(str(error), args.db or "")) from None


def reading(command: str, args, work) -> int:
    """Run ``work(found)`` on the store that ``args`` name; a failure is one line, never a traceback."""
    try:
        found = find_store(args)
    except CommandError as error:
        return fail(command, str(error))
    try:
        return work(found)
    except BrokenPipeError:
        raise  # the reader of our output went away: the command line's own handling
    except LookupError as error:
        text = str(error.args[0]) if error.args else "not found"
        if text.startswith("no trace"):
            text += f" (the store was found through {found.origin})"
        return fail(command, text)
    except store_failures() as error:
        return fail(command, store_failure_text(error, found.db))


def store_failures() -> tuple:
    """The errors a store may raise when it cannot be read: each becomes one line."""
    import sqlite3

    from vesk.store.engines import StoreUnavailable

    # RuntimeError: a store written by a newer vesk, and DamagedStoreError.
    errors: list = [StoreUnavailable, sqlite3.Error, OSError, RuntimeError]
    try:
        import psycopg
    except ImportError:
        pass
    else:
        errors.append(psycopg.Error)
    return tuple(errors)


def store_failure_text(error, db) -> str:
    text = " ".join(str(error).split()) or type(error).__name__
    return scrub(text, db)


def parse_command(name: str, add_parser, argv):
    """(parser, arguments) of the command ``name`` given its own arguments ``argv``."""
    import argparse

    parser = argparse.ArgumentParser(prog="vesk")
    add_parser(parser.add_subparsers(dest="command"))
    return parser, parser.parse_args([name, *argv])


def fail(command: str, message: str) -> int:
    print(f"vesk {command}: {message}", file=sys.stderr)
    return 1


def read_trace(command: str, trace_id: str, db: str, load=None):
    """The trace, read whole (or by ``load(trace_id, db)``); a trace read in part comes with a
    warning naming what is missing.

    Read whole, not lazily as :func:`vesk.load` reads it: the commands that draw or export
    the whole trace need every value and every run of every call, which one pass decodes
    fastest, and a document that cannot be read is then found before anything is written.
    A missing trace raises LookupError and a damaged one DamagedStoreError, for
    `reading` to turn into one line.
    """
    from vesk import reader

    trace = load(trace_id, db) if load is not None else reader.load_whole(trace_id, db=db)
    _warn_of_missing(command, trace.trace_id, trace.missing_parts, trace.incomplete)
    return trace


def warn_if_incomplete(command: str, trace_id: str, info) -> None:
    """Warn, as :func:`read_trace` does, of a trace whose stored row (``info``) says it is incomplete."""
    if info is not None:
        _warn_of_missing(command, trace_id, list(info.missing_parts or []), bool(info.incomplete))


def _warn_of_missing(command: str, trace_id: str, missing_parts: list, incomplete: bool) -> None:
    if missing_parts:
        numbers = ", ".join(str(part) for part in missing_parts)
        noun = "part" if len(missing_parts) == 1 else "parts"
        print(f"vesk {command}: trace {trace_id} is incomplete: {noun} {numbers} missing", file=sys.stderr)
    elif incomplete:
        print(f"vesk {command}: trace {trace_id} is incomplete: its last part was not stored", file=sys.stderr)


def example_epilog(*examples: str) -> str:
    return "examples:\n" + "\n".join(f"  {example}" for example in examples)


_SINCE_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}


def parse_since(text: str, now: Optional[float] = None) -> float:
    """Epoch seconds for "30m", "2h", "3d", "1w" ago, or an ISO date or date-time."""
    now = time.time() if now is None else now
    match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([smhdw])\s*", text)
    if match:
        return now - float(match.group(1)) * _SINCE_UNITS[match.group(2)]
    try:
        moment = datetime.datetime.fromisoformat(text.strip())
    except ValueError:
        raise ValueError(f"cannot read {text!r} as a time: give e.g. 30m, 2h, 3d or 2024-05-01") from None
    if moment.tzinfo is None:
        moment = moment.astimezone()  # local time, as the user wrote it
    return moment.timestamp()
