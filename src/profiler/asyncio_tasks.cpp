#include "profiler/asyncio_tasks.h"

#include "cpython/compat.h"
#include "cpython/interned.h"
#include "profiler/thread_state.h"
#include "utils/kept_exception.h"

#include <algorithm>
#include <iterator>

namespace vesk {

namespace {

// Drops what a call into asyncio raised; an exception that a signal handler
// raised meanwhile (KeyboardInterrupt) is kept for the program, which the
// hook raises it into when the event is done.
void drop_failure() {
    if (!PyErr_Occurred()) {
        return;
    }
    Error failure = Error::fetch();
    if (belongs_to_program(failure)) {
        keep_for_program(std::move(failure));
    }
}

// The task's name as text, or "" when get_name() fails or gives no str.
std::string task_name(PyObject* task) {
    OwnedRef name = OwnedRef::steal(PyObject_CallMethodNoArgs(task, names().get_name));
    if (!name || !PyUnicode_Check(name.get())) {
        drop_failure();
        return std::string();
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(text, static_cast<size_t>(size));
}

// Turns back on, for every tool, the locations that sys.monitoring.DISABLE
// switched off. The create_task location was switched off as library code
// if it ran before the tracer knew asyncio (asyncio.run's own create_task
// does): giving it local events does not undo that (a DISABLE outlasts
// set_local_events on 3.12 and 3.13), a restart does. Done once, when asyncio
// is learnt; the other locations go quiet again at their next event.
void restart_disabled_locations() {
#if VESK_PY312
    PyObject* monitoring = PySys_GetObject("monitoring");  // Borrowed.
    if (monitoring == nullptr) {
        return;
    }
    OwnedRef done = OwnedRef::steal(PyObject_CallMethod(monitoring, "restart_events", nullptr));
    if (!done) {
        drop_failure();
    }
#endif
}

}  // namespace

// Takes asyncio's two functions once the program has imported it; false
// while it has not (or is still importing it).
bool TaskRegistry::load_asyncio() {
    if (current_task_) {
        return true;
    }
    PyObject* modules = PyImport_GetModuleDict();  // Borrowed.
    if (modules == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* asyncio = PyDict_GetItemWithError(modules, names().module_asyncio);  // Borrowed.
    if (asyncio == nullptr) {
        PyErr_Clear();
        return false;
    }
    OwnedRef get_running_loop = OwnedRef::steal(PyObject_GetAttr(asyncio, names().get_running_loop));
    OwnedRef current_task = OwnedRef::steal(PyObject_GetAttr(asyncio, names().current_task));
    if (!get_running_loop || !current_task || !PyCallable_Check(get_running_loop.get()) ||
        !PyCallable_Check(current_task.get())) {
        drop_failure();  // a partly imported asyncio: asked again at the next coroutine event
        return false;
    }
    get_running_loop_ = std::move(get_running_loop);
    current_task_ = std::move(current_task);
    load_creation_code(modules);
    return true;
}

// Takes the code of BaseEventLoop.create_task, as the loop class has it now
// (a replacement that is a Python function is watched instead; one that is
// not leaves creators untold). Nothing is imported.
void TaskRegistry::load_creation_code(PyObject* modules) {
    PyObject* base_events = PyDict_GetItemWithError(modules, names().module_asyncio_base_events);  // Borrowed.
    if (base_events == nullptr) {
        drop_failure();
        return;
    }
    OwnedRef loop_class = OwnedRef::steal(PyObject_GetAttr(base_events, names().base_event_loop));
    if (!loop_class) {
        drop_failure();
        return;
    }
    OwnedRef create_task = OwnedRef::steal(PyObject_GetAttr(loop_class.get(), names().create_task));
    if (!create_task || !PyFunction_Check(create_task.get())) {
        drop_failure();
        return;
    }
    creation_code_ = OwnedRef::borrow(PyFunction_GetCode(create_task.get()));
    restart_disabled_locations();
}

// The task running in the calling thread (new reference), or empty.
OwnedRef TaskRegistry::running_task_object() {
    // _get_running_loop() gives None outside a loop where current_task()
    // would raise: no exception is made for a coroutine run without a loop.
    OwnedRef loop = OwnedRef::steal(PyObject_CallNoArgs(get_running_loop_.get()));
    if (!loop || loop.get() == Py_None) {
        drop_failure();
        return OwnedRef();
    }
    OwnedRef task = OwnedRef::steal(PyObject_CallOneArg(current_task_.get(), loop.get()));
    if (!task || task.get() == Py_None) {
        drop_failure();
        return OwnedRef();
    }
    return task;
}

std::optional<TaskSeen> TaskRegistry::running_task(ThreadState& thread, uint64_t generation) {
    compat::PendingException pending;
    if (!load_asyncio()) {
        return std::nullopt;
    }
    OwnedRef task = running_task_object();
    if (!task) {
        return std::nullopt;
    }
    LastTask& last = thread.last_task;
    if (last.weak && compat::weakref_target(last.weak.get()) == task.get() && last.named_generation == generation) {
        return TaskSeen{last.number, std::nullopt};
    }
    return seen(thread, task.get(), generation);
}

// The task's entry, made at its first sight (or numbered then, when its
// creation made it); `task` is held by the caller.
std::optional<TaskSeen> TaskRegistry::seen(ThreadState& thread, PyObject* task, uint64_t generation) {
    const auto address = reinterpret_cast<uintptr_t>(task);
    auto known = [&] {
        auto at = tasks_.find(address);
        return at != tasks_.end() && compat::weakref_target(at->second.weak.get()) == task ? at : tasks_.end();
    };
    auto found = known();
    if (found == tasks_.end() || found->second.number == 0) {
        // A task seen for the first time. What runs Python code comes first;
        // the map is looked at again after it, since another thread's event
        // may have used the map meanwhile.
        OwnedRef weak;
        if (found == tasks_.end()) {
            weak = OwnedRef::steal(PyWeakref_NewRef(task, nullptr));
            if (!weak) {
                drop_failure();  // a task that takes no weak reference is not told apart
                return std::nullopt;
            }
        }
        std::string name = task_name(task);
        found = known();
        if (found == tasks_.end()) {
            if (!weak) {
                return std::nullopt;  // its entry went meanwhile; the next event asks again
            }
            sweep_if_large();
            TaskEntry& entry = tasks_[address];
            entry = TaskEntry{std::move(weak), 0, std::string(), 0, 0};
            found = tasks_.find(address);
        }
        if (found->second.number == 0) {
            found->second.number = next_number_++;
            found->second.name = std::move(name);
            found->second.named_generation = 0;
        }
    }
    TaskEntry& entry = found->second;
    TaskSeen result{entry.number, std::nullopt, 0};
    if (entry.named_generation != generation) {
        entry.named_generation = generation;
        result.name = entry.name;
        result.created_by = entry.created_by;
    }
    thread.last_task.weak = entry.weak.new_ref();
    thread.last_task.number = entry.number;
    thread.last_task.named_generation = generation;
    return result;
}

// The number of a task the trace has seen, else 0; `task` is held by the caller.
uint64_t TaskRegistry::number_of(ThreadState& thread, PyObject* task) {
    const LastTask& last = thread.last_task;
    if (last.weak && compat::weakref_target(last.weak.get()) == task) {
        return last.number;
    }
    auto at = tasks_.find(reinterpret_cast<uintptr_t>(task));
    if (at == tasks_.end() || compat::weakref_target(at->second.weak.get()) != task) {
        return 0;
    }
    return at->second.number;
}

void TaskRegistry::note_created(ThreadState& thread, PyObject* created) {
    compat::PendingException pending;
    if (!current_task_ || created == Py_None) {
        return;
    }
    OwnedRef creator = running_task_object();
    if (!creator || creator.get() == created) {
        return;  // made outside any task (asyncio.run's main task is), or an odd task factory
    }
    const uint64_t creator_number = number_of(thread, creator.get());
    if (creator_number == 0) {
        return;  // a creator that ran no traced coroutine is named nowhere in the trace
    }
    // A weak reference, so that no task lives longer for being traced; an
    // object that takes none (a task factory may give anything) is left out.
    OwnedRef weak = OwnedRef::steal(PyWeakref_NewRef(created, nullptr));
    if (!weak) {
        drop_failure();
        return;
    }
    const auto address = reinterpret_cast<uintptr_t>(created);
    auto at = tasks_.find(address);
    if (at != tasks_.end() && compat::weakref_target(at->second.weak.get()) == created) {
        // Already seen: an eager task ran its first step inside create_task,
        // and its task record went out without a creator. It gets none later,
        // so that each document and part tells the same.
        return;
    }
    sweep_if_large();
    tasks_[address] = TaskEntry{std::move(weak), 0, std::string(), 0, creator_number};
}

void TaskRegistry::sweep_if_large() {
    if (tasks_.size() >= sweep_at_) {
        sweep();
    }
}

// Drops the entries of tasks that are gone; the next sweep waits until the
// map has grown to twice what is left, so that sweeping stays cheap per task.
void TaskRegistry::sweep() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        it = compat::weakref_target(it->second.weak.get()) == nullptr ? tasks_.erase(it) : std::next(it);
    }
    sweep_at_ = std::max<size_t>(64, 2 * tasks_.size());
}

void TaskRegistry::name_not_stored(ThreadState& thread) {
    LastTask& last = thread.last_task;
    PyObject* task = last.weak ? compat::weakref_target(last.weak.get()) : nullptr;  // Borrowed.
    last.named_generation = 0;
    if (task == nullptr) {
        return;
    }
    auto found = tasks_.find(reinterpret_cast<uintptr_t>(task));
    if (found != tasks_.end() && found->second.weak.get() == last.weak.get()) {
        found->second.named_generation = 0;
    }
}

void TaskRegistry::clear() {
    tasks_.clear();
    creation_code_.reset();
    current_task_.reset();
    get_running_loop_.reset();
}

}  // namespace vesk
