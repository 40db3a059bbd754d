"""How a traced program or test ended: the outcomes stored with its trace.

A run of ``vesk run`` ends "ok" (its end, or ``sys.exit`` with 0 or None),
"failed" (a non-zero exit status or an uncaught exception) or "interrupted"
(a signal: Ctrl-C, SIGTERM, SIGHUP).  A test of ``pytest --vesk`` is
"passed", "failed", "skipped", "error" (its setup or teardown failed),
"xfailed" (failed as it was expected to) or "xpassed" (passed though expected
to fail).  Every list and filter of outcomes is made from :data:`ALL`.
"""

from __future__ import annotations

import signal
from typing import Optional

OK, FAILED, INTERRUPTED = "ok", "failed", "interrupted"
PASSED, SKIPPED, ERROR, XFAILED, XPASSED = "passed", "skipped", "error", "xfailed", "xpassed"

RUN_OUTCOMES = (OK, FAILED, INTERRUPTED)
TEST_OUTCOMES = (PASSED, FAILED, SKIPPED, ERROR, XFAILED, XPASSED)
ALL = tuple(dict.fromkeys(RUN_OUTCOMES + TEST_OUTCOMES))

BAD = frozenset({FAILED, ERROR, INTERRUPTED})
"""The outcomes shown as a failure."""

EXIT_PREFIX = "SystemExit"


def signal_name(signum: int) -> str:
    try:
        return signal.Signals(signum).name
    except ValueError:
        return f"signal {signum}"


def describe_exception(error: BaseException) -> str:
    """"Type: message" of an exception, on one line, at most a few hundred characters."""
    name = type(error).__qualname__
    module = type(error).__module__
    if module not in ("builtins", "__main__", None):
        name = f"{module}.{name}"
    message = " ".join(str(error).split())
    text = f"{name}: {message}" if message else name
    return text if len(text) <= 300 else text[:299] + "…"


def describe_exit(code) -> Optional[str]:
    """What ``sys.exit(code)`` is stored as: None for a normal end, else "SystemExit(code)"."""
    if code is None or code == 0:
        return None
    text = f"{EXIT_PREFIX}({code!r})"
    return text if len(text) <= 300 else text[:299] + "…"


def ended_by_exit(outcome: Optional[str], detail: Optional[str]) -> bool:
    """Whether a run with this outcome ended through ``SystemExit`` (its calls then raised it)."""
    if outcome == OK:
        return True
    return outcome == FAILED and detail is not None and detail.startswith(EXIT_PREFIX + "(")
