// The interpreter's own frame and code layout is only visible with its
// internal headers, which need Py_BUILD_CORE before the first Python header.
// This file is the one place that reads it.
#include "cpython/compat.h"

#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"  // an anonymous struct in 3.13's internal headers
#endif
#include <internal/pycore_code.h>
#include <internal/pycore_frame.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "cpython/frame_internals.h"

#include "cpython/interned.h"

#include <cstdint>

namespace vesk {

namespace {

PyCodeObject* running_code(_PyInterpreterFrame* frame) {
#if VESK_PY313
    return _PyFrame_GetCode(frame);
#else
    return frame->f_code;
#endif
}

// The closure of the function the frame runs (a tuple of cells, or null).
PyObject* running_closure(_PyInterpreterFrame* frame) {
#if VESK_PY312
    PyObject* function = frame->f_funcobj;
#else
    auto* function = reinterpret_cast<PyObject*>(frame->f_func);
#endif
    if (function == nullptr || !PyFunction_Check(function)) {
        return nullptr;
    }
    return reinterpret_cast<PyFunctionObject*>(function)->func_closure;
}

// Where a debugger's names stored through `f_locals` live. 3.13 keeps them
// apart from the variables; 3.11 and 3.12 keep them in the frame's locals
// dict (made only once something asked for it), beside copies of the
// variables that may be stale, which `FrameVariables` skips.
PyObject* debugger_names(PyFrameObject* frame) {
#if VESK_PY313
    return frame->f_extra_locals;
#else
    return frame->f_frame->f_locals;
#endif
}

bool is_builtins_name(PyObject* name) {
    return name == names().dunder_builtins ||
           (PyUnicode_Check(name) && PyUnicode_Compare(name, names().dunder_builtins) == 0);
}

// ------------------------------------------------------------ line tables
#if VESK_PY312

// The line of every instruction of one code object, indexed by code unit;
// kept in the code object's extra slots and freed with it.
struct LineTable {
    Py_ssize_t size;
    int32_t lines[1];
};

void free_line_table(void* table) { PyMem_Free(table); }

// The code-extra slot for line tables, asked for on first use; -1 when the
// interpreter has none left (lines then come from the C API).
Py_ssize_t line_table_index() {
    static Py_ssize_t index = -2;
    if (index == -2) {
        index = PyUnstable_Eval_RequestCodeExtraIndex(free_line_table);
    }
    return index;
}

// Builds the table from `co_lines()`, whose ranges of code bytes cover the
// code in order; an instruction without a line gets -1. Null, with no
// exception left, when it cannot be built.
LineTable* build_line_table(PyCodeObject* code) {
    const Py_ssize_t units = Py_SIZE(code);
    auto* table = static_cast<LineTable*>(
        PyMem_Malloc(sizeof(LineTable) + static_cast<size_t>(units > 0 ? units : 1) * sizeof(int32_t)));
    if (table == nullptr) {
        return nullptr;
    }
    table->size = units;
    for (Py_ssize_t at = 0; at < units; ++at) {
        table->lines[at] = -1;
    }
    OwnedRef ranges = OwnedRef::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(code), "co_lines", nullptr));
    OwnedRef iterator = OwnedRef::steal(ranges ? PyObject_GetIter(ranges.get()) : nullptr);
    bool complete = static_cast<bool>(iterator);
    while (complete) {
        OwnedRef range = OwnedRef::steal(PyIter_Next(iterator.get()));
        if (!range) {
            complete = !PyErr_Occurred();
            break;
        }
        Py_ssize_t start = 0;
        Py_ssize_t end = 0;
        PyObject* line = nullptr;
        complete = PyTuple_Check(range.get()) && PyArg_ParseTuple(range.get(), "nnO", &start, &end, &line);
        if (!complete || line == Py_None) {
            continue;
        }
        const long value = PyLong_AsLong(line);
        complete = !(value == -1 && PyErr_Occurred());
        const Py_ssize_t unit_size = static_cast<Py_ssize_t>(sizeof(_Py_CODEUNIT));
        for (Py_ssize_t at = start < 0 ? 0 : start / unit_size; complete && at < end / unit_size && at < units; ++at) {
            table->lines[at] = static_cast<int32_t>(value);
        }
    }
    if (!complete) {
        PyErr_Clear();
        PyMem_Free(table);
        return nullptr;
    }
    return table;
}

// The code's table, built on first use; null when there is none.
const LineTable* line_table(PyCodeObject* code) {
    const Py_ssize_t index = line_table_index();
    if (index < 0) {
        return nullptr;
    }
    void* extra = nullptr;
    if (PyUnstable_Code_GetExtra(reinterpret_cast<PyObject*>(code), index, &extra) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    if (extra != nullptr) {
        return static_cast<const LineTable*>(extra);
    }
    LineTable* table = build_line_table(code);
    if (table == nullptr) {
        return nullptr;
    }
    if (PyUnstable_Code_SetExtra(reinterpret_cast<PyObject*>(code), index, table) < 0) {
        PyErr_Clear();
        PyMem_Free(table);
        return nullptr;
    }
    return table;
}
#endif  // VESK_PY312

}  // namespace

