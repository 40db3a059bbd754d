// Which thread started which: seen through the interpreter's audit event
// for starting a thread, raised in the starting thread with the new thread's
// bootstrap method (whose `__self__` is the `threading.Thread`), and taken up
// by the new thread when it first records something.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

struct ThreadOrigin {
    std::string name;                  // the starting thread's name
    std::optional<uint64_t> native_id; // and its native id
};

// Starts watching thread starts. Call once, with the interpreter lock held.
// Without it (the hook could not be added) no thread knows its origin.
void watch_thread_starts();

// The origin noted for the `threading.Thread` object `thread`, which is
// forgotten; none when its start was not seen.
std::optional<ThreadOrigin> take_thread_origin(PyObject* thread);

}  // namespace vesk
