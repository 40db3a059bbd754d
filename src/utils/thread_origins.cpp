#include "utils/thread_origins.h"

#include "cpython/compat.h"
#include "utils/frame_info.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace vesk {

namespace {

// `threading.Thread` object address -> who started it; an entry lives from
// the start until the new thread's first record (or until another thread
// object at the same address is started).
struct Origins {
    std::mutex mutex;
    std::unordered_map<uintptr_t, ThreadOrigin> by_thread;
};

Origins& origins() {
    static Origins* instance = new Origins();  // never freed: threads may outlive module teardown
    return *instance;
}

// The thread object a start event is about: the `__self__` of the bootstrap
// method handed to the low-level start function, when it is a bound method.
PyObject* started_thread_object(PyObject* audit_args) {
    if (audit_args == nullptr || !PyTuple_Check(audit_args) || PyTuple_GET_SIZE(audit_args) < 1) {
        return nullptr;
    }
    PyObject* function = PyTuple_GET_ITEM(audit_args, 0);
    return PyMethod_Check(function) ? PyMethod_GET_SELF(function) : nullptr;
}

int note_thread_start(const char* event, PyObject* args, void*) {
    // Hot for every audit event of the process: one comparison of a prefix first.
    if (std::strncmp(event, "_thread.start_", 14) != 0) {
        return 0;
    }
    if (std::strcmp(event + 14, "new_thread") != 0 && std::strcmp(event + 14, "joinable_thread") != 0) {
        return 0;
    }
    PyObject* thread = started_thread_object(args);
    if (thread == nullptr) {
        return 0;
    }
    // Whatever fails here only leaves the new thread without its origin; the
    // start itself goes on untouched.
    compat::PendingException pending;
    auto starter = current_thread_info(/*take_origin=*/false);
    if (!starter) {
        PyErr_Clear();
        return 0;
    }
    ThreadOrigin origin{std::move(starter.value().name), starter.value().native_id};
    std::lock_guard<std::mutex> guard(origins().mutex);
    origins().by_thread[reinterpret_cast<uintptr_t>(thread)] = std::move(origin);
    return 0;
}

}  // namespace

void watch_thread_starts() {
    if (PySys_AddAuditHook(note_thread_start, nullptr) < 0) {
        PyErr_Clear();
    }
}

std::optional<ThreadOrigin> take_thread_origin(PyObject* thread) {
    std::lock_guard<std::mutex> guard(origins().mutex);
    auto found = origins().by_thread.find(reinterpret_cast<uintptr_t>(thread));
    if (found == origins().by_thread.end()) {
        return std::nullopt;
    }
    ThreadOrigin origin = std::move(found->second);
    origins().by_thread.erase(found);
    return origin;
}

}  // namespace vesk
