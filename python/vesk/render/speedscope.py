"""speedscope's evented profile format: one profile per thread, an open ("O")
and a close ("C") event per call (per run, for a generator or coroutine that
was suspended), in microseconds from the trace's first call."""

from vesk.render.steps import spans_of, trace_span
from vesk.version import __version__

SCHEMA = "https://www.speedscope.app/file-format-schema.json"


def render(trace) -> dict:
    first, last = trace_span(trace)
    frames: list = []
    frame_index: dict = {}

    def frame_of(call) -> int:
        key = (call.label + (" (raised)" if call.raised else ""), call.file, call.line)
        if key not in frame_index:
            frame_index[key] = len(frames)
            frames.append({"name": key[0], "file": key[1], "line": key[2]})
        return frame_index[key]

    profiles = []
    for thread in trace.threads:
        events: list = []
        for root in thread.calls:
            _events_of(root, frame_of, first, last, events)
        at = lambda seconds: round((seconds - first) * 1e6, 3)  # noqa: E731
        start = min((time for kind, _, time in events if kind == "O"), default=first)
        end = max((time for kind, _, time in events if kind == "C"), default=last)
        profiles.append(
            {
                "type": "evented",
                "name": f"{thread.name} ({thread.native_id})",
                "unit": "microseconds",
                "startValue": at(start),
                "endValue": at(max(end, start)),
                "events": [{"type": kind, "frame": frame, "at": at(time)} for kind, frame, time in events],
            }
        )
    return {
        "$schema": SCHEMA,
        "shared": {"frames": frames},
        "profiles": profiles,
        "name": trace.test_nodeid or " ".join(trace.command_line or []) or trace.trace_id,
        "activeProfileIndex": 0,
        "exporter": f"vesk {__version__}",
    }


def _events_of(call, frame_of, first, last, events) -> None:
    """Append the open and close events of ``call`` and of every call under it, in time order.

    Spans are sorted by time; at one instant closes come before opens, inner
    spans close first and outer ones open first, so that they nest.
    """
    marks = []
    for current in call.walk():
        frame = frame_of(current)
        for start, end in spans_of(current, last):
            marks.append((start, 1, current.depth, "O", frame))
            marks.append((max(end, start), 0, -current.depth, "C", frame))
    marks.sort(key=lambda mark: mark[:3])
    events.extend((kind, frame, time) for time, _, _, kind, frame in marks)
