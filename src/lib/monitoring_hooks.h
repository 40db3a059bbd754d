// Tracing through sys.monitoring (CPython 3.12 and newer).
//
// The legacy profile function makes every Python call and return of every
// thread pay for a call into the tracer, library code included. With
// sys.monitoring the tracer receives the same events per code location and
// can switch a location off for good (DISABLE) once the filters reject its
// code whatever the caller, so that library code costs nothing after its
// first event.
//
// Which threads are traced, and by which profiler, is kept per thread, as the
// legacy profile function is: registering a thread replaces what it had, and
// any later sys.setprofile() on that thread (stopping, or installing another
// profile function) ends its tracing.
#pragma once

#include "cpython/result.h"

#include <Python.h>

namespace vesk {

// Starts tracing the calling thread with the VeskProfiler `instance` through
// sys.monitoring. False, with nothing changed, when this interpreter has no
// sys.monitoring or another tool holds the profiler tool id: the caller then
// installs the legacy profile function instead.
Result<bool> monitor_calling_thread(PyObject* instance);

// The VeskProfiler tracing the calling thread through sys.monitoring, or
// None (new reference).
PyObject* monitoring_profiler_of_calling_thread();

// Installs the tracer on the calling thread: sys.monitoring where it can,
// else the legacy profile function.
Status trace_calling_thread(PyObject* instance);

}  // namespace vesk
