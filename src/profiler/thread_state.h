// State that belongs to one thread of one profiler. Only the owning thread
// touches it, so the event path reads and writes it without a lock.
#pragma once

#include "profiler/asyncio_tasks.h"
#include "utils/address_table.h"
#include "utils/frame_info.h"
#include "utils/hot_thread_local.h"
#include "utils/msgpack_writer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vesk {

// A traced frame that ended by an exception: its frame and code object
// addresses (never dereferenced) and its identifier.
struct RaisedFrame {
    uintptr_t frame = 0;
    uintptr_t code = 0;
    Identifier frame_id;
};

struct ThreadState {
    std::optional<ThreadInfo> thread_info;
    // The frame record's thread entries for `thread_info`, made with it.
    ByteBuffer thread_entries;
    // What is kept of a running or suspended traced frame.
    struct FrameSlot {
        Identifier id;
        // The asyncio task its task record named (0: none yet): a coroutine
        // stays on the task it started on, so its resumptions ask no more.
        uint64_t task = 0;
        // Its current run is past its function's call budget and not recorded.
        bool run_unrecorded = false;
    };
    // Frame address -> identifier given at that frame's first "call", until
    // its last "return": a generator or coroutine keeps it while suspended.
    AddressTable<FrameSlot> frame_ids;
    // A generator thrown into before it ever ran (closed or collected): its
    // "call" was left unrecorded, and so is the "return" that follows.
    uintptr_t unstarted_frame = 0;
    // One more than the store generation the thread record was last stored
    // in (0: never); see `VeskProfiler::store_generation`.
    uint64_t thread_record_generation = 0;
    // Traced frames of this thread whose "return" has not been handled yet.
    CallStack call_stack;
    // The asyncio task this thread last ran a coroutine frame of.
    LastTask last_task;
    // The frame record being written; reused from event to event.
    ByteBuffer record_buffer;
    // The traced frames that ended by an exception most recently, a ring
    // written at `next_raised_frame`: a program exception's traceback holds
    // its frames alive, so their addresses tie its entries to their records.
    std::vector<RaisedFrame> raised_frames;
    size_t next_raised_frame = 0;
};

// Every thread's state for one profiler. A thread finds its own state through
// a thread-local cache, so only a thread's first event (or its first after it
// served another profiler) takes the registry's lock. Threads are told apart
// by a serial number that is never reused, so a new thread never sees what an
// ended one left behind.
//
// A thread's state is released when the thread ends: its first use leaves a
// token in the interpreter's per-thread dict, which the interpreter drops
// (with the interpreter lock held) as the thread finishes.
class ThreadStates {
public:
    ThreadStates();
    ~ThreadStates();
    ThreadStates(const ThreadStates&) = delete;
    ThreadStates& operator=(const ThreadStates&) = delete;

    ThreadState& current() {
        if (cache_.owner == owner_serial_) {
            return *cache_.state;
        }
        return current_slow();
    }

    // Releases every state, frame references included (needs the interpreter lock).
    void clear();

    struct Registry {
        std::mutex mutex;
        std::unordered_map<uint64_t, std::unique_ptr<ThreadState>> states;
    };

private:
    struct Cache {
        uint64_t owner = 0;
        ThreadState* state = nullptr;
    };
    ThreadState& current_slow();

    friend void forget_cached_state(const ThreadState* state);
    static thread_local Cache cache_ VESK_HOT_TLS;
    const uint64_t owner_serial_;
    std::shared_ptr<Registry> registry_;
};

// Drops the calling thread's cached pointer if it points at `state`, which
// is being released.
void forget_cached_state(const ThreadState* state);

}  // namespace vesk
