/*
 * Has the companion module encode a Python value and copies the answer into a byte buffer.
 * `serialize_value` picks the dump function and passes its result to `bytes_from_sequence`, which
 * copies exact `bytes` in one go and walks anything else integer by integer.
 */
#include "utils/serialize.h"

#include "utils/convert.h"
#include "utils/interned.h"

namespace vesk {

Result<ByteBuffer> bytes_from_sequence(PyObject* value) {
    if (PyBytes_CheckExact(value)) {
        const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value));
        return ByteBuffer(data, data + PyBytes_GET_SIZE(value));
    }
    // A str is a sequence as well: without this check, an empty one would give an empty buffer.
    if (PyUnicode_Check(value)) {
        return string_as_list_error("a list of bytes");
    }
    if (!PySequence_Check(value)) {
        return conversion_error(value, "a sequence");
    }
    ByteBuffer buffer;
    const Py_ssize_t length = PySequence_Size(value);
    if (length < 0) {
        // The length only sizes the reservation. Its exception must go, or the check after the
        // loop would take it for a failed iteration.
        PyErr_Clear();
    } else {
        buffer.reserve(static_cast<size_t>(length));
    }
    OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        return Error::fetch();
    }
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
        const long byte = PyLong_AsLong(item.get());
        if (byte == -1 && PyErr_Occurred()) {
            return Error::fetch();
        }
        if (byte < 0 || byte > 255) {
            return Error::python(PyExc_OverflowError, "out of range integral type conversion attempted");
        }
        buffer.push_back(static_cast<uint8_t>(byte));
    }
    // `PyIter_Next` returns null both at the end and on failure.
    if (PyErr_Occurred()) {
        return Error::fetch();
    }
    return buffer;
}

Result<ByteBuffer> serialize_value(PyObject* value, bool lightweight) {
    auto module = import_module(names().module_serialize);
    if (!module) {
        return module.take_error();
    }
    PyObject* function_name = lightweight ? names().dump_msgpack_lightweight_repr : names().dump_msgpack;
    OwnedRef encoded = OwnedRef::steal(PyObject_CallMethodOneArg(module.value().get(), function_name, value));
    if (!encoded) {
        return Error::fetch();
    }
    return bytes_from_sequence(encoded.get());
}

}  // namespace vesk
