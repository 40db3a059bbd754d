"""Chrome trace event JSON, as read by Perfetto and chrome://tracing.

One complete event ("ph": "X") per call (per run, for a generator or
coroutine that was suspended: the time it awaited is not its own), on the
track of its thread, with its arguments, its return value or the exception it
raised, and its location as the event's args. Times are microseconds from the
trace's first call.
"""

from vesk.render.json_values import exception_fields, jsonable
from vesk.render.steps import spans_of, trace_span

PROCESS_ID = 1


def event_args(call) -> dict:
    """The "args" of a call's events: where it is, its values and how it ended (of a reader's
    call or a streamed one, which have the same fields)."""
    args = {"location": f"{call.file}:{call.line}", "frame_id": call.frame_id}
    if call.body is None:
        args["arguments"] = jsonable(call.args)
    if call.raised:
        args["raised"] = True
        if call.exception is not None:
            args["exception"] = exception_fields(call.exception)
    elif call.end is not None:
        if call.body is None:
            args["return"] = jsonable(call.return_value)
    else:
        args["returned"] = False
    return args


def render(trace) -> dict:
    first, last = trace_span(trace)
    events = [{"ph": "M", "name": "process_name", "pid": PROCESS_ID, "tid": 0, "args": {"name": _process_name(trace)}}]
    for track, thread in enumerate(trace.threads, start=1):
        tid = thread.native_id if thread.native_id is not None else track
        events.append({"ph": "M", "name": "thread_name", "pid": PROCESS_ID, "tid": tid, "args": {"name": thread.name}})
        for call in thread.walk():
            args = event_args(call)
            spans = spans_of(call, last)
            for number, (start, end) in enumerate(spans, start=1):
                run_args = dict(args, run=f"{number} of {len(spans)}") if call.runs else args
                events.append(
                    {
                        "name": call.label,
                        "cat": "raised" if call.raised else "call",
                        "ph": "X",
                        "ts": round((start - first) * 1e6, 3),
                        "dur": round((max(end, start) - start) * 1e6, 3),
                        "pid": PROCESS_ID,
                        "tid": tid,
                        "args": run_args,
                    }
                )
    return {
        "traceEvents": events,
        "displayTimeUnit": "ms",
        "otherData": {"trace_id": trace.trace_id, "source": trace.source, "test": trace.test_nodeid},
    }


def _process_name(trace) -> str:
    if trace.test_nodeid:
        return f"test {trace.test_nodeid}"
    if trace.command_line:
        return " ".join(trace.command_line)
    return trace.trace_id
