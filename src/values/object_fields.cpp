#include "values/object_fields.h"

#include "cpython/compat.h"
#include "cpython/convert.h"
#include "cpython/interned.h"
#include "cpython/py_ref.h"
#include "utils/hot_thread_local.h"

#include <array>
#include <cstdio>

namespace vesk::object_fields {

namespace {

thread_local bool every_repr VESK_HOT_TLS = false;

// `type` is a borrowed address that is only compared, never followed. The version tag is what
// tells a changed class, or a later one at the same address, from the class that was judged.
struct PureReprEntry {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;  // the class's version tag when the verdict was made
    bool pure = false;
};

// The companion's verdict on a class whose `__repr__` is a Python function.
int ask_companion(PyTypeObject* type) {
    auto module = import_module(names().module_object_fields);
    if (!module) {
        // Makes the error pending again, so that -1 comes with an exception set here just as when
        // the call below fails.
        std::move(module.take_error()).restore();
        return -1;
    }
    OwnedRef verdict = OwnedRef::steal(
        PyObject_CallMethodOneArg(module.value().get(), names().is_pure_repr, reinterpret_cast<PyObject*>(type)));
    return verdict ? PyObject_IsTrue(verdict.get()) : -1;
}

// Returns 1 for pure, 0 for not pure and -1 with an exception set. Static types, and classes that
// still use the repr of `object`, pass without a lookup.
int work_out_pure_repr(PyTypeObject* type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || type->tp_repr == PyBaseObject_Type.tp_repr) {
        return 1;
    }
    PyObject* method = compat::type_lookup(type, names().dunder_repr);
    if (method == nullptr) {
        return 0;
    }
    // The repr found is C code, as for `class D(dict): pass`, which inherits the slot wrapper of
    // `dict`.
    if (Py_IS_TYPE(method, &PyWrapperDescr_Type) || Py_IS_TYPE(method, &PyMethodDescr_Type) ||
        Py_IS_TYPE(method, &PyCFunction_Type)) {
        return 1;
    }
    // Only a plain Python function is worth asking about; any other kind of descriptor counts as
    // not pure.
    return Py_IS_TYPE(method, &PyFunction_Type) ? ask_companion(type) : 0;
}

// The text of a str field's name as a slot declares it, mangled as the
// class body compiled it ("__x" of class _K is "_K__x").
OwnedRef mangled(PyObject* name, PyObject* klass) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length < 3 || PyUnicode_READ_CHAR(name, 0) != '_' || PyUnicode_READ_CHAR(name, 1) != '_' ||
        PyUnicode_Tailmatch(name, names().dunder_suffix, 0, length, 1) == 1) {
        return OwnedRef::borrow(name);
    }
    OwnedRef class_name = OwnedRef::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(klass)));
    if (!class_name) {
        return OwnedRef();
    }
    // The compiler drops the class name's leading underscores before mangling: `__x` in class
    // `__K` becomes `_K__x`.
    OwnedRef stripped = OwnedRef::steal(PyObject_CallMethod(class_name.get(), "lstrip", "s", "_"));
    return stripped ? OwnedRef::steal(PyUnicode_FromFormat("_%U%U", stripped.get(), name)) : OwnedRef();
}

// Appends (name, value) to `found` while it holds fewer than `limit`.
bool add_field(PyObject* found, PyObject* name, PyObject* value) {
    OwnedRef pair = OwnedRef::steal(PyTuple_Pack(2, name, value));
    return pair && PyList_Append(found, pair.get()) == 0;
}

// Calls the getter of the `__dict__` descriptor directly, so a `__getattribute__` written in
// Python is not run. A class without such a descriptor, or with one of another kind such as a
// property, adds nothing and still counts as success.
bool add_dict_fields(PyObject* value, PyObject* found, Py_ssize_t limit) {
    PyTypeObject* type = Py_TYPE(value);
    PyObject* descriptor = compat::type_lookup(type, names().dunder_dict);
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyGetSetDescr_Type)) {
        return true;
    }
    OwnedRef instance_dict = OwnedRef::steal(
        Py_TYPE(descriptor)->tp_descr_get(descriptor, value, reinterpret_cast<PyObject*>(type)));
    if (!instance_dict) {
        return false;
    }
    if (!PyDict_CheckExact(instance_dict.get())) {
        return true;
    }
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* item = nullptr;
    // The limit covers the whole of `found`, including what other calls have added. Keys that are
    // not exact strs are skipped and use up none of it.
    while (PyList_GET_SIZE(found) < limit && PyDict_Next(instance_dict.get(), &position, &name, &item)) {
        if (PyUnicode_CheckExact(name) && !add_field(found, name, item)) {
            return false;
        }
    }
    return true;
}

