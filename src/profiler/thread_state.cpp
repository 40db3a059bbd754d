#include "profiler/thread_state.h"

#include <atomic>

namespace vesk {

namespace {

std::atomic<uint64_t> next_serial{1};

uint64_t current_thread_serial() {
    thread_local const uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

}  // namespace

thread_local ThreadStates::Cache ThreadStates::cache_;

ThreadStates::ThreadStates() : owner_serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

ThreadStates::~ThreadStates() { clear(); }

ThreadState& ThreadStates::current_slow() {
    const uint64_t thread_serial = current_thread_serial();
    std::lock_guard<std::mutex> guard(registry_mutex_);
    std::unique_ptr<ThreadState>& slot = registry_[thread_serial];
    if (!slot) {
        slot = std::make_unique<ThreadState>();
    }
    cache_ = Cache{owner_serial_, slot.get()};
    return *slot;
}

void ThreadStates::clear() {
    std::unordered_map<uint64_t, std::unique_ptr<ThreadState>> states;
    {
        std::lock_guard<std::mutex> guard(registry_mutex_);
        states.swap(registry_);
    }
    // Dropping frames may run Python code (finalizers of their locals), so
    // it happens outside the registry lock.
    states.clear();
    if (cache_.owner == owner_serial_) {
        cache_ = Cache{};
    }
}

}  // namespace vesk
