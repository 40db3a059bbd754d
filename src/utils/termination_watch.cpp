#include "utils/termination_watch.h"

#include <cerrno>
#include <csignal>

#if defined(__linux__)
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#define VESK_NUDGES_MAIN_THREAD 1
#else
#define VESK_NUDGES_MAIN_THREAD 0
#endif

namespace vesk {

namespace {

#if VESK_NUDGES_MAIN_THREAD

constexpr long kNudgeNanos = 200L * 1000 * 1000;

// Per signal: the handler the wrapper runs first, and the timer that sends
// the signal to the main thread. The signal handler only reads them (they
// are set before it is installed) and arms the timer, which is
// async-signal-safe.
struct WatchedSignal {
    struct sigaction wrapped {};
    timer_t nudge{};
    bool has_nudge = false;
};
WatchedSignal watched[NSIG];
// The process the timers were made in: a forked child inherits the wrapper
// but not the timers, until it is watched again.
pid_t timers_pid = 0;

bool is_handler(const struct sigaction& action) {
    if (action.sa_flags & SA_SIGINFO) {
        return action.sa_sigaction != nullptr;
    }
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN && action.sa_handler != nullptr;
}

void arm_nudge(WatchedSignal& signal_state, long nanos) {
    if (!signal_state.has_nudge || timers_pid != getpid()) {
        return;
    }
    struct itimerspec every{};
    every.it_value.tv_nsec = nanos;
    every.it_interval.tv_nsec = nanos;
    timer_settime(signal_state.nudge, 0, &every, nullptr);
}

void on_termination_signal(int signum, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (signum > 0 && signum < NSIG) {
        WatchedSignal& signal_state = watched[signum];
        if (is_handler(signal_state.wrapped)) {
            if (signal_state.wrapped.sa_flags & SA_SIGINFO) {
                signal_state.wrapped.sa_sigaction(signum, info, context);
            } else {
                signal_state.wrapped.sa_handler(signum);
            }
        }
        arm_nudge(signal_state, kNudgeNanos);
    }
    errno = saved_errno;
}

// A timer that sends `signum` to the calling thread (the main one).
bool make_nudge(int signum, WatchedSignal& signal_state) {
    if (signal_state.has_nudge && timers_pid == getpid()) {
        return true;
    }
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signum;
#ifdef sigev_notify_thread_id
    event.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
#else
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
#endif
    signal_state.has_nudge = false;
    if (timer_create(CLOCK_MONOTONIC, &event, &signal_state.nudge) != 0) {
        return false;
    }
    signal_state.has_nudge = true;
    return true;
}

// Puts the wrapper in front of the handler installed for `signum`; nothing
// when none is (a signal at its default action ends the process anyway) or
// when it is the wrapper already.
bool wrap_handler(int signum) {
    struct sigaction current {};
    if (sigaction(signum, nullptr, &current) != 0) {
        return false;
    }
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_termination_signal) {
        return true;
    }
    if (!is_handler(current)) {
        return true;
    }
    WatchedSignal& signal_state = watched[signum];
    if (!make_nudge(signum, signal_state)) {
        return false;
    }
    signal_state.wrapped = current;
    struct sigaction wrapper = current;
    wrapper.sa_sigaction = on_termination_signal;
    wrapper.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
    return sigaction(signum, &wrapper, nullptr) == 0;
}

#endif  // VESK_NUDGES_MAIN_THREAD

PyObject* watch_termination(PyObject*, PyObject* signals) {
    if (!PyTuple_Check(signals)) {
        PyErr_SetString(PyExc_TypeError, "_watch_termination() takes a tuple of signal numbers");
        return nullptr;
    }
#if VESK_NUDGES_MAIN_THREAD
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(signals); ++i) {
        const long signum = PyLong_AsLong(PyTuple_GET_ITEM(signals, i));
        if (signum == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        if (signum <= 0 || signum >= NSIG) {
            PyErr_Format(PyExc_ValueError, "signal number %ld out of range", signum);
            return nullptr;
        }
    }
    if (timers_pid != getpid()) {
        for (WatchedSignal& signal_state : watched) {
            signal_state.has_nudge = false;  // made in the parent: not this process's
        }
        timers_pid = getpid();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(signals); ++i) {
        if (!wrap_handler(static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(signals, i))))) {
            return PyErr_SetFromErrno(PyExc_OSError);
        }
    }
#endif
    Py_RETURN_NONE;
}

PyObject* termination_handled(PyObject*, PyObject*) {
#if VESK_NUDGES_MAIN_THREAD
    for (WatchedSignal& signal_state : watched) {
        arm_nudge(signal_state, 0);  // a zero time disarms
    }
#endif
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef watch_termination_def = {"_watch_termination", watch_termination, METH_O,
                                     "_watch_termination(signals)\n--\n\n"};

PyMethodDef termination_handled_def = {"_termination_handled", termination_handled, METH_NOARGS,
                                       "_termination_handled()\n--\n\n"};

}  // namespace vesk
