// Which asyncio task a coroutine frame runs on.
//
// Only the frames of coroutines and async generators ask, at their start
// (and at a resumption while their frame has no task yet): an ordinary call
// runs on the task of its nearest coroutine caller, which the reader works
// out from the tree. asyncio is never imported by the tracer: its functions
// are taken from sys.modules once the program has imported it.
//
// Each task gets a small number, in the order tasks are first seen. A thread
// remembers the last task it saw (through a weak reference, so that no task
// lives longer for being traced): while the running task stays the same, the
// lookup ends at one pointer comparison after asking asyncio for it.
//
// The task that created a task is told by the return of
// asyncio.base_events.BaseEventLoop.create_task, which asyncio.create_task,
// TaskGroup.create_task, ensure_future and gather all go through: its value is
// the new task, and the task running then made it. No Python frame runs while
// the C task object is set up, so nothing else in asyncio tells it.
#pragma once

#include "cpython/py_ref.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace vesk {

struct ThreadState;

// What a coroutine frame's "call" record is followed by: its task's number,
// and the task's name when the store does not have it yet.
struct TaskSeen {
    uint64_t number = 0;
    std::optional<std::string> name;  // set when the task record must name the task
    uint64_t created_by = 0;          // the creating task's number, given with the name; 0: unknown
};

// The calling thread's last task (in ThreadState).
struct LastTask {
    OwnedRef weak;                  // Owned: a weak reference to the task; empty: none seen.
    uint64_t number = 0;
    uint64_t named_generation = 0;  // see TaskEntry
};

// Whether frames of this code may run on a task: coroutines and async generators.
inline bool code_runs_on_task(PyCodeObject* code) {
    return (code->co_flags & (CO_COROUTINE | CO_ITERABLE_COROUTINE | CO_ASYNC_GENERATOR)) != 0;
}

class TaskRegistry {
public:
    // The task running in the calling thread, or nothing (no asyncio, no
    // running loop, a lookup that failed). `generation` is one more than the
    // store generation: a task is named again in each document and part.
    // Keeps a pending exception as it is, and leaves none of its own.
    // Needs the interpreter lock.
    std::optional<TaskSeen> running_task(ThreadState& thread, uint64_t generation);

    // The record that was to name the calling thread's last task was not
    // stored: the next one about it names it.
    void name_not_stored(ThreadState& thread);

    // The code of BaseEventLoop.create_task once asyncio is known, else
    // null: the hooks compare each event's code with it, and never switch
    // its location off.
    PyObject* creation_code() const noexcept { return creation_code_.get(); }

    // The return of create_task gave `created` (borrowed): the running task,
    // when the trace has seen it, is its creator. Keeps a pending exception
    // as it is, and leaves none of its own. Needs the interpreter lock.
    void note_created(ThreadState& thread, PyObject* created);

    // Drops every reference held (needs the interpreter lock).
    void clear();

private:
    struct TaskEntry {
        OwnedRef weak;                  // Owned: a weak reference to the task.
        uint64_t number = 0;            // 0: created, not yet seen running a traced frame
        std::string name;
        uint64_t named_generation = 0;  // the generation whose store has its name
        uint64_t created_by = 0;        // the creating task's number; 0: unknown
    };

    bool load_asyncio();
    void load_creation_code(PyObject* modules);
    OwnedRef running_task_object();
    uint64_t number_of(ThreadState& thread, PyObject* task);
    std::optional<TaskSeen> seen(ThreadState& thread, PyObject* task, uint64_t generation);
    void sweep_if_large();
    void sweep();

    OwnedRef get_running_loop_;  // Owned: asyncio._get_running_loop, once asyncio is imported.
    OwnedRef current_task_;      // Owned: asyncio.current_task.
    OwnedRef creation_code_;     // Owned: BaseEventLoop.create_task.__code__, when it is a Python function.
    // Task address -> its entry; an entry whose task is gone is dropped by `sweep`.
    std::unordered_map<uintptr_t, TaskEntry> tasks_;
    uint64_t next_number_ = 1;
    size_t sweep_at_ = 64;
};

}  // namespace vesk
