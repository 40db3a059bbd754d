"""The viewer's data: JSON-ready views of the call-tree model.

The viewer reads a trace once and keeps it (:mod:`vesk.viewer.api`); the
browser then asks for small pieces of it: the roots of each thread, the
children of one call, one call's values, search results, the spans of a
timeline. So a trace of a million records never travels to the browser as a
whole.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Optional

from vesk import db as store
from vesk import reader
from vesk.render.json_values import exception_fields, jsonable
from vesk.render.steps import grep, spans_of, text_matcher, trace_span
from vesk.render.text import format_arguments, format_exception, format_value, is_module_level

PAGE = 200
"""Calls sent per request for one level of the tree."""

SEARCH_LIMIT = 200
VALUE_TEXT_MOST = 2000
"""Characters of a value's text that a search looks at."""
TIMELINE_SPANS = 4000
TIMELINE_DEPTH = 4
PREVIEW = 120


class LoadedTrace:
    """A trace read once, with its calls numbered."""

    def __init__(self, trace: reader.Trace):
        self.trace = trace
        self.calls = trace.calls()
        self.first, self.last = trace_span(trace)


LIST_PAGE = 50
"""Traces per page of the viewer's list; the next page starts after the last one shown."""
LIST_PAGE_MOST = 1000


def trace_list(db: str, source=None, test=None, outcome=None, limit=None, branch=None, commit=None,
               before=None) -> list:
    infos = store.list_traces(
        db, source=source or None, test=test or None, outcome=outcome or None, limit=limit,
        branch=branch or None, commit=commit or None, before=before or None,
    )
    return [dataclasses.asdict(info) for info in infos]


def shown_raised(loaded: LoadedTrace, call: reader.Call) -> bool:
    """Whether the call is shown as raised: a call the program only exited through with
    status 0 ended normally."""
    return call.raised and not (call.ended_by_exit and not loaded.trace.exit_status)


def node(loaded: LoadedTrace, call: reader.Call) -> dict:
    """The short form of a call, as one row of the tree."""
    if call.ended_by_exit:
        status = loaded.trace.exit_status
        outcome = "exit" if status is None else f"exit {status}"
    elif call.raised:
        outcome = "raised"
        if call.exception is not None:
            outcome += " " + format_exception(call.exception, PREVIEW)
    elif call.body is not None:
        outcome = "" if call.returned else "did not finish"
    elif call.returned:
        outcome = format_value(call.return_value, PREVIEW)
    elif call.suspended:
        outcome = "suspended"
    else:
        outcome = "did not return"
    shown_start = call.shown_start
    return {
        "i": call.index,
        "name": call.label,
        "loc": f"{call.file}:{call.line}",
        "start": None if shown_start is None else shown_start - loaded.first,
        "dur": call.duration,
        "raised": shown_raised(loaded, call),
        "exit": call.ended_by_exit,
        "phase": call.phase,
        "returned": call.returned,
        "n": len(call.children),
        "args": "" if is_module_level(call) or call.body is not None else format_arguments(call.args, PREVIEW),
        "ret": outcome,
        "exc": format_exception(call.exception, PREVIEW) if call.exception is not None else None,
        "body": call.body,
        "runs": len(call.runs) if call.runs else None,
        "running": call.running_time if call.runs else None,
        "awaited": call.awaited_time if call.runs else None,
    }


def summary(loaded: LoadedTrace) -> dict:
    trace = loaded.trace
    raised = [call for call in trace.raised_calls() if not call.ended_by_exit] if trace.outcome == "failed" else []
    return {
        "trace_id": trace.trace_id,
        "source": trace.source,
        "command_line": trace.command_line,
        "commit": trace.commit,
        "started_at": trace.started_at,
        "test_nodeid": trace.test_nodeid,
        "outcome": trace.outcome,
        "exit_status": trace.exit_status,
        "outcome_detail": trace.outcome_detail,
        "incomplete": trace.incomplete,
        "missing_parts": trace.missing_parts,
        "cut_functions": [{"path": function.path, "qualname": function.qualname, "calls": function.calls,
                           "runs": function.runs, "recorded": function.recorded} for function in trace.cut_functions],
        "calls": len(loaded.calls),
        "duration": loaded.last - loaded.first,
        "threads": [
            {
                "name": thread.name,
                "native_id": thread.native_id,
                "started_at": None if thread.started_at is None else thread.started_at - loaded.first,
                "started_by": thread.started_by,
                "roots": len(thread.calls),
                "calls": [node(loaded, call) for call in thread.calls[:PAGE]],
            }
            for thread in trace.threads
        ],
        "raised": [dict(node(loaded, call), path=ancestry(call)) for call in raised[:SEARCH_LIMIT]],
        "ending_exception": ending_exception(loaded),
    }


