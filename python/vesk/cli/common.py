"""What the read commands share: the --db option, finding the database,
reporting a failure, and reading a --since time."""

from __future__ import annotations

import datetime
import os
import re
import sys
import time
from typing import Optional

from vesk.profiler import default_db_path


def add_db_argument(parser) -> None:
    parser.add_argument(
        "--db",
        metavar="DB",
        default=None,
        help="trace database: a file path or a postgresql:// URL (default: .vesk/traces.sqlite3)",
    )


def parse_command(name: str, add_parser, argv):
    """(parser, arguments) of the command ``name`` given its own arguments ``argv``."""
    import argparse

    parser = argparse.ArgumentParser(prog="vesk")
    add_parser(parser.add_subparsers(dest="command"))
    return parser, parser.parse_args([name, *argv])


def database(args) -> str:
    """The database named by --db, or the default one of the working directory."""
    if args.db is None:
        return default_db_path()
    if "://" in args.db:
        return args.db
    return os.path.abspath(args.db)


def fail(command: str, message: str) -> int:
    print(f"vesk {command}: {message}", file=sys.stderr)
    return 1


def load_trace(command: str, trace_id: str, db: str):
    """(the trace, None), or (None, exit status) after saying why it cannot be read.

    A trace read in part is loaded, with a warning naming what is missing.
    """
    from vesk import reader
    from vesk.db import DamagedStoreError, StoreUnavailable

    try:
        trace = reader.load(trace_id, db=db)
    except LookupError as error:
        return None, fail(command, str(error.args[0]) if error.args else "no such trace")
    except (DamagedStoreError, StoreUnavailable) as error:
        return None, fail(command, str(error))
    if trace.missing_parts:
        numbers = ", ".join(str(part) for part in trace.missing_parts)
        noun = "part" if len(trace.missing_parts) == 1 else "parts"
        print(f"vesk {command}: trace {trace.trace_id} is incomplete: {noun} {numbers} missing", file=sys.stderr)
    elif trace.incomplete:
        print(f"vesk {command}: trace {trace.trace_id} is incomplete: its last part was not stored", file=sys.stderr)
    return trace, None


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
