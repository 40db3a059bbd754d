// A part of a trace handed to the companion's writer as the records drained
// from the store, not yet as a document: the writer builds the document on
// its own thread (`build()`), with the GIL released while the records are
// copied, so that the traced program goes on at once. Until then the tracer
// can take the records back (a failed hand-over), and the part is never
// both stored and put back.
#pragma once

#include "cpython/result.h"
#include "profiler/drained_trace.h"

#include <memory>

namespace vesk {

// Adds the class `_PartRecords` to the module (kept out of `__all__`).
bool add_part_records_type(PyObject* module);

// A new `_PartRecords` holding `trace`, which is moved into it on success.
Result<OwnedRef> part_records_object(DrainedTrace& trace);

// The records of a `_PartRecords` whose document was not built, taken back
// from it; null once the writer has built the document.
std::unique_ptr<DrainedTrace> take_part_records(PyObject* part);

}  // namespace vesk
