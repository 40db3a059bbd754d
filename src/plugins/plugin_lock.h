// The lock of the plugin table. Plugin code runs while it is held and may let
// other threads run; a thread that finds it taken therefore waits with the
// interpreter lock released, so that the holder can always get the
// interpreter lock back. Taking and releasing happen with the interpreter
// lock held.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace vesk {

class PluginTableLock {
public:
    // Takes the lock. Gives false only when it cannot be had: the interpreter
    // is shutting down while another thread holds it, or this thread holds it
    // already (plugin code cannot reach the plugin stage again).
    bool acquire();
    void release();

private:
    bool try_take(unsigned long me);

    std::atomic<bool> held_{false};
    std::atomic<unsigned long> owner_{0};
    // The fork generation the holder took the lock in: a holder from before a
    // fork does not exist in the child and will never release it.
    std::atomic<uint64_t> held_in_generation_{0};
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
