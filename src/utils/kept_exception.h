// Exceptions that belong to the traced program although Python code run by
// the profile hook raised them.
//
// The interpreter runs pending signal handlers wherever Python code runs,
// also inside the hook (a serializer, a plugin, a `repr`, logging). What such
// a handler raises (KeyboardInterrupt, a program's own timeout, a test
// runner's failure) is meant for the program: it is kept aside while the
// event finishes, and the hook raises it into the traced frame when it
// returns, as if the handler had run there.
#pragma once

#include "cpython/result.h"

#include <atomic>

namespace vesk {

// True for a KeyboardInterrupt, and for any exception whose traceback passes
// through a signal handler that is installed now.
bool belongs_to_program(const Error& error);

// Keeps `error` for the program until the hook returns. The first kept
// exception wins; a later one on the same event is dropped.
void keep_for_program(Error error);

// In the hook, once the event is done: sets the kept exception as the
// pending Python error and returns true, or returns false when none is kept.
inline bool raise_kept_for_program();

namespace kept_exception_detail {
extern std::atomic<int> kept_count;
bool raise_kept();
}  // namespace kept_exception_detail

inline bool raise_kept_for_program() {
    // A process-wide count keeps the check off the thread-local slot on
    // almost every event.
    if (kept_exception_detail::kept_count.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    return kept_exception_detail::raise_kept();
}

}  // namespace vesk
