#include "profiler/event_processing.h"

#include "cpython/convert.h"
#include "cpython/frame_internals.h"
#include "cpython/frame_position.h"
#include "cpython/interned.h"
#include "cpython/python_version.h"
#include "plugins/plugin_processing.h"
#include "profiler/asyncio_tasks.h"
#include "profiler/error_report.h"
#include "profiler/event_context.h"
#include "profiler/exception_record.h"
#include "profiler/frame_record.h"
#include "profiler/program_exceptions.h"
#include "profiler/record_store.h"
#include "utils/clock.h"
#include "values/map_source.h"
#include "values/serializer_binding.h"


namespace vesk {

namespace {

// The frame's locals without "__builtins__", which module-level frames
// carry. The frame's own dict is never changed: a copy drops the key.
Result<OwnedRef> locals_without_builtins(PyFrameObject* frame) {
    OwnedRef frame_locals = frame_locals_dict(frame);
    if (!frame_locals) {
        return Error::fetch();
    }
    if (!PyDict_Check(frame_locals.get())) {
        return Error::fault("A frame's locals are a dict.");
    }
    const int has_builtins = PyDict_Contains(frame_locals.get(), names().dunder_builtins);
    if (has_builtins < 0) {
        return Error::fault_from_pending("Looking up __builtins__ in a dict does not fail.");
    }
    if (has_builtins == 0) {
        return frame_locals;
    }
    OwnedRef copy = OwnedRef::steal(PyDict_Copy(frame_locals.get()));
    if (!copy || PyDict_DelItem(copy.get(), names().dunder_builtins) < 0) {
        return Error::fault_from_pending("Copying the locals and dropping __builtins__ does not fail.");
    }
    return copy;
}

// Whether an argument of a setter but the last is a str with a sensitive
// name ("set_config('api_key', value)"): 0 only when surely none is. Read
// from the frame's slots, so that the common setter ("add(item)") makes no
// dict; 1 for a frame whose variables are a dict of their own; -1 with an
// exception set.
int may_name_secret_argument(PyFrameObject* frame, int parameters, const Redaction& rules) {
    FrameVariables variables;
    if (!variables.open(frame)) {
        return 1;
    }
    for (int i = 0; i + 1 < parameters; ++i) {
        PyObject* value = variables.variable(i);
        if (value != nullptr && PyUnicode_CheckExact(value)) {
            if (const int sensitive = rules.is_sensitive_name(value); sensitive != 0) {
                return sensitive;
            }
        }
    }
    return 0;
}

// The frame's locals with the arguments that set a secret masked, or null
// when the function sets none: all arguments but `self` or `cls` of a
// function named for setting a secret ("set_password"), and the argument
// after one that holds a sensitive name in a function named for setting
// something ("set_config('api_key', value)"). Such calls are few: the dict
// is built only for them.
Result<OwnedRef> locals_with_secret_arguments_masked(const EventContext& event, PyCodeObject* code,
                                                     const Redaction& rules) {
    if (!rules.masks_names()) {
        return OwnedRef();
    }
    const int setter = rules.is_setter_name(event.co_name);
    if (setter <= 0) {
        return setter < 0 ? Result<OwnedRef>(Error::fetch()) : Result<OwnedRef>(OwnedRef());
    }
    const int sets_secret = rules.is_sensitive_name(event.co_name);
    if (sets_secret < 0) {
        return Error::fetch();
    }
    const int parameters = code->co_argcount + code->co_kwonlyargcount;
    if (!sets_secret) {
        const int may_name = may_name_secret_argument(event.frame, parameters, rules);
        if (may_name <= 0) {
            return may_name < 0 ? Result<OwnedRef>(Error::fetch()) : Result<OwnedRef>(OwnedRef());
        }
    }
    auto given = locals_without_builtins(event.frame);
    if (!given) {
        return given.take_error();
    }
    OwnedRef parameter_names = OwnedRef::steal(PyCode_GetVarnames(code));
    OwnedRef masked = OwnedRef::steal(PyDict_Copy(given.value().get()));
    if (!parameter_names || !masked || !PyTuple_Check(parameter_names.get()) ||
        PyTuple_GET_SIZE(parameter_names.get()) < parameters) {
        return Error::fault_from_pending("A code object's variable names start with its parameters.");
    }
    auto mask = [&](PyObject* name) {
        PyObject* value = PyDict_GetItemWithError(given.value().get(), name);
        if (value == nullptr) {
            return PyErr_Occurred() == nullptr;  // not bound (yet): nothing to mask
        }
        rules.remember_secret(value);
        return PyDict_SetItem(masked.get(), name, names().redaction_mark) == 0;
    };
    for (int i = 0; i < parameters; ++i) {
        PyObject* name = PyTuple_GET_ITEM(parameter_names.get(), i);
        if (sets_secret) {
            const bool is_receiver = i == 0 && (PyUnicode_CompareWithASCIIString(name, "self") == 0 ||
                                                PyUnicode_CompareWithASCIIString(name, "cls") == 0);
            if (!is_receiver && !mask(name)) {
                return Error::fetch();
            }
            continue;
        }
        PyObject* value = PyDict_GetItemWithError(given.value().get(), name);
        if (value == nullptr && PyErr_Occurred()) {
            return Error::fetch();
        }
        if (value == nullptr || !PyUnicode_CheckExact(value) || i + 1 >= parameters) {
            continue;
        }
        const int names_secret = rules.is_sensitive_name(value);
        if (names_secret < 0 || (names_secret && !mask(PyTuple_GET_ITEM(parameter_names.get(), i + 1)))) {
            return Error::fetch();
        }
    }
    return masked;
}

// Remembers the values that the calling frame (the traced frame below this
// one) holds under sensitive names, so that one passed on under a harmless
// name ("use(db_pw)") is masked too. Only callers with such names pay more
// than one lookup.
Status remember_caller_secrets(const EventContext& event, const Redaction& rules) {
    const CallStack& stack = event.thread().call_stack;
    if (!event.is_call || stack.empty() || !rules.masks_names()) {
        return Status::success();
    }
    auto* caller = reinterpret_cast<PyFrameObject*>(stack.back().frame.get());
    OwnedRef caller_code = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(caller)));
    const int has_secrets = rules.has_sensitive_variables(reinterpret_cast<PyCodeObject*>(caller_code.get()));
    if (has_secrets <= 0) {
        return has_secrets < 0 ? Status(Error::fetch()) : Status::success();
    }
    auto remember = [&rules](PyObject* key, PyObject* value) {
        const int sensitive = PyUnicode_CheckExact(key) ? rules.is_sensitive_name(key) : 0;
        if (sensitive == 1) {
            rules.remember_secret(value);
        }
        return sensitive >= 0;
    };
    FrameVariables variables;
    OwnedRef key;
    OwnedRef value;
    if (variables.open(caller)) {
        int found = 0;
        while ((found = variables.next(key, value)) == 1) {
            if (!remember(key.get(), value.get())) {
                return Error::fetch();
            }
        }
        return found < 0 ? Status(Error::fetch()) : Status::success();
    }
    auto frame_locals = locals_without_builtins(caller);
    if (!frame_locals) {
        return frame_locals.take_error();
    }
    PyObject* dict_key = nullptr;
    PyObject* dict_value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(frame_locals.value().get(), &position, &dict_key, &dict_value)) {
        if (!remember(dict_key, dict_value)) {
            return Error::fetch();
        }
    }
    return Status::success();
}

