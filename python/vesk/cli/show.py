"""The ``show`` command: a trace's call tree, per thread, in the terminal.

Each call shows its arguments, its return value or the fact that it raised,
and its duration. Colour and unicode on a terminal, plain text when piped.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
from typing import Optional, TextIO

from vesk import reader
from vesk.cli.common import (
    add_db_argument,
    database,
    example_epilog,
    fail,
    format_arguments,
    format_duration,
    format_time,
    format_value,
    load_trace,
    parse_command,
)


def add_parser(commands):
    show = commands.add_parser(
        "show",
        help="print a trace's call tree",
        description="Print the call tree of a stored trace, one tree per thread.",
        epilog=example_epilog("vesk show last", "vesk show trc_01J... --grep 'Inventory.*' --depth 3"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    show.add_argument("trace", metavar="ID|last", help="trace id (or its unique beginning), or 'last'")
    add_db_argument(show)
    show.add_argument("--thread", metavar="NAME", help="only the threads of this name (a glob) or native id")
    show.add_argument("--depth", type=int, metavar="N", help="show calls down to depth N (1: top-level only)")
    show.add_argument("--grep", metavar="QUALNAME", help="only calls whose name matches, with their callers")
    show.add_argument(
        "--values",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="show arguments and return values (default: yes)",
    )
    show.add_argument("--width", type=int, metavar="N", help="line width (default: the terminal's)")
    return show


def main(argv) -> int:
    parser, args = parse_command("show", add_parser, argv)
    if args.depth is not None and args.depth < 1:
        parser.error("show: --depth must be 1 or more")
    trace, status = load_trace("show", args.trace, database(args))
    if trace is None:
        return status
    if args.thread:
        trace = reader.only_threads(trace, args.thread)
        if not trace.threads:
            return fail("show", f"no thread matches {args.thread!r}")
    style = Style.for_stream(sys.stdout)
    width = args.width or shutil.get_terminal_size((120, 24)).columns
    TreeRenderer(style, width, values=args.values, depth=args.depth, pattern=args.grep).render(trace, sys.stdout)
    return 0


class Style:
    """Colours and tree glyphs: ANSI and unicode on a terminal, none when piped."""

    def __init__(self, colour: bool, unicode: bool):
        self.colour = colour
        self.unicode = unicode
        self.branch, self.last, self.pipe = ("├─ ", "└─ ", "│  ") if unicode else ("|- ", "`- ", "|  ")
        self.arrow = "→" if unicode else "->"
        self.raise_mark = "✗ raised" if unicode else "!! raised"

    @classmethod
    def for_stream(cls, stream: TextIO) -> "Style":
        terminal = hasattr(stream, "isatty") and stream.isatty()
        colour = terminal and "NO_COLOR" not in os.environ and os.environ.get("TERM") != "dumb"
        encoding = (getattr(stream, "encoding", None) or "").lower().replace("-", "")
        return cls(colour=colour, unicode=terminal and encoding == "utf8")

    def paint(self, text: str, code: str) -> str:
        return f"\033[{code}m{text}\033[0m" if self.colour and text else text


NAME, DIM, RED, GREEN = "1", "2", "31", "32"


class TreeRenderer:
    """Renders a :class:`vesk.reader.Trace` as indented text."""

    def __init__(self, style: Style, width: int, *, values=True, depth=None, pattern=None):
        self.style = style
        self.width = max(width, 40)
        self.values = values
        self.max_depth = depth
        self.pattern = pattern

    def render(self, trace: reader.Trace, out: TextIO) -> None:
        out.write(self.header(trace))
        for thread in trace.threads:
            kept = self.kept_calls(thread)
            if kept is not None and not kept:
                continue  # nothing of this thread matches --grep
            count = sum(1 for _ in thread.walk())
            out.write("\n" + self.style.paint(f"Thread {thread.name} ({thread.native_id}): {count} calls", NAME) + "\n")
            self.write_calls(out, thread.calls, "", kept)

    def header(self, trace: reader.Trace) -> str:
        lines = [f"trace {trace.trace_id}"]
        if trace.source:
            lines.append(f"  source: {trace.source}  started: {format_time(trace.started_at)}")
        if trace.command_line:
            lines.append(f"  command: {' '.join(trace.command_line)}")
        if trace.test_nodeid:
            outcome = trace.outcome or "?"
            colour = RED if outcome == "failed" else GREEN
            lines.append(f"  test: {trace.test_nodeid}  outcome: {self.style.paint(outcome, colour)}")
        return "\n".join(lines) + "\n"

    def kept_calls(self, thread: reader.Thread) -> Optional[set]:
        """With --grep: the matching calls and their callers; None keeps every call."""
        if not self.pattern:
            return None
        kept = set()
        for match in reader.grep(thread.walk(), self.pattern):
            call: Optional[reader.Call] = match
            while call is not None and id(call) not in kept:
                kept.add(id(call))
                call = call.parent
        return kept

    def write_calls(self, out: TextIO, calls: list, indent: str, kept: Optional[set]) -> None:
        # A stack of (sibling calls left to write, their indent) rather than
        # recursion: a program that recursed near its own limit has a tree as deep.
        stack = [(self.shown_calls(calls, kept), indent)]
        while stack:
            siblings, indent = stack[-1]
            if not siblings:
                stack.pop()
                continue
            call = siblings.pop()
            is_last = not siblings
            out.write(indent + (self.style.last if is_last else self.style.branch) + self.line(call, indent) + "\n")
            child_indent = indent + ("   " if is_last else self.style.pipe)
            if self.max_depth is not None and call.depth + 1 >= self.max_depth:
                if call.children:
                    hidden = sum(1 for _ in call.walk()) - 1
                    out.write(child_indent + self.style.paint(f"({hidden} calls below)", DIM) + "\n")
                continue
            stack.append((self.shown_calls(call.children, kept), child_indent))

    @staticmethod
    def shown_calls(calls: list, kept: Optional[set]) -> list:
        """The calls to write, reversed so that the next one is popped from the end."""
        return [call for call in reversed(calls) if kept is None or id(call) in kept]

    def line(self, call: reader.Call, indent: str) -> str:
        room = max(self.width - len(indent) - 3, 20)
        name = call.name
        location = f"  {call.file}:{call.line}"
        duration = f"  [{format_duration(call.duration)}]"
        ascii_only = not self.style.unicode
        if not self.values:
            outcome = f"  {self.style.raise_mark}" if call.raised else ""
            return self.style.paint(name, NAME) + self.paint_outcome(outcome, call) + duration + self.style.paint(location, DIM)
        budget = max(room - len(name) - len(duration) - len(location) - 4, 16)
        # A module's "arguments" are its whole namespace: not worth a line.
        module_level = call.name.endswith("<module>")
        arguments = "" if module_level else format_arguments(call.args, budget // 2, ascii_only=ascii_only)
        if call.raised:
            outcome = f" {self.style.raise_mark}"
        elif not call.returned:
            outcome = " (did not return)"
        else:
            outcome = f" {self.style.arrow} " + format_value(call.return_value, budget - len(arguments), ascii_only=ascii_only)
        return (
            self.style.paint(name, NAME)
            + f"({arguments})"
            + self.paint_outcome(outcome, call)
            + duration
            + self.style.paint(location, DIM)
        )

    def paint_outcome(self, text: str, call: reader.Call) -> str:
        return self.style.paint(text, RED) if call.raised else text
