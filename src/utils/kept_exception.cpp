#include "utils/kept_exception.h"

#include "cpython/compat.h"
#include "utils/signal_origin.h"

namespace vesk {

namespace kept_exception_detail {
std::atomic<int> kept_count{0};
}  // namespace kept_exception_detail

namespace {

using kept_exception_detail::kept_count;

// The exception kept for the program on this thread. Raw references: the slot
// is emptied before every hook call returns, so a thread never ends with it
// holding anything.
thread_local compat::ExceptionParts kept;

}  // namespace

bool belongs_to_program(const Error& error) {
    if (error.is_fault()) {
        return false;
    }
    if (error.matches(PyExc_KeyboardInterrupt)) {
        return true;
    }
    // Keep an exception of the program's own that is pending (if any) out of
    // the question being asked.
    compat::PendingException program_pending;
    return traceback_passes_signal_handler(error.traceback());
}

void keep_for_program(Error error) {
    if (!kept.empty()) {
        return;  // `error` is dropped here
    }
    kept = std::move(error).release_parts();
    kept_count.fetch_add(1, std::memory_order_relaxed);
}

namespace kept_exception_detail {

bool raise_kept() {
    if (kept.empty()) {
        return false;
    }
    kept.restore();
    kept_count.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

}  // namespace kept_exception_detail

}  // namespace vesk
