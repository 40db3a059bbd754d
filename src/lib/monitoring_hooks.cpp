#include "lib/monitoring_hooks.h"

#include "lib/profile_hooks.h"
#include "lib/profiler_object.h"

#include "cpython/compat.h"
#include "utils/hot_thread_local.h"

#if VESK_PY312

#include <atomic>
#include <cstring>

namespace vesk {

namespace {

// The tool ids we may take. Not sys.monitoring.PROFILER_ID (2): cProfile
// takes that one from 3.12 on, and a traced program that profiles itself
// must be able to. 3 and 4 have no conventional owner.
constexpr int kToolIds[] = {4, 3};
constexpr const char kToolName[] = "vesk";
// Key of the calling thread's registration in its thread-state dict.
constexpr const char kRegistrationKey[] = "vesk.monitored_thread";

// The event numbers of sys.monitoring.events, read once.
struct EventNumbers {
    long py_start, py_resume, py_return, py_yield, py_unwind, py_throw;
};

// Process-wide, used with the interpreter lock held.
struct MonitoringState {
    PyObject* monitoring = nullptr;  // Owned: the sys.monitoring namespace.
    PyObject* disable = nullptr;     // Owned: sys.monitoring.DISABLE.
    EventNumbers events{};
    int tool_id = -1;                // The id we hold, or -1.
    bool audit_hook_added = false;
    // The profiler of the registrations alive; when registrations of several
    // profilers are alive at once no location is switched off, since their
    // filters may disagree.
    VeskProfiler* sole_profiler = nullptr;
    bool several_profilers = false;
};
MonitoringState state;

// Registrations alive in all threads; a thread that ends drops its own.
std::atomic<long> live_registrations{0};

// The calling thread's profiler object; borrowed from the thread's
// registration, which lives in the thread-state dict until the thread ends
// or its tracing is ended.
thread_local ProfilerObject* thread_profiler VESK_HOT_TLS = nullptr;

// --- The registration object kept in the thread-state dict -----------------

struct Registration {
    PyObject_HEAD
    PyObject* instance;  // Owned: the VeskProfiler.
};

void registration_dealloc(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Registration*>(self)->instance);
    live_registrations.fetch_sub(1, std::memory_order_relaxed);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject registration_type_object = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(&type, 1);  // a static type is never freed
    type.tp_name = "vesk._vesk.MonitoredThread";
    type.tp_basicsize = sizeof(Registration);
    type.tp_dealloc = registration_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    return type;
}();

void release_tool();

// Ends the calling thread's registration, if it has one, and gives the tool
// id back when it was the last one. Keeps a pending exception as it is.
void end_thread_registration() {
    if (thread_profiler == nullptr) {
        return;
    }
    thread_profiler = nullptr;
    compat::PendingException pending;
    PyObject* thread_dict = PyThreadState_GetDict();  // Borrowed.
    if (thread_dict != nullptr && PyDict_DelItemString(thread_dict, kRegistrationKey) < 0) {
        PyErr_Clear();
    }
    if (live_registrations.load(std::memory_order_relaxed) == 0) {
        release_tool();
    }
}

// sys.setprofile() on a thread replaces its profile function; a monitored
// thread ends its tracing the same way.
int on_audit_event(const char* event, PyObject*, void*) {
    if (thread_profiler != nullptr && std::strcmp(event, "sys.setprofile") == 0) {
        end_thread_registration();
    }
    return 0;
}

// --- The event callbacks ----------------------------------------------------

// Whether the filters reject every frame of `code` whatever its caller, and
// no plugin could claim it: such a location may be switched off.
bool never_traced(VeskProfiler& profiler, PyCodeObject* code) {
    auto verdict = profiler.verdicts.lookup(code->co_filename, profiler.include_frames, profiler.ignore_frames);
    if (!verdict || verdict.value() != FilenameVerdict::kExcluded) {
        return false;  // a failure is reported by the event's own handling
    }
    if (profiler.plugins.empty()) {
        return true;
    }
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(code->co_name, &size);
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    return profiler.plugins.find(std::string_view(name, static_cast<size_t>(size))) == profiler.plugins.end();
}

// Handles one event of the location `code`; `may_disable` is false for the
// events that sys.monitoring does not let a tool switch off. `exception` is
// the exception that ends the frame, on an unwind.
PyObject* dispatch(PyObject* code, bool is_call, PyObject* arg, bool may_disable, EventKind kind,
                   PyObject* exception = nullptr) {
    ProfilerObject* object = thread_profiler;
    if (object == nullptr) {
        // Nothing is traced anywhere: every location may go quiet until the
        // next registration turns them all back on.
        if (may_disable && live_registrations.load(std::memory_order_relaxed) == 0) {
            return Py_NewRef(state.disable);
        }
        Py_RETURN_NONE;
    }
    VeskProfiler& profiler = *object->profiler;
    // create_task's location stays on: its return tells a task's creator.
    if (may_disable && !state.several_profilers && code != profiler.tasks.creation_code() && PyCode_Check(code) &&
        never_traced(profiler, reinterpret_cast<PyCodeObject*>(code))) {
        return Py_NewRef(state.disable);
    }
    PyFrameObject* frame = PyEval_GetFrame();  // Borrowed: the frame that fired the event.
    if (frame == nullptr) {
        Py_RETURN_NONE;
    }
    if (profile_event(reinterpret_cast<PyObject*>(object), frame, is_call ? PyTrace_CALL : PyTrace_RETURN, arg,
                      kind, exception) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// PY_START: (code, instruction offset).
PyObject* on_start(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return dispatch(nargs > 0 ? args[0] : Py_None, true, nullptr, true, EventKind::kStart);
}

// PY_RESUME: (code, instruction offset); a generator or coroutine resumed.
PyObject* on_resume(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return dispatch(nargs > 0 ? args[0] : Py_None, true, nullptr, true, EventKind::kResume);
}

// PY_THROW: (code, instruction offset, exception).
PyObject* on_throw(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return dispatch(nargs > 0 ? args[0] : Py_None, true, nullptr, false, EventKind::kThrow);
}

// PY_RETURN: (code, instruction offset, value).
PyObject* on_return(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return dispatch(nargs > 0 ? args[0] : Py_None, false, nargs > 2 ? args[2] : Py_None, true, EventKind::kReturn);
}

// PY_YIELD: (code, instruction offset, value); a suspension, not an end.
PyObject* on_yield(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return dispatch(nargs > 0 ? args[0] : Py_None, false, nargs > 2 ? args[2] : Py_None, true, EventKind::kYield);
}

// PY_UNWIND: (code, instruction offset, exception); the frame ends by the
// exception, which a profile function sees as a return without a value and
// which the exception record names.
PyObject* on_unwind(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exception = nargs > 2 && PyExceptionInstance_Check(args[2]) ? args[2] : nullptr;
    return dispatch(nargs > 0 ? args[0] : Py_None, false, nullptr, false, EventKind::kReturn, exception);
}

PyMethodDef on_start_def = {"vesk_on_start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_start)),
                            METH_FASTCALL, nullptr};
PyMethodDef on_resume_def = {"vesk_on_resume",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_resume)), METH_FASTCALL,
                             nullptr};
PyMethodDef on_yield_def = {"vesk_on_yield", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_yield)),
                            METH_FASTCALL, nullptr};
