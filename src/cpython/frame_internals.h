#pragma once

// What the C API gives only slowly, or not without side effects, about a
// running frame, read from the interpreter's own frame layout instead: a
// function frame's variables (3.13 offers them only through a write-through
// proxy, 3.12 by refreshing the frame's locals dict, 3.11 by making that
// dict, which the interpreter then hands on, e.g. as `__import__`'s
// `locals`) and, from 3.12, the current line (the C API decodes the code's
// location table at every call).

#include "cpython/py_ref.h"

#include <Python.h>
#include <frameobject.h>

namespace vesk {

// The locals of a function frame, walked straight from its variable slots:
// the bound variables in the code's order, cells read through, then the
// names a debugger added through `f_locals`; "__builtins__" is left out, as
// from every frame's locals. Only the interpreter lock guards it. It walks
// as a map source of the value encoders does (see values/map_source.h).
class FrameVariables final {
public:
    // Whether the frame's variables can be walked so: not for a module or
    // class body (whose locals are a dict of their own). A frame that has not
    // set up its cells yet (3.11's "call") is read as it will set them up.
    // The frame must outlive the walk.
    bool open(PyFrameObject* frame);

    // 1 with the next pair, 0 at the end, -1 with an exception set.
    int next(OwnedRef& key, OwnedRef& value);
    // How many pairs there are in all.
    Py_ssize_t size();
    // The variables as a new dict, or null with an exception set.
    OwnedRef to_dict();
    // The value of the code's variable number `at` (borrowed), or null when
    // it is unbound or there is no such variable. The parameters come first,
    // in order, as in `co_varnames`.
    PyObject* variable(int at) const { return at >= 0 && at < count_ ? slot_value(at) : nullptr; }

private:
    // The value a variable slot stands for (borrowed), or null when unbound.
    PyObject* slot_value(int at) const;
    bool is_variable_name(PyObject* name) const;
    void restart();

    PyObject** slots_ = nullptr;
    PyObject* names_ = nullptr;         // Borrowed: the code's variable names.
    const char* kinds_ = nullptr;       // The code's kind of each variable.
    int count_ = 0;
    int at_ = 0;
    bool incomplete_ = false;           // cells not made, free variables not copied yet
    PyObject* closure_ = nullptr;       // Borrowed: where free variables are until then.
    int free_start_ = 0;                // the slot of the first free variable
    OwnedRef extras_;                   // The debugger's names, or null.
    Py_ssize_t extras_position_ = 0;
    Py_ssize_t extras_size_ = 0;
    Py_ssize_t given_ = 0;     // pairs given by `next` since the walk began
    bool exhausted_ = false;   // `next` has reached the end
};

// The locals dict of a module or class body frame (new reference), read
// without the refresh the C API makes on 3.11, which copies a class body's
// cells into its namespace; null, with no exception, for other frames.
OwnedRef namespace_locals(PyFrameObject* frame);

// The line the frame is running, as `PyFrame_GetLineNumber` gives it. From
// 3.12 it is looked up in a table of lines per instruction that is built
// once per code object and kept with it.
int running_line(PyFrameObject* frame);

}  // namespace vesk
