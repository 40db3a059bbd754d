// Handling of one call or return event.
#pragma once

#include "cpython/result.h"
#include "profiler/profiler.h"

namespace vesk {

// Runs the plugin stage and the filters, writes the frame record of a traced
// frame and stores the event's records. Python exceptions are reported and
// never returned; only a fault comes back. `arg` is null on the "return" of
// a frame that ended by an exception; `exception` is that exception where
// the interpreter tells it (sys.monitoring's unwind event), else null.
Status process_event(VeskProfiler& profiler, PyFrameObject* frame, bool is_call, PyObject* arg,
                     PyObject* exception = nullptr);

}  // namespace vesk
