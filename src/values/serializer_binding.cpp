/*
 * Turns a Python value, or a map source, into MessagePack bytes appended to a caller's buffer,
 * choosing on each call between the built-in C++ writers and whatever callable the serialize
 * module currently holds. The choice rests on object identity: the callable found in the module's
 * dict is compared with the two registered function objects, and a match skips the Python call. A
 * found function is kept with the dict's version, so an unchanged dict costs one version
 * comparison. The registered pointers are shared by all bindings, while module, kept functions and
 * redaction rules belong to each one.
 */
#include "values/serializer_binding.h"

#include "cpython/compat.h"
#include "cpython/convert.h"
#include "cpython/interned.h"
#include "values/object_fields.h"
#include "values/value_serializer.h"

namespace vesk {

namespace {

// Compared by address in `native_rules`, not called from here. While they are null no callable
// matches, so serializers run through the ordinary Python call.
PyObject* native_dump = nullptr;              // Borrowed.
PyObject* native_dump_lightweight = nullptr;  // Borrowed.

}  // namespace

void set_native_serializer_functions(PyObject* dump, PyObject* dump_lightweight) {
    native_dump = dump;
    native_dump_lightweight = dump_lightweight;
}

Status append_bytes_from_sequence(ByteBuffer& out, PyObject* value) {
    if (PyBytes_CheckExact(value)) {
        const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value));
        out.insert(out.end(), data, data + PyBytes_GET_SIZE(value));
        return Status::success();
    }
    // A str passes the sequence check below, so it has to be refused before it.
    if (PyUnicode_Check(value)) {
        return string_as_list_error("a list of bytes");
    }
    if (!PySequence_Check(value)) {
        return conversion_error(value, "a sequence");
    }
    // The size to return to on failure, so that bytes already pushed do not stay in the caller's
    // record.
    const size_t start = out.size();
    const Py_ssize_t length = PySequence_Size(value);
    if (length < 0) {
        // The length only sizes the reservation; iteration decides what is appended, so a failing
        // `__len__` is not an error.
        PyErr_Clear();
    } else {
        out.reserve(start + static_cast<size_t>(length));
    }
    OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        return Error::fetch();
    }
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
        const long byte = PyLong_AsLong(item.get());
        // -1 is also a valid result, so only a pending exception means failure. An item that
        // really is -1 goes on to the range check, which refuses it just as it refuses 256.
        if (byte == -1 && PyErr_Occurred()) {
            out.resize(start);
            return Error::fetch();
        }
        if (byte < 0 || byte > 255) {
            out.resize(start);
            return Error::python(PyExc_OverflowError, "out of range integral type conversion attempted");
        }
        out.push_back(static_cast<uint8_t>(byte));
    }
    // `PyIter_Next` returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) {
        out.resize(start);
        return Error::fetch();
    }
    return Status::success();
}

Result<OwnedRef> SerializerBinding::serializer_function(bool lightweight) {
    if (!module_) {
        auto module = import_module(names().module_serialize);
        if (!module) {
            return module.take_error();
        }
        // Something other than a module in its place has no dict to look in.
        PyObject* dict = PyModule_Check(module.value().get()) ? PyModule_GetDict(module.value().get()) : nullptr;
        if (dict == nullptr || !PyDict_Check(dict)) {
            return Error::python(PyExc_TypeError, "vesk.serialize is not a module with a dict");
        }
        // Stored only after the checks passed, so a failed import is tried again at the next use.
        // Once stored, the module stays until `clear`, even if another takes its place in
        // `sys.modules`.
        module_ = module.take();
        module_dict_ = dict;
    }
    PyObject* name = lightweight ? names().dump_msgpack_lightweight_repr : names().dump_msgpack;
    PyObject* dict = module_dict_;
    // Read before the lookup: if the dict changes during it, the kept version is already out of
    // date and the next use looks again.
    const uint64_t version = compat::dict_version(dict);
    FoundFunction& kept = found_[lightweight ? 1 : 0];
    if (kept.function && kept.dict_version == version) {
        return OwnedRef::borrow(kept.function.get());
    }
    // The module's dict answers in one lookup; a name it lacks may still be
    // served by the module's own attribute rules (a module __getattr__).
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (found != nullptr) {
        kept = FoundFunction{OwnedRef::borrow(found), version};
        return OwnedRef::borrow(found);
    }
    if (PyErr_Occurred()) {
        return Error::fetch();
    }
    // A name served by attribute lookup is not kept, because the dict's version says nothing about
    // when that answer changes.
    kept = FoundFunction{};
    return get_attr(module_.get(), name);
}

