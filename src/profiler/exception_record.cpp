/*
 * Turns Python exceptions into encoded records. describe_exception reduces an exception to a type
 * name and an already encoded message, which feeds both record kinds: encode_exception_record
 * returns the bytes for one frame, while record_program_exception walks the whole traceback and
 * stores its record itself. The two sides meet in a per-thread ring of frames that ended by an
 * exception. remember_raised_frame must have entered a frame there before a traceback entry can be
 * given its frame id or be counted by count_raised_frames_passed.
 */
#include "profiler/exception_record.h"

#include "cpython/frame_internals.h"
#include "cpython/interned.h"
#include "profiler/program_exceptions.h"
#include "profiler/record_store.h"
#include "utils/kept_exception.h"

#include <algorithm>
#include <vector>

namespace vesk {

namespace {

// Python's own text for an exception whose str() fails.
constexpr const char kUnprintableMessage[] = "<exception str() failed>";

// Drops the pending exception, keeping it for the program when a signal
// handler raised it.
void drop_pending() {
    if (!PyErr_Occurred()) {
        return;
    }
    Error failure = Error::fetch();
    // A failure that does not belong to the program is simply discarded when the local Error goes
    // out of scope.
    if (belongs_to_program(failure)) {
        keep_for_program(std::move(failure));
    }
}

// Null, an object that is not a str, and text that UTF-8 cannot encode (a lone surrogate) all give
// the empty string, so callers test only for emptiness.
std::string utf8_or_empty(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = text != nullptr && PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(utf8, static_cast<size_t>(size));
}

// "module.Qualname", as a traceback names the type; a builtin type keeps its
// bare name ("KeyError").
std::string qualified_type_name(PyTypeObject* type) {
    OwnedRef qualname = OwnedRef::steal(PyType_GetQualName(type));
    std::string name = utf8_or_empty(qualname.get());
    drop_pending();
    if (name.empty()) {
        name = type->tp_name != nullptr ? type->tp_name : "?";
    }
    OwnedRef module = OwnedRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), names().dunder_module));
    std::string module_name = utf8_or_empty(module.get());
    drop_pending();
    // An empty module name also covers a __module__ that is missing or not a str; the bare name is
    // then used, without a leading dot.
    if (module_name.empty() || module_name == "builtins") {
        return name;
    }
    return module_name + "." + name;
}

// A program exception's traceback keeps at most this many frames: the
// outermost and the innermost halves.
constexpr size_t kMostTracebackFrames = 100;

// The traced frames of a thread that ended by an exception most recently.
constexpr size_t kRememberedRaisedFrames = 256;

// Finds the id remembered for a frame by comparing addresses only, since the ring holds no
// references. The code object's address must match too, which rejects a later frame that reuses
// the address but runs other code. An empty ring skips the loop, so the modulo never divides by
// zero.
std::optional<Identifier> raised_frame_id(const ThreadState& thread, PyFrameObject* frame) {
    const auto address = reinterpret_cast<uintptr_t>(frame);
    OwnedRef code = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    const auto code_address = reinterpret_cast<uintptr_t>(code.get());
    const size_t count = thread.raised_frames.size();
    // Newest first: an address reused by a later frame finds that frame.
    for (size_t step = 1; step <= count; ++step) {
        // Adding count keeps the unsigned subtraction from wrapping. With 3 entries
        // next_raised_frame is 3, so step 1 reads (3 + 3 - 1) % 3 = 2, the last one pushed. In a
        // full ring with next_raised_frame 0, step 1 reads slot 255 and step 256 reads slot 0, the
        // oldest.
        const RaisedFrame& raised = thread.raised_frames[(thread.next_raised_frame + count - step) % count];
        if (raised.frame == address && raised.code == code_address) {
            return raised.frame_id;
        }
    }
    return std::nullopt;
}

