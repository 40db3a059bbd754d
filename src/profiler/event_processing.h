// Handling of one call or return event.
#pragma once

#include "cpython/result.h"
#include "profiler/profiler.h"

namespace vesk {

// What the hook knows of an event beyond call or return. A profile function
// knows nothing more (the frame tells the rest); sys.monitoring tells a
// start from a resumption and a return from a suspension (yield, await).
enum class EventKind {
    kFromFrame,   // a profile function's "call" or "return"
    kStart,       // PY_START
    kResume,      // PY_RESUME
    kThrow,       // PY_THROW: a resumption, or a throw() before the start
    kReturn,      // PY_RETURN, PY_UNWIND
    kYield,       // PY_YIELD
};

// Runs the plugin stage and the filters, writes the frame record of a traced
// frame and stores the event's records. Python exceptions are reported and
// never returned; only a fault comes back. `arg` is null on the "return" of
// a frame that ended by an exception; `exception` is that exception where
// the interpreter tells it (sys.monitoring's unwind event), else null.
Status process_event(VeskProfiler& profiler, PyFrameObject* frame, bool is_call, PyObject* arg,
                     EventKind kind = EventKind::kFromFrame, PyObject* exception = nullptr);

}  // namespace vesk
