// The trace document: every stored record, with the command line, the source
// revision, the main thread, the package version and the trace identifier.
#pragma once

#include "profiler/profiler.h"
#include "utils/result.h"

namespace vesk {

// Drains the record store into a new `bytes` object holding the document.
Result<OwnedRef> encode_trace(VeskProfiler& profiler);

// Builds the document and hands it to `vesk.db.save_trace_in_sqlite`. When
// the save fails, the drained records go back into the store, ahead of any
// stored meanwhile, and the error is returned.
Status save_trace(VeskProfiler& profiler);

}  // namespace vesk
