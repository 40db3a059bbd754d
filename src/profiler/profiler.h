// The native state of one registration.
#pragma once

#include "filters/frame_filters.h"
#include "profiler/asyncio_tasks.h"
#include "profiler/call_budget.h"
#include "plugins/plugin_lock.h"
#include "plugins/plugin_table.h"
#include "profiler/record_log.h"
#include "profiler/thread_state.h"
#include "utils/msgpack_writer.h"
#include "values/serializer_binding.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vesk {

using ThreadRecordMap = std::unordered_map<uint64_t, RecordLog>;

struct VeskProfiler {
    // Configuration, fixed at construction.
    std::optional<uint64_t> main_thread_id;
    std::string db_path;
    SearcherList include_frames;
    SearcherList ignore_frames;
    std::string source;
    uint64_t timeout = 60;
    // Bytes of records held in memory past which they are saved as the next
    // part of the trace ("memory_limit"); 0: never.
    uint64_t memory_limit = 0;
    bool use_threading = false;
    bool lightweight_repr = false;
    // For measuring the event path alone: records carry nil for the argument
    // and the locals, and no value is encoded ("_without_values").
    bool without_values = false;
    bool one_trace_per_test = false;
    double timestamp = 0.0;

    // Shared state; when several are needed they are taken in the order
    // trace_id, frames_of_interest, frames. No Python code runs while one is held.
    std::mutex trace_id_mutex;
    std::string trace_id;
    std::mutex frames_of_interest_mutex;
    RecordLog frames_of_interest;
    std::mutex frames_mutex;
    ThreadRecordMap frames;
    // Bytes of the records held in the two lists; approximate while events
    // of several threads run, exact enough to decide when to save a part.
    std::atomic<uint64_t> held_bytes{0};
    // One save at a time, from the cut of the records until the companion
    // package has taken the document (see SaveTurn); waited for without the
    // interpreter lock, and taken before any of the locks above.
    std::mutex save_turn_mutex;
    std::atomic<std::thread::id> save_turn_holder{};
    // Counts the times the store was emptied (a document built, a part or a
    // trace saved), so that a thread can tell that its thread record is not
    // in the store any more.
    std::atomic<uint64_t> store_generation{0};
    // Part saves that failed in a row: each one raises the limit by another
    // `memory_limit`, so that a store that is down is not retried every event.
    std::atomic<uint64_t> failed_part_saves{0};
    // While the writer has no room for the next part: the bytes held at
    // which to ask again (0: none asked for).
    std::atomic<uint64_t> part_deferred_until{0};

    // The plugin table; the lock is held for the whole plugin stage.
    PluginTableLock plugins_lock;
    PluginTable plugins;

    // Per-thread state: thread info, frame identifiers, call stack.
    ThreadStates threads;

    // File-name verdicts of the filters.
    VerdictCache verdicts;

    // The "redact" setting as given (null when missing), for the command line.
    OwnedRef redact_setting;

    // Where `vesk.serialize` and its serializers are found.
    SerializerBinding serializers;

    // Relative file name and qualified name per code object.
    CodeTextCache code_texts;

    // The asyncio tasks seen running coroutine frames, and their numbers.
    TaskRegistry tasks;

    // Calls recorded in full per function ("budget"; unlimited when not set).
    CallBudget budget;

    // Set by a fault inside the profile hook: later events return at once,
    // while what was recorded stays available for the trace document.
    std::atomic<bool> disabled{false};
    // The text of that fault, for the trace document and the companion: the
    // trace ends early, and whoever reads it is told so.
    std::mutex fault_mutex;
    std::string fault_text;  // Guarded by fault_mutex; empty while tracing is on.

    // The fault that switched tracing off, or nothing while it is on.
    std::optional<std::string> stopping_fault() {
        std::lock_guard<std::mutex> guard(fault_mutex);
        return fault_text.empty() ? std::nullopt : std::optional<std::string>(fault_text);
    }

    // Releases every Python reference held (frames, plugin callables) while
    // the interpreter lock is held.
    ~VeskProfiler();
};

}  // namespace vesk
