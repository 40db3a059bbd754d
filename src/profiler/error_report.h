// Failures while recording become one warning on the "vesk" logger; the
// traced program never sees them.
#pragma once

#include "cpython/result.h"
#include "profiler/event_context.h"

namespace vesk {

// Logs `error` (a Python exception, not a fault) as one warning with the
// event's file, code name, event and the frame's locals, the exception
// attached. A failure of the logging itself goes to the unraisable hook.
void report_error(Error error, const EventContext& event);

// Reports a Python exception and gives success; passes a fault on.
Status report_unless_fault(Error error, const EventContext& event);

}  // namespace vesk