// The value a "return" record shows: the mark for what a function named for
// a secret ("get_token", "load_api_key") returns, unless None.
Result<PyObject*> shown_return_value(const EventContext& event, const Redaction& rules) {
    if (event.is_call || event.arg == Py_None || !rules.masks_names()) {
        return event.arg;
    }
    const int secret = rules.is_sensitive_name(event.co_name);
    if (secret < 0) {
        return Error::fetch();
    }
    if (!secret) {
        return event.arg;
    }
    rules.remember_secret(event.arg);
    return names().redaction_mark;
}

// What a traced frame's event is to its call: its start or its end, or, for
// a generator or coroutine, a suspension or a resumption in between.
enum class Step {
    kStart,
    kResume,
    kEnd,
    kSuspend,
    kSkip,  // a throw() into a generator that never ran: nothing is recorded
};

Step frame_step(EventKind kind, PyFrameObject* frame, PyCodeObject* code, bool is_call, bool raised) {
    if (!code_suspends(code)) {
        return is_call ? Step::kStart : Step::kEnd;
    }
    switch (kind) {
        case EventKind::kStart:
            return Step::kStart;
        case EventKind::kResume:
            return Step::kResume;
        case EventKind::kYield:
            return Step::kSuspend;
        case EventKind::kReturn:
            return Step::kEnd;
        case EventKind::kThrow:
        case EventKind::kFromFrame:
            break;
    }
    if (!is_call) {
        return !raised && frame_position(frame, false) == FramePosition::kSuspension ? Step::kSuspend : Step::kEnd;
    }
    switch (frame_position(frame, true)) {
        case FramePosition::kResumption:
            return Step::kResume;
        case FramePosition::kNotStarted:
            return Step::kSkip;
        default:
            return Step::kStart;
    }
}

