// Holds the interpreter lock state for a scope (PyGILState_Ensure/Release).
// Callers of the profile hook already hold the lock, so this only nests.
#pragma once

#include <Python.h>

namespace vesk {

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