PyMethodDef on_throw_def = {"vesk_on_throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_throw)),
                            METH_FASTCALL, nullptr};
PyMethodDef on_return_def = {"vesk_on_return",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_return)), METH_FASTCALL,
                             nullptr};
PyMethodDef on_unwind_def = {"vesk_on_unwind",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_unwind)), METH_FASTCALL,
                             nullptr};

// --- Setting up the tool ----------------------------------------------------

Result<long> event_number(PyObject* events, const char* name) {
    OwnedRef number = OwnedRef::steal(PyObject_GetAttrString(events, name));
    if (!number) {
        return Error::fetch();
    }
    const long value = PyLong_AsLong(number.get());
    if (value == -1 && PyErr_Occurred()) {
        return Error::fetch();
    }
    return value;
}

// Reads sys.monitoring once; false when this interpreter has none.
Result<bool> load_monitoring() {
    if (state.monitoring != nullptr) {
        return true;
    }
    OwnedRef monitoring = OwnedRef::steal(PySys_GetObject("monitoring") ? Py_NewRef(PySys_GetObject("monitoring"))
                                                                         : nullptr);
    if (!monitoring) {
        return false;
    }
    OwnedRef disable = OwnedRef::steal(PyObject_GetAttrString(monitoring.get(), "DISABLE"));
    OwnedRef events = OwnedRef::steal(PyObject_GetAttrString(monitoring.get(), "events"));
    if (!disable || !events) {
        return Error::fetch();
    }
    EventNumbers numbers{};
    const std::pair<const char*, long*> wanted[] = {
        {"PY_START", &numbers.py_start},   {"PY_RESUME", &numbers.py_resume}, {"PY_RETURN", &numbers.py_return},
        {"PY_YIELD", &numbers.py_yield},   {"PY_UNWIND", &numbers.py_unwind}, {"PY_THROW", &numbers.py_throw},
    };
    for (const auto& [name, slot] : wanted) {
        auto number = event_number(events.get(), name);
        if (!number) {
            return number.take_error();
        }
        *slot = number.value();
    }
    if (PyType_Ready(&registration_type_object) < 0) {
        return Error::fetch();
    }
    state.events = numbers;
    state.disable = disable.release();
    state.monitoring = monitoring.release();
    return true;
}

