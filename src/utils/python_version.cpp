#include "utils/python_version.h"

#include "utils/frame_internals.h"

namespace vesk {

#if PY_VERSION_HEX >= 0x030D0000
namespace {

// Names that the 3.13 compiler stores into every class body; earlier
// versions have no such locals, so records leave them out.
constexpr const char* kCompilerClassNames[] = {"__firstlineno__", "__static_attributes__"};

// Steals `frame_locals`; returns a new reference to a dict of the same items,
// or null with an exception set. A dict with none of the compiler's class
// names is returned as it is.
PyObject* plain_locals(PyObject* frame_locals) {
    if (PyDict_Check(frame_locals)) {
        bool has_compiler_names = false;
        for (const char* name : kCompilerClassNames) {
            PyObject* value = PyDict_GetItemString(frame_locals, name);  // Borrowed; never raises.
            has_compiler_names = has_compiler_names || value != nullptr;
        }
        if (!has_compiler_names) {
            return frame_locals;
        }
    }
    // A copy: the proxy of an optimised frame becomes a snapshot, and a class
    // body's own dict is never changed.
    PyObject* snapshot = PyDict_New();
    if (snapshot == nullptr || PyDict_Merge(snapshot, frame_locals, 1) < 0) {
        Py_XDECREF(snapshot);
        Py_DECREF(frame_locals);
        return nullptr;
    }
    Py_DECREF(frame_locals);
    for (const char* name : kCompilerClassNames) {
        if (PyDict_PopString(snapshot, name, nullptr) < 0) {
            Py_DECREF(snapshot);
            return nullptr;
        }
    }
    return snapshot;
}

}  // namespace
#endif

PyObject* frame_locals_dict(PyFrameObject* frame) {
    FrameVariables variables;
    if (variables.open(frame)) {
        return variables.to_dict();
    }
    PyObject* frame_locals = PyFrame_GetLocals(frame);
#if PY_VERSION_HEX >= 0x030D0000
    return frame_locals == nullptr ? nullptr : plain_locals(frame_locals);
#else
    return frame_locals;
#endif
}

}  // namespace vesk
