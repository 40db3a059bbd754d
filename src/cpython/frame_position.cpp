#include "cpython/frame_position.h"

#include "cpython/py_ref.h"

#include <opcode.h>

namespace vesk {

namespace {

// Whether a RESUME instruction lies at or before `offset`: the frame has run
// past its prologue (which holds no inline caches, so every second byte up
// to the first RESUME is an opcode).
bool has_started(const unsigned char* bytes, int offset) {
    for (int at = 0; at <= offset; at += 2) {
        if (bytes[at] == RESUME) {
            return true;
        }
    }
    return false;
}

}  // namespace

FramePosition frame_position(PyFrameObject* frame, bool is_call) {
    const int offset = PyFrame_GetLasti(frame);  // a byte offset, -1 before the first instruction
    if (offset < 0) {
        return is_call ? FramePosition::kNotStarted : FramePosition::kOther;
    }
    OwnedRef code_object = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    // The code's instructions without the interpreter's specializations,
    // kept by the code object after its first use.
    OwnedRef instructions = OwnedRef::steal(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(code_object.get())));
    if (!instructions || !PyBytes_Check(instructions.get()) ||
        PyBytes_GET_SIZE(instructions.get()) < offset + 2) {
        PyErr_Clear();
        return FramePosition::kOther;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(instructions.get()));
    const int opcode = bytes[offset];
    const int oparg = bytes[offset + 1];
    if (opcode == YIELD_VALUE) {
        // A "return" at a yield suspends; a "call" there is a throw() into
        // the suspended frame.
        return is_call ? FramePosition::kResumption : FramePosition::kSuspension;
    }
    if (!is_call) {
        return FramePosition::kOther;
    }
    if (opcode == RESUME) {
        // RESUME's argument is 0 at the start of the code, and says after
        // what kind of suspension it resumes otherwise.
        return oparg == 0 ? FramePosition::kStart : FramePosition::kResumption;
    }
    // A "call" anywhere else is a throw(): into a frame that has not reached
    // its first RESUME (it never ran), or into one suspended on an awaited
    // object whose own throw() failed, after which 3.11 moves the frame to
    // the end of its await loop.
    return has_started(bytes, offset) ? FramePosition::kResumption : FramePosition::kNotStarted;
}

}  // namespace vesk
