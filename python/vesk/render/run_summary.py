"""What ``vesk run`` prints when its program ends: the trace's id and
database, how the program ended, its duration, the number of calls and of
raised calls, records per thread, the most-called functions, the exception
that ended the program, the traces of child processes and the commands that
open the trace.

The counts come from the tracer, which keeps them while it records
(:meth:`CallCounts.from_tracer`): reading a large trace back only to count its
calls would cost many times what recording it did. A trace read from the store
gives the same counts (:meth:`CallCounts.from_trace`).
"""

from __future__ import annotations

import dataclasses
from collections import Counter
from typing import TYPE_CHECKING, Optional, TextIO

import msgpack

from vesk import reader
from vesk.render.steps import calls_per_name
from vesk.render.text import counted, format_duration, format_exception, printable
from vesk.render.tree import budget_unit

if TYPE_CHECKING:
    from vesk.reader import CutFunction, ProgramException, Trace
    from vesk.store import TraceInfo

TOP_FUNCTIONS = 10
ENDING_WIDTH = 200


def outcome_text(info: "TraceInfo") -> str:
    """"ok (exit status 0)", "failed (exit status 1): ValueError: ...", "interrupted (exit status 143): SIGTERM"."""
    text = info.outcome or "unknown"
    if info.exit_status is not None:
        text += f" (exit status {info.exit_status})"
    if info.outcome_detail:
        text += f": {printable(info.outcome_detail)}"
    return text


@dataclasses.dataclass
class CallCounts:
    """What the summary says of a trace's calls."""

    calls: Counter
    """Calls per qualified name."""
    raised: int
    """Calls that raised, less those that raised only because the program exited there."""
    thread_names: dict
    """Thread name by native id (as text), in the order the threads started."""
    ending: "Optional[ProgramException]" = None
    cut_functions: "list[CutFunction]" = dataclasses.field(default_factory=list)

    @classmethod
    def from_tracer(cls, counted: dict, exit_chain: int = 0) -> "CallCounts":
        """From :meth:`vesk.profiler.Profiler.call_counts`; ``exit_chain`` calls raised only
        because the program exited there."""

        def record(key):
            data = counted.get(key)
            return msgpack.unpackb(data, raw=False, strict_map_key=False) if data else None

        ending, budget = record("program_exception"), record("budget")
        return cls(
            calls=Counter({name or "?": calls for name, calls in counted["calls"].items()}),
            raised=max(counted["raised"] - exit_chain, 0),
            thread_names={str(native_id): name for native_id, name in counted["threads"].items()},
            ending=reader.program_exception_of(ending) if ending else None,
            cut_functions=reader.cut_functions_of(budget) if budget else [],
        )

    @classmethod
    def from_trace(cls, trace: "Trace") -> "CallCounts":
        names: dict = {}
        for thread in trace.threads:
            names.setdefault(str(thread.native_id), thread.name)
        return cls(
            calls=Counter(calls_per_name(trace)),
            raised=sum(1 for call in trace.calls() if call.raised and not call.ended_by_exit),
            thread_names=names,
            ending=trace.ending_exception,
            cut_functions=trace.cut_functions,
        )


def budget_lines(cut: "list[CutFunction]") -> "list[str]":
    """What the budget left out: the functions cut, the most called first."""
    if not cut:
        return []
    lines = [f"vesk: {len(cut)} {'function' if len(cut) == 1 else 'functions'} recorded only in "
             f"{'its' if len(cut) == 1 else 'their'} first {cut[0].recorded} {budget_unit(cut)} (--budget), of:"]
    lines.extend(f"  {function.calls:>6}  {printable(function.qualname or function.path)}"
                 + (f"  ({function.runs} runs)" if function.runs is not None else "")
                 for function in cut[:TOP_FUNCTIONS])
    if len(cut) > TOP_FUNCTIONS:
        lines.append(f"  and {len(cut) - TOP_FUNCTIONS} more")
    return lines


def write_summary(trace_id: str, counts: CallCounts, info: "TraceInfo", database: str, child_ids: list,
                  out: TextIO, db_option: str = "") -> None:
    """Write the summary of the trace ``trace_id``, stored in ``database`` (as it may be shown), to ``out``.

    Record counts come from the store's facts of the trace (``info``), the
    rest from ``counts``.  ``db_option`` (e.g. " --db x.db") is added to the
    commands shown when the read commands would not find the store by
    themselves.
    """
    duration = format_duration(info.duration) if info.duration is not None else "?"
    lines = [
        f"vesk: trace {trace_id}",
        f"vesk: database {database}",
        f"vesk: outcome {outcome_text(info)}",
        f"vesk: {duration}, {counted(sum(counts.calls.values()), 'call')}, {counts.raised} raised"
        + (", incomplete: a part of the trace is missing" if getattr(info, "incomplete", False) else ""),
        "vesk: records per thread:",
    ]
    thread_records = info.thread_records or {}
    main_id = info.main_thread_id
    is_main = lambda key: key == str(main_id) or key == "main"  # noqa: E731
    names = counts.thread_names
    for key, count in thread_records.items():
        if is_main(key):
            lines.append(f"  main thread {main_id}: {counted(count, 'record')}")
    # Other threads in the order they started (the reader's order), then any the tree does not know.
    started = list(names)
    others = sorted((key for key in thread_records if not is_main(key)),
                    key=lambda key: started.index(key) if key in started else len(started))
    for key in others:
        lines.append(f"  thread {key} ({names.get(key) or '?'}): {counted(thread_records[key], 'record')}")
    calls = counts.calls
    lines.append(f"vesk: most called functions (of {counted(sum(calls.values()), 'call')}):")
    lines.extend(f"  {count:>6}  {name}" for name, count in calls.most_common(TOP_FUNCTIONS))
    lines.extend(budget_lines(counts.cut_functions))
    ending = counts.ending
    if ending is not None:
        lines.append(f"vesk: the program ended by {format_exception(ending, ENDING_WIDTH)}")
    if child_ids:
        lines.append(f"vesk: traces of {len(child_ids)} child processes:")
        lines.extend(f"  {child_id}" for child_id in child_ids)
    lines.append(f"vesk: open it with: vesk show {trace_id}{db_option}   or   "
                 f"vesk view {trace_id}{db_option}")
    for line in lines:
        print(line, file=out)
