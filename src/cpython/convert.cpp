/*
 * Turns Python objects into C++ values and looks up modules and attributes, reporting failure
 * through the returned Result or Status. A failing C API call leaves a Python exception pending,
 * and `Error::fetch()` builds the returned error right after it. The text converters build on
 * `utf8_view`, which checks the type and finds the bytes; `to_text` copies them, and
 * `to_text_list` does so item by item. These functions use the interpreter's C API, so the caller
 * must hold the interpreter lock.
 */
#include "cpython/convert.h"

namespace vesk {

Error conversion_error(PyObject* value, const char* expected) {
    // `type_name` may point into this string's own UTF-8 buffer, so `qualname` has to stay alive
    // until the message is formatted.
    OwnedRef qualname = OwnedRef::steal(PyType_GetQualName(Py_TYPE(value)));
    const char* type_name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    if (type_name == nullptr) {
        // The failed name lookup must not stay pending while the TypeError is made; `tp_name`
        // needs no call that can fail.
        PyErr_Clear();
        type_name = Py_TYPE(value)->tp_name;
    }
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to %s", type_name, expected);
    return Error::fetch();
}

Error string_as_list_error(const char* what) {
    PyErr_Format(PyExc_TypeError, "a 'str' cannot be taken as %s", what);
    return Error::fetch();
}

Result<std::string_view> utf8_view(PyObject* value) {
    if (!PyUnicode_Check(value)) {
        return conversion_error(value, "a string");
    }
    if (PyUnicode_IS_COMPACT_ASCII(value)) {
        // Most names are ASCII: their characters are their UTF-8.
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(value)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(value)));
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) {
        return Error::fetch();
    }
    return std::string_view(data, static_cast<size_t>(size));
}

Result<std::string> to_text(PyObject* value) {
    auto view = utf8_view(value);
    if (!view) {
        return view.take_error();
    }
    return std::string(view.value());
}

Result<std::string_view> guaranteed_text(PyObject* value, const char* fault_text) {
    // Tested before `utf8_view` so that a wrong type gives `fault_text` alone; only a failed
    // encoding adds its cause after a colon.
    if (!PyUnicode_Check(value)) {
        return Error::fault(fault_text);
    }
    auto text = utf8_view(value);
    if (!text) {
        Error cause = text.take_error();
        return Error::fault(std::string(fault_text) + ": " + cause.describe());
    }
    return text.value();
}

Result<bool> to_strict_bool(PyObject* value) {
    // An exact type test is enough because `bool` cannot be subclassed. The ints 0 and 1 do not
    // pass it and end as conversion errors.
    if (Py_IS_TYPE(value, &PyBool_Type)) {
        return value == Py_True;
    }
    PyTypeObject* type = Py_TYPE(value);
    if (std::string_view(type->tp_name) == "numpy.bool_" && type->tp_as_number != nullptr &&
        type->tp_as_number->nb_bool != nullptr) {
        int truth = type->tp_as_number->nb_bool(value);
        if (truth < 0) {
            return Error::fetch();
        }
        return truth == 1;
    }
    return conversion_error(value, "a bool");
}

Result<uint64_t> to_u64(PyObject* value) {
    OwnedRef index = OwnedRef::steal(PyNumber_Index(value));
    if (!index) {
        return Error::fetch();
    }
    unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
    // 2**64 - 1 converts to the same bits as the error value -1, so only a pending exception tells
    // them apart. An int of -1 or 2**64 does set one, an OverflowError.
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return Error::fetch();
    }
    return static_cast<uint64_t>(converted);
}

Result<std::optional<uint64_t>> to_optional_u64(PyObject* value) {
    if (value == Py_None) {
        return std::optional<uint64_t>();
    }
    auto converted = to_u64(value);
    if (!converted) {
        return converted.take_error();
    }
    return std::optional<uint64_t>(converted.value());
}

Result<std::vector<std::string>> to_text_list(PyObject* value) {
    // A str is itself a sequence: without this test "ab" would become the list "a", "b".
    if (PyUnicode_Check(value)) {
        return string_as_list_error();
    }
    // Being iterable is not enough: a set or a generator is refused here.
    if (!PySequence_Check(value)) {
        return conversion_error(value, "a sequence");
    }
    OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        return Error::fetch();
    }
    std::vector<std::string> texts;
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
        auto text = to_text(item.get());
        if (!text) {
            return text.take_error();
        }
        texts.push_back(text.take());
    }
    // `PyIter_Next` gives null both at the end and on failure; without this check a list cut short
    // by an exception would pass as complete.
    if (PyErr_Occurred()) {
        return Error::fetch();
    }
    return texts;
}

Status expect_dict(PyObject* value) {
    if (!PyDict_Check(value)) {
        return conversion_error(value, "a dict");
    }
    return Status::success();
}

Result<OwnedRef> import_module(PyObject* name) {
    OwnedRef module = OwnedRef::steal(PyImport_GetModule(name));
    if (module && module.get() != Py_None) {
        return module;
    }
    if (PyErr_Occurred()) {
        return Error::fetch();
    }
    // Not loaded yet, or blocked with None: the import machinery says which.
    // Its own entry, not `builtins.__import__`, which the program may have
    // replaced.
    // It gives the top package of a dotted name: the module itself is then
    // in sys.modules.
    OwnedRef top = OwnedRef::steal(PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0));
    module = OwnedRef::steal(top ? PyImport_GetModule(name) : nullptr);
    if (!module) {
        // A failed import has already set its own exception, which is kept. None is pending when
        // the import succeeded but left no entry under `name`.
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ImportError, "%U was imported but is not in sys.modules", name);
        }
        return Error::fetch();
    }
    return module;
}

Result<OwnedRef> get_attr(PyObject* object, PyObject* name) {
    OwnedRef attribute = OwnedRef::steal(PyObject_GetAttr(object, name));
    if (!attribute) {
        return Error::fetch();
    }
    return attribute;
}

}  // namespace vesk
