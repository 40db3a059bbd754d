#include "values/value_text.h"

#include "cpython/compat.h"
#include "cpython/interned.h"
#include "cpython/python_version.h"
#include "values/container_items.h"
#include "values/object_fields.h"

#include <cstring>

namespace vesk::value_text {

namespace {

// An exact str built piece by piece, without intermediate strings.
class TextBuilder {
public:
    bool add(PyObject* text) { return writer_.write_str(text); }
    bool add(const char* ascii) { return writer_.write_ascii(ascii, static_cast<Py_ssize_t>(std::strlen(ascii))); }
    Py_ssize_t length() const { return writer_.length(); }
    // New reference, or nullptr with an exception set.
    PyObject* finish() { return writer_.finish(); }

private:
    compat::UnicodeWriter writer_;
};

// A number, a bool or None: the builtin repr shows it as it is.
bool is_repr_leaf(PyObject* value) {
    PyTypeObject* kind = Py_TYPE(value);
    return kind == &PyLong_Type || kind == &PyFloat_Type || kind == &PyBool_Type || value == Py_None;
}

// A leaf, or a short str: cheap for the builtin repr of a container.
bool is_small_leaf(PyObject* value) {
    return is_repr_leaf(value) || (PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) <= kShortStr);
}

bool all_small_leaves(PyObject* sequence) {
    if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
        PyObject** items = PySequence_Fast_ITEMS(sequence);
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!is_small_leaf(items[i])) {
                return false;
            }
        }
        return true;
    }
    return all_set_items(sequence, [](PyObject* item) { return is_small_leaf(item); });
}

bool all_small_keys_and_values(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!is_small_leaf(key) || !is_small_leaf(value)) {
            return false;
        }
    }
    return true;
}

Py_ssize_t sized_length(PyObject* value) {
    if (PyUnicode_CheckExact(value)) {
        return PyUnicode_GET_LENGTH(value);
    }
    if (PyBytes_CheckExact(value)) {
        return PyBytes_GET_SIZE(value);
    }
    return PyByteArray_GET_SIZE(value);
}

// value[:kMaxText] of a str, bytes or bytearray.
PyObject* sized_prefix(PyObject* value) {
    if (PyUnicode_CheckExact(value)) {
        return PyUnicode_Substring(value, 0, kMaxText);
    }
    if (PyBytes_CheckExact(value)) {
        return PyBytes_FromStringAndSize(PyBytes_AS_STRING(value), kMaxText);
    }
    return PyByteArray_FromStringAndSize(PyByteArray_AS_STRING(value), kMaxText);
}

PyObject* short_repr(PyObject* value, int levels, const Redaction& redaction);

// A dict's item or a sequence's item in its container's text.
PyObject* item_repr(PyObject* item, int levels, const Redaction& redaction) {
    return is_repr_leaf(item) ? PyObject_Repr(item) : short_repr(item, levels - 1, redaction);
}

// Whether a str key of the dict names a secret; -1 with an exception set.
int has_secret_name(PyObject* dict, const Redaction& redaction) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (PyUnicode_CheckExact(key)) {
            const int sensitive = redaction.is_sensitive_name(key);
            if (sensitive != 0) {
                return sensitive;
            }
        }
    }
    return 0;
}

// The text of a dict's item: the mark's when its str key names a secret.
PyObject* dict_item_repr(PyObject* key, PyObject* item, int levels, const Redaction& redaction) {
    if (PyUnicode_CheckExact(key)) {
        const int sensitive = redaction.is_sensitive_name(key);
        if (sensitive < 0) {
            return nullptr;
        }
        if (sensitive) {
            OwnedRef mark = OwnedRef::steal(
                PyUnicode_FromStringAndSize(kRedactionMark.data(), static_cast<Py_ssize_t>(kRedactionMark.size())));
            return mark ? PyObject_Repr(mark.get()) : nullptr;
        }
    }
    return item_repr(item, levels, redaction);
}

PyObject* short_repr_of_sized(PyObject* value) {
    if (sized_length(value) <= kMaxText) {
        return PyObject_Repr(value);
    }
    OwnedRef prefix = OwnedRef::steal(sized_prefix(value));
    OwnedRef text = OwnedRef::steal(prefix ? PyObject_Repr(prefix.get()) : nullptr);
    TextBuilder builder;
    if (!text || !builder.add(text.get()) || !builder.add("...")) {
        return nullptr;
    }
    return builder.finish();
}

