// The C-level profile functions installed with PyEval_SetProfile.
#pragma once

#include <Python.h>

namespace vesk {

// Handles call and return events for the VeskProfiler given as `object`.
int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

// Does nothing; the floor of what any C profile function costs.
int noop_profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

}  // namespace vesk
