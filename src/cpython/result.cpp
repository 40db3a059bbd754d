/*
 * Moves Python errors between the interpreter's pending slot and `Error` objects, and makes faults
 * out of plain text. `fetch` empties the slot and owns the three parts; `restore`, `release_parts`
 * and `normalized_value` move them out again, so an `Error` can be spent once. `describe` only
 * reads.
 */
#include "cpython/result.h"

namespace vesk {

Error Error::fetch() {
    Error error;
    compat::ExceptionParts parts = compat::take_pending_parts();
    // An error return with nothing pending still has to give an `Error` that is not a fault, so a
    // SystemError stands in.
    if (parts.empty()) {
        parts.type = Py_NewRef(PyExc_SystemError);
        parts.value = PyUnicode_FromString("error return without exception set");
    }
    error.type_ = OwnedRef::steal(parts.type);
    error.value_ = OwnedRef::steal(parts.value);
    error.traceback_ = OwnedRef::steal(parts.traceback);
    return error;
}

Error Error::python(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return fetch();
}

Error Error::fault(std::string text) {
    Error error;
    // `is_fault()` tests for text, so an empty one would turn the fault into an empty Python
    // exception.
    error.fault_text_ = text.empty() ? std::string("internal fault") : std::move(text);
    return error;
}

Error Error::fault_from_pending(const std::string& text) {
    Error cause = fetch();
    return fault(text + ": " + cause.describe());
}

bool Error::matches(PyObject* type) const {
    return type_ && PyErr_GivenExceptionMatches(type_.get(), type);
}

void Error::restore() && { std::move(*this).release_parts().restore(); }

compat::ExceptionParts Error::release_parts() && {
    return compat::ExceptionParts{type_.release(), value_.release(), traceback_.release()};
}

OwnedRef Error::normalized_value() && {
    PyObject* type = type_.release();
    PyObject* value = value_.release();
    PyObject* traceback = traceback_.release();
    // Normalising may replace all three, so the raw pointers are taken out of the members first;
    // type and traceback are dropped afterwards and the value goes to the caller.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return OwnedRef::steal(value);
}

std::string Error::describe() const {
    if (is_fault()) {
        return fault_text_;
    }
    std::string text = type_ && PyType_Check(type_.get())
                           ? std::string(reinterpret_cast<PyTypeObject*>(type_.get())->tp_name)
                           : std::string("<unknown exception>");
    if (value_) {
        // Formatting the message may itself fail; keep the type name then.
        compat::PendingException saved;
        OwnedRef message = OwnedRef::steal(PyObject_Str(value_.get()));
        if (message) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(message.get(), &size);
            if (utf8 != nullptr && size > 0) {
                text += ": ";
                text.append(utf8, static_cast<size_t>(size));
            }
        }
        PyErr_Clear();
    }
    return text;
}

}  // namespace vesk
