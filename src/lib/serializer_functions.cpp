#include "lib/serializer_functions.h"

#include "utils/value_serializer.h"

#include <new>

namespace vesk {

namespace {

using Serializer = bool (*)(ByteBuffer&, PyObject*);

// Encodes into a per-thread buffer that is reused from call to call; a call
// made while it is in use (a `__repr__` that serializes) gets its own.
PyObject* encode_to_bytes(PyObject* value, Serializer serializer) {
    thread_local ByteBuffer shared_buffer;
    thread_local bool shared_buffer_in_use = false;
    constexpr size_t kLargestKeptBuffer = 1 << 20;

    ByteBuffer own_buffer;
    const bool uses_shared = !shared_buffer_in_use;
    ByteBuffer& buffer = uses_shared ? shared_buffer : own_buffer;
    buffer.clear();
    shared_buffer_in_use = true;
    PyObject* result = nullptr;
    try {
        if (serializer(buffer, value)) {
            result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                               static_cast<Py_ssize_t>(buffer.size()));
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    if (uses_shared) {
        shared_buffer_in_use = false;
        if (buffer.capacity() > kLargestKeptBuffer) {
            ByteBuffer().swap(buffer);
        }
    }
    return result;
}

PyObject* dump_msgpack(PyObject*, PyObject* value) { return encode_to_bytes(value, append_dump_msgpack); }

PyObject* dump_msgpack_lightweight_repr(PyObject*, PyObject* value) {
    return encode_to_bytes(value, append_dump_msgpack_lightweight);
}

}  // namespace

PyMethodDef dump_msgpack_def = {
    "dump_msgpack", dump_msgpack, METH_O,
    "dump_msgpack(value)\n--\n\nEncode value as one MessagePack value, keeping its structure where possible."};
PyMethodDef dump_msgpack_lightweight_repr_def = {
    "dump_msgpack_lightweight_repr", dump_msgpack_lightweight_repr, METH_O,
    "dump_msgpack_lightweight_repr(value)\n--\n\nEncode value as one MessagePack value, cheaply: scalars, or a "
    "dict of scalars one level deep; anything else as bounded text."};

}  // namespace vesk
