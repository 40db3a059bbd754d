// Read-only bytes of a native result handed to Python without a copy: the
// object keeps the container, and a memoryview of it is what Python gets.
// A part's index is tens of megabytes; copying it into a bytes object would
// touch every page of it a second time.
#pragma once

#include "cpython/py_ref.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// Memory that a held-bytes object owns.
class HeldMemory {
public:
    virtual ~HeldMemory() = default;
    virtual const void* data() const noexcept = 0;
    virtual size_t size() const noexcept = 0;
};

template <class Container>
class HeldContainer final : public HeldMemory {
public:
    explicit HeldContainer(Container&& kept) : kept_(std::move(kept)) {}
    const void* data() const noexcept override { return kept_.data(); }
    size_t size() const noexcept override { return kept_.size() * sizeof(typename Container::value_type); }

private:
    Container kept_;
};

// A memoryview of `memory`'s bytes (which it then owns), or null with a Python error set.
OwnedRef held_bytes_view(HeldMemory* memory);

template <class Container>
OwnedRef held_bytes_view(Container&& container) {
    HeldMemory* memory = new (std::nothrow) HeldContainer<Container>(std::move(container));
    if (memory == nullptr) {
        PyErr_NoMemory();
        return OwnedRef();
    }
    return held_bytes_view(memory);
}

// Makes the type; at the module's start.
bool add_held_bytes_type(PyObject* module);

}  // namespace vesk
