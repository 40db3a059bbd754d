"""A progress line on long saves.

Saving a large document, over a slow disk or to a distant server, may take a
while; when a save has run for :data:`DELAY` seconds, the store writes a line
such as ``vesk: storing trace trc_... part 2: 96 of 310 MB`` on the stream it
was given, and rewrites it in place as chunks go out.  It is off unless a
command switches it on with :func:`show_on` (``vesk run`` and ``pytest --vesk``
do, when standard error is a terminal or when asked).
"""

import time

DELAY = 1.0  # seconds a save runs before its progress is shown
_INTERVAL = 0.25  # seconds between two updates of the line
_settings = {"stream": None}


def show_on(stream) -> None:
    """Write progress lines on ``stream`` from now on (None: never)."""
    _settings["stream"] = stream


class SaveProgress:
    """The progress of one save of ``total`` bytes."""

    def __init__(self, label, total):
        self.label = label
        self.total = total
        self.started = time.monotonic()
        self.shown_at = None

    def advance(self, done) -> None:
        stream = _settings["stream"]
        if stream is None:
            return
        now = time.monotonic()
        if now - self.started < DELAY:
            return
        if self.shown_at is not None and now - self.shown_at < _INTERVAL and done < self.total:
            return
        self.shown_at = now
        self._write(stream, f"\rvesk: storing {self.label}: {_megabytes(done)} of {_megabytes(self.total)} MB")

    def finish(self) -> None:
        stream = _settings["stream"]
        if stream is not None and self.shown_at is not None:
            seconds = time.monotonic() - self.started
            self._write(stream, f"\rvesk: stored {self.label}: {_megabytes(self.total)} MB "
                                f"in {seconds:.1f} s\n")

    @staticmethod
    def _write(stream, text) -> None:
        try:
            stream.write(text)
            stream.flush()
        except (OSError, ValueError):
            pass


def _megabytes(size) -> str:
    return f"{size / 1e6:.0f}" if size >= 10e6 else f"{size / 1e6:.1f}"
