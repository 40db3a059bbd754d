#pragma once

// Version-dependent work that is more than one call: built on the flags and
// functions of cpython/compat.h, so that the rest of the code has no version
// checks of its own.

#include "cpython/compat.h"
#include "cpython/py_ref.h"

#include <frameobject.h>

namespace vesk {

// A dict holding the frame's locals, or null with an exception set. A
// function frame's variables are read straight into a fresh dict (see
// `FrameVariables`), leaving the frame as it was; module and class bodies
// give their own dict, without the names the 3.13 compiler adds to every
// class body, so that a frame has the same locals on every version.
OwnedRef frame_locals_dict(PyFrameObject* frame);

// Whether `test(item)` holds for every item (borrowed) of a set or
// frozenset; `test` must not run Python code. From 3.13 the interpreter keeps
// its set-walking function to itself, and an iterator walks the set; a
// failure of it counts as "no".
template <class Test>
bool all_set_items(PyObject* set, Test test) {
#if VESK_PY313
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
    while (compat::set_next_item(set, &position, &item)) {
        if (!test(item)) {
            return false;
        }
    }
    return true;
#endif
}

}  // namespace vesk
