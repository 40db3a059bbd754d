/*
 * Files encoded records into the shared list or a per-thread one, adds their size to a running
 * total, and saves a part of the trace once that total reaches a threshold. `store_batch` and
 * `store_frame_record` both append under a single store lock, which is released again before the
 * limit is checked and a save may start. With one trace per test, markers inside a batch also
 * start or finish a trace midway.
 */
#include "profiler/record_store.h"

#include "profiler/trace_document.h"

#include <algorithm>

namespace vesk {

namespace {

constexpr std::string_view kStartTest = "start_test";
constexpr std::string_view kEndTest = "end_test";

// A thread without a native id has no key for `frames`, so it shares the main list; this also
// makes the dereference in `append_to_thread_list` valid. With threading on and no main thread id
// set, every thread that has an id gets its own list.
bool stores_in_frames_of_interest(const VeskProfiler& profiler, const ThreadInfo& thread) {
    return !thread.native_id || !profiler.use_threading ||
           (profiler.main_thread_id && *profiler.main_thread_id == *thread.native_id);
}

// Runs `append(log)` on this thread's list, under exactly one store lock.
template <class Append>
void append_to_thread_list(VeskProfiler& profiler, const ThreadInfo& thread, Append append) {
    if (stores_in_frames_of_interest(profiler, thread)) {
        std::lock_guard<std::mutex> guard(profiler.frames_of_interest_mutex);
        append(profiler.frames_of_interest);
    } else {
        std::lock_guard<std::mutex> guard(profiler.frames_mutex);
        append(profiler.frames[*thread.native_id]);
    }
}

// Appends batch[first, last) to this thread's list.
void store_records(VeskProfiler& profiler, const ThreadInfo& thread, RecordBatch& batch, size_t first, size_t last) {
    uint64_t bytes = 0;
    append_to_thread_list(profiler, thread, [&](RecordLog& target) {
        for (size_t i = first; i < last; ++i) {
            target.append(batch[i].record);
            bytes += batch[i].record.size();
        }
    });
    // Relaxed order is enough: the total only decides when to save and guards no other data.
    profiler.held_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// Past the memory limit, what is held becomes the next part of the trace.
Status save_part_past_limit(VeskProfiler& profiler) {
    if (!holds_past_limit(profiler)) {
        return Status::success();
    }
    const uint64_t failed = profiler.failed_part_saves.load(std::memory_order_relaxed);
    Status saved = save_trace(profiler, SaveKind::part);
    // A success brings the threshold back down to one part's size.
    profiler.failed_part_saves.store(saved ? 0 : failed + 1, std::memory_order_relaxed);
    return saved;
}

// Throws away everything stored and makes `trace_id` new.
void start_new_trace(VeskProfiler& profiler, const Identifier& trace_id) {
    RecordLog dropped_main;
    ThreadRecordMap dropped_threads;
    {
        // All three locks are held together, in the order `VeskProfiler` sets, so no record can be
        // filed between the change of id and the emptying of the lists.
        std::lock_guard<std::mutex> id_guard(profiler.trace_id_mutex);
        std::lock_guard<std::mutex> main_guard(profiler.frames_of_interest_mutex);
        std::lock_guard<std::mutex> threads_guard(profiler.frames_mutex);
        profiler.trace_id.assign(trace_id.view());
        dropped_main = std::move(profiler.frames_of_interest);
        // The defaulted move takes the blocks but only copies the record count and byte size, so
        // the old log needs a fresh value to read as empty.
        profiler.frames_of_interest = RecordLog();
        dropped_threads.swap(profiler.frames);
        profiler.held_bytes.store(0, std::memory_order_relaxed);
        profiler.part_deferred_until.store(0, std::memory_order_relaxed);
        profiler.store_generation.fetch_add(1, std::memory_order_relaxed);
    }
    profiler.budget.reset();
    // The dropped records are freed here, after the locks are released.
}

}  // namespace

uint64_t part_size_limit(const VeskProfiler& profiler) {
    // A limit of 1000 gives 400. Limits of 1 and 2 round down to 0 and are raised to 1, as an
    // empty store would otherwise count as past the limit.
    return std::max<uint64_t>(profiler.memory_limit * 2 / 5, 1);
}

uint64_t past_limit_threshold(const VeskProfiler& profiler) {
    // After a failed part save the next attempt waits for another limit's worth.
    const uint64_t failed = profiler.failed_part_saves.load(std::memory_order_relaxed);
    // With a limit of 1000 the threshold is 400, then 800 after one failure and 1200 after two in
    // a row.
    return part_size_limit(profiler) * (failed + 1);
}

bool holds_past_limit(const VeskProfiler& profiler) {
    if (profiler.memory_limit == 0) {
        return false;
    }
    // The higher bar wins: with a threshold of 400 and a deferral to 700, 650 held bytes still
    // wait. A deferral of 0 changes nothing.
    const uint64_t threshold =
        std::max(past_limit_threshold(profiler), profiler.part_deferred_until.load(std::memory_order_relaxed));
    return profiler.held_bytes.load(std::memory_order_relaxed) >= threshold;
}

void store_budget_record(VeskProfiler& profiler) {
    std::optional<ByteBuffer> record = profiler.budget.take_record();
    if (!record) {
        return;
    }
    {
        // The budget record goes to the main list whichever thread gets here, and the limit is not
        // checked.
        std::lock_guard<std::mutex> guard(profiler.frames_of_interest_mutex);
        profiler.frames_of_interest.append(*record);
    }
    profiler.held_bytes.fetch_add(record->size(), std::memory_order_relaxed);
}

Status store_frame_record(VeskProfiler& profiler, const ThreadInfo& thread, const ByteBuffer& record) {
    append_to_thread_list(profiler, thread, [&](RecordLog& target) { target.append(record); });
    profiler.held_bytes.fetch_add(record.size(), std::memory_order_relaxed);
    return save_part_past_limit(profiler);
}

Status store_batch(VeskProfiler& profiler, bool is_call, RecordBatch& batch) {
    if (batch.empty()) {
        return Status::success();
    }
    if (!is_call) {
        // Reversed in place, so the caller's batch changes and the marker scan below sees the new
        // order.
        std::reverse(batch.begin(), batch.end());
    }
    ThreadState& state = profiler.threads.current();
    // Looked up on a thread's first batch and then kept in its state; the budget is told of the
    // thread at that point too.
    if (!state.thread_info) {
        auto info = current_thread_info();
        if (!info) {
            return info.take_error();
        }
        state.thread_info = info.take();
        if (state.thread_info->native_id) {
            profiler.budget.note_thread(*state.thread_info->native_id, state.thread_info->name);
        }
    }
    const ThreadInfo& thread = *state.thread_info;

    size_t pending = 0;  // first record not yet stored
    if (profiler.one_trace_per_test) {
        for (size_t i = 0; i < batch.size(); ++i) {
            if (batch[i].type == kStartTest) {
                store_records(profiler, thread, batch, pending, i);
                start_new_trace(profiler, new_trace_id());
                pending = i;  // the marker opens the new trace
            } else if (batch[i].type == kEndTest) {
                // The test's trace ends: what its budget cut goes before its last record.
                store_records(profiler, thread, batch, pending, i);
                store_budget_record(profiler);
                store_records(profiler, thread, batch, i, i + 1);
                // For the batch a, end_test, b: a is stored, then the budget record, then the
                // marker. The trace is saved and `pending` becomes 2, leaving b for the call after
                // the loop.
                pending = i + 1;
                if (Status saved = save_trace(profiler, SaveKind::whole); !saved) {
                    return saved;
                }
            }
        }
    }
    // Stores the whole batch when no marker was met, and an empty range when an end marker came
    // last.
    store_records(profiler, thread, batch, pending, batch.size());
    return save_part_past_limit(profiler);
}

}  // namespace vesk