// The identifier of this event's frame: new at its start, the remembered one
// otherwise (none when its start was never seen). A new identifier's time
// field is filled in by `set_frame_id_time` from the record's clock reading;
// `stored` then points at the copy kept in `frame_ids`. The end of the frame
// ends the entry, so that the map stays as small as the running and suspended
// frames; a suspension keeps it for the resumption.
std::optional<Identifier> event_frame_id(const EventContext& event, Step step, ThreadState& thread,
                                         Identifier*& stored) {
    const auto address = reinterpret_cast<uintptr_t>(event.frame);
    if (step == Step::kStart) {
        Identifier& slot = thread.frame_ids.assign(address, ThreadState::FrameSlot{new_frame_id_without_time()}).id;
        stored = &slot;
        return slot;
    }
    ThreadState::FrameSlot* found = thread.frame_ids.find(address);
    if (found == nullptr) {
        if (step == Step::kResume) {
            // Suspended before tracing began, or in another thread: from here
            // on it is known by a new identifier.
            Identifier& slot = thread.frame_ids.assign(address, ThreadState::FrameSlot{new_frame_id_without_time()}).id;
            stored = &slot;
            return slot;
        }
        return std::nullopt;
    }
    Identifier id = found->id;
    if (step == Step::kResume) {
        found->run_unrecorded = false;
    }
    if (step == Step::kEnd) {
        thread.frame_ids.erase_found(found);
    }
    return id;
}

// Writes the record's "arg" and "locals" entries: nil for both when values
// are off; the locals from `locals_dict` when there is one, else walked in
// the frame through `variables`.
Status write_record_values(const EventContext& event, ByteBuffer& out, PyObject* shown_arg, PyObject* locals_dict,
                           MapSource& variables) {
    if (event.profiler.without_values) {
        BufferSink sink{out};
        write_arg_key(out);
        write_nil(sink);
        write_locals_key(out);
        write_nil(sink);
        return Status::success();
    }
    const bool lightweight = event.profiler.lightweight_repr;
    write_arg_key(out);
    if (Status written = append_or_placeholder(event.profiler.serializers, out, shown_arg, lightweight); !written) {
        return written;
    }
    write_locals_key(out);
    return locals_dict ? append_or_placeholder(event.profiler.serializers, out, locals_dict, lightweight)
                       : append_map_or_placeholder(event.profiler.serializers, out, variables, lightweight);
}

