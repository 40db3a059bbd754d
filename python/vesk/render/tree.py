"""The terminal tree of a trace: per thread, its calls indented under their callers.

Each call shows its arguments (``self`` left out, objects short), its return
value or the fact that it raised (or that the program exited there), and its
duration. Colour and unicode on a terminal, plain text when piped. Names and
values are shown with control characters and escape sequences escaped.
"""

from __future__ import annotations

import os
from typing import Optional, TextIO

from vesk import reader
from vesk.store import outcomes
from vesk.render.steps import matches_with_callers, task_root_name
from vesk.render.text import (
    argument_texts, counted, cut, fair_shares, fit_arguments, format_duration, format_time, is_module_level,
    printable, value_text,
)


def budget_line(cut: "list[reader.CutFunction]") -> str:
    """"  budget: only the first 10000 calls recorded of app.step (1500000 calls), ..."."""
    named = ", ".join(f"{printable(function.qualname or function.path)} ({function.counts_text()})" for function in cut)
    return f"  budget: only the first {cut[0].recorded} {budget_unit(cut)} recorded of {named}"


def budget_unit(cut: "list[reader.CutFunction]") -> str:
    """What the budget counted: calls, and a generator's resumptions where one passed it."""
    return "calls" if all(function.runs is None for function in cut) else "calls or generator runs"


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
    """Renders a :class:`vesk.reader.Trace` as indented text.

    No line is wider than ``width``: the name, the outcome mark (raised,
    exit, did not return) and the duration are never cut; the arguments and
    the return value share the rest, each a fair share; the location comes
    last and is left out where it does not fit. ``full`` shows whole values
    and full reprs instead, however long the lines get.
    """

    def __init__(self, style: Style, width: int, *, values=True, depth=None, pattern=None, full=False,
                 tasks: "Optional[set]" = None):
        self.style = style
        self.width = max(width, 40)
        self.values = values
        self.max_depth = depth
        self.pattern = pattern
        self.full = full
        self.tasks = tasks  # only the calls of these asyncio tasks (their numbers); None: every call
        self.trace: Optional[reader.Trace] = None

    def render(self, trace: reader.Trace, out: TextIO) -> None:
        self.trace = trace
        out.write(self.header(trace))
        for thread in trace.threads:
            kept = matches_with_callers(thread, self.pattern)
            if kept is not None and not kept:
                continue  # nothing of this thread matches --grep
            count = thread_call_count(thread)
            started_by = f", started by {printable(thread.started_by)}" if thread.started_by else ""
            title = self.fit(f"Thread {printable(thread.name)} ({thread.native_id}){started_by}: {counted(count, 'call')}")
            out.write("\n" + self.style.paint(title, NAME) + "\n")
            self.write_calls(out, thread.calls, "", kept)

    def fit(self, text: str) -> str:
        return text if self.full else cut(text, self.width, ascii_only=not self.style.unicode)

    def header(self, trace: reader.Trace) -> str:
        lines = [f"trace {trace.trace_id}"]
        if trace.source:
            lines.append(f"  source: {printable(trace.source)}  started: {format_time(trace.started_at)}")
        if trace.command_line:
            lines.append(f"  command: {printable(' '.join(map(str, trace.command_line)))}")
        lines = [self.fit(line) for line in lines]
        if trace.test_nodeid:
            outcome = trace.outcome or "?"
            colour = RED if outcome in outcomes.BAD else GREEN
            tail = f"  outcome: {outcome}"
            test = self.fit(f"  test: {printable(trace.test_nodeid)}") if self.full else cut(
                f"  test: {printable(trace.test_nodeid)}", max(self.width - len(tail), 10),
                ascii_only=not self.style.unicode)
            lines.append(test + "  outcome: " + self.style.paint(outcome, colour))
        elif trace.outcome:
            lines.append(self.outcome_line(trace))
        if trace.incomplete:
            lines.append(self.style.paint(self.fit("  incomplete: a part of this trace is missing or was not saved"), RED))
        if trace.cut_functions:
            lines.append(self.fit(budget_line(trace.cut_functions)))
        return "\n".join(lines) + "\n"

    def outcome_line(self, trace: reader.Trace) -> str:
        text = trace.outcome or "?"
        if trace.exit_status is not None:
            text += f" (exit status {trace.exit_status})"
        if trace.outcome_detail and not text.startswith("ok"):
            text += f": {trace.outcome_detail}"
        colour = RED if trace.outcome in outcomes.BAD else GREEN
        label = "  outcome: "
        line = self.fit(label + printable(text))
        return label + self.style.paint(line[len(label):], colour)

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
            out.write(self.line(call, indent + (self.style.last if is_last else self.style.branch)) + "\n")
            child_indent = indent + ("   " if is_last else self.style.pipe)
            if self.max_depth is not None and call.depth + 1 >= self.max_depth:
                hidden = calls_below(call)
                if hidden:
                    out.write(child_indent + self.style.paint(f"({counted(hidden, 'call')} below)", DIM) + "\n")
                continue
            stack.append((self.shown_calls(call.children, kept), child_indent))

    def shown_calls(self, calls: list, kept: Optional[set]) -> list:
        """The calls to write, reversed so that the next one is popped from the end."""
        tasks = self.tasks
        return [call for call in reversed(calls)
                if (kept is None or id(call) in kept) and (tasks is None or call.task_number in tasks)]

    def mark(self, call: reader.Call) -> Optional[str]:
        """The outcome of a call that did not return a value: raised, exited, did not return."""
        if call.ended_by_exit:
            status = self.trace.exit_status if self.trace is not None else None
            return f" {self.style.arrow} exit" + (f" {status}" if status is not None else "")
        if call.raised:
            return f" {self.style.raise_mark}"
        if call.suspended:
            return " (suspended)"
        if not call.returned:
            return " (did not finish)" if call.body is not None else " (did not return)"
        return None

    def line(self, call: reader.Call, prefix: str) -> str:
        """One call's row, ``prefix`` (the tree's indent and branch) included."""
        ascii_only = not self.style.unicode
        name = printable(call.label)
        mark = self.mark(call)
        duration = f"  [{format_duration(call.duration)}{runs_text(call)}]"
        if call.phase is not None and call.phase != "call" and (call.parent is None or call.parent.phase != call.phase):
            duration = f"  ({call.phase}){duration}"  # a fixture's setup or teardown
        task = task_root_name(call)
        if task is not None:
            duration = f"  (task {printable(task)}){duration}"  # the top call of an asyncio task
        location = f"  {printable(call.file)}:{call.line}"
        # What a raised call raised, where the trace tells it: "KeyError: 'FREE'".
        exception = None
        if call.raised and not call.ended_by_exit and call.exception is not None:
            exception = str(call.exception)
        if not self.values:
            texts: list = []
            returned = exception
        else:
            # A class or module body has no arguments, and what it "returns" is no result of it.
            is_body = call.body is not None or is_module_level(call)
            texts = [] if is_body else argument_texts(call.args, full=self.full)
            if mark is None:
                returned = None if is_body else value_text(call.return_value, full=self.full)
            else:
                returned = exception
        # "→ value" after a return, the exception after the raised mark.
        arrow = "" if returned is None else (f" {self.style.arrow} " if mark is None else " ")
        opening, closing = ("(", ")") if self.values and call.body is None else ("", "")
        fixed = len(prefix) + len(name) + len(opening) + len(closing) + len(mark or "") + len(arrow) + len(duration)
        if self.full:
            arguments, value = fit_arguments(texts, None), printable(returned) if returned is not None else ""
            show_location = True
        else:
            room = self.width - fixed
            if room < 0:  # a very deep or very long name: cut the name, keep the rest
                name = cut(name, max(len(name) + room, 1), ascii_only=ascii_only)
                room = 0
            lengths = [len(printable(text)) for text in texts] + ([len(printable(returned))] if returned is not None else [])
            separators = 2 * max(len(texts) - 1, 0)
            natural = sum(lengths) + separators
            show_location = natural + len(location) <= room
            arguments, value = self.share(texts, returned, room - separators, ascii_only)
        return (
            prefix
            + self.style.paint(name, NAME)
            + opening + arguments + closing
            + self.paint_outcome((mark or "") + arrow + value, call)
            + duration
            + (self.style.paint(location, DIM) if show_location else "")
        )

    @staticmethod
    def share(texts: list, returned: Optional[str], room: int, ascii_only: bool) -> tuple:
        """(arguments, return value) in ``room`` characters, each value a fair share."""
        pieces = [printable(text) for text in texts] + ([printable(returned)] if returned is not None else [])
        shares = fair_shares([len(piece) for piece in pieces], room)
        cut_pieces = [cut(piece, share, ascii_only=ascii_only) for piece, share in zip(pieces, shares)]
        if returned is not None:
            return ", ".join(cut_pieces[:-1]), cut_pieces[-1]
        return ", ".join(cut_pieces), ""

    def paint_outcome(self, text: str, call: reader.Call) -> str:
        failed_exit = call.ended_by_exit and (self.trace is None or (self.trace.exit_status or 0) != 0)
        if call.raised and (not call.ended_by_exit or failed_exit):
            return self.style.paint(text, RED)
        return text


