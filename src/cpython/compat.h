// The one door to what differs between the interpreter versions we build for
// (3.11 to 3.13), and to the interpreter's private functions.
//
// Rules of use:
//  - Only this header tests PY_VERSION_HEX. Elsewhere a difference is one of
//    the small functions here, or, where a whole feature exists only on some
//    versions (sys.monitoring, the frame layout), one of the named flags.
//  - Only files in src/cpython/ call a CPython function whose name starts with
//    an underscore, and outside this header only frame_internals.cpp, which
//    reads the interpreter's frame layout.
//  - A new interpreter release: see docs/interpreter-versions.md.
#pragma once

#include <Python.h>

// 3.12: the pending exception is one object (PyErr_GetRaisedException), the
// recursion counter of Python frames is renamed, sys.monitoring appears,
// frames keep their variables where the C API reaches them only slowly.
#define VESK_PY312 (PY_VERSION_HEX >= 0x030C0000)
// 3.13: frames give a write-through proxy for their locals, class bodies
// carry compiler-made names, and several private functions go (_PySet_NextEntry,
// _Py_IsFinalizing) or gain public names (PyDict_PopString).
#define VESK_PY313 (PY_VERSION_HEX >= 0x030D0000)

namespace vesk::compat {

// ------------------------------------------------------------ exceptions

// The parts of an exception as raw new references (`value` and `traceback`
// may be null before 3.12). Whoever holds them passes them on or drops them.
struct ExceptionParts {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    bool empty() const noexcept { return type == nullptr; }
    // Sets them as the pending exception; they are then empty.
    void restore() noexcept {
        PyErr_Restore(type, value, traceback);
        *this = ExceptionParts{};
    }
    void drop() noexcept {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        *this = ExceptionParts{};
    }
};

// Takes the pending exception (if any) from the interpreter.
inline ExceptionParts take_pending_parts() noexcept {
    ExceptionParts parts;
#if VESK_PY312
    PyObject* raised = PyErr_GetRaisedException();
    if (raised != nullptr) {
        parts.type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised)));
        parts.traceback = PyException_GetTraceback(raised);
        parts.value = raised;
    }
#else
    PyErr_Fetch(&parts.type, &parts.value, &parts.traceback);
#endif
    return parts;
}

// Keeps the pending exception (if any) aside for as long as it lives and
// sets it pending again when it ends, so that work in between neither sees it
// nor loses it. Whatever that work leaves pending is replaced.
class PendingException {
public:
    PendingException() noexcept {
#if VESK_PY312
        raised_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    ~PendingException() {
        if (!holds()) {
            return;
        }
#if VESK_PY312
        PyErr_SetRaisedException(raised_);
#else
        PyErr_Restore(type_, value_, traceback_);
#endif
    }
    PendingException(const PendingException&) = delete;
    PendingException& operator=(const PendingException&) = delete;

    // Whether an exception was pending.
    bool holds() const noexcept {
#if VESK_PY312
        return raised_ != nullptr;
#else
        return type_ != nullptr;
#endif
    }
    // The saved exception's traceback (borrowed; may be null).
    PyObject* traceback() const noexcept {
#if VESK_PY312
        if (raised_ == nullptr) {
            return nullptr;
        }
        // A borrowed view: the exception holds its traceback while we hold it.
        PyObject* traceback = PyException_GetTraceback(raised_);
        Py_XDECREF(traceback);
        return traceback;
#else
        return traceback_;
#endif
    }
    // Drops the saved exception: nothing is set pending at the end.
    void discard() noexcept { take().drop(); }
    // Hands the saved exception to the caller: nothing is set pending at the end.
    ExceptionParts take() noexcept {
        ExceptionParts parts;
#if VESK_PY312
        if (raised_ != nullptr) {
            parts.type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised_)));
            parts.traceback = PyException_GetTraceback(raised_);
            parts.value = raised_;
            raised_ = nullptr;
        }
#else
        parts = ExceptionParts{type_, value_, traceback_};
        type_ = value_ = traceback_ = nullptr;
#endif
        return parts;
    }

private:
#if VESK_PY312
    PyObject* raised_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

// ------------------------------------------------------------ threads and the interpreter

