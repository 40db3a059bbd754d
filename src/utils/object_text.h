// The text of any object, for names and messages made inside the profile hook.
#pragma once

#include <Python.h>

#include <string>

namespace vesk {

// The text of any object: its str(), with lone surrogates replaced by U+FFFD.
// A failing str() is handed to the unraisable hook (or, when it belongs to
// the traced program, kept for it) and gives "<unprintable TYPE object>".
std::string object_text(PyObject* value);

}  // namespace vesk
