#include "profiler/thread_state.h"

#include "cpython/compat.h"
#include "cpython/py_ref.h"

#include <atomic>
#include <vector>

namespace vesk {

namespace {

std::atomic<uint64_t> next_serial{1};

uint64_t current_thread_serial() {
    thread_local const uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

// Set on a thread once its token was released: Python code that still runs
// as the thread ends gets a state that lives as long as the profiler.
thread_local bool thread_ending = false;

constexpr const char kTokenKey[] = "vesk._vesk.thread_states";
constexpr const char kTokenName[] = "vesk._vesk.thread_states";

// The token a thread keeps in its interpreter dict: the registries that hold
// a state of this thread. Registries of released profilers are only weak.
struct ThreadToken {
    uint64_t thread_serial;
    std::vector<std::weak_ptr<ThreadStates::Registry>> registries;
};

std::unique_ptr<ThreadState> take_state(ThreadStates::Registry& registry, uint64_t thread_serial) {
    std::lock_guard<std::mutex> guard(registry.mutex);
    auto found = registry.states.find(thread_serial);
    if (found == registry.states.end()) {
        return nullptr;
    }
    std::unique_ptr<ThreadState> state = std::move(found->second);
    registry.states.erase(found);
    return state;
}

// Runs when the interpreter clears the thread's dict: on that thread as it
// ends, or on the forking thread for the threads a fork left behind.
void release_thread_states(PyObject* capsule) {
    auto* token = static_cast<ThreadToken*>(PyCapsule_GetPointer(capsule, kTokenName));
    if (token == nullptr) {
        PyErr_Clear();
        return;
    }
    if (token->thread_serial == current_thread_serial()) {
        thread_ending = true;
    }
    for (const auto& weak : token->registries) {
        if (auto registry = weak.lock()) {
            std::unique_ptr<ThreadState> state = take_state(*registry, token->thread_serial);
            forget_cached_state(state.get());
            // Dropping the frames still on its stack may run Python code: done
            // outside the registry lock.
        }
    }
    delete token;
}

// The calling thread's token, created on first use; null when it cannot be made.
ThreadToken* thread_token(uint64_t thread_serial) {
    PyObject* thread_dict = PyThreadState_GetDict();
    if (thread_dict == nullptr) {
        return nullptr;
    }
    PyObject* existing = PyDict_GetItemString(thread_dict, kTokenKey);
    if (existing != nullptr && PyCapsule_IsValid(existing, kTokenName)) {
        return static_cast<ThreadToken*>(PyCapsule_GetPointer(existing, kTokenName));
    }
    auto* token = new ThreadToken{thread_serial, {}};
    OwnedRef capsule = OwnedRef::steal(PyCapsule_New(token, kTokenName, release_thread_states));
    if (!capsule) {
        delete token;
        return nullptr;
    }
    if (PyDict_SetItemString(thread_dict, kTokenKey, capsule.get()) < 0) {
        return nullptr;  // the capsule deletes the token
    }
    return token;
}

// Notes that `registry` holds a state of the calling thread. Without a token
// the state simply lives as long as the profiler.
void leave_token(const std::shared_ptr<ThreadStates::Registry>& registry, uint64_t thread_serial) {
    if (thread_ending) {
        return;
    }
    compat::PendingException pending;
    if (ThreadToken* token = thread_token(thread_serial)) {
        std::erase_if(token->registries, [](const auto& weak) { return weak.expired(); });
        token->registries.push_back(registry);
    }
    PyErr_Clear();
}

}  // namespace

thread_local ThreadStates::Cache ThreadStates::cache_ VESK_HOT_TLS;

void forget_cached_state(const ThreadState* state) {
    if (state != nullptr && ThreadStates::cache_.state == state) {
        ThreadStates::cache_ = ThreadStates::Cache{};
    }
}

ThreadStates::ThreadStates()
    : owner_serial_(next_serial.fetch_add(1, std::memory_order_relaxed)), registry_(std::make_shared<Registry>()) {}

ThreadStates::~ThreadStates() { clear(); }

ThreadState& ThreadStates::current_slow() {
    const uint64_t thread_serial = current_thread_serial();
    ThreadState* state;
    bool created = false;
    {
        std::lock_guard<std::mutex> guard(registry_->mutex);
        std::unique_ptr<ThreadState>& slot = registry_->states[thread_serial];
        if (!slot) {
            slot = std::make_unique<ThreadState>();
            created = true;
        }
        state = slot.get();
    }
    if (created) {
        leave_token(registry_, thread_serial);
    }
    cache_ = Cache{owner_serial_, state};
    return *state;
}

void ThreadStates::clear() {
    std::unordered_map<uint64_t, std::unique_ptr<ThreadState>> states;
    {
        std::lock_guard<std::mutex> guard(registry_->mutex);
        states.swap(registry_->states);
    }
    // Dropping frames may run Python code (finalizers of their locals), so
    // it happens outside the registry lock.
    states.clear();
    if (cache_.owner == owner_serial_) {
        cache_ = Cache{};
    }
}

}  // namespace vesk