// Adds the value of one slot that `klass` declares. The member is looked up under the mangled
// name, but the field is listed under the name as declared. False means an exception is set; a
// slot that is skipped or unset returns true.
bool add_slot(PyObject* value, PyObject* klass, PyObject* name, PyObject* found, Py_ssize_t limit) {
    if (!PyUnicode_CheckExact(name) || PyUnicode_CompareWithASCIIString(name, "__dict__") == 0 ||
        PyUnicode_CompareWithASCIIString(name, "__weakref__") == 0) {
        return true;
    }
    OwnedRef key = mangled(name, klass);
    if (!key) {
        return false;
    }
    // Looks in the dict of the declaring class, so an attribute of the same name in a subclass
    // does not hide the slot.
    PyObject* member = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(klass)->tp_dict, key.get());
    if (member == nullptr) {
        return !PyErr_Occurred();
    }
    // The class attribute may have been replaced since the class was made. Only a real member
    // descriptor is read, because another object's getter could run Python code.
    if (!Py_IS_TYPE(member, &PyMemberDescr_Type) || PyList_GET_SIZE(found) >= limit) {
        return true;
    }
    OwnedRef item = OwnedRef::steal(
        Py_TYPE(member)->tp_descr_get(member, value, reinterpret_cast<PyObject*>(Py_TYPE(value))));
    if (!item) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();  // a slot not set
        return true;
    }
    return add_field(found, name, item.get());
}

// Walks the classes in method resolution order, so the slots of a subclass come before those of
// its bases.
bool add_slot_fields(PyObject* value, PyObject* found, Py_ssize_t limit) {
    PyObject* mro = Py_TYPE(value)->tp_mro;
    for (Py_ssize_t at = 0; mro != nullptr && at < PyTuple_GET_SIZE(mro); ++at) {
        if (PyList_GET_SIZE(found) >= limit) {
            break;
        }
        PyObject* klass = PyTuple_GET_ITEM(mro, at);
        // Builtin types declare no `__slots__` (and from 3.12 keep their
        // dict out of `tp_dict`).
        if (!(reinterpret_cast<PyTypeObject*>(klass)->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
            reinterpret_cast<PyTypeObject*>(klass)->tp_dict == nullptr) {
            continue;
        }
        PyObject* slots = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(klass)->tp_dict, names().dunder_slots);
        if (slots == nullptr) {
            if (PyErr_Occurred()) {
                return false;
            }
            continue;
        }
        // `__slots__ = "name"` declares one slot, not one for each character.
        if (PyUnicode_CheckExact(slots)) {
            if (!add_slot(value, klass, slots, found, limit)) {
                return false;
            }
            continue;
        }
        // The item macros below work only on lists and tuples; slots declared in another form,
        // such as a dict, are left out.
        if (!PyTuple_CheckExact(slots) && !PyList_CheckExact(slots)) {
            continue;
        }
        OwnedRef names_held = OwnedRef::borrow(slots);
        for (Py_ssize_t index = 0; index < PySequence_Fast_GET_SIZE(slots); ++index) {
            if (!add_slot(value, klass, PySequence_Fast_GET_ITEM(slots, index), found, limit)) {
                return false;
            }
        }
    }
    return true;
}

// Returns the opening part without its `>`, which `fields_text` adds. The value's class must be a
// heap type, since `ht_qualname` exists only there.
OwnedRef head_text(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    PyObject* module = PyDict_GetItemWithError(type->tp_dict, names().dunder_module);
    if (module == nullptr && PyErr_Occurred()) {
        return OwnedRef();
    }
    PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
    // The low 24 bits of the address make six hex digits, which fit with the terminator:
    // 0x7f12ab34cd50 gives `34cd50`. Two objects can share the same short id.
    char short_id[8];
    std::snprintf(short_id, sizeof short_id, "%06lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value) & 0xFFFFFF));
    if (module != nullptr && PyUnicode_CheckExact(module)) {
        return OwnedRef::steal(PyUnicode_FromFormat("<%U.%S #%s", module, qualname, short_id));
    }
    return OwnedRef::steal(PyUnicode_FromFormat("<%S #%s", qualname, short_id));
}

}  // namespace

bool calls_every_repr() { return every_repr; }

