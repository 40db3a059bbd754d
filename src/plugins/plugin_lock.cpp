#include "plugins/plugin_lock.h"

#include "cpython/gil.h"
#include "cpython/python_version.h"
#include "utils/fork_generation.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vesk {

bool PluginTableLock::try_take(unsigned long me) {
    bool expected = false;
    if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return false;
    }
    owner_.store(me, std::memory_order_relaxed);
    held_in_generation_.store(fork_generation(), std::memory_order_relaxed);
    return true;
}

bool PluginTableLock::acquire() {
    const unsigned long me = PyThread_get_thread_ident();
    if (try_take(me)) {
        return true;
    }
    if (owner_.load(std::memory_order_relaxed) == me) {
        return false;
    }
    // The holder runs Python code, which takes microseconds to milliseconds:
    // poll with a growing pause, without the interpreter lock. Polling (rather
    // than a condition variable) keeps no wait state that a fork could leave
    // locked in a child.
    auto pause = std::chrono::microseconds(20);
    while (true) {
        if (held_in_generation_.load(std::memory_order_relaxed) != fork_generation() &&
            owner_.load(std::memory_order_relaxed) != forking_thread_ident()) {
            // Taken before a fork by a thread this process does not have.
            owner_.store(me, std::memory_order_relaxed);
            held_in_generation_.store(fork_generation(), std::memory_order_relaxed);
            return true;
        }
        {
            GilRelease without_gil;
            std::this_thread::sleep_for(pause);
        }
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
        if (try_take(me)) {
            return true;
        }
        // A holder killed at shutdown never releases; give up then.
        if (compat::interpreter_is_finalizing()) {
            return false;
        }
    }
}

void PluginTableLock::release() {
    owner_.store(0, std::memory_order_relaxed);
    held_.store(false, std::memory_order_release);
}

}  // namespace vesk
