// Building a profiler from the profiler object handed to `register_profiler`.
#pragma once

#include "cpython/result.h"
#include "profiler/profiler.h"

#include <memory>

namespace vesk {

// Reads and converts every configuration value, loads the plugin table and
// takes the start time. Gives the complete profiler or the first error.
Result<std::unique_ptr<VeskProfiler>> from_profiler(PyObject* profiler_object);

}  // namespace vesk
