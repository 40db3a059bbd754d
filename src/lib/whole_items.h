// Packed native items (index entries, chart blocks, open calls) to and from
// Python bytes: a buffer read as them must hold a whole number of them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

namespace vesk {

// `buffer` viewed as whole items of `size` bytes; false (with the error set)
// when it is not. On true the caller releases the buffer.
inline bool whole_items(PyObject* object, Py_buffer& buffer, size_t size, const char* what) {
    if (PyObject_GetBuffer(object, &buffer, PyBUF_SIMPLE) < 0) {
        return false;
    }
    if (buffer.len % static_cast<Py_ssize_t>(size) != 0) {
        PyBuffer_Release(&buffer);
        PyErr_Format(PyExc_ValueError, "not a whole number of %s", what);
        return false;
    }
    return true;
}

// New bytes holding `items` as they lie in memory (null, with the error set, on failure).
template <typename T>
PyObject* bytes_of(const std::vector<T>& items) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(items.data()),
                                     static_cast<Py_ssize_t>(items.size() * sizeof(T)));
}

}  // namespace vesk