// Builds the frame record of a traced frame in this thread's record buffer,
// writing each part as soon as it is known and the serialized values
// straight after their keys. On "call" it also pushes the frame onto this
// thread's call stack, once the record can be written.
// `frame_id` receives the frame's identifier (none for a "return" whose
// "call" was never seen).
Result<const ByteBuffer*> record_frame(const EventContext& event, Step step, PyCodeObject* code,
                                       std::optional<Identifier>& frame_id) {
    ThreadState& thread = event.thread();
    if (!thread.thread_info) {
        auto info = current_thread_info();
        if (!info) {
            return info.take_error();
        }
        thread.thread_info = info.take();
        if (thread.thread_info->native_id) {
            event.profiler.budget.note_thread(*thread.thread_info->native_id, thread.thread_info->name);
        }
    }
    const bool with_values = !event.profiler.without_values;
    // What redaction takes from the record's values, worked out before the code's texts are looked up.
    const Redaction& rules = event.profiler.serializers.rules();
    auto secret_setter_locals = with_values ? locals_with_secret_arguments_masked(event, code, rules)
                                            : Result<OwnedRef>(OwnedRef());
    if (!secret_setter_locals) {
        return secret_setter_locals.take_error();
    }
    auto shown_arg = with_values ? shown_return_value(event, rules) : Result<PyObject*>(Py_None);
    if (!shown_arg) {
        return shown_arg.take_error();
    }
    if (Status remembered = with_values ? remember_caller_secrets(event, rules) : Status::success(); !remembered) {
        return remembered.take_error();
    }
    auto texts = event.profiler.code_texts.lookup(event.frame, code);
    if (!texts) {
        return texts.take_error();
    }
    if (step == Step::kStart || step == Step::kResume) {
        event.profiler.budget.name_function(code, texts.value().relative_file, texts.value().qualname);
    }
    const int line = running_line(event.frame);
    if (line < 0) {
        return Error::python(PyExc_TypeError, "a frame without a line number cannot be located");
    }
    // A function frame's variables are walked where they are; other frames
    // give a dict, and so do the frames of functions that set a secret.
    FrameVariables variables;
    MapSourceOf<FrameVariables> variables_source{variables};
    OwnedRef locals_dict = secret_setter_locals.take();
    if (with_values && !locals_dict && !variables.open(event.frame)) {
        auto frame_locals = locals_without_builtins(event.frame);
        if (!frame_locals) {
            return frame_locals.take_error();
        }
        locals_dict = frame_locals.take();
    }
    Identifier* stored_id = nullptr;
    frame_id = event_frame_id(event, step, thread, stored_id);
    ByteBuffer& out = thread.record_buffer;
    out.clear();
    // The cached texts are written before any Python code can run again.
    const size_t id_at = write_record_head(out, event, texts.value(), line, frame_id);
    texts.value().released.reset();

    auto call_site = find_call_site(thread.call_stack, frame_id);
    Status serialized = call_site ? write_record_values(event, out, shown_arg.value(), locals_dict.get(), variables_source)
                                  : Status(call_site.take_error());
    // One clock reading: the record's timestamp and its new identifier's time
    // (also when the record fails: the identifier stays in `frame_ids`).
    auto clock = read_clock();
    if (!clock) {
        return clock.take_error();
    }
    set_frame_id_time(stored_id, out, id_at, clock.value().unix_millis);
    if (!serialized) {
        return serialized.take_error();
    }
    if (event.is_call) {
        thread.call_stack.push_back(CallStackEntry{OwnedRef::borrow(reinterpret_cast<PyObject*>(event.frame)),
                                                   stored_id != nullptr ? *stored_id : *frame_id});
    }
    if (thread.thread_entries.empty()) {
        thread.thread_entries = encode_thread_entries(*thread.thread_info);
    }
    write_record_tail(out, thread.thread_entries, clock.value().timestamp, call_site.value());
    return &out;
}

// A "return" ends the frame on top of the stack, and only that frame: a
// stack that does not hold it on top is left as it is.
void pop_returning_frame(const EventContext& event) {
    CallStack& stack = event.thread().call_stack;
    if (!stack.empty() && stack.back().frame.get() == reinterpret_cast<PyObject*>(event.frame)) {
        CallStackEntry ended = std::move(stack.back());
        stack.pop_back();
        // `ended` drops the frame reference here, after the stack is consistent.
    }
}

