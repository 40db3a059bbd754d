#include "cpython/python_version.h"

#include "cpython/frame_internals.h"

namespace vesk {

#if VESK_PY313
namespace {

// Names that the 3.13 compiler stores into every class body; earlier
// versions have no such locals, so records leave them out.
constexpr const char* kCompilerClassNames[] = {"__firstlineno__", "__static_attributes__"};

// A dict of the same items as `frame_locals` (null with an exception set).
// A dict with none of the compiler's class names is given back as it is.
OwnedRef plain_locals(OwnedRef frame_locals) {
    if (PyDict_Check(frame_locals.get())) {
        bool has_compiler_names = false;
        for (const char* name : kCompilerClassNames) {
            PyObject* value = PyDict_GetItemString(frame_locals.get(), name);  // Borrowed; never raises.
            has_compiler_names = has_compiler_names || value != nullptr;
        }
        if (!has_compiler_names) {
            return frame_locals;
        }
    }
    // A copy: the proxy of an optimised frame becomes a snapshot, and a class
    // body's own dict is never changed.
    OwnedRef snapshot = OwnedRef::steal(PyDict_New());
    if (!snapshot || PyDict_Merge(snapshot.get(), frame_locals.get(), 1) < 0) {
        return OwnedRef();
    }
    for (const char* name : kCompilerClassNames) {
        if (compat::dict_discard_string(snapshot.get(), name) < 0) {
            return OwnedRef();
        }
    }
    return snapshot;
}

}  // namespace
#endif

OwnedRef frame_locals_dict(PyFrameObject* frame) {
    FrameVariables variables;
    if (variables.open(frame)) {
        return variables.to_dict();
    }
#if !VESK_PY312
    // 3.11's C API refreshes a class body's namespace from its cells.
    if (OwnedRef namespace_dict = namespace_locals(frame)) {
        return namespace_dict;
    }
#endif
    OwnedRef frame_locals = OwnedRef::steal(PyFrame_GetLocals(frame));
#if VESK_PY313
    return frame_locals ? plain_locals(std::move(frame_locals)) : OwnedRef();
#else
    return frame_locals;
#endif
}

}  // namespace vesk
