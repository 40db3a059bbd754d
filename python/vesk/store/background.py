"""Work of a save done on a thread of its own while the save goes on with other work.

Compressing a large document and scanning it for its call index both run
native code that lets the interpreter go, so on a machine with a second core
they take the time of the longer one, not of both.
"""

from __future__ import annotations

import sys
import threading


class Background:
    """``function(*args)`` worked out on a new thread; :meth:`result` waits for it.

    Where no thread can be started (an interpreter shutting down refuses new
    ones), the work is done at once, on the caller's thread.
    """

    def __init__(self, function, *args):
        self._result = None
        self._error: BaseException | None = None
        self._thread: threading.Thread | None = threading.Thread(
            target=self._run, args=(function, args), name="vesk-save-work", daemon=True)
        try:
            self._thread.start()
        except RuntimeError:
            self._thread = None
            self._run(function, args)

    def _run(self, function, args) -> None:
        if self._thread is not None:
            # vesk's own work, never part of the trace (a thread started while tracing is traced).
            sys.setprofile(None)
        try:
            self._result = function(*args)
        except BaseException as error:  # noqa: BLE001 - raised again by result(), on the caller's thread
            self._error = error

    def result(self):
        """The function's result, or what it raised, raised here."""
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        if self._error is not None:
            error, self._error = self._error, None
            raise error
        return self._result