// Reads the code's file name and name as text, for the plugins (a frame
// record takes them from the code's cached texts).
Status read_code_names(EventContext& event) {
    auto filename = guaranteed_text(event.co_filename, "A code object's filename is a string.");
    if (!filename) {
        return filename.take_error();
    }
    auto code_name = guaranteed_text(event.co_name, "A code object's name is a string.");
    if (!code_name) {
        return code_name.take_error();
    }
    event.filename = filename.value();
    event.code_name = code_name.value();
    return Status::success();
}

// Stores what the plugins recorded for an event without a frame record.
Status store_plugin_records(VeskProfiler& profiler, bool is_call, RecordBatch& batch, const EventContext& event) {
    if (batch.empty()) {
        return Status::success();
    }
    if (Status stored = store_batch(profiler, is_call, batch); !stored) {
        return report_unless_fault(stored.take_error(), event);
    }
    return Status::success();
}

// Whether the thread is one started by another and its thread record is not
// in the store as it is now: it then goes before the thread's record.
bool needs_thread_record(const VeskProfiler& profiler, ThreadState& thread) {
    if (!thread.thread_info || !thread.thread_info->started_by) {
        return false;
    }
    const uint64_t generation = profiler.store_generation.load(std::memory_order_relaxed) + 1;
    if (thread.thread_record_generation == generation) {
        return false;
    }
    thread.thread_record_generation = generation;
    return true;
}

// Whether the event belongs to a generator thrown into before it ever ran
// (on 3.11, what closing or collecting it does): its "call" and its "return"
// are left out, as newer interpreters report neither.
bool skips_unstarted_frame(ThreadState& thread, PyFrameObject* frame, Step step) {
    const auto address = reinterpret_cast<uintptr_t>(frame);
    if (step == Step::kSkip) {
        thread.unstarted_frame = address;
        return true;
    }
    if (thread.unstarted_frame == address && step == Step::kEnd) {
        thread.unstarted_frame = 0;
        return true;
    }
    return false;
}

// What the call budget lets an event of a traced frame record.
enum class BudgetVerdict {
    kRecord,
    kSkip,
    // The end of a generator whose runs past the budget were not recorded:
    // a resumption is recorded first, so that the call ends where it ended.
    kRecordWithResumption,
};

// A start or a resumption counts against its function's budget; the events
// of a run (its suspension or end) follow what its start or resumption got.
// Frames are looked up only once their function is past the budget.
BudgetVerdict budget_verdict(VeskProfiler& profiler, ThreadState& thread, PyFrameObject* frame, PyCodeObject* code,
                             Step step) {
    CallBudget& budget = profiler.budget;
    if (step == Step::kStart) {
        return budget.admit_start(code) ? BudgetVerdict::kRecord : BudgetVerdict::kSkip;
    }
    if (step == Step::kResume) {
        if (budget.admit_resumption(code)) {
            return BudgetVerdict::kRecord;
        }
        if (ThreadState::FrameSlot* found = thread.frame_ids.find(reinterpret_cast<uintptr_t>(frame))) {
            found->run_unrecorded = true;
        }
        return BudgetVerdict::kSkip;
    }
    if (!budget.is_cut(code)) {
        return BudgetVerdict::kRecord;
    }
    const ThreadState::FrameSlot* found = thread.frame_ids.find(reinterpret_cast<uintptr_t>(frame));
    if (found == nullptr) {
        return BudgetVerdict::kSkip;  // started past the budget
    }
    if (!found->run_unrecorded) {
        return BudgetVerdict::kRecord;
    }
    return step == Step::kEnd ? BudgetVerdict::kRecordWithResumption : BudgetVerdict::kSkip;
}