Status set_callback(long event, PyObject* callback) {
    OwnedRef previous = OwnedRef::steal(
        PyObject_CallMethod(state.monitoring, "register_callback", "ilO", state.tool_id, event, callback));
    if (!previous) {
        return Error::fetch();
    }
    return Status::success();
}

Status register_callbacks() {
    const EventNumbers& e = state.events;
    const std::pair<long, PyMethodDef*> callbacks[] = {
        {e.py_start, &on_start_def},  {e.py_resume, &on_resume_def},  {e.py_throw, &on_throw_def},
        {e.py_return, &on_return_def}, {e.py_yield, &on_yield_def}, {e.py_unwind, &on_unwind_def},
    };
    for (const auto& [event, definition] : callbacks) {
        OwnedRef callback = OwnedRef::steal(PyCFunction_New(definition, nullptr));
        if (!callback) {
            return Error::fetch();
        }
        if (Status registered = set_callback(event, callback.get()); !registered) {
            return registered;
        }
    }
    const long mask = e.py_start | e.py_resume | e.py_throw | e.py_return | e.py_yield | e.py_unwind;
    OwnedRef set = OwnedRef::steal(PyObject_CallMethod(state.monitoring, "set_events", "il", state.tool_id, mask));
    if (!set) {
        return Error::fetch();
    }
    return Status::success();
}

// Takes one of our tool ids with our callbacks and events, unless we hold
// one already; false when other tools hold them all.
Result<bool> claim_tool() {
    if (state.tool_id >= 0) {
        return true;
    }
    for (const int tool_id : kToolIds) {
        OwnedRef holder = OwnedRef::steal(PyObject_CallMethod(state.monitoring, "get_tool", "i", tool_id));
        if (!holder) {
            return Error::fetch();
        }
        if (holder.get() != Py_None) {
            continue;
        }
        OwnedRef claimed = OwnedRef::steal(PyObject_CallMethod(state.monitoring, "use_tool_id", "is", tool_id, kToolName));
        if (!claimed) {
            return Error::fetch();
        }
        state.tool_id = tool_id;
        if (Status registered = register_callbacks(); !registered) {
            release_tool();
            return registered.take_error();
        }
        return true;
    }
    return false;
}

