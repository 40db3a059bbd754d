// The plugin stage of an event: processors registered for the frame's code
// name may claim the frame and add records of their own to the batch.
#pragma once

#include "cpython/result.h"
#include "profiler/event_context.h"

namespace vesk {

// Runs every matching processor in order, appending one (type, record) pair
// per record made. Failures of a processor are reported and the next one
// runs; only faults are returned.
Status run_plugins(const EventContext& event, RecordBatch& batch);

}  // namespace vesk
