// Conversions from Python values to native values.
//
// A conversion error is a TypeError naming, in single quotes, the qualified
// name of the offending object's type and the kind of value expected.
#pragma once

#include "cpython/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The TypeError of a value of the wrong type; `expected` is e.g. "a dict".
Error conversion_error(PyObject* value, const char* expected);
// The TypeError for a `str` given where a list is expected.
Error string_as_list_error(const char* what = "a list");

// The UTF-8 text of a `str`, valid while the object lives. A value that is not
// a `str` is a conversion error; lone surrogates fail with the encoding error.
Result<std::string_view> utf8_view(PyObject* value);
// Same, copied.
Result<std::string> to_text(PyObject* value);
// The UTF-8 text of a value the interpreter guarantees to be a `str` (a code
// object's names): anything else is a fault with `fault_text`.
Result<std::string_view> guaranteed_text(PyObject* value, const char* fault_text);
// Only `bool` and NumPy's boolean scalar convert.
Result<bool> to_strict_bool(PyObject* value);
// An int (or an object with __index__) in 0 .. 2**64 - 1.
Result<uint64_t> to_u64(PyObject* value);
// None gives nothing; anything else converts as `to_u64`.
Result<std::optional<uint64_t>> to_optional_u64(PyObject* value);
// A sequence (not a str) whose items are all `str`.
Result<std::vector<std::string>> to_text_list(PyObject* value);
// The value itself when it is a dict or a dict subclass.
Status expect_dict(PyObject* value);

// A module by name: served from sys.modules when it is already loaded,
// otherwise imported with the interpreter's import machinery.
Result<OwnedRef> import_module(PyObject* name);
// An attribute of an object (new reference).
Result<OwnedRef> get_attr(PyObject* object, PyObject* name);

}  // namespace vesk
