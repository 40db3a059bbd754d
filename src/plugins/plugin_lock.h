// The lock of the plugin table. Plugin code runs while it is held and may let
// other threads run; a thread that finds it taken therefore waits with the
// interpreter lock released, so that the holder can always get the
// interpreter lock back. Taking and releasing happen with the interpreter
// lock held.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vesk {

class PluginTableLock {
public:
    // Takes the lock. Gives false only when it cannot be had: the interpreter
    // is shutting down while another thread holds it, or this thread holds it
    // already.
    bool acquire();
    void release();

private:
    std::atomic<bool> held_{false};
    std::atomic<unsigned long> owner_{0};
    std::atomic<int> waiters_{0};
    std::mutex wait_mutex_;
    std::condition_variable released_;
};

// Holds the plugin table lock for a scope.
class PluginTableGuard {
public:
    explicit PluginTableGuard(PluginTableLock& lock) : lock_(lock), held_(lock.acquire()) {}
    ~PluginTableGuard() {
        if (held_) {
            lock_.release();
        }
    }
    PluginTableGuard(const PluginTableGuard&) = delete;
    PluginTableGuard& operator=(const PluginTableGuard&) = delete;
    bool held() const { return held_; }

private:
    PluginTableLock& lock_;
    bool held_;
};

}  // namespace vesk