def thread_call_count(thread: reader.Thread) -> int:
    """The calls of a thread; an outline of the top levels knows it without holding them."""
    return thread.call_count if thread.call_count is not None else sum(1 for _ in thread.walk())


def calls_below(call: reader.Call) -> int:
    """The calls under ``call``; a call of an outline knows it without holding them."""
    known = getattr(call, "calls_below", None)
    return known if known is not None else sum(1 for _ in call.walk()) - 1


def runs_text(call: reader.Call) -> str:
    """", 10 runs, 2.1ms running" for a generator or coroutine that was suspended."""
    if not call.runs:
        return ""
    return f", {len(call.runs)} runs, {format_duration(call.running_time)} running"


def task_table(trace: reader.Trace, numbers: "Optional[set]" = None) -> str:
    """One line per asyncio task (those of ``numbers``, else every one), in the order first seen:
    its number, name and thread, its calls, how long its calls ran (suspensions left out) and the
    time from its first start to its last end, and the task that created it when the trace tells."""
    lines = [f"{'task':>5}  {'name':<24} {'thread':<16} {'calls':>7} {'running':>10} {'span':>10}  created by"]
    for task in trace.tasks:
        if numbers is not None and task.number not in numbers:
            continue
        calls = list(task.walk())
        running = [root.running_time for root in task.calls if root.running_time is not None]
        starts = [call.shown_start for call in task.calls if call.shown_start is not None]
        ends = [call.end for call in task.calls if call.end is not None]
        span = max(ends) - min(starts) if starts and ends else None
        lines.append(
            f"{task.number:>5}  {cut(printable(task.name or '?'), 24):<24} {cut(printable(task.thread or '?'), 16):<16}"
            f" {len(calls):>7} {format_duration(sum(running) if running else None):>10} {format_duration(span):>10}"
            + (f"  created by {printable(task.created_by or '?')}" if task.created_by_number is not None else "")
        )
    if len(lines) == 1:
        lines.append("  (no asyncio task ran traced code)")
    return "\n".join(lines) + "\n"
