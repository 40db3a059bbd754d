"""What the read commands share: the --db option, finding a trace, and
turning values, times and durations into short text."""

from __future__ import annotations

import datetime
import os
import re
import sys
import time
from typing import Any, Optional

from vesk.profiler import default_db_path

ELLIPSIS = "…"
ASCII_ELLIPSIS = "..."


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


def format_time(epoch: Optional[float]) -> str:
    if epoch is None:
        return "-"
    try:
        return datetime.datetime.fromtimestamp(epoch).strftime("%Y-%m-%d %H:%M:%S")
    except (OverflowError, OSError, ValueError):
        return "?"  # not a time the calendar can show


def format_duration(seconds: Optional[float]) -> str:
    if seconds is None:
        return "?"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f}µs"
    if seconds < 1:
        return f"{seconds * 1e3:.1f}ms"
    return f"{seconds:.2f}s"


def format_value(value: Any, width: int, *, ascii_only: bool = False) -> str:
    """A value as Python-like text of at most ``width`` characters, cut with a marker."""
    return cut(_text(value), width, ascii_only=ascii_only)


def cut(text: str, width: int, *, ascii_only: bool = False) -> str:
    """``text`` on one line, cut to ``width`` characters with a marker at the end."""
    text = text.replace("\n", "\\n")
    marker = ASCII_ELLIPSIS if ascii_only else ELLIPSIS
    if width > len(marker) and len(text) > width:
        return text[: width - len(marker)] + marker
    return text


# Values nested deeper than this are shown as "..." (a damaged document may nest them
# past Python's recursion limit).
DEEPEST_VALUE = 64


def _text(value: Any, depth: int = 0) -> str:
    if isinstance(value, str) and value.startswith("<") and value.endswith(">"):
        return value  # the tracer's text for a value it could not keep, e.g. "<Foo object at 0x..>"
    if isinstance(value, (dict, list)) and depth >= DEEPEST_VALUE:
        return ASCII_ELLIPSIS
    if isinstance(value, dict):
        return "{" + ", ".join(f"{_key(k)}: {_text(v, depth + 1)}" for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(_text(item, depth + 1) for item in value) + "]"
    return repr(value)


def _key(key: Any) -> str:
    return key if isinstance(key, str) and key.isidentifier() else repr(key)


def format_arguments(args: Any, width: int, *, ascii_only: bool = False) -> str:
    """A call's arguments (its locals when it started) as "a=1, b='x'"."""
    if not isinstance(args, dict):
        return format_value(args, width, ascii_only=ascii_only) if args is not None else ""
    text = ", ".join(f"{name}={_text(value)}" for name, value in args.items())
    return cut(text, width, ascii_only=ascii_only)
