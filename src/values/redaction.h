// Redaction of secrets in serialized values, natively: the same rules as the
// companion's `vesk/redaction.py`, which also turns a "redact" setting into
// the rules (casefolded name patterns and the shapes switch) used here.
//
// - By name: the value under an exact str dict key whose words hold the
//   words of one of the patterns (see `name_words` in the companion) is
//   written as the mark "[redacted]".
// - By shape: in a text or bytes written as a value, the body of a private
//   key block, a bearer token, the password of a URL, an AWS access key id,
//   a JSON web token and the value of a "name=value" or "name: value" pair
//   with a sensitive name become the mark.
// - Rules of a profiler also remember the last values they masked by name,
//   and mask those same objects wherever they show up again (a token
//   returned by `get_token()` and passed on under another name).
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
    // ValueError for a malformed setting. A profiler's rules remember the
    // values they mask by name (`remembers_secrets`).
    static Result<std::shared_ptr<const Redaction>> from_setting(PyObject* setting, bool remembers_secrets = false);
    // The default rules, made at first use and kept for the process.
    static Result<std::shared_ptr<const Redaction>> defaults();
    // The rules that redact nothing.
    static const Redaction& none();

    bool masks_shapes() const { return masks_shapes_; }
    bool masks_names() const { return !patterns_.empty(); }

    // Whether the value under the exact str `key` is redacted; -1 with an
    // exception set when the key cannot be casefolded.
    int is_sensitive_name(PyObject* key) const {
        if (patterns_.empty()) {
            return 0;
        }
        const int traits = name_traits(key);
        return traits < 0 ? -1 : (traits & kSensitive) != 0;
    }
    // Whether the exact str `name` of a function says that it sets something
    // (its first word is a setter verb such as "set"); -1 with an exception set.
    int is_setter_name(PyObject* name) const;

    // Keeps `value` (masked by name) so that the same object is masked
    // wherever it is written again; only rules that remember names do.
    void remember_secret(PyObject* value) const;
    // Whether `value` is an object remembered so.
    bool is_remembered_secret(PyObject* value) const {
        return secrets_held_ != 0 && find_remembered_secret(value);
    }

    // Whether a code object has a variable whose name is sensitive; worked
    // out once per code object; -1 with an exception set.
    int has_sensitive_variables(PyCodeObject* code) const;

    // Whether the first `length` characters of the str `text` may hold a
    // credential shape these rules mask: false only when they surely hold none.
    bool may_hold_credential_shape(PyObject* text, Py_ssize_t length) const;
    // The same for bytes, read as Latin-1 text.
    bool bytes_may_hold_credential_shape(const char* data, Py_ssize_t length) const;

    // `text` (an exact str) with the secret parts of its credential shapes
    // replaced by the mark (`text` itself when nothing was masked), or null
    // with an exception set on failure.
    OwnedRef mask_credential_shapes(PyObject* text) const;
    // The same for bytes (an exact bytes object).
    OwnedRef mask_credential_shapes_in_bytes(PyObject* bytes) const;

    // Whether an ASCII name found in a text ("password" of "password=x") is sensitive.
    bool is_sensitive_ascii_name(std::string_view name) const;

private:
    struct NamePattern {
        std::vector<std::string> words;  // casefolded, UTF-8 (lone surrogates kept as such)
        bool at_end = false;             // its words must end the name
        bool compound = false;           // one long word: also matches a word ending with it
    };
    // What is known of a name: bit 0 sensitive, bit 1 a setter's name.
    static constexpr int kSensitive = 1;
    static constexpr int kSetter = 2;
    // A one-word pattern this long also matches a word that ends with it ("dbpassword").
    static constexpr Py_ssize_t kCompoundLength = 5;
    static constexpr Py_ssize_t kShortestRememberedSecret = 4;

    static Result<std::shared_ptr<Redaction>> from_setting_with_cache(PyObject* setting, bool remembers_names);
    Status read_patterns(PyObject* compiled);
    // The traits of a name, from the remembered verdicts when it is there:
    // looked up for every local and dict key written, so kept inline.
    int name_traits(PyObject* key) const {
        if (remembered_) {
            const RememberedName& entry = (*remembered_)[name_slot(key)];
            if (entry.name == key) {
                return entry.traits;
            }
        }
        return name_traits_unremembered(key);
    }
    int name_traits_unremembered(PyObject* key) const;
    // The address's bits mixed (Fibonacci hashing), so that the names of one
    // program, allocated near each other, rarely share a slot.
    static size_t name_slot(PyObject* key) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull >>
                                   (64 - kRememberedNameBits));
    }
    int match_name(PyObject* key) const;
    // The traits of the words `folded_` holds at `word_spans_`.
    int traits_of_words() const;
    // The traits of an ASCII name, kept by its bytes.
    int ascii_traits(std::string_view name) const;
    bool find_remembered_secret(PyObject* value) const;

    // Traits of recent ASCII names, by their bytes; they hold no Python
    // object, so every set of rules keeps them.
    struct RememberedAsciiName {
        std::string name;
        bool known = false;
        int traits = 0;
    };
    static constexpr size_t kRememberedAsciiNames = 128;
    static constexpr size_t kLongestRememberedAsciiName = 48;
    mutable std::unique_ptr<std::array<RememberedAsciiName, kRememberedAsciiNames>> ascii_names_;

    // Verdicts of recent names (mostly the interned names of locals), each
    // name held so that its address cannot stand for another str. Only
    // rules that are released with the interpreter lock held remember names:
    // those of a profiler, not the process-wide defaults.
    struct RememberedName {
        PyObject* name = nullptr;  // Owned.
        int traits = 0;
    };
    static constexpr unsigned kRememberedNameBits = 10;
    static constexpr size_t kRememberedNames = size_t{1} << kRememberedNameBits;
    bool remembers_names_ = false;
    bool remembers_secrets_ = false;
    mutable std::unique_ptr<std::array<RememberedName, kRememberedNames>> remembered_;

    // Code objects whose variables were looked at, held so that their
    // addresses stay theirs.
    struct RememberedCode {
        PyObject* code = nullptr;  // Owned.
        bool has_sensitive_variables = false;
    };
    static constexpr size_t kRememberedCodes = 256;
    mutable std::unique_ptr<std::array<RememberedCode, kRememberedCodes>> codes_;

    // Values masked by name, held so that their addresses stay theirs.
    static constexpr size_t kRememberedSecrets = 1024;
    static constexpr size_t kSecretWays = 4;  // places a value may take
    static size_t secret_slot(PyObject* value);
    mutable std::unique_ptr<std::array<PyObject*, kRememberedSecrets>> secrets_;  // Owned.
    mutable size_t secrets_held_ = 0;
    mutable size_t next_secret_ = 0;

    std::vector<NamePattern> patterns_;
    bool matches_every_name_ = false;  // a pattern without words
    bool masks_shapes_ = false;

    // Scratch space of `match_name`: the folded words of a name, one after
    // another, and where each lies. Used only with the interpreter lock held.
    mutable std::string folded_;
    mutable std::vector<std::pair<size_t, size_t>> word_spans_;
};

// Whether an ASCII module or class name may hold a piece of a credential
// shape, whatever the rules: then texts made of it are scanned in full.
bool ascii_name_may_hold_credential_shape(std::string_view text);

}  // namespace vesk
