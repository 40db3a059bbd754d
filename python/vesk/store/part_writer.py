"""Parts of a trace are stored on a writer thread while the traced program goes on.

The tracer hands over each part's document as it cuts it, and goes on at
once; compressing the document and writing it to the store (both let other
threads run) happen on one writer thread, in the order the parts were handed
over. Before it cuts a part, the tracer waits until the writer holds fewer
than :data:`PARTS_HELD` parts (:func:`make_room`): when the writer falls
behind, the program waits for it, in short turns while it records a little
past the part's size (two fifths of the tracer's memory limit; an eighth of the limit
past it at most), and then for as long as it takes; the records held and the
part in the writer stay within about one and a half times the memory limit,
however many threads record. A save
of a whole trace first waits for the writer to finish (:func:`flush`), so
that its last part comes after the others.

The writer thread starts with the first part handed over and ends as soon as
nothing is left to write. It is not a daemon thread: the interpreter waits for
it before it exits, so the parts handed over are stored. It is never traced.
A forked child starts with an empty writer: what was handed over belongs to
the parent, whose writer stores it.
"""

import atexit
import collections
import logging
import os
import sys
import threading

logger = logging.getLogger("vesk")

# A part is cut only while the writer holds fewer parts than this (the one
# being written included); one keeps the memory of a trace saved in parts
# within about one and a half times the tracer's limit (a part is two fifths of it).
PARTS_HELD = 1


class Part:
    """One handed-over document and how to store it (``write()``)."""

    __slots__ = ("write", "size", "description")

    def __init__(self, write, size, description):
        self.write = write
        self.size = size
        self.description = description


class PartWriter:
    # The lock is re-entrant: a signal handler that saves (SIGTERM) may run
    # on a thread that holds it.
    #
    # A writer claims the queue under the lock before it writes (`_writer`);
    # a thread started for a hand-over that finds the queue claimed, or empty,
    # ends at once. So a save that comes before the new thread has claimed
    # (a signal handler that runs while the thread is being started) writes
    # the queue itself rather than wait for a writer that may never run.
    def __init__(self):
        self._condition = threading.Condition(threading.RLock())
        # Parts in hand-over order; the first one is being written while a writer holds the claim.
        self._queue: collections.deque = collections.deque()
        # The ident of the thread that claimed the queue, or None.
        self._writer = None

    def make_room(self, timeout=None) -> bool:
        """Wait until the writer holds fewer than PARTS_HELD parts, or ``timeout`` seconds
        have passed; return whether it does."""
        with self._condition:
            return self._condition.wait_for(lambda: len(self._queue) < PARTS_HELD, timeout)

    def hand_over(self, part) -> None:
        """Queue ``part`` for writing, after those handed over before."""
        with self._condition:
            self._queue.append(part)
            # A writer that holds the claim sees the new part before it lets go.
            start = self._writer is None
        if start:
            self._start_writer()

    def withdraw(self, part) -> bool:
        """Take ``part`` back unless a writer has started on it; return whether it is not stored."""
        with self._condition:
            if part not in self._queue:
                return True  # never queued
            if self._writer is not None and self._queue[0] is part:
                return False
            self._queue.remove(part)
            self._condition.notify_all()
            return True

    def flush(self) -> None:
        """Wait until every part handed over is stored (or failed for good)."""
        with self._condition:
            if not self._queue:
                return
            if self._writer == threading.get_ident():
                # A signal handler came while this very thread writes a part:
                # waiting for it would never end.
                logger.warning("vesk: a save came while this thread stores a part; it does not wait for it")
                return
            if self._writer is not None:
                while self._queue:
                    self._condition.wait()
                return
        # Queued, and the writer thread has not claimed the queue yet (or never will).
        self._claim_and_write()

    def forget(self) -> None:
        """Start empty, as a forked child does."""
        self._condition = threading.Condition(threading.RLock())
        self._queue = collections.deque()
        self._writer = None

    def _start_writer(self) -> None:
        thread = threading.Thread(target=self._run, name="vesk-part-writer", daemon=False)
        try:
            thread.start()
        except RuntimeError:
            # No new thread can start (the interpreter is shutting down): the
            # part is written here, before the program goes on.
            self._claim_and_write()

    def _run(self) -> None:
        # What the writer does is vesk's own work, never part of the trace.
        sys.setprofile(None)
        self._claim_and_write()

    def _claim_and_write(self) -> None:
        """Write the queued parts in order until none is left, unless another writer holds the claim."""
        with self._condition:
            if self._writer is not None:
                return
            self._writer = threading.get_ident()
        while True:
            with self._condition:
                if not self._queue:
                    self._writer = None
                    self._condition.notify_all()
                    return
                part = self._queue[0]
            try:
                part.write()
            except Exception as error:  # noqa: BLE001 - the writer must go on with the next part
                logger.warning("vesk: %s was not stored: %s", part.description, error)
            finally:
                # The document is freed before the tracer hears of the room made.
                part = None
                with self._condition:
                    self._queue.popleft()
                    self._condition.notify_all()


_writer = PartWriter()


def make_room(timeout=None) -> bool:
    """Wait until the writer can take another part, or ``timeout`` seconds have passed; return whether it can."""
    return _writer.make_room(timeout)


def hand_over(part) -> None:
    """Queue ``part`` (a :class:`Part`) after those handed over before.

    An exception of a signal handler may come at any call after the part was
    queued; a caller that keeps the records when this raises calls
    :func:`withdraw` in its own ``except`` clause, so that a part is either
    queued without an exception or not queued at all.
    """
    _writer.hand_over(part)


def withdraw(part) -> bool:
    """Take ``part`` back unless the writer has started on it; return whether it will not be stored."""
    return _writer.withdraw(part)


def flush() -> None:
    """Wait until every part handed over is stored."""
    _writer.flush()


# Before the store's connections are closed at exit (they were registered earlier).
atexit.register(flush)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_writer.forget)
