// Telling an exception raised by a signal handler from a failure of the
// tracer's own work.
//
// The interpreter runs pending signal handlers wherever Python code runs,
// also while the tracer encodes a value or runs a plugin. What a handler
// raises belongs to the traced program, so the tracer's code that absorbs
// failures (the serializers' fallbacks, say) must let it through.
#pragma once

#include <Python.h>

namespace vesk {

// Whether `traceback` (borrowed, may be null) passes through a signal
// handler that is installed now. Asks the companion; any failure to tell
// means no.
bool traceback_passes_signal_handler(PyObject* traceback);

// Whether the pending exception was raised by a signal handler; it stays
// pending either way.
bool pending_exception_from_signal_handler();

}  // namespace vesk
