#include "profiler/event_processing.h"

#include "plugins/plugin_processing.h"
#include "profiler/error_report.h"
#include "profiler/event_context.h"
#include "profiler/record_store.h"
#include "utils/clock.h"
#include "utils/convert.h"
#include "utils/interned.h"
#include "utils/serialize.h"

namespace vesk {

namespace {

constexpr size_t kFrameRecordEntries = 12;

// The frame's locals without "__builtins__", which module-level frames
// carry. The frame's own dict is never changed: a copy drops the key.
Result<OwnedRef> locals_without_builtins(PyFrameObject* frame) {
    OwnedRef frame_locals = OwnedRef::steal(PyFrame_GetLocals(frame));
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

// The identifier of this event's frame: new on "call", the remembered one on
// "return" (none when its "call" was never seen).
std::optional<Identifier> event_frame_id(const EventContext& event, ThreadState& thread) {
    const auto address = reinterpret_cast<uintptr_t>(event.frame);
    if (event.is_call) {
        Identifier id = new_frame_id();
        thread.frame_ids[address] = id;
        return id;
    }
    auto found = thread.frame_ids.find(address);
    if (found == thread.frame_ids.end()) {
        return std::nullopt;
    }
    return found->second;
}

struct FrameRecordParts {
    std::string path;
    std::string qualname;
    std::optional<Identifier> frame_id;
    ByteBuffer arg;
    ByteBuffer locals;
    const ThreadInfo* thread;
    double timestamp;
    std::optional<CallSite> call_site;
};

template <class Sink>
void write_frame_record(Sink& sink, const EventContext& event, const FrameRecordParts& parts) {
    write_map_header(sink, kFrameRecordEntries);
    write_str_entry(sink, "path", std::string_view(parts.path));
    write_str_entry(sink, "co_name", event.code_name);
    write_str_entry(sink, "qualname", std::string_view(parts.qualname));
    write_str_entry(sink, "event", event.is_call ? "call" : "return");
    write_str_entry(sink, "frame_id",
                    parts.frame_id ? std::optional<std::string_view>(parts.frame_id->view()) : std::nullopt);
    write_str(sink, "arg");
    write_raw(sink, parts.arg);
    write_str(sink, "locals");
    write_raw(sink, parts.locals);
    write_str_entry(sink, "thread", std::string_view(parts.thread->name));
    write_uint_entry(sink, "thread_native_id", parts.thread->native_id);
    write_timestamp_entry(sink, parts.timestamp);
    write_str_entry(sink, "type", "frame");
    write_str(sink, "user_code_call_site");
    if (parts.call_site) {
        // The same bytes as the value tree {"call_frame_id": id, "line_number": line},
        // written without building the tree.
        write_map_header(sink, 2);
        write_str_entry(sink, "call_frame_id", parts.call_site->call_frame_id.view());
        write_str(sink, "line_number");
        write_int(sink, parts.call_site->line_number);
    } else {
        write_nil(sink);
    }
}

// Sizes the record first, then writes it into a buffer of exactly that size.
ByteBuffer encode_frame_record(const EventContext& event, const FrameRecordParts& parts) {
    CountingSink counter;
    write_frame_record(counter, event, parts);
    ByteBuffer buffer(counter.size);
    MemorySink writer{buffer.data()};
    write_frame_record(writer, event, parts);
    return buffer;
}

// Builds the frame record of a traced frame. On "call" it also pushes the
// frame onto this thread's call stack, once the record can be written.
Result<ByteBuffer> record_frame(const EventContext& event) {
    ThreadState& thread = event.thread();
    if (!thread.thread_info) {
        auto info = current_thread_info();
        if (!info) {
            return info.take_error();
        }
        thread.thread_info = info.take();
    }
    FrameRecordParts parts{};
    parts.thread = &*thread.thread_info;

    auto path = frame_path(event.frame);
    if (!path) {
        return path.take_error();
    }
    parts.path = path.take();
    auto qualname = frame_qualname(event.frame);
    if (!qualname) {
        return qualname.take_error();
    }
    parts.qualname = qualname.take();
    auto frame_locals = locals_without_builtins(event.frame);
    if (!frame_locals) {
        return frame_locals.take_error();
    }
    parts.frame_id = event_frame_id(event, thread);
    auto call_site = find_call_site(thread.call_stack, parts.frame_id);
    if (!call_site) {
        return call_site.take_error();
    }
    parts.call_site = call_site.value();

    const bool lightweight = event.profiler.lightweight_repr;
    auto arg = event.profiler.serializers.serialize(event.arg, lightweight);
    if (!arg) {
        return arg.take_error();
    }
    parts.arg = arg.take();
    auto locals = event.profiler.serializers.serialize(frame_locals.value().get(), lightweight);
    if (!locals) {
        return locals.take_error();
    }
    parts.locals = locals.take();

    if (event.is_call) {
        thread.call_stack.push_back(
            CallStackEntry{OwnedRef::borrow(reinterpret_cast<PyObject*>(event.frame)), *parts.frame_id});
    }
    auto timestamp = current_timestamp();
    if (!timestamp) {
        return timestamp.take_error();
    }
    parts.timestamp = timestamp.value();
    return encode_frame_record(event, parts);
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

// Reads the code's file name and name as text; only the events that run a
// plugin or write a record need them.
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

}  // namespace

Status process_event(VeskProfiler& profiler, PyFrameObject* frame, bool is_call, PyObject* arg) {
    if (!Py_IS_TYPE(reinterpret_cast<PyObject*>(frame), &PyFrame_Type)) {
        return Error::fault("A profile event comes with a frame object.");
    }
    OwnedRef code_object = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    auto* code = reinterpret_cast<PyCodeObject*>(code_object.get());
    EventContext event{profiler, frame,          is_call, is_call ? names().event_call : names().event_return,
                       arg,      code->co_filename, code->co_name, {}, {}};
    bool names_read = false;

    RecordBatch batch;
    if (!profiler.plugins.empty()) {
        if (Status read = read_code_names(event); !read) {
            return read;
        }
        names_read = true;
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
        if (!names_read) {
            if (Status read = read_code_names(event); !read) {
                return read;
            }
        }
        auto record = record_frame(event);
        if (!is_call) {
            pop_returning_frame(event);
        }
        if (!record) {
            return report_unless_fault(record.take_error(), event);
        }
        batch.push_back(BatchEntry{"frame", record.take()});
    }

    if (batch.empty()) {
        return Status::success();
    }
    if (Status stored = store_batch(profiler, is_call, batch); !stored) {
        return report_unless_fault(stored.take_error(), event);
    }
    return Status::success();
}

}  // namespace vesk
