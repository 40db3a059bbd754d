// How faults (broken internal assumptions) end a call.
//
// From a function or method called by Python, a fault writes its text to
// standard error and raises the module's internal error, a BaseException
// subclass so that ordinary handlers let it through. Inside the profile hook
// nothing may be raised: the fault text is written once and that profiler is
// switched off for the rest of the run, keeping what it recorded.
#pragma once

#include "cpython/result.h"
#include "profiler/profiler.h"

namespace vesk {

// Creates the internal error type; false with a Python error set on failure.
bool init_internal_error_type();

// Sets `error` as the pending Python exception; a fault becomes the internal error.
void raise_error(Error error);

// Switches the profiler off after a fault in the profile hook.
void disable_after_fault(VeskProfiler& profiler, const std::string& fault_text);

}  // namespace vesk
