#pragma once

// What differs between the interpreter versions we build for (3.11 to 3.13),
// each behind one small function so that the rest of the code has no version
// checks of its own.

#include <Python.h>
#include <frameobject.h>

namespace vesk {

// A new reference to a dict holding the frame's locals, or null with an
// exception set. Up to 3.12 that is the frame's own locals dict. From 3.13 a
// function frame's locals are a write-through proxy, which is copied into a
// fresh dict, and the names the compiler adds to every class body are left
// out, so that a frame has the same locals on every version.
PyObject* frame_locals_dict(PyFrameObject* frame);

// How many more Python frames the calling thread may enter before the
// recursion limit.
inline int python_frames_remaining() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyThreadState_Get()->py_recursion_remaining;
#else
    return PyThreadState_Get()->recursion_remaining;
#endif
}

// Whether the interpreter is shutting down.
inline bool interpreter_is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace vesk
