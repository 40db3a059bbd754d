#include "plugins/plugin_lock.h"

#include "utils/gil.h"

#include <chrono>

namespace vesk {

bool PluginTableLock::acquire() {
    const unsigned long me = PyThread_get_thread_ident();
    bool expected = false;
    if (held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        owner_.store(me, std::memory_order_relaxed);
        return true;
    }
    if (owner_.load(std::memory_order_relaxed) == me) {
        return false;
    }
    while (true) {
        {
            GilRelease without_gil;
            waiters_.fetch_add(1);
            std::unique_lock<std::mutex> wait_lock(wait_mutex_);
            released_.wait_for(wait_lock, std::chrono::milliseconds(20), [this] { return !held_.load(); });
            wait_lock.unlock();
            waiters_.fetch_sub(1);
        }
        expected = false;
        if (held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            owner_.store(me, std::memory_order_relaxed);
            return true;
        }
        // A holder killed at shutdown never releases; give up then.
        if (_Py_IsFinalizing()) {
            return false;
        }
    }
}

void PluginTableLock::release() {
    owner_.store(0, std::memory_order_relaxed);
    held_.store(false);
    // Waking is only needed when a thread waits; taking the wait mutex makes
    // sure a waiter is either asleep (and notified) or not yet checking.
    if (waiters_.load() > 0) {
        { std::lock_guard<std::mutex> wait_lock(wait_mutex_); }
        released_.notify_all();
    }
}

}  // namespace vesk
