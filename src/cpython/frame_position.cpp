#include "cpython/frame_position.h"

#include "cpython/py_ref.h"

#include <opcode.h>

namespace vesk {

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
    // A "call" anywhere else is a throw() into a frame that has not reached
    // its first RESUME: it never ran.
    return FramePosition::kNotStarted;
}

}  // namespace vesk
