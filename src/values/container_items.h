// Walking the items of builtin containers the way Python's own iterators do:
// the same items in the same order, and the same RuntimeError when Python
// code run between two steps (a `__repr__`) changed the container's size.
// Items come as new references, so such code cannot free them under us.
// Lists, tuples and dicts are walked without allocating. Instances of
// subclasses are read through their builtin base's storage and iterator:
// no overridden method (`__iter__`, `__len__`) is called.
#pragma once

#include "cpython/py_ref.h"

namespace vesk {

// The pairs of `dict.items()` of a dict or dict subclass (no overridden
// method is called, as with `dict.items(value)`).
class DictItems {
public:
    explicit DictItems(PyObject* dict)
        : dict_(dict), expected_size_(PyDict_GET_SIZE(dict)), remaining_(expected_size_) {}

    // 1 with the next pair, 0 at the end, -1 with a RuntimeError set.
    int next(OwnedRef& key, OwnedRef& value) {
        if (PyDict_GET_SIZE(dict_) != expected_size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        PyObject* found_key;
        PyObject* found_value;
        if (!PyDict_Next(dict_, &position_, &found_key, &found_value)) {
            return 0;
        }
        if (remaining_ == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return -1;
        }
        --remaining_;
        key = OwnedRef::borrow(found_key);
        value = OwnedRef::borrow(found_value);
        return 1;
    }

private:
    PyObject* dict_;  // Borrowed.
    Py_ssize_t expected_size_;
    Py_ssize_t remaining_;
    Py_ssize_t position_ = 0;
};

// The items of a list, tuple, set or frozenset, or of an instance of a subclass.
class SequenceItems {
public:
    explicit SequenceItems(PyObject* sequence) : sequence_(sequence) {}

    // 1 with the next item, 0 at the end, -1 with an exception set.
    int next(OwnedRef& item) {
        if (PyList_Check(sequence_)) {
            // A list iterator reads the live list.
            if (index_ >= PyList_GET_SIZE(sequence_)) {
                return 0;
            }
            item = OwnedRef::borrow(PyList_GET_ITEM(sequence_, index_++));
            return 1;
        }
        if (PyTuple_Check(sequence_)) {
            if (index_ >= PyTuple_GET_SIZE(sequence_)) {
                return 0;
            }
            item = OwnedRef::borrow(PyTuple_GET_ITEM(sequence_, index_++));
            return 1;
        }
        if (!iterator_) {
            iterator_ = OwnedRef::steal(PySet_Type.tp_iter(sequence_));  // the set's own, as `set.__iter__`
            if (!iterator_) {
                return -1;
            }
        }
        item = OwnedRef::steal(PyIter_Next(iterator_.get()));
        if (item) {
            return 1;
        }
        return PyErr_Occurred() ? -1 : 0;
    }

private:
    PyObject* sequence_;  // Borrowed.
    Py_ssize_t index_ = 0;
    OwnedRef iterator_;
};

// The number of items of a list, tuple, set or frozenset, or of an instance
// of a subclass, as its builtin base's `__len__` gives it.
inline Py_ssize_t builtin_sequence_size(PyObject* sequence) {
    if (PyList_Check(sequence)) {
        return PyList_GET_SIZE(sequence);
    }
    if (PyTuple_Check(sequence)) {
        return PyTuple_GET_SIZE(sequence);
    }
    return PySet_GET_SIZE(sequence);
}

}  // namespace vesk