PyObject* short_repr_of_dict(PyObject* dict, int levels, const Redaction& redaction) {
    if (PyDict_GET_SIZE(dict) == 0) {
        return PyUnicode_FromString("{}");
    }
    if (levels <= 0) {
        return PyUnicode_FromString("{...}");
    }
    if (PyDict_CheckExact(dict) && PyDict_GET_SIZE(dict) <= kReprItems && all_small_keys_and_values(dict)) {
        const int secret = has_secret_name(dict, redaction);
        if (secret < 0) {
            return nullptr;
        }
        if (!secret) {
            return PyObject_Repr(dict);
        }
    }
    TextBuilder builder;
    if (!builder.add("{")) {
        return nullptr;
    }
    DictItems items(dict);
    OwnedRef key;
    OwnedRef item;
    Py_ssize_t parts = 0;
    while (parts < kReprItems) {
        const int found = items.next(key, item);
        if (found < 0) {
            return nullptr;
        }
        if (found == 0) {
            break;
        }
        OwnedRef key_text = OwnedRef::steal(short_repr(key.get(), levels - 1, redaction));
        if (!key_text) {
            return nullptr;
        }
        OwnedRef item_text = OwnedRef::steal(dict_item_repr(key.get(), item.get(), levels, redaction));
        if (!item_text) {
            return nullptr;
        }
        if ((parts > 0 && !builder.add(", ")) || !builder.add(key_text.get()) || !builder.add(": ") ||
            !builder.add(item_text.get())) {
            return nullptr;
        }
        ++parts;
        if (builder.length() > kMaxText) {
            break;  // past what a bounded text keeps: the rest would be cut anyway
        }
    }
    if (PyDict_GET_SIZE(dict) > kReprItems && ((parts > 0 && !builder.add(", ")) || !builder.add("..."))) {
        return nullptr;
    }
    if (!builder.add("}")) {
        return nullptr;
    }
    return builder.finish();
}

struct Brackets {
    const char* opening;
    const char* closing;
    PyObject* name = nullptr;  // Borrowed: a set subclass's name, shown before the opening as its repr shows it.
};

bool brackets_of(PyTypeObject* kind, Brackets& brackets) {
    if (kind == &PyList_Type) {
        brackets = {"[", "]"};
    } else if (kind == &PyTuple_Type) {
        brackets = {"(", ")"};
    } else if (kind == &PySet_Type) {
        brackets = {"{", "}"};
    } else if (kind == &PyFrozenSet_Type) {
        brackets = {"frozenset({", "})"};
    } else {
        return false;
    }
    return true;
}

bool is_exact_sequence(PyObject* value) {
    return PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyAnySet_CheckExact(value);
}

PyObject* short_repr_of_sequence(PyObject* sequence, const Brackets& brackets, int levels,
                                 const Redaction& redaction) {
    TextBuilder builder;
    if ((brackets.name != nullptr && !builder.add(brackets.name)) || !builder.add(brackets.opening)) {
        return nullptr;
    }
    if (levels <= 0) {
        if (!builder.add("...") || !builder.add(brackets.closing)) {
            return nullptr;
        }
        return builder.finish();
    }
    // Only an exact container's repr is called: a set subclass's would iterate
    // it through the subclass's `__iter__`.
    if (is_exact_sequence(sequence) && builtin_sequence_size(sequence) <= kReprItems && all_small_leaves(sequence)) {
        return PyObject_Repr(sequence);
    }
    SequenceItems items(sequence);
    OwnedRef item;
    Py_ssize_t parts = 0;
    while (parts < kReprItems) {
        const int found = items.next(item);
        if (found < 0) {
            return nullptr;
        }
        if (found == 0) {
            break;
        }
        OwnedRef item_text = OwnedRef::steal(item_repr(item.get(), levels, redaction));
        if (!item_text || (parts > 0 && !builder.add(", ")) || !builder.add(item_text.get())) {
            return nullptr;
        }
        ++parts;
        if (builder.length() > kMaxText) {
            break;  // past what a bounded text keeps: the rest would be cut anyway
        }
    }
    const Py_ssize_t size = builtin_sequence_size(sequence);
    const char* closing = brackets.closing;
    if (size > kReprItems) {
        if ((parts > 0 && !builder.add(", ")) || !builder.add("...")) {
            return nullptr;
        }
    } else if (PyTuple_Check(sequence) && size == 1) {
        closing = ",)";
    }
    if (!builder.add(closing)) {
        return nullptr;
    }
    return builder.finish();
}