// Records the resumption of a generator ending in a run the budget left
// unrecorded, at its end: a last run of no length, which the end closes.
Status record_last_run(const EventContext& end, PyCodeObject* code) {
    EventContext resumption{end.profiler, end.frame,      true,         names().event_call, Py_None,
                            end.co_filename, end.co_name, end.filename, end.code_name};
    resumption.thread_state = &end.thread();
    std::optional<Identifier> frame_id;
    auto record = record_frame(resumption, Step::kResume, code, frame_id);
    if (!record) {
        return report_unless_fault(record.take_error(), resumption);
    }
    Status stored = store_frame_record(end.profiler, *resumption.thread().thread_info, *record.value());
    return stored ? Status::success() : report_unless_fault(stored.take_error(), resumption);
}

// The task to record after a coroutine's "call" record, asked of asyncio at
// its start; a resumption asks only when its frame has no task recorded (it
// started outside any task, or in another thread), since a coroutine stays on
// the task that runs it.
// Out of line: most events are of no coroutine, and their path stays short.
[[gnu::noinline]] std::optional<TaskSeen> task_to_record(VeskProfiler& profiler, ThreadState& thread,
                                                         PyFrameObject* frame, Step step) {
    if (step == Step::kResume) {
        const ThreadState::FrameSlot* found = thread.frame_ids.find(reinterpret_cast<uintptr_t>(frame));
        if (found != nullptr && found->task != 0) {
            return std::nullopt;
        }
    }
    return profiler.tasks.running_task(thread, profiler.store_generation.load(std::memory_order_relaxed) + 1);
}

// Keeps the task of a frame whose task record is about to be stored, and
// gives `frame_id` the time that a new identifier gets only once its record
// is written. False when the frame is not kept (nothing to record then).
bool note_frame_task(ThreadState& thread, PyFrameObject* frame, uint64_t task, Identifier& frame_id) {
    ThreadState::FrameSlot* found = thread.frame_ids.find(reinterpret_cast<uintptr_t>(frame));
    if (found == nullptr) {
        return false;
    }
    found->task = task;
    frame_id = found->id;
    return true;
}

// The return of BaseEventLoop.create_task: its value is the new task.
// Out of line: no other event comes here.
[[gnu::noinline]] void note_task_creation(VeskProfiler& profiler, bool is_call, bool raised, PyObject* value) {
    if (is_call || raised) {
        return;
    }
    profiler.tasks.note_created(profiler.threads.current(), value);
}

}  // namespace

