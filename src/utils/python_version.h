#pragma once

// What differs between the interpreter versions we build for (3.11 to 3.13),
// each behind one small function so that the rest of the code has no version
// checks of its own.

#include <Python.h>
#include <frameobject.h>

namespace vesk {

// A new reference to a dict holding the frame's locals, or null with an
// exception set. On 3.11 that is the frame's own locals dict. From 3.12 a
// function frame's variables are read straight into a fresh dict (see
// `FrameVariables`); module and class bodies give their own dict, without the
// names the 3.13 compiler adds to every class body, so that a frame has the
// same locals on every version.
PyObject* frame_locals_dict(PyFrameObject* frame);

// How many more Python frames the calling thread may enter before the
// recursion limit.
inline int python_frames_remaining() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyThreadState_Get()->py_recursion_remaining;
#else
    return PyThreadState_Get()->recursion_remaining;
#endif
}

// Whether `test(item)` holds for every item (borrowed) of a set or
// frozenset; `test` must not run Python code. From 3.13 the interpreter keeps
// its set-walking function to itself, and an iterator walks the set; a
// failure of it counts as "no".
template <class Test>
bool all_set_items(PyObject* set, Test test) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* iterator = PyObject_GetIter(set);
    if (iterator == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool all = true;
    while (PyObject* item = PyIter_Next(iterator)) {
        all = test(item);
        Py_DECREF(item);
        if (!all) {
            break;
        }
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return all;
#else
    Py_ssize_t position = 0;
    PyObject* item;
    Py_hash_t hash;
    while (_PySet_NextEntry(set, &position, &item, &hash)) {
        if (!test(item)) {
            return false;
        }
    }
    return true;
#endif
}

// Whether the interpreter is shutting down.
inline bool interpreter_is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace vesk