// The repr of a value, or its unrepresentable text when the repr raises an Exception.
PyObject* repr_or_unrepresentable(PyObject* value) {
    PyObject* text = PyObject_Repr(value);
    if (text == nullptr && ordinary_exception_pending()) {
        PyErr_Clear();
        return unrepresentable_text(value).release();
    }
    return text;
}

// Whether the characters of the str `text` start with '<' and end with '>'.
bool reads_as_object(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    return length > 0 && PyUnicode_READ_CHAR(text, 0) == '<' && PyUnicode_READ_CHAR(text, length - 1) == '>';
}

// A text (null when its making failed) marked as an object's text:
// "<" + text + ">", unless it already reads so.
PyObject* marked(OwnedRef text) {
    if (!text || compat::unicode_ready(text.get()) < 0) {
        return nullptr;
    }
    if (reads_as_object(text.get())) {
        return text.release();
    }
    TextBuilder builder;
    if (!builder.add("<") || !builder.add(text.get()) || !builder.add(">")) {
        return nullptr;
    }
    return builder.finish();
}

// The repr of an object (a value of any type but the builtin ones) marked as an object's text.
PyObject* marked_repr(PyObject* value) { return marked(OwnedRef::steal(repr_or_unrepresentable(value))); }

// The builtin container whose `__repr__` an instance of a subclass keeps
// (not overridden, in Python or otherwise); null for any other value.
PyTypeObject* kept_container_repr(PyObject* value) {
    const reprfunc repr = Py_TYPE(value)->tp_repr;
    if (repr == PyList_Type.tp_repr && PyList_Check(value)) {
        return &PyList_Type;
    }
    if (repr == PyTuple_Type.tp_repr && PyTuple_Check(value)) {
        return &PyTuple_Type;
    }
    if (repr == PyDict_Type.tp_repr && PyDict_Check(value)) {
        return &PyDict_Type;
    }
    if (repr == PySet_Type.tp_repr && PyAnySet_Check(value)) {
        return &PySet_Type;
    }
    return nullptr;
}

// The text of an instance of a subclass that keeps its builtin container's
// repr: that container's bounded text, read from the container's storage
// (no code of the subclass runs), marked as an object's text.
PyObject* container_subclass_text(PyObject* value, PyTypeObject* container, int levels, const Redaction& redaction) {
    if (container == &PyDict_Type) {
        return marked(OwnedRef::steal(short_repr_of_dict(value, levels, redaction)));
    }
    if (builtin_sequence_size(value) == 0) {
        return marked_repr(value);  // "[]", "()", "Name()": no item is read
    }
    Brackets brackets;
    OwnedRef set_name;
    if (container == &PySet_Type) {
        set_name = OwnedRef::steal(PyType_GetName(Py_TYPE(value)));
        if (!set_name) {
            return nullptr;
        }
        brackets = {"({", "})", set_name.get()};
    } else {
        brackets_of(container, brackets);
    }
    return marked(OwnedRef::steal(short_repr_of_sequence(value, brackets, levels, redaction)));
}

// The text of an object: its fields when its `__repr__` is one the program
// wrote (and not every repr is called), else its marked repr.
PyObject* object_text(PyObject* value, int levels, const Redaction& redaction) {
    if (!object_fields::calls_every_repr()) {
        const int pure = object_fields::is_pure_repr(Py_TYPE(value));
        if (pure < 0) {
            return nullptr;
        }
        if (pure == 0) {
            return object_fields::fields_text(value, levels, redaction, item_repr);
        }
    }
    return marked_repr(value);
}

