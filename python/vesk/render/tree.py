"""The terminal tree of a trace: per thread, its calls indented under their callers.

Each call shows its arguments, its return value or the fact that it raised,
and its duration. Colour and unicode on a terminal, plain text when piped.
"""

from __future__ import annotations

import os
from typing import Optional, TextIO

from vesk import reader
from vesk.render.steps import matches_with_callers
from vesk.render.text import (
    format_arguments, format_duration, format_exception, format_time, format_value, is_module_level,
)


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
            kept = matches_with_callers(thread, self.pattern)
            if kept is not None and not kept:
                continue  # nothing of this thread matches --grep
            count = sum(1 for _ in thread.walk())
            started_by = f", started by {thread.started_by}" if thread.started_by else ""
            title = f"Thread {thread.name} ({thread.native_id}){started_by}: {count} calls"
            out.write("\n" + self.style.paint(title, NAME) + "\n")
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
        name = call.label
        location = f"  {call.file}:{call.line}"
        duration = f"  [{format_duration(call.duration)}{runs_text(call)}]"
        ascii_only = not self.style.unicode
        if not self.values:
            outcome = f"  {self.raised_text(call, room - len(name) - len(duration) - len(location))}" if call.raised else ""
            return self.style.paint(name, NAME) + self.paint_outcome(outcome, call) + duration + self.style.paint(location, DIM)
        budget = max(room - len(name) - len(duration) - len(location) - 4, 16)
        if call.body is not None:
            # A class or module body: no arguments, and what it "returns" is no result of it.
            if call.raised:
                outcome = f"  {self.raised_text(call, room - len(name) - len(duration) - len(location))}"
            else:
                outcome = "" if call.returned else "  (did not finish)"
            return self.style.paint(name, NAME) + self.paint_outcome(outcome, call) + duration + self.style.paint(location, DIM)
        arguments = "" if is_module_level(call) else format_arguments(call.args, budget // 2, ascii_only=ascii_only)
        if call.raised:
            outcome = f" {self.raised_text(call, budget - len(arguments))}"
        elif call.suspended:
            outcome = " (suspended)"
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

    def raised_text(self, call: reader.Call, width: int) -> str:
        """"✗ raised KeyError: 'FREE'", or the mark alone when the trace does not tell the exception."""
        if call.exception is None:
            return self.style.raise_mark
        room = max(width - len(self.style.raise_mark) - 1, 16)
        return f"{self.style.raise_mark} {format_exception(call.exception, room, ascii_only=not self.style.unicode)}"

    def paint_outcome(self, text: str, call: reader.Call) -> str:
        return self.style.paint(text, RED) if call.raised else text


def runs_text(call: reader.Call) -> str:
    """", 10 runs, 2.1ms running" for a generator or coroutine that was suspended."""
    if not call.runs:
        return ""
    return f", {len(call.runs)} runs, {format_duration(call.running_time)} running"
