// A Python buffer read as packed native items (index entries, chart blocks,
// open calls): its length must be a whole number of them.
#pragma once

#include <Python.h>

#include <cstddef>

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

}  // namespace vesk
