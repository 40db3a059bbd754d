// The trace document: every stored record, with the command line, the source
// revision, the main thread, the package version and the trace identifier.
#pragma once

#include "cpython/result.h"
#include "profiler/drained_trace.h"
#include "profiler/profiler.h"

namespace vesk {

// Drains the record store into a new `bytes` object holding the document.
Result<OwnedRef> encode_trace(VeskProfiler& profiler);

enum class GilWhileCopying { held, released };

// The document of drained records, as a new `bytes` object; each block of
// records is freed as soon as it is copied, and where each list lies is
// noted in `spans` (when given). A failure to allocate the bytes leaves the
// records in `trace`.
Result<OwnedRef> build_document(DrainedTrace& trace, RecordSpans* spans, GilWhileCopying gil);

enum class SaveKind {
    whole,  // the trace, or its last part: `vesk.db.save_trace_in_sqlite`
    part,   // a part with more to come: `vesk.db.save_trace_part`
};

// Hands the records to the companion's save function, one save of the
// profiler at a time, so that parts arrive in record order: a whole trace
// as its document, a part as its records (`_PartRecords`), whose document
// the companion's writer builds off the program's thread. A part
// is cut only if the records held still pass the memory limit once this
// thread has its turn, and not inside this thread's own save. When the save
// fails, the drained records go back into the store, ahead of any stored
// meanwhile, and the error is returned.
Status save_trace(VeskProfiler& profiler, SaveKind kind = SaveKind::whole);

}  // namespace vesk
