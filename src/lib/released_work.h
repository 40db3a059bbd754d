// Native work over buffers, run with the interpreter lock released so that
// other threads go on meanwhile. What the work throws is caught before the
// lock is taken back: no C++ exception may reach the interpreter.
#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>

namespace vesk {

// How work run by `run_released` ended.
enum class ReleasedWork {
    kDone,
    kDamaged,      // it threw std::invalid_argument: the input does not hold together
    kOutOfMemory,  // std::bad_alloc
    kFailed,       // anything else
};

template <class Work>
ReleasedWork run_released(Work&& work) noexcept {
    ReleasedWork outcome = ReleasedWork::kDone;
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (const std::invalid_argument&) {
        outcome = ReleasedWork::kDamaged;
    } catch (const std::bad_alloc&) {
        outcome = ReleasedWork::kOutOfMemory;
    } catch (...) {
        outcome = ReleasedWork::kFailed;
    }
    Py_END_ALLOW_THREADS
    return outcome;
}

// True when the work was done; otherwise false with its Python error set
// (`damage`: the ValueError's text for damaged input).
inline bool released_work_done(ReleasedWork outcome, const char* damage) {
    switch (outcome) {
        case ReleasedWork::kDone:
            return true;
        case ReleasedWork::kDamaged:
            PyErr_SetString(PyExc_ValueError, damage);
            return false;
        case ReleasedWork::kOutOfMemory:
            PyErr_NoMemory();
            return false;
        case ReleasedWork::kFailed:
            break;
    }
    PyErr_SetString(PyExc_SystemError, "vesk: native work over the call index failed");
    return false;
}

}  // namespace vesk
