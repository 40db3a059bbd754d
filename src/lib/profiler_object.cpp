#include "lib/profiler_object.h"

#include "cpython/gil.h"
#include "lib/faults.h"
#include "lib/monitoring_hooks.h"
#include "lib/profile_hooks.h"
#include "profiler/exception_record.h"
#include "profiler/trace_document.h"
#include "utils/kept_exception.h"

#include <exception>
#include <mutex>
#include <string>
#include <new>

namespace vesk {

namespace {

VeskProfiler& native(PyObject* self) { return *reinterpret_cast<ProfilerObject*>(self)->profiler; }

// Runs a method body, turning a fault or a stray C++ exception into the
// internal error.
template <class Body>
PyObject* run_method(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        raise_error(Error::fault("Memory for the trace can be allocated."));
    } catch (const std::exception& error) {
        raise_error(Error::fault(error.what()));
    }
    return nullptr;
}

PyObject* build_trace(PyObject* self, PyObject*) {
    GilGuard gil;
    return run_method([self]() -> PyObject* {
        auto document = encode_trace(native(self));
        if (!document) {
            raise_error(document.take_error());
            return nullptr;
        }
        return document.value().release();
    });
}

PyObject* save_request_in_db(PyObject* self, PyObject*) {
    GilGuard gil;
    return run_method([self]() -> PyObject* {
        Status saved = save_trace(native(self));
        if (!saved) {
            raise_error(saved.take_error());
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// Adds the record of the exception that ended the program or failed a test
// to the calling thread's records. Nothing after a fault stopped tracing.
PyObject* record_program_exception_method(PyObject* self, PyObject* exception) {
    GilGuard gil;
    return run_method([self, exception]() -> PyObject* {
        if (native(self).disabled.load(std::memory_order_relaxed)) {
            Py_RETURN_NONE;
        }
        Status recorded = record_program_exception(native(self), exception);
        if (!recorded) {
            raise_error(recorded.take_error());
            return nullptr;
        }
        // A signal handler's exception, raised while the message was made, is the caller's.
        if (raise_kept_for_program()) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// The event through which `threading` called us is the thread's first one,
// e.g. the "call" of a Thread subclass's own `run`: it is handled like any
// other. An exception meant for the program cannot be raised from here (the
// interpreter would remove the hook just installed); it is raised by the
// thread's next event instead.
void handle_first_event(PyObject* self, PyObject* frame, PyObject* event, PyObject* arg) {
    if (!PyFrame_Check(frame) || !PyUnicode_Check(event)) {
        return;
    }
    int what;
    if (PyUnicode_CompareWithASCIIString(event, "call") == 0) {
        what = PyTrace_CALL;
    } else if (PyUnicode_CompareWithASCIIString(event, "return") == 0) {
        what = PyTrace_RETURN;
    } else {
        return;
    }
    if (profile_callback(self, reinterpret_cast<PyFrameObject*>(frame), what, arg) < 0) {
        keep_for_program(Error::fetch());
    }
}

PyObject* register_threading_profiler(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"_frame", "_event", "_arg", nullptr};
    PyObject *frame, *event, *arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:register_threading_profiler", const_cast<char**>(keywords),
                                     &frame, &event, &arg)) {
        return nullptr;
    }
    auto monitored = monitor_calling_thread(self);
    if (!monitored) {
        raise_error(monitored.take_error());
        return nullptr;
    }
    if (!monitored.value()) {
        PyEval_SetProfile(profile_callback, self);
        handle_first_event(self, frame, event, arg);
    }
    // Through sys.monitoring, the event that brought us here reaches the
    // tracer's own callback after this one, now that the thread is registered.
    Py_RETURN_NONE;
}

// The text of the fault that switched tracing off, or None while it is on.
PyObject* stopped_by_fault(PyObject* self, void*) {
    return run_method([self]() -> PyObject* {
        std::optional<std::string> fault = native(self).stopping_fault();
        if (!fault) {
            Py_RETURN_NONE;
        }
        return PyUnicode_DecodeUTF8(fault->data(), static_cast<Py_ssize_t>(fault->size()), "replace");
    });
}

// The id of the trace that records are going into now: with one trace per
// test, the current test's, from its start marker on.
PyObject* current_trace_id(PyObject* self, void*) {
    return run_method([self]() -> PyObject* {
        std::string trace_id;
        {
            std::lock_guard<std::mutex> id_guard(native(self).trace_id_mutex);
            trace_id = native(self).trace_id;
        }
        return PyUnicode_DecodeUTF8(trace_id.data(), static_cast<Py_ssize_t>(trace_id.size()), "replace");
    });
}

PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

void dealloc(PyObject* self) {
    delete reinterpret_cast<ProfilerObject*>(self)->profiler;
    Py_TYPE(self)->tp_free(self);
}

// What was counted of the trace being recorded, for the summary of a run.
PyObject* call_counts(PyObject* self, PyObject*) {
    GilGuard gil;
    return run_method([self]() -> PyObject* { return native(self).budget.counts_as_dict(); });
}

PyObject* raised_frames_passed(PyObject* self, PyObject* exception) {
    GilGuard gil;
    return run_method([self, exception]() -> PyObject* {
        auto passed = count_raised_frames_passed(native(self), exception);
        if (!passed) {
            raise_error(passed.take_error());
            return nullptr;
        }
        return PyLong_FromSize_t(passed.value());
    });
}

PyMethodDef profiler_methods[] = {
    {"build_trace", build_trace, METH_NOARGS, "build_trace($self)\n--\n\n"},
    {"save_request_in_db", save_request_in_db, METH_NOARGS, "save_request_in_db($self)\n--\n\n"},
    {"raised_frames_passed", raised_frames_passed, METH_O,
     "raised_frames_passed($self, exception, /)\n--\n\n"
     "How many traced frames recorded as raised the exception passed through."},
    {"call_counts", call_counts, METH_NOARGS,
     "call_counts($self)\n--\n\n"
     "What was counted of the trace being recorded: {\"calls\": {qualname: calls}, \"raised\": n,\n"
     "\"threads\": {native id: name}, \"program_exception\": record bytes or None}."},
    {"record_program_exception", record_program_exception_method, METH_O,
     "record_program_exception($self, exception, /)\n--\n\n"
     "Record the exception that ended the program or failed a test, with its traceback's frames."},
    {"register_threading_profiler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_threading_profiler)),
     METH_VARARGS | METH_KEYWORDS, "register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef profiler_attributes[] = {
    {"stopped_by_fault", stopped_by_fault, nullptr,
     "The text of the internal fault that switched tracing off, or None.", nullptr},
    {"trace_id", current_trace_id, nullptr, "The id of the trace being recorded now.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject profiler_type_object = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(&type, 1);  // a static type is never freed
    type.tp_name = "vesk._vesk.VeskProfiler";
    type.tp_basicsize = sizeof(ProfilerObject);
    type.tp_dealloc = dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_methods = profiler_methods;
    type.tp_getset = profiler_attributes;
    type.tp_new = refuse_construction;
    return type;
}();

bool type_ready = false;

}  // namespace

PyTypeObject* profiler_type() {
    if (!type_ready) {
        if (PyType_Ready(&profiler_type_object) < 0) {
            return nullptr;
        }
        type_ready = true;
    }
    return &profiler_type_object;
}

bool is_profiler_object(PyObject* object) {
    return type_ready && PyObject_TypeCheck(object, &profiler_type_object);
}

OwnedRef new_profiler_object(std::unique_ptr<VeskProfiler> profiler) {
    PyTypeObject* type = profiler_type();
    if (type == nullptr) {
        return OwnedRef();
    }
    OwnedRef object = OwnedRef::steal(type->tp_alloc(type, 0));
    if (!object) {
        return object;
    }
    reinterpret_cast<ProfilerObject*>(object.get())->profiler = profiler.release();
    return object;
}

}  // namespace vesk
