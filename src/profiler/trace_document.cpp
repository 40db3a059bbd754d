#include "profiler/trace_document.h"

#include "cpython/convert.h"
#include "cpython/interned.h"
#include "cpython/gil.h"
#include "profiler/part_records.h"
#include "profiler/record_store.h"
#include "profiler/save_turn.h"

#include <algorithm>
#include <type_traits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vesk {

namespace {

struct EncodedTrace {
    OwnedRef document;
    RecordSpans spans;
    std::string trace_id;
};

Result<OwnedRef> module_attribute(PyObject* module_name, PyObject* attribute) {
    auto module = import_module(module_name);
    if (!module) {
        return module.take_error();
    }
    return get_attr(module.value().get(), attribute);
}

// The program's command line with its secrets masked by the profiler's
// "redact" setting (`vesk.redaction.masked_command_line`).
Result<OwnedRef> masked_command_line(const VeskProfiler& profiler) {
    auto argv = module_attribute(names().module_sys, names().argv);
    if (!argv) {
        return argv.take_error();
    }
    auto module = import_module(names().module_redaction);
    if (!module) {
        return module.take_error();
    }
    PyObject* setting = profiler.redact_setting ? profiler.redact_setting.get() : Py_None;
    OwnedRef masked = OwnedRef::steal(PyObject_CallMethodObjArgs(module.value().get(), names().masked_command_line,
                                                                 argv.value().get(), setting, nullptr));
    if (!masked) {
        return Error::fetch();
    }
    return masked;
}

Result<DocumentInputs> read_document_inputs(const VeskProfiler& profiler) {
    DocumentInputs inputs;
    auto version = module_attribute(names().module_version, names().dunder_version);
    if (!version) {
        return version.take_error();
    }
    auto version_text = to_text(version.value().get());
    if (!version_text) {
        return version_text.take_error();
    }
    inputs.version = version_text.take();

    auto commit = module_attribute(names().module_git, names().commit_sha);
    if (!commit) {
        return commit.take_error();
    }
    if (commit.value().get() != Py_None) {
        auto commit_text = to_text(commit.value().get());
        if (!commit_text) {
            return commit_text.take_error();
        }
        inputs.commit_sha = commit_text.take();
    }

    auto argv = masked_command_line(profiler);
    if (!argv) {
        return argv.take_error();
    }
    auto args = to_text_list(argv.value().get());
    if (!args) {
        return args.take_error();
    }
    inputs.command_line_args = args.take();
    return inputs;
}

// Writes the records as an array. In the writing pass each block of records
// is freed as soon as it is copied, and the place of the list is noted.
template <class Sink>
void write_record_array(Sink& sink, RecordLog& records, RecordSpan* span, const uint8_t* start) {
    write_array_header(sink, static_cast<uint32_t>(records.count()));
    if constexpr (std::is_same_v<Sink, MemorySink>) {
        if (span != nullptr) {
            *span = RecordSpan{static_cast<size_t>(sink.cursor - start), records.byte_size(), records.count()};
        }
        records.drain_blocks([&sink](const uint8_t* data, size_t size) { sink.append(data, size); });
    } else {
        sink.append(nullptr, records.byte_size());
    }
}

template <class Sink>
void write_document(Sink& sink, const DocumentHead& head, DrainedStore& store, RecordSpans* spans,
                    const uint8_t* start) {
    const DocumentInputs& inputs = head.inputs;
    write_map_header(sink, inputs.stopping_fault ? 9 : 8);
    write_str(sink, "command_line_args");
    write_array_header(sink, static_cast<uint32_t>(inputs.command_line_args.size()));
    for (const std::string& arg : inputs.command_line_args) {
        write_str(sink, arg);
    }
    write_str_entry(sink, "current_commit_sha",
                    inputs.commit_sha ? std::optional<std::string_view>(*inputs.commit_sha) : std::nullopt);
    write_str(sink, "frames");
    write_map_header(sink, static_cast<uint32_t>(store.frames.size()));
    for (auto& [native_id, records] : store.frames) {
        write_uint(sink, native_id);
        RecordSpan* thread_span = nullptr;
        if (spans != nullptr) {
            spans->frames.emplace_back(native_id, RecordSpan());
            thread_span = &spans->frames.back().second;
        }
        write_record_array(sink, records, thread_span, start);
    }
    write_str(sink, "frames_of_interest");
    write_record_array(sink, store.frames_of_interest, spans ? &spans->frames_of_interest : nullptr, start);
    write_uint_entry(sink, "main_thread_id", head.main_thread_id);
    write_str(sink, "meta");
    write_map_header(sink, 3);
    write_str_entry(sink, "version", std::string_view(inputs.version));
    write_str_entry(sink, "source", std::string_view(head.source));
    write_str(sink, "use_frame_boundaries");
    write_bool(sink, true);
    write_timestamp_entry(sink, head.timestamp);
    write_str_entry(sink, "trace_id", std::string_view(head.trace_id));
    if (inputs.stopping_fault) {
        write_str_entry(sink, "stopped_by_fault", std::string_view(*inputs.stopping_fault));
    }
}

// Puts records back at the front of the store, ahead of newer ones.
void put_back(VeskProfiler& profiler, DrainedStore& store) {
    std::lock_guard<std::mutex> main_guard(profiler.frames_of_interest_mutex);
    std::lock_guard<std::mutex> threads_guard(profiler.frames_mutex);
    uint64_t bytes = store.frames_of_interest.byte_size();
    profiler.frames_of_interest.prepend(std::move(store.frames_of_interest));
    for (auto& [native_id, records] : store.frames) {
        bytes += records.byte_size();
        profiler.frames[native_id].prepend(std::move(records));
    }
    profiler.held_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// Recreates the drained records from their copies inside the document.
DrainedStore records_from_document(PyObject* document, const RecordSpans& spans) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(document));
    auto copy_out = [bytes](const RecordSpan& span) {
        return RecordLog::from_bytes(bytes + span.offset, span.size, span.count);
    };
    DrainedStore store;
    store.frames_of_interest = copy_out(spans.frames_of_interest);
    for (const auto& [native_id, span] : spans.frames) {
        store.frames.emplace_back(native_id, copy_out(span));
    }
    return store;
}

}  // namespace

