// The records about exceptions: the "exception" record that follows the
// "return" record of a call that ended by an exception, and the
// "program_exception" record of the exception that ended the program or
// failed a test, with the frames of its traceback.
#pragma once

#include "cpython/result.h"
#include "profiler/profiler.h"
#include "utils/msgpack_writer.h"
#include "utils/ulid.h"

#include <Python.h>

#include <optional>
#include <string>

namespace vesk {

// What a record shows of an exception: its type's qualified name
// ("KeyError", "inventory.OutOfStock") and its message, str() of the
// exception, encoded by the value serializers (bounded and redacted like
// every value).
struct ExceptionFacts {
    std::string type_name;
    ByteBuffer message;
};

// The facts of `exception`. A str() that fails gives the message
// "<exception str() failed>"; only a failure of the serializers is returned.
Result<ExceptionFacts> describe_exception(VeskProfiler& profiler, PyObject* exception);

// The line where `exception` left `frame`: that of its traceback's newest
// entry when that is the frame's (a `finally` block or a `with` statement
// that re-raises leaves the frame on a later line), else the frame's line.
int line_left(PyFrameObject* frame, PyObject* exception);

// {"type": "exception", "frame_id": id or nil}, followed, when the
// interpreter told the exception, by "exception_type", "message" and "line"
// (the line where the exception left the frame).
ByteBuffer encode_exception_record(const std::optional<Identifier>& frame_id, const ExceptionFacts* facts, int line);

// Notes a traced frame that ended by an exception, so that the frames of a
// later program exception can be tied to its record.
void remember_raised_frame(ThreadState& thread, PyFrameObject* frame, const Identifier& frame_id);

// Stores the "program_exception" record of `exception` in the calling
// thread's records.
Status record_program_exception(VeskProfiler& profiler, PyObject* exception);

// How many traced frames, recorded as ended by an exception, `exception`
// passed through: those of its traceback that can be tied to their records
// (the calls a program's exit ended, say).
Result<size_t> count_raised_frames_passed(VeskProfiler& profiler, PyObject* exception);

}  // namespace vesk
