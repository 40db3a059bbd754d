/*
 * A pthread_atfork child handler raises the count and notes the surviving thread, so forking
 * leaves the parent's values unchanged; on Windows both stay 0.
 */
#include "utils/fork_generation.h"

#include <atomic>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace vesk {

namespace {

std::atomic<uint64_t> forks{0};
std::atomic<unsigned long> forking_thread{0};

#ifndef _WIN32
void count_fork_in_child() {
    forking_thread.store(static_cast<unsigned long>(pthread_self()), std::memory_order_relaxed);
    forks.fetch_add(1, std::memory_order_relaxed);
}
// Initialising this constant is what registers the handler.
const int fork_handler_installed = pthread_atfork(nullptr, nullptr, count_fork_in_child);
#endif

}  // namespace

uint64_t fork_generation() { return forks.load(std::memory_order_relaxed); }

unsigned long forking_thread_ident() { return forking_thread.load(std::memory_order_relaxed); }

}  // namespace vesk
