// Filing an event's records into the profiler's record store.
#pragma once

#include "cpython/result.h"
#include "profiler/event_context.h"

namespace vesk {

// Moves the batch's records into the store: the main thread's (and, without
// threading, every thread's) into `frames_of_interest`, other threads' into
// `frames` under their native id. A "return" batch is stored in reverse, so
// records nest. With one trace per test, a "start_test" record starts a new
// trace and an "end_test" record saves the current one.
Status store_batch(VeskProfiler& profiler, bool is_call, RecordBatch& batch);

// The records of a part: two fifths of the memory limit. The limit bounds
// what the tracer holds in all: while one part is stored (its records become
// its document, its index and its compressed form on the writer's thread,
// about twice the part's size at its peak) the program records the next one.
uint64_t part_size_limit(const VeskProfiler& profiler);
// Bytes held past which the records become the next part: the part size,
// raised by another part's worth after each failed part save.
uint64_t past_limit_threshold(const VeskProfiler& profiler);
// Whether the records held are to become the next part now (past the
// threshold, and past the point a writer that had no room asked to wait for).
bool holds_past_limit(const VeskProfiler& profiler);

// Stores the frame record of an event that has no other record: a batch of
// one, without the batch. Past the memory limit it saves a part, like
// `store_batch`.
Status store_frame_record(VeskProfiler& profiler, const ThreadInfo& thread, const ByteBuffer& record);

// Stores the "budget" record of the functions whose calls were cut, if any,
// and starts the counts again: at the end of a trace.
void store_budget_record(VeskProfiler& profiler);

}  // namespace vesk