// Switches our events off, drops our callbacks and gives the tool id back,
// so that nothing of the tracer stays in the interpreter once nothing is
// traced. Failures are dropped: there is nobody to report them to.
void release_tool() {
    if (state.tool_id < 0) {
        return;
    }
    const EventNumbers& e = state.events;
    const long events[] = {e.py_start, e.py_resume, e.py_throw, e.py_return, e.py_yield, e.py_unwind};
    OwnedRef off = OwnedRef::steal(PyObject_CallMethod(state.monitoring, "set_events", "ii", state.tool_id, 0));
    PyErr_Clear();
    for (const long event : events) {
        if (Status dropped = set_callback(event, Py_None); !dropped) {
            PyErr_Clear();
        }
    }
    OwnedRef freed = OwnedRef::steal(PyObject_CallMethod(state.monitoring, "free_tool_id", "i", state.tool_id));
    PyErr_Clear();
    state.tool_id = -1;
}

// Turns back on the locations switched off under other filters, or while
// nothing was traced.
Status restart_events() {
    OwnedRef done = OwnedRef::steal(PyObject_CallMethod(state.monitoring, "restart_events", nullptr));
    if (!done) {
        return Error::fetch();
    }
    return Status::success();
}

Status note_profiler(VeskProfiler& profiler) {
    if (live_registrations.load(std::memory_order_relaxed) == 0) {
        state.sole_profiler = &profiler;
        state.several_profilers = false;
        return restart_events();
    }
    if (state.sole_profiler != &profiler && !state.several_profilers) {
        state.several_profilers = true;
        return restart_events();
    }
    return Status::success();
}

}  // namespace

Result<bool> monitor_calling_thread(PyObject* instance) {
    auto loaded = load_monitoring();
    if (!loaded || !loaded.value()) {
        return loaded;
    }
    if (!state.audit_hook_added) {
        if (PySys_AddAuditHook(on_audit_event, nullptr) < 0) {
            return Error::fetch();
        }
        state.audit_hook_added = true;
    }
    // Replaces whatever the thread had: a legacy profile function, or its
    // registration (ended by the audit event of this very call).
    PyEval_SetProfile(nullptr, nullptr);
    end_thread_registration();
    auto claimed = claim_tool();
    if (!claimed || !claimed.value()) {
        return claimed;
    }
    auto* object = reinterpret_cast<ProfilerObject*>(instance);
    if (Status noted = note_profiler(*object->profiler); !noted) {
        return noted.take_error();
    }
    PyObject* thread_dict = PyThreadState_GetDict();  // Borrowed.
    if (thread_dict == nullptr) {
        return Error::fault("A thread that runs Python code has a thread-state dict.");
    }
    auto* registration = PyObject_New(Registration, &registration_type_object);
    if (registration == nullptr) {
        return Error::fetch();
    }
    registration->instance = Py_NewRef(instance);
    live_registrations.fetch_add(1, std::memory_order_relaxed);
    OwnedRef held = OwnedRef::steal(reinterpret_cast<PyObject*>(registration));
    if (PyDict_SetItemString(thread_dict, kRegistrationKey, held.get()) < 0) {
        return Error::fetch();
    }
    thread_profiler = object;
    return true;
}

PyObject* monitoring_profiler_of_calling_thread() {
    return Py_NewRef(thread_profiler != nullptr ? reinterpret_cast<PyObject*>(thread_profiler) : Py_None);
}

}  // namespace vesk

#else  // before 3.12: no sys.monitoring

namespace vesk {

Result<bool> monitor_calling_thread(PyObject*) { return false; }

PyObject* monitoring_profiler_of_calling_thread() { Py_RETURN_NONE; }

}  // namespace vesk

#endif

namespace vesk {

Status trace_calling_thread(PyObject* instance) {
    auto monitored = monitor_calling_thread(instance);
    if (!monitored) {
        return monitored.take_error();
    }
    if (!monitored.value()) {
        PyEval_SetProfile(profile_callback, instance);
    }
    return Status::success();
}

}  // namespace vesk