Result<OwnedRef> build_document(DrainedTrace& trace, RecordSpans* spans, GilWhileCopying gil) {
    OwnedRef document = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(trace.document_size)));
    if (!document) {
        PyErr_Clear();
        return Error::fault("Creating the trace document's bytes object does not fail.");
    }
    auto* start = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(document.get()));
    MemorySink writer{start};
    if (gil == GilWhileCopying::released) {
        GilRelease release;
        write_document(writer, trace.head, trace.store, spans, start);
    } else {
        write_document(writer, trace.head, trace.store, spans, start);
    }
    if (static_cast<size_t>(writer.cursor - start) != trace.document_size) {
        return Error::fault("The trace document has the size that was computed for it.");
    }
    return document;
}

namespace {

// Takes every record out of the store, which starts empty.
Result<DrainedTrace> drain(VeskProfiler& profiler) {
    auto inputs = read_document_inputs(profiler);
    if (!inputs) {
        return inputs.take_error();
    }
    DrainedTrace trace;
    trace.head.inputs = inputs.take();
    trace.head.inputs.stopping_fault = profiler.stopping_fault();
    {
        std::lock_guard<std::mutex> id_guard(profiler.trace_id_mutex);
        trace.head.trace_id = profiler.trace_id;
    }
    trace.head.main_thread_id = profiler.main_thread_id;
    trace.head.source = profiler.source;
    trace.head.timestamp = profiler.timestamp;
    DrainedStore& store = trace.store;
    std::lock_guard<std::mutex> main_guard(profiler.frames_of_interest_mutex);
    std::lock_guard<std::mutex> threads_guard(profiler.frames_mutex);
    store.frames_of_interest = std::move(profiler.frames_of_interest);
    profiler.frames_of_interest = RecordLog();
    store.frames.reserve(profiler.frames.size());
    for (auto& [native_id, records] : profiler.frames) {
        store.frames.emplace_back(native_id, std::move(records));
    }
    ThreadRecordMap().swap(profiler.frames);
    profiler.held_bytes.store(0, std::memory_order_relaxed);
    profiler.part_deferred_until.store(0, std::memory_order_relaxed);
    profiler.store_generation.fetch_add(1, std::memory_order_relaxed);

    CountingSink counter;
    write_document(counter, trace.head, trace.store, nullptr, nullptr);
    trace.document_size = counter.size;
    return trace;
}

Result<EncodedTrace> encode(VeskProfiler& profiler) {
    auto drained = drain(profiler);
    if (!drained) {
        return drained.take_error();
    }
    EncodedTrace encoded;
    encoded.trace_id = drained.value().head.trace_id;
    auto document = build_document(drained.value(), &encoded.spans, GilWhileCopying::held);
    if (!document) {
        // Nothing is lost: the records go back before the fault is raised.
        put_back(profiler, drained.value().store);
        return document.take_error();
    }
    encoded.document = document.take();
    return encoded;
}

// The documents of earlier parts, and the blocks of records they were built
// from, were freed in the allocator's arenas of whichever threads made them;
// the allocator keeps such memory per arena, so that with many threads the
// process would keep a part's worth in each. It is given back to the system
// before the next part is made.
void give_back_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// How long the program waits at a time for the writer to make room for
// the next part, before it goes on recording past the memory limit.
constexpr double kRoomWaitSeconds = 0.02;

// Asks the companion's writer whether it can take the next part, waiting
// `wait_seconds` at most (or as long as it takes, when negative). Nothing is
// cut yet, so an exception raised meanwhile (by a signal handler) loses nothing.
Result<bool> make_room_for_part(double wait_seconds) {
    auto make_room = module_attribute(names().module_db, names().make_room_for_part);
    if (!make_room) {
        return make_room.take_error();
    }
    OwnedRef timeout = wait_seconds < 0 ? OwnedRef::borrow(Py_None) : OwnedRef::steal(PyFloat_FromDouble(wait_seconds));
    if (!timeout) {
        return Error::fetch();
    }
    OwnedRef result = OwnedRef::steal(PyObject_CallOneArg(make_room.value().get(), timeout.get()));
    if (!result) {
        return Error::fetch();
    }
    const int made = PyObject_IsTrue(result.get());
    if (made < 0) {
        return Error::fetch();
    }
    return made == 1;
}

// Waits for room for the next part in short turns while the records held
// stay within a quarter of the limit past it: a writer that falls behind
// holds the program back a little at a time, the writer running freely
// while it waits, rather than for the whole of the part it stores.
Result<bool> room_for_part(VeskProfiler& profiler) {
    const uint64_t held = profiler.held_bytes.load(std::memory_order_relaxed);
    const bool may_wait_in_turns = held < past_limit_threshold(profiler) + profiler.memory_limit / 8;
    auto room = make_room_for_part(may_wait_in_turns ? kRoomWaitSeconds : -1.0);
    if (room && !room.value()) {
        // Look again once another sixteenth of the limit is recorded.
        profiler.part_deferred_until.store(held + std::max<uint64_t>(profiler.memory_limit / 16, 1),
                                           std::memory_order_relaxed);
    }
    return room;
}

// Calls the companion's save function of `kind` with the trace's records
// (a document, or a `_PartRecords`).
Status call_save(const VeskProfiler& profiler, SaveKind kind, const std::string& trace_id, PyObject* records) {
    OwnedRef keywords = OwnedRef::steal(PyDict_New());
    OwnedRef timeout = OwnedRef::steal(PyLong_FromUnsignedLongLong(profiler.timeout));
    if (!keywords || !timeout || PyDict_SetItem(keywords.get(), names().timeout, timeout.get()) < 0 ||
        PyDict_SetItem(keywords.get(), names().msgpack, records) < 0) {
        return Error::fault_from_pending("Building the keyword arguments of the save call does not fail.");
    }
    auto save = module_attribute(names().module_db, kind == SaveKind::part ? names().save_trace_part
                                                                            : names().save_trace_in_sqlite);
    if (!save) {
        return save.take_error();
    }
    OwnedRef db_path = OwnedRef::steal(
        PyUnicode_FromStringAndSize(profiler.db_path.data(), static_cast<Py_ssize_t>(profiler.db_path.size())));
    OwnedRef trace_name = OwnedRef::steal(
        PyUnicode_FromStringAndSize(trace_id.data(), static_cast<Py_ssize_t>(trace_id.size())));
    if (!db_path || !trace_name) {
        return Error::fetch();
    }
    OwnedRef args = OwnedRef::steal(PyTuple_Pack(2, db_path.get(), trace_name.get()));
    if (!args) {
        return Error::fetch();
    }
    OwnedRef result = OwnedRef::steal(PyObject_Call(save.value().get(), args.get(), keywords.get()));
    if (!result) {
        return Error::fetch();
    }
    return Status::success();
}

Status save_whole(VeskProfiler& profiler) {
    store_budget_record(profiler);
    auto encoded = encode(profiler);
    if (!encoded) {
        return encoded.take_error();
    }
    EncodedTrace& trace = encoded.value();
    Status saved = call_save(profiler, SaveKind::whole, trace.trace_id, trace.document.get());
    if (!saved) {
        DrainedStore store = records_from_document(trace.document.get(), trace.spans);
        put_back(profiler, store);
    }
    return saved;
}

// The part goes to the writer as its records; the program's thread only
// moves them out of the store.
Status save_part(VeskProfiler& profiler) {
    auto drained = drain(profiler);
    if (!drained) {
        return drained.take_error();
    }
    const std::string trace_id = drained.value().head.trace_id;
    auto part = part_records_object(drained.value());
    if (!part) {
        put_back(profiler, drained.value().store);
        return part.take_error();
    }
    Status saved = call_save(profiler, SaveKind::part, trace_id, part.value().get());
    if (!saved) {
        // Records the writer has not built a document of are kept; a part it
        // has taken is stored (or kept aside) by the writer, and not twice.
        if (std::unique_ptr<DrainedTrace> back = take_part_records(part.value().get())) {
            put_back(profiler, back->store);
        }
    }
    return saved;
}

}  // namespace

Result<OwnedRef> encode_trace(VeskProfiler& profiler) {
    store_budget_record(profiler);
    auto encoded = encode(profiler);
    if (!encoded) {
        return encoded.take_error();
    }
    return std::move(encoded.value().document);
}

Status save_trace(VeskProfiler& profiler, SaveKind kind) {
    SaveTurn turn(profiler);
    if (kind == SaveKind::whole) {
        return save_whole(profiler);
    }
    if (turn.nested()) {
        // This thread is handing over a part already: the records wait for the next one.
        return Status::success();
    }
    auto room = room_for_part(profiler);
    if (!room) {
        return room.take_error();
    }
    if (!room.value()) {
        // The writer still stores the part before: the records wait for a later turn.
        return Status::success();
    }
    if (!holds_past_limit(profiler)) {
        // Another thread cut a part while this one waited.
        return Status::success();
    }
    profiler.part_deferred_until.store(0, std::memory_order_relaxed);
    give_back_freed_memory();
    return save_part(profiler);
}

}  // namespace vesk