PyObject* short_repr_of_int(PyObject* value) {
    const size_t bits = compat::int_bit_length(value);
    if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    if (bits > static_cast<size_t>(kMaxIntBits)) {
        return PyUnicode_FromFormat("<int of %zu bits>", bits);
    }
    return repr_or_unrepresentable(value);
}

// `repr` with bounded work on builtin containers and long text; may fail
// with any exception, which `bounded_text` absorbs when it is an Exception.
PyObject* short_repr(PyObject* value, int levels, const Redaction& redaction) {
    PyTypeObject* kind = Py_TYPE(value);
    if (kind == &PyUnicode_Type || kind == &PyBytes_Type || kind == &PyByteArray_Type) {
        return short_repr_of_sized(value);
    }
    if (kind == &PyDict_Type) {
        return short_repr_of_dict(value, levels, redaction);
    }
    Brackets brackets;
    if (brackets_of(kind, brackets)) {
        return builtin_sequence_size(value) == 0 ? repr_or_unrepresentable(value)
                                                 : short_repr_of_sequence(value, brackets, levels, redaction);
    }
    if (kind == &PyLong_Type) {
        return short_repr_of_int(value);
    }
    if (is_repr_leaf(value) || kind == &PyComplex_Type) {
        return repr_or_unrepresentable(value);
    }
    PyTypeObject* container = kept_container_repr(value);
    if (container != nullptr) {
        return container_subclass_text(value, container, levels, redaction);
    }
    return object_text(value, levels, redaction);
}

// The first kMaxText characters of a text and "...", or "...>" when the
// text is an object's: a cut object text still reads as one.
PyObject* cut_text(PyObject* text) {
    OwnedRef prefix = OwnedRef::steal(PyUnicode_Substring(text, 0, kMaxText));
    TextBuilder builder;
    if (!prefix || !builder.add(prefix.get()) || !builder.add(reads_as_object(text) ? "...>" : "...")) {
        return nullptr;
    }
    return builder.finish();
}

}  // namespace

OwnedRef unrepresentable_text(PyObject* value) {
    OwnedRef name = OwnedRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                                     names().dunder_qualname));
    if (!name) {
        if (!ordinary_exception_pending()) {
            return OwnedRef();
        }
        PyErr_Clear();
    }
    if (name && PyUnicode_CheckExact(name.get())) {
        return OwnedRef::steal(PyUnicode_FromFormat("<unrepresentable %U>", name.get()));
    }
    return OwnedRef::steal(PyUnicode_FromString("<unrepresentable object>"));
}

OwnedRef bounded_text(PyObject* value, const Redaction& redaction) {
    OwnedRef text = OwnedRef::steal(short_repr(value, kReprLevels, redaction));
    if (text && !PyUnicode_CheckExact(text.get())) {
        // The repr of an object may be a str subclass: keep its characters only.
        text = OwnedRef::steal(PyUnicode_FromObject(text.get()));
    }
    if (text && compat::unicode_ready(text.get()) < 0) {
        text = OwnedRef();
    }
    if (text && PyUnicode_GET_LENGTH(text.get()) > kMaxText) {
        text = OwnedRef::steal(cut_text(text.get()));
    }
    if (!text) {
        if (!ordinary_exception_pending()) {
            return OwnedRef();
        }
        PyErr_Clear();
        return unrepresentable_text(value);
    }
    return text;
}

OwnedRef cut_mark(Py_ssize_t length, const char* unit) {
    return OwnedRef::steal(PyUnicode_FromFormat("...<cut, %zd %s in all>", length, unit));
}

OwnedRef more_items_text(Py_ssize_t count) {
    return OwnedRef::steal(PyUnicode_FromFormat("<%zd more items>", count));
}

OwnedRef bytes_text(PyObject* value) {
    const Py_ssize_t length = sized_length(value);
    if (length <= kMaxText) {
        return bounded_text(value);
    }
    OwnedRef prefix = OwnedRef::steal(sized_prefix(value));
    if (!prefix) {
        return OwnedRef();
    }
    OwnedRef text = bounded_text(prefix.get());
    OwnedRef mark = text ? cut_mark(length, "bytes") : OwnedRef();
    if (!mark) {
        return OwnedRef();
    }
    return OwnedRef::steal(PyUnicode_Concat(text.get(), mark.get()));
}

}  // namespace vesk::value_text
