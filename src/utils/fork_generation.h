// Counts the forks this process descends from. State copied into a forked
// child (a random generator, a lock held by a thread that does not exist in
// the child) can tell that it is stale by remembering the generation it was
// made in.
#pragma once

#include <cstdint>

namespace vesk {

uint64_t fork_generation();

// In a forked child: the ident (as PyThread_get_thread_ident gives it) of
// the thread that forked, the only thread that came along; 0 before any fork.
unsigned long forking_thread_ident();

}  // namespace vesk
