"""Short text forms of what a trace holds: values, a call's arguments, times
and durations. Every text output (the terminal tree, the trace list, the run
summary, the viewer's rows) writes them the same way through these."""

from __future__ import annotations

import datetime
import re
import unicodedata
from typing import Any, Optional

ELLIPSIS = "…"
ASCII_ELLIPSIS = "..."


def counted(count: int, noun: str) -> str:
    """``count`` with its noun: "1 call", "3 calls"."""
    return f"{count} {noun if count == 1 else noun + 's'}"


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


def format_value(value: Any, width: Optional[int], *, ascii_only: bool = False, full: bool = False) -> str:
    """A value as Python-like text of at most ``width`` characters (None: no limit), cut with a marker.

    Objects are shown short (``<Inventory>``) unless ``full``; strings are quoted,
    so that the two are told apart.
    """
    return cut(value_text(value, full=full), width, ascii_only=ascii_only)


def cut(text: str, width: Optional[int], *, ascii_only: bool = False) -> str:
    """``text`` on one line, control characters escaped, cut to ``width`` characters with a marker at the end."""
    text = printable(text)
    marker = ASCII_ELLIPSIS if ascii_only else ELLIPSIS
    if width is None or len(text) <= width:
        return text
    if width <= len(marker):
        return marker[:max(width, 0)]
    return text[: width - len(marker)] + marker


_ESCAPED_CATEGORIES = {"Cc", "Cf", "Zl", "Zp", "Cs", "Co", "Cn"}
_NAMED_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def printable(text: str) -> str:
    """``text`` with control characters, terminal escape sequences and invisible format
    characters (e.g. bidirectional overrides) written as escapes, so that a value can
    neither break a line nor drive the terminal."""
    if text.isprintable():
        return text
    return "".join(_escape(char) for char in text)


def _escape(char: str) -> str:
    if char == " " or unicodedata.category(char) not in _ESCAPED_CATEGORIES:
        return char
    if char in _NAMED_ESCAPES:
        return _NAMED_ESCAPES[char]
    code = ord(char)
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


# The text the tracer keeps of an object without a repr of its own, e.g.
# "<shop.inventory.Inventory object at 0x7f...>", or of one whose repr it does
# not call, e.g. "<shop.inventory.Item #1a2b3c sku='apple', stock=40>"; and the
# address in others, e.g. "<function main at 0x7f...>".
_PLAIN_OBJECT = re.compile(r"^<(?:[\w.]+\.)?(\w+)(?: object at 0x[0-9a-fA-F]+| #[0-9a-f]{6}\b.*)>$", re.S)
_ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def is_object_text(value: Any) -> bool:
    """Whether ``value`` is the tracer's text of an object (``<...>``) rather than a string."""
    return isinstance(value, str) and value.startswith("<") and value.endswith(">")


def short_object(text: str) -> str:
    """``<Inventory>`` for "<shop.inventory.Inventory object at 0x...>" and for
    "<shop.inventory.Inventory #1a2b3c items=...>"; other ``<...>`` texts
    without their address."""
    match = _PLAIN_OBJECT.match(text)
    if match:
        return f"<{match.group(1)}>"
    return _ADDRESS.sub("", text)


# Values nested deeper than this are shown as "..." (a damaged document may nest them
# past Python's recursion limit).
DEEPEST_VALUE = 64


def value_text(value: Any, *, full: bool = False, depth: int = 0) -> str:
    """The whole text of a value: objects short unless ``full``, strings quoted."""
    if is_object_text(value):
        return value if full else short_object(value)
    if isinstance(value, (dict, list)) and depth >= DEEPEST_VALUE:
        return ASCII_ELLIPSIS
    if isinstance(value, dict):
        return "{" + ", ".join(
            f"{_key(k)}: {value_text(v, full=full, depth=depth + 1)}" for k, v in value.items()
        ) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(value_text(item, full=full, depth=depth + 1) for item in value) + "]"
    return repr(value)


def _text(value: Any) -> str:
    return value_text(value, full=True)


def _key(key: Any) -> str:
    return key if isinstance(key, str) and key.isidentifier() else repr(key)


# The object a method runs on, and the class cell that super() reads.
LEFT_OUT_ARGUMENTS = frozenset({"self", "__class__"})


def argument_texts(args: Any, *, full: bool = False) -> "list[str]":
    """A call's arguments (its locals when it started) as ["a=1", "b='x'"]; ``self`` and ``__class__`` are left out."""
    if not isinstance(args, dict):
        return [value_text(args, full=full)] if args is not None else []
    return [f"{printable(str(name))}={value_text(value, full=full)}"
            for name, value in args.items() if name not in LEFT_OUT_ARGUMENTS]


def fair_shares(lengths: "list[int]", width: int) -> "list[int]":
    """Widths for texts of ``lengths`` that fit ``width`` in all: each gets an equal share,
    and what a short text does not use goes to the longer ones."""
    shares = [0] * len(lengths)
    waiting = sorted(range(len(lengths)), key=lambda i: lengths[i])
    left = max(width, 0)
    while waiting:
        share = left // len(waiting)
        index = waiting[0]
        if lengths[index] <= share:
            shares[index] = lengths[index]
            left -= lengths[index]
            waiting.pop(0)
            continue
        for position, index in enumerate(waiting):
            shares[index] = share + (1 if position < left - share * len(waiting) else 0)
        break
    return shares


def fit_arguments(texts: "list[str]", width: Optional[int], *, ascii_only: bool = False) -> str:
    """The argument texts joined by ", " in at most ``width`` characters, each cut to its fair share."""
    separators = 2 * max(len(texts) - 1, 0)
    if width is None:
        return ", ".join(printable(text) for text in texts)
    texts = [printable(text) for text in texts]
    shares = fair_shares([len(text) for text in texts], width - separators)
    return ", ".join(cut(text, share, ascii_only=ascii_only) for text, share in zip(texts, shares))


def format_arguments(args: Any, width: Optional[int], *, ascii_only: bool = False, full: bool = False) -> str:
    """A call's arguments as "a=1, b='x'" in at most ``width`` characters, each a fair share."""
    return fit_arguments(argument_texts(args, full=full), width, ascii_only=ascii_only)


def format_exception(exception: Any, width: Optional[int], *, ascii_only: bool = False) -> str:
    """An exception as a traceback's last line, "KeyError: 'FREE'", on one line of at most ``width``."""
    return cut(str(exception), width, ascii_only=ascii_only) if exception is not None else ""


def is_module_level(call) -> bool:
    """Whether ``call`` runs a module: its "arguments" are the module's whole namespace, not worth showing."""
    return call.name.endswith("<module>")
