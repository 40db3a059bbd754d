// The trace document: every stored record, with the command line, the source
// revision, the main thread, the package version and the trace identifier.
#pragma once

#include "cpython/result.h"
#include "profiler/profiler.h"

namespace vesk {

// Drains the record store into a new `bytes` object holding the document.
Result<OwnedRef> encode_trace(VeskProfiler& profiler);

enum class SaveKind {
    whole,  // the trace, or its last part: `vesk.db.save_trace_in_sqlite`
    part,   // a part with more to come: `vesk.db.save_trace_part`
};

// Builds the document and hands it to the companion's save function, one
// save of the profiler at a time, so that parts arrive in record order. A part
// is cut only if the records held still pass the memory limit once this
// thread has its turn, and not inside this thread's own save. When the save
// fails, the drained records go back into the store, ahead of any stored
// meanwhile, and the error is returned.
Status save_trace(VeskProfiler& profiler, SaveKind kind = SaveKind::whole);

}  // namespace vesk
