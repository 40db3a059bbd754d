// Redaction of secrets in serialized values, natively: the same rules as the
// companion's `vesk/redaction.py`, which also turns a "redact" setting into
// the rules (casefolded name patterns and the shapes switch) used here.
//
// - By name: the value under an exact str dict key that contains one of the
//   patterns, compared casefolded, is written as the mark "[redacted]".
// - By shape: in a text written as a value, the body of a private key block,
//   a bearer token and the password of a URL become the mark.
#pragma once

#include "cpython/result.h"

#include <Python.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr std::string_view kRedactionMark = "[redacted]";

class Redaction {
public:
    // Nothing redacted.
    Redaction() = default;
    ~Redaction();
    Redaction(const Redaction&) = delete;
    Redaction& operator=(const Redaction&) = delete;

    // The rules of a "redact" setting (nullptr when it is missing), as
    // `vesk.redaction.rules_from_setting` gives them; its TypeError or
    // ValueError for a malformed setting.
    static Result<std::shared_ptr<const Redaction>> from_setting(PyObject* setting);
    // The default rules, made at first use and kept for the process.
    static Result<std::shared_ptr<const Redaction>> defaults();
    // The rules that redact nothing.
    static const Redaction& none();

    bool masks_shapes() const { return masks_shapes_; }

    // Whether the value under the exact str `key` is redacted; -1 with an
    // exception set when the key cannot be casefolded.
    int is_sensitive_name(PyObject* key) const;

private:
    static Result<std::shared_ptr<Redaction>> from_setting_with_cache(PyObject* setting, bool remembers_names);
    int match_name(PyObject* key) const;
    bool matches_folded(std::string_view folded) const;

    // Verdicts of recent names (mostly the interned names of locals), each
    // name held so that its address cannot stand for another str. Only
    // rules that are released with the interpreter lock held remember names:
    // those of a profiler, not the process-wide defaults.
    struct RememberedName {
        PyObject* name = nullptr;  // Owned.
        bool sensitive = false;
    };
    static constexpr size_t kRememberedNames = 256;
    bool remembers_names_ = false;
    mutable std::unique_ptr<std::array<RememberedName, kRememberedNames>> remembered_;

    std::vector<std::string> patterns_;  // casefolded, UTF-8 (lone surrogates kept as such)
    // For each first byte, the patterns that start with it.
    std::array<std::vector<const std::string*>, 256> patterns_by_first_byte_;
    bool matches_every_name_ = false;  // an empty pattern
    bool masks_shapes_ = false;
};

// Whether the first `length` characters of the str `text` may hold a
// credential shape: false only when they surely hold none.
bool may_hold_credential_shape(PyObject* text, Py_ssize_t length);
// The same for ASCII text given as bytes.
bool ascii_may_hold_credential_shape(std::string_view text);

// `text` (an exact str) with the secret parts of its credential shapes
// replaced by the mark (`text` itself when nothing was masked), or null with
// an exception set on failure.
OwnedRef mask_credential_shapes(PyObject* text);

}  // namespace vesk