// One frame of a program exception's traceback:
// {"path": "file:line", "qualname": text or nil, "frame_id": id or nil}.
Result<ByteBuffer> encode_traceback_frame(VeskProfiler& profiler, const ThreadState& thread, PyObject* traceback) {
    auto* entry = reinterpret_cast<PyTracebackObject*>(traceback);
    PyFrameObject* frame = entry->tb_frame;
    // Read through the attribute, not the struct field: some CPython releases leave -1 in the
    // field and work out the line only when the attribute is asked for.
    OwnedRef line_object = OwnedRef::steal(PyObject_GetAttr(traceback, names().tb_lineno));
    if (!line_object) {
        return Error::fetch();
    }
    const long line = PyLong_AsLong(line_object.get());
    // -1 alone is ambiguous, as PyLong_AsLong returns it both as a value and as its failure sign.
    if (line == -1 && PyErr_Occurred()) {
        return Error::fetch();
    }
    OwnedRef code_object = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    auto texts = profiler.code_texts.lookup(frame, reinterpret_cast<PyCodeObject*>(code_object.get()));
    if (!texts) {
        return texts.take_error();
    }
    // Path and qualname are copied into strings of their own here, so nothing below reads the
    // lookup's texts after released is reset.
    const std::string path = std::string(texts.value().relative_file) + ":" + std::to_string(line);
    const std::string qualname(texts.value().qualname);
    texts.value().released.reset();
    const std::optional<Identifier> frame_id = raised_frame_id(thread, frame);
    return write_exactly([&](auto& sink) {
        write_map_header(sink, 3);
        write_str_entry(sink, "path", path);
        write_str_entry(sink, "qualname",
                        qualname.empty() ? std::nullopt : std::optional<std::string_view>(qualname));
        write_str_entry(sink, "frame_id",
                        frame_id ? std::optional<std::string_view>(frame_id->view()) : std::nullopt);
    });
}

// The traceback's entries from the first one in traced code on (the frames
// of whatever ran the program or the test come before it), owned.
Result<std::vector<OwnedRef>> program_traceback(VeskProfiler& profiler, PyObject* exception) {
    std::vector<OwnedRef> entries;
    OwnedRef traceback = OwnedRef::steal(PyException_GetTraceback(exception));
    bool in_program = false;
    while (traceback && PyTraceBack_Check(traceback.get())) {
        auto* entry = reinterpret_cast<PyTracebackObject*>(traceback.get());
        // The filters are asked only until the first traced frame. Every later entry is kept, even
        // one in code the filters would reject, so calls from the program into a library stay in
        // the traceback. If no frame is traced, the result is empty.
        if (!in_program) {
            PyFrameObject* frame = entry->tb_frame;
            OwnedRef code = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
            auto traced = should_trace_frame(profiler.verdicts, profiler.include_frames, profiler.ignore_frames, frame,
                                             reinterpret_cast<PyCodeObject*>(code.get())->co_filename);
            if (!traced) {
                return traced.take_error();
            }
            in_program = traced.value();
        }
        if (in_program) {
            entries.push_back(OwnedRef::borrow(traceback.get()));
        }
        traceback = OwnedRef::borrow(reinterpret_cast<PyObject*>(entry->tb_next));
    }
    return entries;
}

}  // namespace

Result<ExceptionFacts> describe_exception(VeskProfiler& profiler, PyObject* exception) {
    ExceptionFacts facts;
    facts.type_name = qualified_type_name(Py_TYPE(exception));
    OwnedRef message = OwnedRef::steal(PyObject_Str(exception));
    if (!message) {
        // The error from str() has to be cleared before the next Python call, which must not start
        // with an exception pending.
        drop_pending();
        message = OwnedRef::steal(PyUnicode_FromString(kUnprintableMessage));
        if (!message) {
            return Error::fetch();
        }
    }
    // The message is stored in its encoded form, so the record writers append these bytes as they
    // are; passing them through write_str would encode them twice.
    Status encoded = append_or_placeholder(profiler.serializers, facts.message, message.get(), profiler.lightweight_repr);
    if (!encoded) {
        return encoded.take_error();
    }
    return facts;
}

// Unwinding puts each frame's entry at the head of the traceback, so the head gives the line only
// if it belongs to this very frame. With no traceback, another frame at the head, or an unreadable
// line number, the frame's running line is used instead.
int line_left(PyFrameObject* frame, PyObject* exception) {
    OwnedRef traceback = OwnedRef::steal(PyException_GetTraceback(exception));
    if (traceback && PyTraceBack_Check(traceback.get()) &&
        reinterpret_cast<PyTracebackObject*>(traceback.get())->tb_frame == frame) {
        OwnedRef line = OwnedRef::steal(PyObject_GetAttr(traceback.get(), names().tb_lineno));
        const long number = line ? PyLong_AsLong(line.get()) : -1;
        if (number >= 0) {
            return static_cast<int>(number);
        }
        drop_pending();
    }
    return running_line(frame);
}

// Null facts give a short record of type and frame id, and line is then ignored. The count in the
// map header must equal the entries written after it, 2 or 5, so a new field means changing both.
ByteBuffer encode_exception_record(const std::optional<Identifier>& frame_id, const ExceptionFacts* facts, int line) {
    return write_exactly([&](auto& sink) {
        write_map_header(sink, facts != nullptr ? 5 : 2);
        write_str_entry(sink, "type", "exception");
        write_str_entry(sink, "frame_id",
                        frame_id ? std::optional<std::string_view>(frame_id->view()) : std::nullopt);
        if (facts == nullptr) {
            return;
        }
        write_str_entry(sink, "exception_type", facts->type_name);
        write_str(sink, "message");
        sink.append(facts->message.data(), facts->message.size());
        write_str(sink, "line");
        write_int(sink, line);
    });
}