def ending_exception(loaded: LoadedTrace) -> Optional[dict]:
    """The exception that ended the program or failed the test, its frames tied to the calls' indices."""
    ending = loaded.trace.ending_exception
    if ending is None:
        return None
    return {
        "text": format_exception(ending, PREVIEW),
        "type": ending.type,
        "message": jsonable(ending.message),
        "frames": [
            {"loc": frame.path, "name": frame.qualname, "i": frame.call.index if frame.call is not None else None}
            for frame in ending.frames
        ],
        "frames_omitted": ending.frames_omitted,
    }


def children(loaded: LoadedTrace, index: int, offset: int = 0) -> dict:
    call = loaded.calls[index]
    page = call.children[offset : offset + PAGE]
    return {"i": index, "offset": offset, "total": len(call.children), "calls": [node(loaded, c) for c in page]}


def roots(loaded: LoadedTrace, thread_index: int, offset: int = 0) -> dict:
    thread = loaded.trace.threads[thread_index]
    page = thread.calls[offset : offset + PAGE]
    return {"thread": thread_index, "offset": offset, "total": len(thread.calls), "calls": [node(loaded, c) for c in page]}


def detail(loaded: LoadedTrace, index: int) -> dict:
    """Everything recorded of one call, values decoded."""
    call = loaded.calls[index]
    return dict(
        node(loaded, call),
        frame_id=call.frame_id,
        arguments=jsonable(call.args),
        locals=jsonable(call.locals),
        return_value=None if call.raised or call.body is not None else jsonable(call.return_value),
        resumptions=[
            {
                "start": None if run.start is None else run.start - loaded.first,
                "end": None if run.end is None else run.end - loaded.first,
                "yielded": jsonable(run.yielded) if run.suspended else None,
            }
            for run in call.runs or []
        ],
        exception=dict(exception_fields(call.exception), text=str(call.exception)) if call.exception else None,
        call_site_line=call.call_site_line,
        path=ancestry(call),
    )


def ancestry(call: reader.Call) -> list:
    """Indices of the call's callers, outermost first, then the call's own."""
    chain = []
    current: Optional[reader.Call] = call
    while current is not None:
        chain.append(current.index)
        current = current.parent
    return chain[::-1]


def search(loaded: LoadedTrace, pattern: str, regex: bool = False) -> dict:
    if not pattern:
        found: list = []
    elif regex:
        matches = text_matcher(pattern)
        found = [call for call in loaded.calls if matches(call.name)]
    else:
        found = grep(loaded.calls, pattern)
    return {
        "pattern": pattern,
        "total": len(found),
        "calls": [dict(node(loaded, call), path=ancestry(call)) for call in found[:SEARCH_LIMIT]],
    }


def value_search(loaded: LoadedTrace, pattern: str, regex: bool = False) -> dict:
    """The calls whose arguments or return value read as matching ``pattern``, in call order."""
    matches = text_matcher(pattern, literal=not regex)
    found = []
    for call in loaded.calls:
        if call.body is not None:
            continue
        texts = [format_arguments(call.args, VALUE_TEXT_MOST)]
        if call.returned and not call.raised:
            texts.append(format_value(call.return_value, VALUE_TEXT_MOST))
        if any(matches(text) for text in texts):
            found.append(call)
    return {"pattern": pattern, "total": len(found), "scanned": len(loaded.calls), "of": len(loaded.calls),
            "calls": [dict(node(loaded, call), path=ancestry(call)) for call in found[:SEARCH_LIMIT]]}


def timeline(loaded: LoadedTrace) -> dict:
    """Per thread, the spans of the calls near the top of the tree, for drawing."""
    tracks = []
    for thread in loaded.trace.threads:
        spans: list[Any] = []
        level = list(thread.calls)
        depth = 0
        while level and depth < TIMELINE_DEPTH and len(spans) < TIMELINE_SPANS:
            for call in level[: TIMELINE_SPANS - len(spans)]:
                for start, end in spans_of(call, loaded.last):
                    spans.append([start - loaded.first, end - loaded.first, depth, call.index, call.label,
                                  shown_raised(loaded, call)])
            level = [child for call in level for child in call.children]
            depth += 1
        tracks.append({"name": thread.name, "native_id": thread.native_id, "spans": spans})
    return {"duration": loaded.last - loaded.first, "tracks": tracks}
