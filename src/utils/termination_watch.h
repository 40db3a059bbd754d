// Making sure the handler that saves traces on SIGTERM or SIGHUP gets to run.
//
// The companion saves its traces from a Python signal handler, which the
// interpreter runs on the main thread when that thread next checks for
// pending signals; a blocking call checks when a signal interrupts it. A
// main thread that is already blocked when the signal comes to another
// thread, or that enters its blocking call a moment after the signal came
// (between its last check and the call), is never interrupted: untraced, the
// signal's default action would have ended the process, traced it would
// hang (a multiprocessing pool's worker waiting on its queue's lock when the
// pool terminates it, say).
//
// So the handler installed for such a signal is wrapped: after the
// interpreter's own, it arms a timer that sends the signal again to the main
// thread every 200 ms, interrupting whatever call it is blocked in, until
// the Python handler starts and calls `_termination_handled()`. It starts
// no thread (a thread would make the interpreter warn at every fork).
#pragma once

#include <Python.h>

namespace vesk {

// `_watch_termination(signals)`: wraps the handlers now installed for
// `signals`; call it from the main thread, after installing them.
extern PyMethodDef watch_termination_def;

// `_termination_handled()`: stops the timers (the Python handler runs).
extern PyMethodDef termination_handled_def;

}  // namespace vesk