// The ring grows by appending up to 256 entries, then overwrites the oldest. The 256th push sets
// next_raised_frame to 256 % 256 = 0, the oldest slot, which the 257th frame replaces. A repeated
// address is not looked for; the newest-first search in raised_frame_id settles which entry
// counts.
void remember_raised_frame(ThreadState& thread, PyFrameObject* frame, const Identifier& frame_id) {
    OwnedRef code = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    const RaisedFrame raised{reinterpret_cast<uintptr_t>(frame), reinterpret_cast<uintptr_t>(code.get()), frame_id};
    if (thread.raised_frames.size() < kRememberedRaisedFrames) {
        thread.raised_frames.push_back(raised);
        thread.next_raised_frame = thread.raised_frames.size() % kRememberedRaisedFrames;
        return;
    }
    thread.raised_frames[thread.next_raised_frame] = raised;
    thread.next_raised_frame = (thread.next_raised_frame + 1) % kRememberedRaisedFrames;
}

// Counts traceback entries, not distinct frames: a frame that catches an exception and raises it
// again by name can appear twice and counts twice. Only frames still in the current thread's ring
// are found, so the count can fall short for deep tracebacks.
Result<size_t> count_raised_frames_passed(VeskProfiler& profiler, PyObject* exception) {
    if (!PyExceptionInstance_Check(exception)) {
        return Error::python(PyExc_TypeError, "raised_frames_passed() takes an exception instance");
    }
    auto entries = program_traceback(profiler, exception);
    if (!entries) {
        return entries.take_error();
    }
    const ThreadState& thread = profiler.threads.current();
    size_t passed = 0;
    for (const OwnedRef& entry : entries.value()) {
        if (raised_frame_id(thread, reinterpret_cast<PyTracebackObject*>(entry.get())->tb_frame)) {
            ++passed;
        }
    }
    return passed;
}

// Everything that can fail while describing the exception or encoding its frames returns before
// the batch is built, so no partial record is stored.
Status record_program_exception(VeskProfiler& profiler, PyObject* exception) {
    if (!PyExceptionInstance_Check(exception)) {
        return Error::python(PyExc_TypeError, "record_program_exception() takes an exception instance");
    }
    auto facts = describe_exception(profiler, exception);
    if (!facts) {
        return facts.take_error();
    }
    auto entries = program_traceback(profiler, exception);
    if (!entries) {
        return entries.take_error();
    }
    const std::vector<OwnedRef>& traceback = entries.value();
    const size_t kept = std::min(traceback.size(), kMostTracebackFrames);
    const size_t omitted = traceback.size() - kept;
    ThreadState& thread = profiler.threads.current();
    std::vector<ByteBuffer> frames;
    frames.reserve(kept);
    for (size_t i = 0; i < traceback.size(); ++i) {
        // Jumps over the middle once the outer half is written. With 250 entries, kept is 100 and
        // omitted 150: entries 0 to 49 are encoded, i goes from 50 to 200, and 200 to 249 follow.
        // The index stays in range because kept / 2 entries remain after the jump.
        if (i == kept / 2 && omitted > 0) {
            i += omitted;
        }
        auto frame = encode_traceback_frame(profiler, thread, traceback[i].get());
        if (!frame) {
            return frame.take_error();
        }
        frames.push_back(frame.take());
    }
    RecordBatch batch;
    batch.push_back(BatchEntry{"program_exception", write_exactly([&](auto& sink) {
        write_map_header(sink, 5);
        write_str_entry(sink, "type", "program_exception");
        write_str_entry(sink, "exception_type", facts.value().type_name);
        write_str(sink, "message");
        sink.append(facts.value().message.data(), facts.value().message.size());
        write_str(sink, "frames");
        write_array_header(sink, static_cast<uint32_t>(frames.size()));
        for (const ByteBuffer& frame : frames) {
            // Each frame is already a complete encoded map, so it goes in raw as one array
            // element.
            write_raw(sink, frame);
        }
        // Written even when it is 0, which keeps the map at the five entries its header announces.
        write_str(sink, "frames_omitted");
        write_uint(sink, omitted);
    })});
    profiler.budget.note_program_exception(batch.front().record);
    return store_batch(profiler, true, batch);
}

}  // namespace vesk
