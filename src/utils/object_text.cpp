#include "utils/object_text.h"

#include "cpython/py_ref.h"
#include "utils/kept_exception.h"

namespace vesk {

std::string object_text(PyObject* value) {
    // `str()` of a str is the str itself; calling it would also run pending
    // signal handlers here, in the middle of an event.
    OwnedRef text = PyUnicode_CheckExact(value) ? OwnedRef::borrow(value) : OwnedRef::steal(PyObject_Str(value));
    if (!text) {
        Error failure = Error::fetch();
        if (belongs_to_program(failure)) {
            keep_for_program(std::move(failure));
        } else {
            std::move(failure).restore();
            PyErr_WriteUnraisable(value);
        }
        const char* type_name = Py_TYPE(value)->tp_name;
        return type_name != nullptr ? std::string("<unprintable ") + type_name + " object>"
                                    : std::string("<unprintable object>");
    }
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
        return std::string(utf8, static_cast<size_t>(size));
    }
    // Lone surrogates: pass them through to bytes, then let the decoder
    // replace every byte that is not valid UTF-8.
    PyErr_Clear();
    OwnedRef raw = OwnedRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
    if (!raw) {
        PyErr_Clear();
        return std::string();
    }
    OwnedRef repaired = OwnedRef::steal(PyUnicode_DecodeUTF8(
        PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), "replace"));
    const char* utf8 = repaired ? PyUnicode_AsUTF8AndSize(repaired.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(utf8, static_cast<size_t>(size));
}

}  // namespace vesk
