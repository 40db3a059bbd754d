// The C-level profile functions installed with PyEval_SetProfile.
#pragma once

#include "profiler/event_processing.h"

#include <Python.h>

namespace vesk {

// Handles call and return events for the VeskProfiler given as `object`.
int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

// The same, for a hook that knows more of the event than a profile function:
// its kind, and on an end by an exception (sys.monitoring's unwind event)
// the exception, which the exception record names.
int profile_event(PyObject* object, PyFrameObject* frame, int what, PyObject* arg, EventKind kind,
                  PyObject* exception = nullptr);

// Does nothing; the floor of what any C profile function costs.
int noop_profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

}  // namespace vesk