Result<bool> calls_every_repr_setting(PyObject* setting) {
    if (setting == nullptr || setting == Py_None) {
        return false;
    }
    if (PyUnicode_Check(setting)) {
        if (PyUnicode_Compare(setting, names().repr_all) == 0) {
            return true;
        }
        if (PyUnicode_Compare(setting, names().repr_pure) == 0) {
            return false;
        }
    }
    // `PyUnicode_Compare` returns -1 for "less" as well as for an error, so only the pending
    // exception tells a failed comparison from an unknown setting.
    if (PyErr_Occurred()) {
        return Error::fetch();
    }
    return Error::python(PyExc_ValueError, "repr must be 'pure' or 'all'");
}

// Remembers the earlier value, so scopes can nest as long as they end in reverse order on the same
// thread.
ReprPolicyScope::ReprPolicyScope(bool every) : before_(every_repr) { every_repr = every; }

ReprPolicyScope::~ReprPolicyScope() { every_repr = before_; }

int is_pure_repr(PyTypeObject* type) {
    static std::array<PureReprEntry, 256> cache;
    const bool versioned = compat::has_valid_version_tag(type);
    PureReprEntry& entry = cache[(reinterpret_cast<uintptr_t>(type) >> 4) % cache.size()];
    if (versioned && entry.type == type && entry.version == type->tp_version_tag) {
        return entry.pure;
    }
    const int pure = work_out_pure_repr(type);
    if (pure >= 0 && compat::has_valid_version_tag(type)) {
        entry = PureReprEntry{type, type->tp_version_tag, pure == 1};
    }
    return pure;
}

// Returns a new reference, or null with an exception set. `levels` reaches `item_text` unchanged;
// nothing here counts it down.
PyObject* fields_text(PyObject* value, int levels, const Redaction& redaction, ItemText item_text) {
    OwnedRef head = head_text(value);
    if (!head) {
        return nullptr;
    }
    if (levels <= 0) {
        return PyUnicode_FromFormat("%U ...>", head.get());
    }
    // Collecting one field more than is shown is enough to know that `...` is needed, without
    // gathering the rest.
    constexpr Py_ssize_t kLimit = kFieldsShown + 1;
    OwnedRef found = OwnedRef::steal(PyList_New(0));
    if (!found || !add_dict_fields(value, found.get(), kLimit) || !add_slot_fields(value, found.get(), kLimit)) {
        return nullptr;
    }
    OwnedRef parts = OwnedRef::steal(PyList_New(0));
    if (!parts) {
        return nullptr;
    }
    const Py_ssize_t count = PyList_GET_SIZE(found.get());
    for (Py_ssize_t at = 0; at < count && at < kFieldsShown; ++at) {
        // Both are borrowed from the pair, which `found` keeps alive even if code run by
        // `item_text` removes the field from the object.
        PyObject* name = PyTuple_GET_ITEM(PyList_GET_ITEM(found.get(), at), 0);
        PyObject* item = PyTuple_GET_ITEM(PyList_GET_ITEM(found.get(), at), 1);
        const int secret_name = redaction.is_sensitive_name(name);
        if (secret_name < 0) {
            return nullptr;
        }
        // A field may hold, under a plain name, a value already masked by its
        // name elsewhere (`self._key = api_key`).
        OwnedRef shown;
        // A masked value is never handed to `item_text`, so none of its text is made.
        if (secret_name || redaction.is_remembered_secret(item)) {
            OwnedRef mark = OwnedRef::steal(
                PyUnicode_FromStringAndSize(kRedactionMark.data(), static_cast<Py_ssize_t>(kRedactionMark.size())));
            // The repr puts quotes around the mark, as around any str value.
            shown = OwnedRef::steal(mark ? PyObject_Repr(mark.get()) : nullptr);
        } else {
            shown = OwnedRef::steal(item_text(item, levels, redaction));
        }
        // A null from any step above is carried down to the single check below, with its exception
        // still set.
        OwnedRef part = OwnedRef::steal(shown ? PyUnicode_FromFormat("%U=%U", name, shown.get()) : nullptr);
        if (!part || PyList_Append(parts.get(), part.get()) < 0) {
            return nullptr;
        }
    }
    if (count > kFieldsShown) {
        OwnedRef more = OwnedRef::steal(PyUnicode_FromString("..."));
        if (!more || PyList_Append(parts.get(), more.get()) < 0) {
            return nullptr;
        }
    }
    if (PyList_GET_SIZE(parts.get()) == 0) {
        return PyUnicode_FromFormat("%U>", head.get());
    }
    OwnedRef separator = OwnedRef::steal(PyUnicode_FromString(", "));
    OwnedRef joined = OwnedRef::steal(separator ? PyUnicode_Join(separator.get(), parts.get()) : nullptr);
    return joined ? PyUnicode_FromFormat("%U %U>", head.get(), joined.get()) : nullptr;
}

}  // namespace vesk::object_fields
