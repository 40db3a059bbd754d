"""Traces that belong to a process: saved when it ends, and kept apart in forked children.

* A process that ends (normally, by ``sys.exit``, or as a forked child
  ending with ``os._exit``) saves the traces handed to
  :func:`save_when_process_ends`.
* :func:`save_on_termination` does the same when SIGTERM or SIGHUP ends the
  process, which then ends by that signal as it would have untraced.
* A child made by ``os.fork`` gets a trace of its own for every profiler
  that was tracing: a new trace id, its parent's id noted with
  :func:`vesk.db.set_trace_metadata`, none of the parent's records, and a
  save when the child ends.  No save of a child replaces its parent's trace.
"""

import atexit
import os
import signal
import sys
import weakref

TERMINATION_SIGNALS = tuple(
    getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name)
)

# Environment entry naming a directory where every child trace leaves a file
# named after its trace id (set by `vesk run`, inherited by its children).
CHILD_LOG_ENV = "VESK_CHILD_TRACE_LOG"

_profilers: "weakref.WeakSet" = weakref.WeakSet()  # every profiler that has been started in this process
_to_save: list = []  # profilers to save when this process ends
_exit_hooks_installed = False
_before_exit = None  # called after the save that a termination signal starts
_on_signal = None  # called with the signal's number before that save
_saving = False  # a save is under way in this process
_termination_signal = None  # a termination signal that came during that save


def track(profiler) -> None:
    """Note a started profiler, so that a forked child can give it a trace of its own."""
    _profilers.add(profiler)


def save_when_process_ends(profiler) -> None:
    """Save ``profiler``'s trace when this process ends (once)."""
    global _exit_hooks_installed
    if not any(saved is profiler for saved in _to_save):
        _to_save.append(profiler)
    if not _exit_hooks_installed:
        atexit.register(save_traces)
        _exit_hooks_installed = True


def save_traces() -> list:
    """Stop and save every profiler handed to :func:`save_when_process_ends`; return the saved ones."""
    global _saving
    saved = []
    _saving = True
    try:
        while _to_save:
            profiler = _to_save.pop(0)
            try:
                profiler.stop()
                profiler.save()
            except Exception as error:
                print(f"vesk: could not save trace {profiler.trace_id}: {error}", file=sys.stderr)
                continue
            saved.append(profiler)
            _log_child_trace(profiler)
    finally:
        _saving = False
    if _termination_signal is not None:
        _end_by_signal(_termination_signal)
    return saved


def save_on_termination(before_exit=None, on_signal=None) -> None:
    """On SIGTERM or SIGHUP, save the traces and end the process by that signal.

    Only signals still at their default action are taken over: a program's
    own handler, or a signal ignored (as under ``nohup``), stays as it is.
    ``on_signal`` is called with the signal's number before the save (e.g.
    to note the outcome), ``before_exit`` after it (e.g. to print a summary).

    The handler runs on the main thread, when the interpreter next checks
    for signals. A main thread blocked in a call that the signal did not
    interrupt would never get there, and the process, which untraced would
    have ended, would hang: the signal is sent again to the main thread until
    the handler runs (see src/utils/termination_watch.h).
    """

    global _before_exit, _on_signal
    _before_exit, _on_signal = before_exit, on_signal
    taken = []
    for signum in TERMINATION_SIGNALS:
        if signal.getsignal(signum) in (signal.SIG_DFL, _on_termination):
            signal.signal(signum, _on_termination)
            taken.append(signum)
    if taken:
        try:
            _vesk()._watch_termination(tuple(taken))
        except Exception as error:  # the handler still runs, unless the race above strikes
            print(f"vesk: cannot make sure termination signals are handled: {error}", file=sys.stderr)


def _vesk():
    from vesk import _vesk as native

    return native


def _on_termination(signum, frame):
    global _termination_signal
    try:
        _vesk()._termination_handled()
    except Exception:
        pass  # at worst the signal comes again, and finds the save under way
    if _saving:
        # Ending now would lose the save under way: it ends the process when done.
        _termination_signal = signum
        return
    if _on_signal is not None:
        try:
            _on_signal(signum)
        except Exception:
            pass  # the save matters more than the note
    save_traces()
    if _before_exit is not None:
        _before_exit()
    _end_by_signal(signum)


def _end_by_signal(signum):
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _log_child_trace(profiler) -> None:
    directory = os.environ.get(CHILD_LOG_ENV)
    if directory and getattr(profiler, "parent_trace_id", None):
        try:
            with open(os.path.join(directory, profiler.trace_id), "w", encoding="ascii") as note:
                note.write(profiler.parent_trace_id)
        except OSError:
            pass


def child_traces(directory) -> list:
    """The trace ids that children left in ``directory`` (see :data:`CHILD_LOG_ENV`), oldest first."""
    try:
        entries = [entry for entry in os.scandir(directory) if entry.is_file()]
    except OSError:
        return []
    return [entry.name for entry in sorted(entries, key=lambda entry: entry.stat().st_mtime)]


def _after_fork_in_child() -> None:
    # Only the forking thread lives on in the child; what the profilers
    # collected belongs to the parent's traces.
    global _before_exit, _on_signal, _saving, _termination_signal
    started = [profiler for profiler in list(_profilers) if profiler.zorv_profiler is not None]
    _before_exit, _on_signal, _saving, _termination_signal = None, None, False, None
    del _to_save[:]
    for profiler in started:
        if profiler.become_child_trace():
            save_when_process_ends(profiler)
    if _to_save:
        _save_before_os_exit()
        save_on_termination()


def _save_before_os_exit() -> None:
    # Forked children usually end with os._exit (multiprocessing's always
    # do), which runs no exit handler: the child's trace is saved first.
    real_exit = os._exit
    if getattr(real_exit, "saves_traces", False):
        return

    def _exit(status):
        save_traces()
        real_exit(status)

    _exit.saves_traces = True  # type: ignore[attr-defined]
    os._exit = _exit


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
