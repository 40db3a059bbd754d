"""Telling exceptions raised by signal handlers from failures of the tracer's own work.

The interpreter runs a pending signal handler wherever Python code runs next,
also inside the tracer while it encodes a value or runs a plugin.  What the
handler raises (a program's timeout, a test runner's failure) belongs to the
traced program, so the tracer must neither swallow nor log it.  Such an
exception is recognised by its traceback, which passes through the frame of
a handler installed with :func:`signal.signal`.
"""

import functools
import signal
import threading
import types

_MAX_WRAPPERS = 5


def raised_by_signal_handler(traceback) -> bool:
    """Whether ``traceback`` passes through a currently installed signal handler."""
    # Handlers only ever run on the main thread.
    if traceback is None or threading.current_thread() is not threading.main_thread():
        return False
    codes = _handler_codes()
    while traceback is not None:
        if traceback.tb_frame.f_code in codes:
            return True
        traceback = traceback.tb_next
    return False


def reraise_if_from_signal_handler(error) -> None:
    """Raise ``error`` again when a signal handler raised it; otherwise do nothing."""
    if raised_by_signal_handler(error.__traceback__):
        raise error


def _handler_codes() -> set:
    codes = set()
    for signum in signal.valid_signals():
        try:
            handler = signal.getsignal(signum)
        except (OSError, ValueError):
            continue
        code = _code_of(handler)
        if code is not None:
            codes.add(code)
    return codes


def _code_of(handler):
    """The code object that runs when ``handler`` is called, when it is Python code."""
    for _ in range(_MAX_WRAPPERS):
        if isinstance(handler, types.FunctionType):
            return handler.__code__
        if isinstance(handler, types.MethodType):
            handler = handler.__func__
        elif isinstance(handler, functools.partial):
            handler = handler.func
        elif callable(handler) and not isinstance(handler, (type, types.BuiltinFunctionType)):
            handler = getattr(type(handler), "__call__", None)
        else:
            return None
    return None
