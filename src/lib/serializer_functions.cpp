/*
 * Turns one Python value into a bytes object for two Python-callable serializers. The two entry
 * points differ only in argument format and append function; encode_with_setting parses the
 * arguments and settles the repr policy and redaction rules, then encode_to_bytes runs the
 * serializer and copies its output. Settings are checked before encoding starts, so a bad one
 * raises before the buffer is touched. The buffer and its in-use flag belong to the thread, and
 * nested calls on that thread consult the same flag.
 */
#include "lib/serializer_functions.h"

#include "lib/faults.h"
#include "values/object_fields.h"
#include "values/redaction.h"
#include "values/value_serializer.h"

#include <new>
#include <optional>

namespace vesk {

namespace {

using Serializer = bool (*)(ByteBuffer&, PyObject*, const Redaction&);

// Encodes into a per-thread buffer that is reused from call to call; a call
// made while it is in use (a `__repr__` that serializes) gets its own.
PyObject* encode_to_bytes(PyObject* value, Serializer serializer, const Redaction& redaction) {
    thread_local ByteBuffer shared_buffer;
    thread_local bool shared_buffer_in_use = false;
    // 1 << 20 is 1,048,576 bytes; a buffer that grew beyond this is not kept, so one huge value
    // does not hold its memory for the thread's life.
    constexpr size_t kLargestKeptBuffer = 1 << 20;

    ByteBuffer own_buffer;
    // A nested call finds the flag set and writes to own_buffer; clearing the shared one would
    // destroy the outer call's half-written output.
    const bool uses_shared = !shared_buffer_in_use;
    ByteBuffer& buffer = uses_shared ? shared_buffer : own_buffer;
    buffer.clear();
    shared_buffer_in_use = true;
    PyObject* result = nullptr;
    try {
        if (serializer(buffer, value, redaction)) {
            result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                               static_cast<Py_ssize_t>(buffer.size()));
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    // Only the call that claimed the shared buffer gives it back. If a nested call reset the flag,
    // the next nested one would overwrite the outer output.
    if (uses_shared) {
        shared_buffer_in_use = false;
        if (buffer.capacity() > kLargestKeptBuffer) {
            // The temporary takes the large storage and frees it at the end of the statement.
            ByteBuffer().swap(buffer);
        }
    }
    return result;
}

// `serializer(value, /, *, redact=None, repr=None)`: the default rules unless `redact`
// gives a setting (the forms of the "redact" configuration).
PyObject* encode_with_setting(PyObject* args, PyObject* kwargs, const char* format, Serializer serializer) {
    static const char* keywords[] = {"", "redact", "repr", nullptr};
    PyObject* value = nullptr;
    PyObject* setting = Py_None;
    PyObject* repr_setting = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value, &setting,
                                     &repr_setting)) {
        return nullptr;
    }
    auto every_repr = object_fields::calls_every_repr_setting(repr_setting);
    if (!every_repr) {
        raise_error(every_repr.take_error());
        return nullptr;
    }
    // Without the keyword, the thread's policy stays (the tracer's, inside its hook).
    std::optional<object_fields::ReprPolicyScope> policy;
    if (repr_setting != Py_None) {
        // The scope is declared outside this block so that it is still alive while encode_to_bytes
        // runs.
        policy.emplace(every_repr.value());
    }
    auto redaction = setting == Py_None ? Redaction::defaults() : Redaction::from_setting(setting);
    if (!redaction) {
        raise_error(redaction.take_error());
        return nullptr;
    }
    return encode_to_bytes(value, serializer, *redaction.value());
}

PyObject* dump_msgpack(PyObject*, PyObject* args, PyObject* kwargs) {
    return encode_with_setting(args, kwargs, "O|$OO:dump_msgpack", append_dump_msgpack);
}

PyObject* dump_msgpack_lightweight_repr(PyObject*, PyObject* args, PyObject* kwargs) {
    return encode_with_setting(args, kwargs, "O|$OO:dump_msgpack_lightweight_repr", append_dump_msgpack_lightweight);
}

}  // namespace

// The function takes three arguments but PyCFunction two, hence the cast through a neutral
// function type; METH_KEYWORDS makes the interpreter pass all three.
PyMethodDef dump_msgpack_def = {
    "dump_msgpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dump_msgpack)),
    METH_VARARGS | METH_KEYWORDS,
    "dump_msgpack(value, /, *, redact=None, repr=None)\n--\n\nEncode value as one MessagePack value, keeping its structure "
    "where possible; secrets redacted."};
PyMethodDef dump_msgpack_lightweight_repr_def = {
    "dump_msgpack_lightweight_repr",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dump_msgpack_lightweight_repr)),
    METH_VARARGS | METH_KEYWORDS,
    "dump_msgpack_lightweight_repr(value, /, *, redact=None, repr=None)\n--\n\nEncode value as one MessagePack value, "
    "cheaply: scalars, or a dict of scalars one level deep; anything else as bounded text; secrets redacted."};

}  // namespace vesk
