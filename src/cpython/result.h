// Results, not exceptions: every operation that calls the interpreter gives
// either its value or an `Error`.
//
// An `Error` is one of two things:
//  - a Python exception fetched from the interpreter (type, value, traceback),
//    which the caller passes on, discards, or reports;
//  - a fault: a broken assumption about the interpreter, the companion
//    package or our own state. Faults are never reported as ordinary errors;
//    they travel up to the Python-facing entry point, which ends the call
//    (see lib/faults.h).
#pragma once

#include "cpython/compat.h"
#include "cpython/py_ref.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vesk {

class Error {
public:
    // Takes the pending Python exception; a SystemError when none is pending.
    static Error fetch();
    // A Python exception of the given type with a message.
    static Error python(PyObject* type, const char* message);
    // A fault with the given text.
    static Error fault(std::string text);
    // A fault whose text is followed by ": " and the description of the
    // pending Python exception, which is consumed.
    static Error fault_from_pending(const std::string& text);

    bool is_fault() const noexcept { return !fault_text_.empty(); }
    const std::string& fault_text() const noexcept { return fault_text_; }
    // True when the Python exception is an instance of `type` (false for faults).
    bool matches(PyObject* type) const;
    // The traceback of a Python exception (borrowed; may be null).
    PyObject* traceback() const noexcept { return traceback_.get(); }

    // Hands a Python exception back to the interpreter as the pending error.
    // Must not be called on a fault.
    void restore() &&;
    // Hands a Python exception's parts to the caller as raw references.
    // Must not be called on a fault.
    compat::ExceptionParts release_parts() &&;
    // The normalised exception value with its traceback attached (new reference).
    OwnedRef normalized_value() &&;
    // "TypeName: message" of a Python exception, for fault texts.
    std::string describe() const;

private:
    OwnedRef type_;
    OwnedRef value_;
    OwnedRef traceback_;
    std::string fault_text_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() { return std::get<0>(state_); }
    T take() { return std::move(std::get<0>(state_)); }
    Error& error() { return std::get<1>(state_); }
    Error take_error() { return std::move(std::get<1>(state_)); }

private:
    std::variant<T, Error> state_;
};

// The result of an operation that gives no value.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}
    static Status success() { return Status(); }

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    // Only for a failed status.
    Error& error() { return *error_; }
    Error take_error() { return std::move(*error_); }

private:
    // Empty on success, so that the event path never builds or destroys an Error.
    std::optional<Error> error_;
};

}  // namespace vesk
