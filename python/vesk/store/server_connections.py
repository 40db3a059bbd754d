"""Reaching a busy PostgreSQL server: retries with backoff, and poolers.

A connection that the server refuses (too many clients, starting up or
shutting down, not listening during a restart) or drops is tried again with
exponential backoff and random jitter until the busy timeout has passed; only
then is a trace kept aside.  A process that was once refused for too many
connections gives its connection back after each save, so that a fleet of
writers larger than the server's limit takes turns instead of failing.

Behind a pooler in transaction mode (PgBouncer), a session is not the
process's own: ``?pgbouncer=1`` in the URL (or ``VESK_PGBOUNCER=1``) switches
off server-side prepared statements and session settings (the lock timeout
is then set per transaction).
"""

from __future__ import annotations

import os
import random
import time
import urllib.parse

POOLER_PARAMETER = "pgbouncer"
POOLER_VARIABLE = "VESK_PGBOUNCER"
FIRST_PAUSE = 0.05
LONGEST_PAUSE = 1.0

# Texts of errors that no retry mends: a wrong password, a missing database or role.
_LASTING = (
    "password authentication failed", "authentication failed", "does not exist",
    "no pg_hba.conf entry", "permission denied", "invalid connection option", "invalid dsn",
    "invalid uri", "missing \"=\"",
)
_CONNECTION_LIMIT = ("too many clients", "too many connections", "remaining connection slots",
                     "no more connections allowed")

_state = {"short_sessions": False}


def split_pooler_flag(url: str) -> tuple:
    """(the URL without its ``pgbouncer`` query parameter, whether a pooler is in between)."""
    parts = urllib.parse.urlsplit(url)
    pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    flag = [value for key, value in pairs if key == POOLER_PARAMETER]
    pooled = (flag and flag[-1].lower() in ("1", "true", "yes", "on")) or \
        os.environ.get(POOLER_VARIABLE, "").lower() in ("1", "true", "yes", "on")
    if not flag:
        return url, bool(pooled)
    query = urllib.parse.urlencode([(key, value) for key, value in pairs if key != POOLER_PARAMETER])
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, query, parts.fragment)), bool(pooled)


def is_lasting(error) -> bool:
    """Whether a connection error is one that waiting does not mend."""
    text = str(error).lower()
    return any(marker in text for marker in _LASTING) and not is_connection_limit(error)


def is_connection_limit(error) -> bool:
    text = str(error).lower()
    return any(marker in text for marker in _CONNECTION_LIMIT)


def pauses(timeout):
    """Pauses (seconds) between attempts, doubling with jitter, that end with the busy timeout."""
    deadline = time.monotonic() + max(float(timeout), 0.0)
    pause = FIRST_PAUSE
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        yield min(left, pause * random.uniform(0.5, 1.5))
        pause = min(pause * 2, LONGEST_PAUSE)


def connect_with_retry(connect, timeout):
    """``connect()``, tried again on errors that waiting may mend, up to ``timeout`` seconds."""
    waits = pauses(timeout)
    while True:
        try:
            return connect()
        except Exception as error:
            if is_lasting(error):
                raise
            if is_connection_limit(error):
                _state["short_sessions"] = True
            pause = next(waits, None)
            if pause is None:
                raise
            time.sleep(pause)


def short_sessions() -> bool:
    """Whether this process gives its server connection back after each save."""
    return _state["short_sessions"]