// How many more Python frames the calling thread may enter before the
// recursion limit.
inline int python_frames_remaining() {
#if VESK_PY312
    return PyThreadState_Get()->py_recursion_remaining;
#else
    return PyThreadState_Get()->recursion_remaining;
#endif
}

// Whether the interpreter is shutting down.
inline bool interpreter_is_finalizing() {
#if VESK_PY313
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// ------------------------------------------------------------ objects

// The attribute `name` as the type's MRO gives it (borrowed; null when there
// is none), served from the interpreter's attribute cache, which is keyed by
// the type's version tag: no Python code runs and no exception is set. The
// public C API has no lookup that skips descriptors and the instance.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// Whether the type's version tag names its present state (any change of
// the class gives it another): a cache keyed by the tag may trust it. 3.13
// no longer sets the flag; there, a tag of 0 is the one that is not valid.
inline bool has_valid_version_tag(PyTypeObject* type) {
#if VESK_PY313
    return type->tp_version_tag != 0;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
#endif
}

// A number that changes whenever the dict changes (an item set, replaced or
// deleted): what was read from it may be kept while it stays the same. The
// field is deprecated for users from 3.12, but kept up to date on 3.11-3.13.
inline uint64_t dict_version(PyObject* dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

// What a weak reference points to, borrowed and only for comparing with
// another pointer; null once the object is gone (or for no weak reference).
// 3.13 deprecates the borrowing accessor for PyWeakref_GetRef.
inline PyObject* weakref_target(PyObject* weak) {
#if VESK_PY313
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(weak, &target) <= 0) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(target);  // the caller compares the address only
    return target;
#else
    PyObject* target = PyWeakref_GET_OBJECT(weak);
    return target == Py_None ? nullptr : target;
#endif
}

// The number of bits of an int's absolute value; (size_t)-1 with an
// exception set when it does not fit.
inline size_t int_bit_length(PyObject* value) { return _PyLong_NumBits(value); }

// Makes a str's characters readable (a no-op from 3.12, where every str is
// ready); -1 with an exception set on failure.
inline int unicode_ready(PyObject* text) {
#if VESK_PY312
    (void)text;
    return 0;
#else
    return PyUnicode_READY(text);
#endif
}

// Walks a set without the iterator protocol: true with the next item
// (borrowed) while there is one. Before 3.13 only; see all_set_items.
#if !VESK_PY313
inline bool set_next_item(PyObject* set, Py_ssize_t* position, PyObject** item) {
    Py_hash_t hash;
    return _PySet_NextEntry(set, position, item, &hash) != 0;
}
#endif

// Removes `name` from a dict when it is there; -1 with an exception set on
// failure. (3.13 has it public; it is used there only.)
#if VESK_PY313
inline int dict_discard_string(PyObject* dict, const char* name) { return PyDict_PopString(dict, name, nullptr); }
#endif

// ------------------------------------------------------------ building a str

// An exact str built piece by piece, without intermediate strings. The
// interpreter's own writer until a public one exists for every version we
// support.
class UnicodeWriter {
public:
    UnicodeWriter() {
        _PyUnicodeWriter_Init(&writer_);
        writer_.overallocate = 1;
    }
    ~UnicodeWriter() {
        if (!finished_) {
            _PyUnicodeWriter_Dealloc(&writer_);
        }
    }
    UnicodeWriter(const UnicodeWriter&) = delete;
    UnicodeWriter& operator=(const UnicodeWriter&) = delete;

    // False with an exception set on failure.
    bool write_str(PyObject* text) { return _PyUnicodeWriter_WriteStr(&writer_, text) == 0; }
    bool write_ascii(const char* ascii, Py_ssize_t size) {
        return _PyUnicodeWriter_WriteASCIIString(&writer_, ascii, size) == 0;
    }
    // Characters written so far.
    Py_ssize_t length() const { return writer_.pos; }
    // New reference, or null with an exception set. Ends the writer.
    PyObject* finish() {
        finished_ = true;
        return _PyUnicodeWriter_Finish(&writer_);
    }

private:
    _PyUnicodeWriter writer_;
    bool finished_ = false;
};

}  // namespace vesk::compat
