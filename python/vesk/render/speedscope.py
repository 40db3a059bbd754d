"""speedscope's evented profile format: one profile per thread, an open ("O")
and a close ("C") event per call, in microseconds from the trace's first call."""

from vesk.render.steps import trace_span
from vesk.version import __version__

SCHEMA = "https://www.speedscope.app/file-format-schema.json"


def render(trace) -> dict:
    first, last = trace_span(trace)
    frames: list = []
    frame_index: dict = {}

    def frame_of(call) -> int:
        key = (call.name + (" (raised)" if call.raised else ""), call.file, call.line)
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
        start = min((call.start for call in thread.walk() if call.start is not None), default=first)
        end = max((call.end for call in thread.walk() if call.end is not None), default=last)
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
    """Append the open and close events of ``call`` and of every call under it, in order."""
    stack = [(call, False)]
    while stack:
        current, closing = stack.pop()
        start = current.start if current.start is not None else first
        if closing:
            end = current.end if current.end is not None else last
            events.append(("C", frame_of(current), max(end, start)))
            continue
        events.append(("O", frame_of(current), start))
        stack.append((current, True))
        stack.extend((child, False) for child in reversed(current.children))
