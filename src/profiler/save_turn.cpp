/*
 * Holds a profiler's save mutex for one scope, storing the owner's thread id so that a nested
 * scope neither locks nor unlocks.
 */
#include "profiler/save_turn.h"

#include "cpython/gil.h"

namespace vesk {

SaveTurn::SaveTurn(VeskProfiler& profiler)
    : profiler_(profiler),
      nested_(profiler.save_turn_holder.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    if (nested_) {
        return;
    }
    if (!profiler.save_turn_mutex.try_lock()) {
        GilRelease others_run;
        profiler.save_turn_mutex.lock();
    }
    profiler.save_turn_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

SaveTurn::~SaveTurn() {
    if (nested_) {
        return;
    }
    // Cleared before the unlock: afterwards, this store could erase the next holder's id.
    profiler_.save_turn_holder.store(std::thread::id(), std::memory_order_relaxed);
    profiler_.save_turn_mutex.unlock();
}

}  // namespace vesk
