#include "lib/profile_hooks.h"

#include "lib/faults.h"
#include "lib/profiler_object.h"
#include "profiler/event_processing.h"
#include "utils/kept_exception.h"

#include <exception>
#include <new>

namespace vesk {

namespace {

void set_error_unless_pending(PyObject* type, const char* message) {
    if (!PyErr_Occurred()) {
        PyErr_SetString(type, message);
    }
}

}  // namespace

int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) {
    return profile_event(object, frame, what, arg, EventKind::kFromFrame);
}

int profile_event(PyObject* object, PyFrameObject* frame, int what, PyObject* arg, EventKind kind,
                  PyObject* exception) {
    bool is_call;
    switch (what) {
        case PyTrace_CALL:
            is_call = true;
            break;
        case PyTrace_RETURN:
            is_call = false;
            break;
        default:
            return 0;
    }
    // The interpreter calls profile functions with the interpreter lock held,
    // so there is no lock state to enter here.
    if (object == nullptr) {
        set_error_unless_pending(PyExc_SystemError, "the profile hook was installed without its profiler");
        return -1;
    }
    if (!is_profiler_object(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a VeskProfiler", Py_TYPE(object)->tp_name);
        return -1;
    }
    if (frame == nullptr) {
        set_error_unless_pending(PyExc_SystemError, "a profile event came without a frame");
        return -1;
    }
    // A call event has no argument; from 3.12 a generator resumed by throw()
    // or close() reports its exception there, which earlier versions do not.
    if (is_call) {
        arg = nullptr;
    }
    VeskProfiler& profiler = *reinterpret_cast<ProfilerObject*>(object)->profiler;
    if (profiler.disabled.load(std::memory_order_relaxed)) {
        return 0;
    }
    // Python code run by the event may replace this hook and drop the last
    // reference to the profiler; keep it alive until the event is done.
    OwnedRef keep_alive = OwnedRef::borrow(object);
    try {
        Status handled = process_event(profiler, frame, is_call, arg, kind, exception);
        if (!handled) {
            disable_after_fault(profiler, handled.error().fault_text());
        }
    } catch (const std::bad_alloc&) {
        disable_after_fault(profiler, "Memory for a record can be allocated.");
    } catch (const std::exception& error) {
        disable_after_fault(profiler, error.what());
    }
    // An exception that a signal handler raised while the event ran Python
    // code goes to the traced frame: on "call" it is raised as the frame
    // starts, on "return" in its caller, where the returned value arrives.
    if (raise_kept_for_program()) {
        return -1;
    }
    return 0;
}

int noop_profile_callback(PyObject*, PyFrameObject*, int, PyObject*) { return 0; }

}  // namespace vesk
