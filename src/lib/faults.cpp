/*
 * Turns errors into Python exceptions and faults into a line on standard error, followed by either
 * the internal error or a disabled profiler. init_internal_error_type must succeed before
 * raise_error handles a fault, because that is the type it raises.
 */
#include "lib/faults.h"

#include <cstdio>

namespace vesk {

namespace {
PyObject* internal_error_type = nullptr;  // Owned for the life of the process.

void write_fault(const std::string& text) {
    std::fprintf(stderr, "vesk: internal fault: %s\n", text.c_str());
    std::fflush(stderr);
}
}  // namespace

bool init_internal_error_type() {
    if (internal_error_type != nullptr) {
        return true;
    }
    internal_error_type = PyErr_NewExceptionWithDoc(
        "vesk._vesk.InternalError", "A broken assumption inside the tracer.", PyExc_BaseException, nullptr);
    return internal_error_type != nullptr;
}

void raise_error(Error error) {
    if (!error.is_fault()) {
        std::move(error).restore();
        return;
    }
    write_fault(error.fault_text());
    PyErr_SetString(internal_error_type, error.fault_text().c_str());
}

void disable_after_fault(VeskProfiler& profiler, const std::string& fault_text) {
    // The exchange lets only the first fault through, so later ones neither replace the stored
    // text nor write another line.
    if (!profiler.disabled.exchange(true)) {
        {
            std::lock_guard<std::mutex> guard(profiler.fault_mutex);
            profiler.fault_text = fault_text.empty() ? std::string("internal fault") : fault_text;
        }
        write_fault(fault_text + " (tracing is off for the rest of this run)");
    }
}

}  // namespace vesk
