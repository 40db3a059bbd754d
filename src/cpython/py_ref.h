// Owned references to Python objects.
//
// Rules of use:
//  - `OwnedRef` holds exactly one strong reference and drops it when destroyed.
//  - `OwnedRef::steal(p)` takes over a new reference, the result of most C API calls.
//  - `OwnedRef::borrow(p)` adds a reference to a pointer that somebody else owns.
//  - `release()` gives the reference to the caller, who must drop it.
//  - A bare `PyObject*` in this code base is always borrowed.
#pragma once

#include <Python.h>

#include <utility>

namespace vesk {

class OwnedRef {
public:
    OwnedRef() noexcept = default;
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~OwnedRef() { Py_XDECREF(ptr_); }

    // Takes over a new reference (may be null).
    static OwnedRef steal(PyObject* ptr) noexcept { return OwnedRef(ptr); }
    // Adds a reference to a borrowed pointer (may be null).
    static OwnedRef borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return OwnedRef(ptr);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Returns the reference to the caller; this object is left empty.
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    void reset() noexcept { Py_CLEAR(ptr_); }
    OwnedRef new_ref() const noexcept { return borrow(ptr_); }

private:
    explicit OwnedRef(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

}  // namespace vesk
