// Bounded text forms of Python values: what the serializers store for a value
// that MessagePack cannot hold (an object, an int beyond 64 bits, a container
// too deep or past the budget).
//
// These follow the companion package's reference serializer step by step
// (`vesk/serialize_reference.py`: `_text`, `_short_repr`, `_unrepresentable`)
// so that the text is the same character for character. Python code runs
// only where the reference runs it too: the `repr` of a value that is not a
// builtin leaf or container.
//
// Error convention: the reference catches `Exception`; so do these functions.
// Each returns its text; they return null only for an exception that is not an `Exception`
// (KeyboardInterrupt, SystemExit, ...), which stays pending.
#pragma once

#include "cpython/py_ref.h"
#include "utils/signal_origin.h"
#include "values/redaction.h"

#include <Python.h>

namespace vesk::value_text {

inline constexpr Py_ssize_t kMaxText = 1000;  // characters kept of a text, or of a long str/bytes
inline constexpr Py_ssize_t kReprItems = 10;  // items of a container shown in its text
inline constexpr Py_ssize_t kShortStr = 100;  // longest str that a container's builtin repr may show
inline constexpr int kReprLevels = 3;         // nesting levels shown in a text
inline constexpr int kMaxIntBits = 3000;      // larger ints are summarised, not printed

// Whether the pending exception is an `Exception` that a signal handler did
// not raise: the kind the serializers absorb. Anything else
// (KeyboardInterrupt, SystemExit, a program's own timeout raised by its
// handler, ...) passes through.
inline bool ordinary_exception_pending() {
    return PyErr_ExceptionMatches(PyExc_Exception) != 0 && !pending_exception_from_signal_handler();
}

// The bounded text of any value (an exact str). In the text
// of a dict, the value under a str key that names a secret is the mark.
// The repr of an object (a value of any type but int, float, complex, bool,
// None, str, bytes, bytearray, list, tuple, set, frozenset and dict, exactly
// those) is marked as an object's text, "<" + repr + ">", unless it already
// reads so; so is each object in the text of a container or of another
// object. An instance of a subclass of one of those containers that keeps
// the container's repr gets the container's bounded text instead (read from
// the container's storage, a set subclass's with its class name in front),
// marked likewise. A text cut at kMaxText characters ends with "...", or with "...>"
// when it is an object's.
OwnedRef bounded_text(PyObject* value, const Redaction& redaction = Redaction::none());

// The text of a bytes or bytearray value made from at most its first
// kMaxText bytes, with the cut mark when it is longer.
OwnedRef bytes_text(PyObject* value);

// "<unrepresentable TYPE>", for a value whose text cannot be made.
OwnedRef unrepresentable_text(PyObject* value);

// The mark that follows the kept prefix of a value that was cut, e.g.
// "...<cut, 2000000 characters in all>".
OwnedRef cut_mark(Py_ssize_t length, const char* unit);

// "<N more items>": the summary of the items of a container left out.
OwnedRef more_items_text(Py_ssize_t count);

}  // namespace vesk::value_text
