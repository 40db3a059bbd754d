// Interpreter lock scopes. Code called from Python already holds the lock,
// so `GilGuard` only nests there; it makes the entry points safe to call
// from any thread state.
#pragma once

#include <Python.h>

namespace vesk {

// Holds the interpreter lock state for a scope (PyGILState_Ensure/Release).
class GilGuard {
public:
    GilGuard() noexcept : state_(PyGILState_Ensure()) {}
    ~GilGuard() { PyGILState_Release(state_); }
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    PyGILState_STATE state_;
};

// Lets other Python threads run for a scope; the calling thread must hold
// the interpreter lock when the scope starts and gets it back when it ends.
class GilRelease {
public:
    GilRelease() noexcept : saved_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(saved_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* saved_;
};

}  // namespace vesk
