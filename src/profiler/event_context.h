// What every stage of one call or return event works from.
#pragma once

#include "profiler/profiler.h"
#include "utils/msgpack_writer.h"

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct EventContext {
    VeskProfiler& profiler;
    PyFrameObject* frame;      // Borrowed.
    bool is_call;              // "call", else "return"
    PyObject* event_name;      // Borrowed: the interned "call" or "return".
    PyObject* arg;             // Borrowed; None when the interpreter gave none.
    PyObject* co_filename;     // Borrowed from the frame's code.
    PyObject* co_name;         // Borrowed from the frame's code.
    std::string_view filename;
    std::string_view code_name;

    // This thread's state, created at its first use; looked up once per event.
    ThreadState& thread() const {
        if (thread_state == nullptr) {
            thread_state = &profiler.threads.current();
        }
        return *thread_state;
    }
    mutable ThreadState* thread_state = nullptr;
};

// The records of one event, in order: plugin records, then the frame record.
struct BatchEntry {
    std::string type;
    ByteBuffer record;
};
using RecordBatch = std::vector<BatchEntry>;

}  // namespace vesk