bool FrameVariables::open(PyFrameObject* frame_object) {
    _PyInterpreterFrame* frame = frame_object->f_frame;
    PyCodeObject* code = running_code(frame);
    if (!(code->co_flags & CO_OPTIMIZED)) {
        return false;
    }
    // On 3.11 a function's "call" comes before its first instructions have
    // made its cells and copied its free variables: those are read the way
    // the frame will set them up, without setting anything up.
    incomplete_ = _PyFrame_IsIncomplete(frame);
#if VESK_PY312
    // From 3.12 events come once the frame is set up; one that is not yet
    // gives its locals through the C API.
    if (incomplete_) {
        return false;
    }
#endif
    closure_ = incomplete_ ? running_closure(frame) : nullptr;
    free_start_ = code->co_nlocalsplus - code->co_nfreevars;
    slots_ = frame->localsplus;
    names_ = code->co_localsplusnames;
    kinds_ = PyBytes_AS_STRING(code->co_localspluskinds);
    count_ = code->co_nlocalsplus;
    PyObject* extras = debugger_names(frame_object);
    extras_ = OwnedRef::borrow(extras != nullptr && PyDict_Check(extras) && PyDict_GET_SIZE(extras) > 0 ? extras
                                                                                                       : nullptr);
    restart();
    return true;
}

void FrameVariables::restart() {
    at_ = 0;
    given_ = 0;
    exhausted_ = false;
    extras_position_ = 0;
    extras_size_ = extras_ ? PyDict_GET_SIZE(extras_.get()) : 0;
}

PyObject* FrameVariables::slot_value(int at) const {
    PyObject* slot = slots_[at];
    const int kind = kinds_[at];
    if (incomplete_) {
        // Free variables are still in the function's closure; a cell
        // variable's slot holds the argument's value itself, or nothing.
        if ((kind & CO_FAST_FREE) && slot == nullptr) {
            const Py_ssize_t free_at = at - free_start_;
            if (closure_ == nullptr || !PyTuple_Check(closure_) || free_at < 0 ||
                free_at >= PyTuple_GET_SIZE(closure_)) {
                return nullptr;
            }
            slot = PyTuple_GET_ITEM(closure_, free_at);
            return slot != nullptr && PyCell_Check(slot) ? PyCell_GET(slot) : nullptr;
        }
        if (!(kind & CO_FAST_FREE)) {
            return slot;
        }
    }
    // Cell and free variables hold a cell once the frame has set itself up.
    if (slot != nullptr && (kind & (CO_FAST_CELL | CO_FAST_FREE)) && PyCell_Check(slot)) {
        return PyCell_GET(slot);
    }
    return slot;
}

bool FrameVariables::is_variable_name(PyObject* name) const {
    for (int at = 0; at < count_; ++at) {
        PyObject* variable = PyTuple_GET_ITEM(names_, at);
        if (variable == name || (PyUnicode_Check(name) && PyUnicode_Compare(variable, name) == 0)) {
            return true;
        }
    }
    return false;
}

int FrameVariables::next(OwnedRef& key, OwnedRef& value) {
    while (at_ < count_) {
        const int at = at_++;
        PyObject* found = slot_value(at);
        PyObject* name = PyTuple_GET_ITEM(names_, at);
        if (found != nullptr && name != names().dunder_builtins) {
            key = OwnedRef::borrow(name);
            value = OwnedRef::borrow(found);
            ++given_;
            return 1;
        }
    }
    if (!extras_) {
        exhausted_ = true;
        return 0;
    }
    // Walked as dict.items() walks it: a change of size in between is an error.
    PyObject* extras = extras_.get();
    PyObject* found_key = nullptr;
    PyObject* found_value = nullptr;
    for (;;) {
        if (PyDict_GET_SIZE(extras) != extras_size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        if (!PyDict_Next(extras, &extras_position_, &found_key, &found_value)) {
            exhausted_ = true;
            return 0;
        }
        if (!is_builtins_name(found_key) && !is_variable_name(found_key)) {
            key = OwnedRef::borrow(found_key);
            value = OwnedRef::borrow(found_value);
            ++given_;
            return 1;
        }
    }
}

Py_ssize_t FrameVariables::size() {
    // A walk that has ended has counted them all.
    if (exhausted_) {
        return given_;
    }
    Py_ssize_t size = 0;
    for (int at = 0; at < count_; ++at) {
        size += slot_value(at) != nullptr && PyTuple_GET_ITEM(names_, at) != names().dunder_builtins;
    }
    if (extras_) {
        Py_ssize_t position = 0;
        PyObject* found_key = nullptr;
        PyObject* found_value = nullptr;
        while (PyDict_Next(extras_.get(), &position, &found_key, &found_value)) {
            size += !is_builtins_name(found_key) && !is_variable_name(found_key);
        }
    }
    return size;
}

OwnedRef FrameVariables::to_dict() {
    OwnedRef dict = OwnedRef::steal(PyDict_New());
    if (!dict) {
        return dict;
    }
    restart();
    OwnedRef key;
    OwnedRef value;
    int found = 0;
    while ((found = next(key, value)) > 0) {
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            found = -1;
            break;
        }
    }
    restart();
    return found < 0 ? OwnedRef() : std::move(dict);
}

OwnedRef namespace_locals(PyFrameObject* frame_object) {
    _PyInterpreterFrame* frame = frame_object->f_frame;
    if (running_code(frame)->co_flags & CO_OPTIMIZED) {
        return OwnedRef();
    }
    return OwnedRef::borrow(frame->f_locals);
}

int running_line(PyFrameObject* frame_object) {
#if !VESK_PY312
    // 3.11 hands the profile function a line worked out with a cached table.
    return PyFrame_GetLineNumber(frame_object);
#else
    // A line set by a line tracer (or a debugger's jump) wins, as in the C API.
    if (frame_object->f_lineno > 0) {
        return frame_object->f_lineno;
    }
    _PyInterpreterFrame* frame = frame_object->f_frame;
    PyCodeObject* code = running_code(frame);
    const int unit = _PyInterpreterFrame_LASTI(frame);
    if (unit < 0) {
        return code->co_firstlineno;
    }
    const LineTable* table = line_table(code);
    if (table == nullptr || unit >= table->size) {
        return PyFrame_GetLineNumber(frame_object);
    }
    return table->lines[unit];
#endif
}



}  // namespace vesk