const Redaction* SerializerBinding::kept_native_rules(bool lightweight) const {
    const FoundFunction& kept = found_[lightweight ? 1 : 0];
    // Null here means "look it up", not "replacement": it also covers a first use and a changed
    // dict. The null test must precede the version read.
    if (module_dict_ == nullptr || !kept.function || kept.dict_version != compat::dict_version(module_dict_)) {
        return nullptr;
    }
    return native_rules(kept.function.get(), lightweight);
}

const Redaction* SerializerBinding::native_rules(PyObject* callable, bool lightweight) const {
    if (callable != (lightweight ? native_dump_lightweight : native_dump)) {
        return nullptr;
    }
    // Without rules this still returns a non-null pointer, since null tells the callers to call
    // the function instead.
    return redaction_ ? redaction_.get() : &Redaction::none();
}

Status SerializerBinding::append_native(ByteBuffer& out, PyObject* value, bool lightweight,
                                        const Redaction& redaction) {
    // A named local, so that it lives until the write below is done.
    object_fields::ReprPolicyScope policy(calls_every_repr_);
    const bool written = lightweight ? append_dump_msgpack_lightweight(out, value, redaction)
                                     : append_dump_msgpack(out, value, redaction);
    return written ? Status::success() : Status(Error::fetch());
}

Status SerializerBinding::append(ByteBuffer& out, PyObject* value, bool lightweight) {
    if (const Redaction* redaction = kept_native_rules(lightweight)) {
        return append_native(out, value, lightweight, *redaction);
    }
    auto function = serializer_function(lightweight);
    if (!function) {
        return function.take_error();
    }
    PyObject* callable = function.value().get();
    // Reached with the native function on first use or after any change to the module's dict; the
    // lookup has just refreshed the kept entry, so the next call takes the shortcut above.
    if (const Redaction* redaction = native_rules(callable, lightweight)) {
        return append_native(out, value, lightweight, *redaction);
    }
    OwnedRef encoded = OwnedRef::steal(PyObject_CallOneArg(callable, value));
    if (!encoded) {
        return Error::fetch();
    }
    return append_bytes_from_sequence(out, encoded.get());
}

Status SerializerBinding::append_native_map(ByteBuffer& out, MapSource& source, bool lightweight,
                                            const Redaction& redaction) {
    object_fields::ReprPolicyScope policy(calls_every_repr_);
    const bool written = lightweight ? append_dump_msgpack_lightweight_map(out, source, redaction)
                                     : append_dump_msgpack_map(out, source, redaction);
    return written ? Status::success() : Status(Error::fetch());
}

Status SerializerBinding::append_map(ByteBuffer& out, MapSource& source, bool lightweight) {
    if (const Redaction* redaction = kept_native_rules(lightweight)) {
        return append_native_map(out, source, lightweight, *redaction);
    }
    auto function = serializer_function(lightweight);
    if (!function) {
        return function.take_error();
    }
    if (const Redaction* redaction = native_rules(function.value().get(), lightweight)) {
        return append_native_map(out, source, lightweight, *redaction);
    }
    // A replacement serializer gets the dict.
    OwnedRef dict = source.to_dict();
    if (!dict) {
        return Error::fetch();
    }
    // `append` finds the serializer anew, so if building the dict changed the module, the current
    // function is used, with redaction if it is the native one.
    return append(out, dict.get(), lightweight);
}

Result<ByteBuffer> SerializerBinding::serialize(PyObject* value, bool lightweight) {
    ByteBuffer buffer;
    if (Status appended = append(buffer, value, lightweight); !appended) {
        return appended.take_error();
    }
    return buffer;
}

}  // namespace vesk