Status process_event(VeskProfiler& profiler, PyFrameObject* frame, bool is_call, PyObject* arg, EventKind kind,
                     PyObject* exception) {
    // The interpreter passes no value with the "return" of a frame that ends
    // by an exception; the record's "arg" is None then.
    const bool raised = !is_call && arg == nullptr;
    if (arg == nullptr) {
        arg = Py_None;
    }
    if (!Py_IS_TYPE(reinterpret_cast<PyObject*>(frame), &PyFrame_Type)) {
        return Error::fault("A profile event comes with a frame object.");
    }
    OwnedRef code_object = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    auto* code = reinterpret_cast<PyCodeObject*>(code_object.get());
    // Tasks are created in library code: looked at before it is left out.
    if (code_object.get() == profiler.tasks.creation_code()) [[unlikely]] {
        note_task_creation(profiler, is_call, raised, arg);
    }
    // Most events of a program are in library code, whose file alone
    // settles it when no plugin may claim the frame: nothing else is set up
    // for them.
    if (profiler.plugins.empty() && profiler.verdicts.is_known_excluded(code->co_filename)) {
        return Status::success();
    }
    EventContext event{profiler, frame,          is_call, is_call ? names().event_call : names().event_return,
                       arg,      code->co_filename, code->co_name, {}, {}};

    RecordBatch batch;
    if (!profiler.plugins.empty()) {
        if (Status read = read_code_names(event); !read) {
            return read;
        }
        if (Status plugins = run_plugins(event, batch); !plugins) {
            return plugins;
        }
    }

    auto traced = should_trace_frame(profiler.verdicts, profiler.include_frames, profiler.ignore_frames, frame,
                                     code->co_filename);
    if (!traced) {
        return traced.take_error();
    }
    if (traced.value()) {
        const Step step = frame_step(kind, frame, code, is_call, raised);
        if (skips_unstarted_frame(event.thread(), frame, step)) {
            return store_plugin_records(profiler, is_call, batch, event);
        }
        // Past the budget most events end here.
        const BudgetVerdict budgeted = budget_verdict(profiler, event.thread(), frame, code, step);
        if (budgeted == BudgetVerdict::kSkip) {
            return store_plugin_records(profiler, is_call, batch, event);
        }
        if (budgeted == BudgetVerdict::kRecordWithResumption) {
            if (Status resumed = record_last_run(event, code); !resumed) {
                return resumed;
            }
        }
        const bool suspended = step == Step::kSuspend && !raised;
        // What the interpreter tells of the exception is read before the
        // frame record, which stays in the thread's buffer until it is stored.
        std::optional<ExceptionFacts> facts;
        if (raised && exception != nullptr) {
            auto described = describe_exception(profiler, exception);
            if (described) {
                facts = described.take();
            } else if (Status reported = report_unless_fault(described.take_error(), event); !reported) {
                return reported;
            }
        }
        // The task a coroutine runs on is asked for before the frame record
        // is written, since asking runs Python code.
        std::optional<TaskSeen> task;
        if ((step == Step::kStart || step == Step::kResume) && code_runs_on_task(code)) {
            task = task_to_record(profiler, event.thread(), frame, step);
        }
        std::optional<Identifier> frame_id;
        auto record = record_frame(event, step, code, frame_id);
        if (!is_call) {
            pop_returning_frame(event);
        }
        if (task && (!record || !frame_id || !note_frame_task(event.thread(), frame, task->number, *frame_id))) {
            if (task->name) {
                profiler.tasks.name_not_stored(event.thread());
            }
            task.reset();
        }
        if (!record) {
            return report_unless_fault(record.take_error(), event);
        }
        ThreadState& thread = event.thread();
        const bool named = needs_thread_record(profiler, thread);
        const bool only_record = batch.empty() && !raised && !suspended && !named && !task;
        Status stored = Status::success();
        if (only_record) {
            stored = store_frame_record(profiler, *thread.thread_info, *record.value());
        } else {
            if (raised) {
                profiler.budget.note_raised();
                // A "return" batch is stored in reverse order: placed before
                // the frame record, the exception record is stored right after it.
                const int line = facts ? line_left(frame, exception) : 0;
                batch.push_back(BatchEntry{"exception", encode_exception_record(frame_id, facts ? &*facts : nullptr, line)});
                if (frame_id) {
                    remember_raised_frame(thread, frame, *frame_id);
                }
            }
            if (suspended && frame_id) {
                // Stored right after the frame record, as the exception record is.
                batch.push_back(BatchEntry{"suspension", encode_suspension_record(*frame_id)});
            }
            if (named && is_call) {
                batch.push_back(BatchEntry{"thread", encode_thread_record(*thread.thread_info)});
            }
            batch.push_back(BatchEntry{"frame", *record.value()});
            if (task) {
                // Only calls carry a task: stored right after the frame record.
                batch.push_back(BatchEntry{"task", encode_task_record(*frame_id, *task)});
            }
            if (named && !is_call) {
                // Stored in reverse: this puts it before the frame record.
                batch.push_back(BatchEntry{"thread", encode_thread_record(*thread.thread_info)});
            }
        }
        // An exceptionally large record does not keep its memory for the thread's later records.
        constexpr size_t kLargestKeptRecordBuffer = 1 << 20;
        if (thread.record_buffer.capacity() > kLargestKeptRecordBuffer) {
            ByteBuffer().swap(thread.record_buffer);
        }
        if (only_record) {
            return stored ? Status::success() : report_unless_fault(stored.take_error(), event);
        }
    }

    return store_plugin_records(profiler, is_call, batch, event);
}

}  // namespace vesk
