// The C-level profile functions installed with PyEval_SetProfile.
#pragma once

#include <Python.h>

namespace vesk {

// Handles call and return events for the VeskProfiler given as `object`.
int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

// Handles the end of a frame by `exception` (sys.monitoring's unwind event),
// the same as a "return" without a value, telling the exception too.
int unwind_callback(PyObject* object, PyFrameObject* frame, PyObject* exception);

// Does nothing; the floor of what any C profile function costs.
int noop_profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

}  // namespace vesk
