// The Python class `vesk._vesk.VeskProfiler`: a Python object header around
// the native profiler. It has no constructor; `register_profiler` makes the
// instances.
#pragma once

#include "profiler/profiler.h"

#include <memory>

namespace vesk {

struct ProfilerObject {
    PyObject_HEAD
    VeskProfiler* profiler;  // Owned.
};

// The class, made ready on first use; null with a Python error on failure.
PyTypeObject* profiler_type();
bool is_profiler_object(PyObject* object);

// A new instance that takes over `profiler`; null with a Python error on failure.
OwnedRef new_profiler_object(std::unique_ptr<VeskProfiler> profiler);

}  // namespace vesk
