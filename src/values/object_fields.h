// The text of an object whose `__repr__` the program wrote, made from its
// fields read directly: a user-written `__repr__` is program code, which may
// change state (consume an iterator, count a loop) or take long, and the
// serializers do not call it unless told to. The companion's
// `vesk/object_fields.py` defines the same text; reprs known to be pure (of
// builtin and extension types, and those generated for dataclasses,
// namedtuples, enums and attrs classes) are still called.
#pragma once

#include "cpython/result.h"
#include "values/redaction.h"

#include <Python.h>

namespace vesk::object_fields {

inline constexpr Py_ssize_t kFieldsShown = 10;  // fields of one object shown in its text

// Whether the serializers running on this thread call every `__repr__`.
bool calls_every_repr();

// The "repr" setting: None or "pure" call only the reprs known to be pure
// (false), "all" every one (true); anything else is a ValueError.
Result<bool> calls_every_repr_setting(PyObject* setting);

// Sets for its lifetime whether this thread's serializers call every `__repr__`.
class ReprPolicyScope {
public:
    explicit ReprPolicyScope(bool every);
    ~ReprPolicyScope();
    ReprPolicyScope(const ReprPolicyScope&) = delete;
    ReprPolicyScope& operator=(const ReprPolicyScope&) = delete;

private:
    bool before_;
};

// Whether the `__repr__` of the type's instances is known to run no program
// code: 1 or 0, -1 with an exception set. Worked out once per class.
int is_pure_repr(PyTypeObject* type);

// How a field's value is shown: as an item of a container is.
using ItemText = PyObject* (*)(PyObject* item, int levels, const Redaction& redaction);

// "<module.Qualname #1a2b3c name=value, ...>" (new reference), or null with
// an exception set. A field named for a secret, or holding a value the rules
// remember masking, is shown as the mark.
PyObject* fields_text(PyObject* value, int levels, const Redaction& redaction, ItemText item_text);

}  // namespace vesk::object_fields
