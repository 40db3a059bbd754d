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
    return true;
}

std::optional<TaskSeen> TaskRegistry::running_task(ThreadState& thread, uint64_t generation) {
    compat::PendingException pending;
    if (!load_asyncio()) {
        return std::nullopt;
    }
    // _get_running_loop() gives None outside a loop where current_task()
    // would raise: no exception is made for a coroutine run without a loop.
    OwnedRef loop = OwnedRef::steal(PyObject_CallNoArgs(get_running_loop_.get()));
    if (!loop || loop.get() == Py_None) {
        drop_failure();
        return std::nullopt;
    }
    OwnedRef task = OwnedRef::steal(PyObject_CallOneArg(current_task_.get(), loop.get()));
    if (!task || task.get() == Py_None) {
        drop_failure();
        return std::nullopt;
    }
    LastTask& last = thread.last_task;
    if (last.weak && compat::weakref_target(last.weak.get()) == task.get() && last.named_generation == generation) {
        return TaskSeen{last.number, std::nullopt};
    }
    return seen(thread, task.get(), generation);
}

// The task's entry, made at its first sight; `task` is held by the caller.
std::optional<TaskSeen> TaskRegistry::seen(ThreadState& thread, PyObject* task, uint64_t generation) {
    const auto address = reinterpret_cast<uintptr_t>(task);
    auto known = [&] {
        auto at = tasks_.find(address);
        return at != tasks_.end() && compat::weakref_target(at->second.weak.get()) == task ? at : tasks_.end();
    };
    auto found = known();
    if (found == tasks_.end()) {
        // A new task (perhaps where a finished one was). What runs Python
        // code comes first; the map is looked at again after it, since
        // another thread's event may have used the map meanwhile.
        OwnedRef weak = OwnedRef::steal(PyWeakref_NewRef(task, nullptr));
        if (!weak) {
            drop_failure();  // a task that takes no weak reference is not told apart
            return std::nullopt;
        }
        std::string name = task_name(task);
        found = known();
        if (found == tasks_.end()) {
            if (tasks_.size() >= sweep_at_) {
                sweep();
            }
            TaskEntry& entry = tasks_[address];
            entry.weak = std::move(weak);
            entry.number = next_number_++;
            entry.name = std::move(name);
            entry.named_generation = 0;
            found = tasks_.find(address);
        }
    }
    TaskEntry& entry = found->second;
    TaskSeen result{entry.number, std::nullopt};
    if (entry.named_generation != generation) {
        entry.named_generation = generation;
        result.name = entry.name;
    }
    thread.last_task.weak = entry.weak.new_ref();
    thread.last_task.number = entry.number;
    thread.last_task.named_generation = generation;
    return result;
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
    current_task_.reset();
    get_running_loop_.reset();
}

}  // namespace vesk
