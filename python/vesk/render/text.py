"""Short text forms of what a trace holds: values, a call's arguments, times
and durations. Every text output (the terminal tree, the trace list, the run
summary, the viewer's rows) writes them the same way through these."""

from __future__ import annotations

import datetime
from typing import Any, Optional

ELLIPSIS = "…"
ASCII_ELLIPSIS = "..."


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


def format_exception(exception: Any, width: int, *, ascii_only: bool = False) -> str:
    """An exception as a traceback's last line, "KeyError: 'FREE'", on one line of at most ``width``."""
    return cut(str(exception), width, ascii_only=ascii_only) if exception is not None else ""


def is_module_level(call) -> bool:
    """Whether ``call`` runs a module: its "arguments" are the module's whole namespace, not worth showing."""
    return call.name.endswith("<module>")
