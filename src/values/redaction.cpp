#include "values/redaction.h"

#include "cpython/compat.h"
#include "cpython/convert.h"
#include "cpython/interned.h"

#include <algorithm>
#include <cstring>

namespace vesk {

// ---------------------------------------------------------------- rules

namespace {

// The UTF-8 bytes of a str, lone surrogates encoded as they stand, so that
// a substring of the text is a substring of the bytes.
Result<std::string> surrogate_utf8(PyObject* text) {
    OwnedRef bytes = OwnedRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!bytes) {
        return Error::fetch();
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

std::shared_ptr<const Redaction> default_rules;  // Made at first use.

}  // namespace

Redaction::~Redaction() {
    if (remembered_) {
        for (RememberedName& entry : *remembered_) {
            Py_XDECREF(entry.name);
        }
    }
    if (secrets_) {
        for (PyObject* secret : *secrets_) {
            Py_XDECREF(secret);
        }
    }
    if (codes_) {
        for (RememberedCode& entry : *codes_) {
            Py_XDECREF(entry.code);
        }
    }
}

Result<std::shared_ptr<const Redaction>> Redaction::from_setting(PyObject* setting, bool remembers_secrets) {
    auto made = from_setting_with_cache(setting, true);
    if (!made) {
        return made.take_error();
    }
    made.value()->remembers_secrets_ = remembers_secrets;
    return std::shared_ptr<const Redaction>(made.take());
}

Result<std::shared_ptr<Redaction>> Redaction::from_setting_with_cache(PyObject* setting, bool remembers_names) {
    auto module = import_module(names().module_redaction);
    if (!module) {
        return module.take_error();
    }
    OwnedRef rules = OwnedRef::steal(PyObject_CallMethodOneArg(module.value().get(), names().rules_from_setting,
                                                               setting != nullptr ? setting : Py_None));
    if (!rules) {
        return Error::fetch();
    }
    // (patterns, shapes): a tuple of casefolded str and a bool.
    if (!PyTuple_Check(rules.get()) || PyTuple_GET_SIZE(rules.get()) != 2 ||
        !PyTuple_Check(PyTuple_GET_ITEM(rules.get(), 0)) || !PyBool_Check(PyTuple_GET_ITEM(rules.get(), 1))) {
        return Error::fault("Redaction rules are a tuple of patterns and a bool.");
    }
    // The words of each pattern, split as the companion splits names.
    OwnedRef compiled = OwnedRef::steal(
        PyObject_CallMethodOneArg(module.value().get(), names().pattern_words, PyTuple_GET_ITEM(rules.get(), 0)));
    if (!compiled) {
        return Error::fetch();
    }
    auto redaction = std::make_shared<Redaction>();
    redaction->remembers_names_ = remembers_names;
    redaction->masks_shapes_ = PyTuple_GET_ITEM(rules.get(), 1) == Py_True;
    if (Status read = redaction->read_patterns(compiled.get()); !read) {
        return read.take_error();
    }
    return redaction;
}

Status Redaction::read_patterns(PyObject* compiled) {
    // ((words, at_end), ...): each a tuple of casefolded str and a bool.
    if (!PyTuple_Check(compiled)) {
        return Error::fault("Redaction patterns are a tuple.");
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(compiled); ++i) {
        PyObject* pattern = PyTuple_GET_ITEM(compiled, i);
        if (!PyTuple_Check(pattern) || PyTuple_GET_SIZE(pattern) != 2 || !PyTuple_Check(PyTuple_GET_ITEM(pattern, 0)) ||
            !PyBool_Check(PyTuple_GET_ITEM(pattern, 1))) {
            return Error::fault("A redaction pattern is a tuple of words and a bool.");
        }
        PyObject* words = PyTuple_GET_ITEM(pattern, 0);
        NamePattern made;
        made.at_end = PyTuple_GET_ITEM(pattern, 1) == Py_True;
        for (Py_ssize_t w = 0; w < PyTuple_GET_SIZE(words); ++w) {
            PyObject* word = PyTuple_GET_ITEM(words, w);
            if (!PyUnicode_Check(word)) {
                return Error::fault("A word of a redaction pattern is a str.");
            }
            auto bytes = surrogate_utf8(word);
            if (!bytes) {
                return bytes.take_error();
            }
            made.words.push_back(bytes.take());
        }
        if (made.words.empty()) {
            matches_every_name_ = true;
        }
        made.compound = made.words.size() == 1 && PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(words, 0)) >= kCompoundLength;
        patterns_.push_back(std::move(made));
    }
    return Status::success();
}

Result<std::shared_ptr<const Redaction>> Redaction::defaults() {
    if (!default_rules) {
        // Kept until the process ends, after the interpreter: holds no Python object.
        auto made = from_setting_with_cache(nullptr, false);
        if (!made) {
            return made.take_error();
        }
        // Another thread may have made them meanwhile (Python code ran): either serves.
        default_rules = made.take();
    }
    return default_rules;
}

const Redaction& Redaction::none() {
    static const Redaction nothing;
    return nothing;
}

int Redaction::is_setter_name(PyObject* name) const {
    if (patterns_.empty()) {
        return 0;
    }
    const int traits = name_traits(name);
    return traits < 0 ? -1 : (traits & kSetter) != 0;
}

int Redaction::name_traits_unremembered(PyObject* key) const {
    if (!remembers_names_) {
        return match_name(key);
    }
    if (!remembered_) {
        remembered_ = std::make_unique<std::array<RememberedName, kRememberedNames>>();
    }
    RememberedName& entry = (*remembered_)[name_slot(key)];
    const int traits = match_name(key);
    if (traits >= 0) {
        PyObject* replaced = entry.name;
        entry.name = Py_NewRef(key);
        entry.traits = traits;
        Py_XDECREF(replaced);
    }
    return traits;
}

namespace {

enum class CharKind : uint8_t { separator, upper, lower, digit };

// As `_char_kind` in the companion: every non-ASCII character counts as a
// lowercase letter, so that case changes are only those of ASCII letters.
CharKind kind_of(Py_UCS4 c) {
    if (c >= 'A' && c <= 'Z') {
        return CharKind::upper;
    }
    if ((c >= 'a' && c <= 'z') || c >= 0x80) {
        return CharKind::lower;
    }
    return c >= '0' && c <= '9' ? CharKind::digit : CharKind::separator;
}

// Calls `on_word(start, end)` for each word of the `length` characters that
// `at(i)` reads: split at separators, between letters and digits, and where
// the case changes ("apiKey", "APIKey").
template <class At, class OnWord>
bool split_words(Py_ssize_t length, At at, OnWord on_word) {
    Py_ssize_t start = -1;
    CharKind before = CharKind::separator;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const CharKind kind = kind_of(at(i));
        if (kind == CharKind::separator) {
            if (start >= 0 && !on_word(start, i)) {
                return false;
            }
            start = -1;
        } else if (start < 0) {
            start = i;
        } else {
            const CharKind after = i + 1 < length ? kind_of(at(i + 1)) : CharKind::separator;
            if ((kind == CharKind::digit) != (before == CharKind::digit) ||
                (kind == CharKind::upper && before == CharKind::lower) ||
                (kind == CharKind::upper && before == CharKind::upper && after == CharKind::lower)) {
                if (!on_word(start, i)) {
                    return false;
                }
                start = i;
            }
        }
        before = kind;
    }
    return start < 0 || on_word(start, length);
}

char ascii_lower(Py_UCS4 c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// First words of the names of functions that set something, as SETTER_VERBS
// in the companion.
constexpr std::array<std::string_view, 15> kSetterVerbs = {
    "set", "put", "store", "save", "update", "write", "add", "assign", "register", "configure",
    "setitem", "setattr", "setdefault", "setenv", "putenv",
};

}  // namespace

int Redaction::match_name(PyObject* key) const {
    if (compat::unicode_ready(key) < 0) {
        return -1;
    }
    if (PyUnicode_IS_ASCII(key)) {
        // Casefolding ASCII text is lowering its letters: the traits of its bytes.
        return ascii_traits(std::string_view(static_cast<const char*>(PyUnicode_DATA(key)),
                                             static_cast<size_t>(PyUnicode_GET_LENGTH(key))));
    }
    folded_.clear();
    word_spans_.clear();
    const int kind = PyUnicode_KIND(key);
    const void* data = PyUnicode_DATA(key);
    auto at = [kind, data](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    const bool ascii = PyUnicode_IS_ASCII(key);
    const bool split = split_words(PyUnicode_GET_LENGTH(key), at, [&](Py_ssize_t start, Py_ssize_t end) {
        const size_t folded_start = folded_.size();
        bool word_is_ascii = true;
        for (Py_ssize_t i = start; i < end && !ascii && word_is_ascii; ++i) {
            word_is_ascii = at(i) < 0x80;
        }
        if (word_is_ascii) {
            // Casefolding ASCII text is lowering its letters.
            for (Py_ssize_t i = start; i < end; ++i) {
                folded_.push_back(ascii_lower(at(i)));
            }
        } else {
            OwnedRef word = OwnedRef::steal(PyUnicode_Substring(key, start, end));
            OwnedRef folded = OwnedRef::steal(word ? PyObject_CallMethodNoArgs(word.get(), names().casefold) : nullptr);
            if (!folded) {
                return false;
            }
            auto bytes = surrogate_utf8(folded.get());
            if (!bytes) {
                std::move(bytes.take_error()).restore();
                return false;
            }
            folded_ += bytes.value();
        }
        word_spans_.emplace_back(folded_start, folded_.size());
        return true;
    });
    return split ? traits_of_words() : -1;
}

bool Redaction::is_sensitive_ascii_name(std::string_view name) const {
    return !patterns_.empty() && (ascii_traits(name) & kSensitive) != 0;
}

int Redaction::ascii_traits(std::string_view name) const {
    // The same few names come again and again (the keys in the reprs of a
    // program's dicts, the texts passed to its setters): their traits are
    // kept by their bytes.
    RememberedAsciiName* entry = nullptr;
    if (name.size() <= kLongestRememberedAsciiName) {
        if (!ascii_names_) {
            ascii_names_ = std::make_unique<std::array<RememberedAsciiName, kRememberedAsciiNames>>();
        }
        uint64_t hash = 14695981039346656037ull;
        for (const char c : name) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        entry = &(*ascii_names_)[hash % kRememberedAsciiNames];
        if (entry->known && entry->name == name) {
            return entry->traits;
        }
    }
    folded_.clear();
    word_spans_.clear();
    split_words(static_cast<Py_ssize_t>(name.size()), [name](Py_ssize_t i) { return static_cast<Py_UCS4>(name[i]); },
                [&](Py_ssize_t start, Py_ssize_t end) {
                    const size_t folded_start = folded_.size();
                    for (Py_ssize_t i = start; i < end; ++i) {
                        folded_.push_back(ascii_lower(static_cast<unsigned char>(name[i])));
                    }
                    word_spans_.emplace_back(folded_start, folded_.size());
                    return true;
                });
    const int traits = traits_of_words();
    if (entry != nullptr) {
        entry->name.assign(name);
        entry->known = true;
        entry->traits = traits;
    }
    return traits;
}

int Redaction::traits_of_words() const {
    const size_t count = word_spans_.size();
    auto word = [this](size_t i) {
        return std::string_view(folded_).substr(word_spans_[i].first, word_spans_[i].second - word_spans_[i].first);
    };
    int traits = 0;
    if (count > 0 && std::find(kSetterVerbs.begin(), kSetterVerbs.end(), word(0)) != kSetterVerbs.end()) {
        traits |= kSetter;
    }
    if (matches_every_name_) {
        return traits | kSensitive;
    }
    for (const NamePattern& pattern : patterns_) {
        const size_t size = pattern.words.size();
        if (size > count) {
            continue;
        }
        for (size_t start = pattern.at_end ? count - size : 0; start + size <= count; ++start) {
            bool matched = true;
            if (pattern.compound) {
                matched = word(start).ends_with(pattern.words[0]);
            } else {
                for (size_t k = 0; k < size && matched; ++k) {
                    matched = word(start + k) == pattern.words[k];
                }
            }
            if (matched) {
                return traits | kSensitive;
            }
        }
    }
    return traits;
}

void Redaction::remember_secret(PyObject* value) const {
    // Numbers, None, bools, empty tuples and short texts are too often shared
    // objects ("", "x", interned words) to stand for one secret.
    const bool shared = value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
                        PyFloat_CheckExact(value) ||
                        (PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) < kShortestRememberedSecret) ||
                        (PyBytes_CheckExact(value) && PyBytes_GET_SIZE(value) < kShortestRememberedSecret) ||
                        (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 0);
    if (!remembers_secrets_ || shared) {
        return;
    }
    if (!secrets_) {
        secrets_ = std::make_unique<std::array<PyObject*, kRememberedSecrets>>();
    }
    // Four places per value, newest first: the oldest of them makes room.
    PyObject** places = secrets_->data() + secret_slot(value);
    for (size_t i = 0; i < kSecretWays; ++i) {
        if (places[i] == value) {
            return;
        }
    }
    PyObject* replaced = places[kSecretWays - 1];
    for (size_t i = kSecretWays - 1; i > 0; --i) {
        places[i] = places[i - 1];
    }
    places[0] = Py_NewRef(value);
    secrets_held_ = 1;
    Py_XDECREF(replaced);
}

int Redaction::has_sensitive_variables(PyCodeObject* code) const {
    if (patterns_.empty()) {
        return 0;
    }
    if (!codes_) {
        codes_ = std::make_unique<std::array<RememberedCode, kRememberedCodes>>();
    }
    auto* key = reinterpret_cast<PyObject*>(code);
    RememberedCode& entry = (*codes_)[(reinterpret_cast<uintptr_t>(key) >> 4) % kRememberedCodes];
    if (entry.code == key) {
        return entry.has_sensitive_variables ? 1 : 0;
    }
    bool found = false;
    for (PyObject* (*get_names)(PyCodeObject*) : {PyCode_GetVarnames, PyCode_GetCellvars}) {
        OwnedRef variable_names = OwnedRef::steal(get_names(code));
        if (!variable_names || !PyTuple_Check(variable_names.get())) {
            return variable_names ? 0 : -1;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(variable_names.get()) && !found; ++i) {
            PyObject* name = PyTuple_GET_ITEM(variable_names.get(), i);
            const int sensitive = PyUnicode_CheckExact(name) ? is_sensitive_name(name) : 0;
            if (sensitive < 0) {
                return -1;
            }
            found = sensitive == 1;
        }
    }
    PyObject* replaced = entry.code;
    entry.code = Py_NewRef(key);
    entry.has_sensitive_variables = found;
    Py_XDECREF(replaced);
    return found ? 1 : 0;
}

size_t Redaction::secret_slot(PyObject* value) {
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value) >> 4);
    return static_cast<size_t>((address * 0x9E3779B97F4A7C15ull) >> 40) % (kRememberedSecrets / kSecretWays) *
           kSecretWays;
}

bool Redaction::find_remembered_secret(PyObject* value) const {
    const PyObject* const* places = secrets_->data() + secret_slot(value);
    return places[0] == value || places[1] == value || places[2] == value || places[3] == value;
}

// ---------------------------------------------------------------- shapes

namespace {

// The characters of a str (whatever its storage width), or of bytes read as Latin-1.
class TextView {
public:
    explicit TextView(PyObject* text)
        : kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), length_(PyUnicode_GET_LENGTH(text)) {}
    TextView(const char* bytes, Py_ssize_t length) : kind_(PyUnicode_1BYTE_KIND), data_(bytes), length_(length) {}

    Py_ssize_t length() const { return length_; }
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    TextView prefix(Py_ssize_t length) const {
        TextView view = *this;
        view.length_ = length < length_ ? length : length_;
        return view;
    }

    // Whether the ASCII `word` stands at `i`, exactly or ignoring the case of ASCII letters.
    bool has_at(Py_ssize_t i, std::string_view word, bool ignore_case = false) const {
        if (i < 0 || length_ - i < static_cast<Py_ssize_t>(word.size())) {
            return false;
        }
        for (size_t k = 0; k < word.size(); ++k) {
            Py_UCS4 c = at(i + static_cast<Py_ssize_t>(k));
            if (ignore_case && c >= 'A' && c <= 'Z') {
                c += 'a' - 'A';
            }
            if (c != static_cast<unsigned char>(word[k])) {
                return false;
            }
        }
        return true;
    }
    // The first position from `from` where `word` stands, or -1.
    Py_ssize_t find(std::string_view word, Py_ssize_t from) const {
        for (Py_ssize_t i = from; i + static_cast<Py_ssize_t>(word.size()) <= length_; ++i) {
            if (at(i) == static_cast<unsigned char>(word[0]) && has_at(i, word)) {
                return i;
            }
        }
        return -1;
    }
    // The first position from `from` whose character `wanted` holds (ASCII
    // only), or the length: a tight loop per storage width, as most
    // characters of most texts are passed over.
    Py_ssize_t find_any(const std::array<bool, 128>& wanted, Py_ssize_t from) const {
        switch (kind_) {
        case PyUnicode_1BYTE_KIND:
            return find_any_in(static_cast<const Py_UCS1*>(data_), wanted, from);
        case PyUnicode_2BYTE_KIND:
            return find_any_in(static_cast<const Py_UCS2*>(data_), wanted, from);
        default:
            return find_any_in(static_cast<const Py_UCS4*>(data_), wanted, from);
        }
    }
    // The first position from `from` that holds `c`, or -1.
    Py_ssize_t find_char(Py_UCS4 c, Py_ssize_t from) const {
        for (Py_ssize_t i = from; i < length_; ++i) {
            if (at(i) == c) {
                return i;
            }
        }
        return -1;
    }

private:
    template <class Char>
    Py_ssize_t find_any_in(const Char* chars, const std::array<bool, 128>& wanted, Py_ssize_t from) const {
        while (from < length_ && !(chars[from] < 128 && wanted[chars[from]])) {
            ++from;
        }
        return from;
    }

    int kind_;
    const void* data_;
    Py_ssize_t length_;
};

struct Span {
    Py_ssize_t start;
    Py_ssize_t end;
    bool operator<(const Span& other) const {
        return start != other.start ? start < other.start : end < other.end;
    }
};
using Spans = std::vector<Span>;

bool is_ascii_alnum(Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_blank(Py_UCS4 c) { return c == ' ' || c == '\t'; }
bool is_quote(Py_UCS4 c) { return c == '"' || c == '\''; }
bool is_key_line_char(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; }
bool is_token_char(Py_UCS4 c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}
bool is_base64url_char(Py_UCS4 c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_scheme_char(Py_UCS4 c) { return is_ascii_alnum(c) || c == '+' || c == '.' || c == '-'; }
bool is_name_char(Py_UCS4 c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool ends_value(Py_UCS4 c) {
    return is_space(c) || c == ',' || c == ';' || c == '&' || c == ')' || c == ']' || c == '}' || c == '<' ||
           c == '>' || is_quote(c);
}
bool ends_url_part(Py_UCS4 c) { return c == '/' || c == '?' || c == '#' || is_space(c); }

// The end of "<WORDS>PRIVATE KEY[ BLOCK]-----" starting at `at`, or -1.
Py_ssize_t key_line_end(const TextView& text, Py_ssize_t at) {
    Py_ssize_t end = at;
    while (end < text.length() && is_key_line_char(text.at(end))) {
        ++end;
    }
    const bool names_a_key = (end - at >= 11 && text.has_at(end - 11, "PRIVATE KEY")) ||
                             (end - at >= 17 && text.has_at(end - 17, "PRIVATE KEY BLOCK"));
    return names_a_key && text.has_at(end, "-----") ? end + 5 : -1;
}

// The bodies of "-----BEGIN ... PRIVATE KEY-----" blocks, up to the first
// matching end line, or to the end of the text when there is none.
void private_key_bodies(const TextView& text, const Redaction&, Spans& spans) {
    Py_ssize_t from = 0;
    for (;;) {
        const Py_ssize_t begin = text.find("-----BEGIN ", from);
        if (begin < 0) {
            return;
        }
        const Py_ssize_t body = key_line_end(text, begin + 11);
        if (body < 0) {
            from = begin + 1;
            continue;
        }
        Py_ssize_t end = text.find("-----END ", body);
        Py_ssize_t after = -1;
        while (end >= 0 && (after = key_line_end(text, end + 9)) < 0) {
            end = text.find("-----END ", end + 1);
        }
        if (end < 0) {
            spans.push_back({body, text.length()});
            return;
        }
        spans.push_back({body, end});
        from = after;
    }
}

// The tokens after a word "bearer" (any case) and spaces or tabs.
void bearer_tokens(const TextView& text, const Redaction&, Spans& spans) {
    Py_ssize_t at = 0;
    while (at < text.length()) {
        if (text.has_at(at, "bearer", true) && (at == 0 || !is_ascii_alnum(text.at(at - 1)))) {
            Py_ssize_t token = at + 6;
            while (token < text.length() && is_blank(text.at(token))) {
                ++token;
            }
            Py_ssize_t end = token;
            while (end < text.length() && is_token_char(text.at(end))) {
                ++end;
            }
            if (token > at + 6 && end > token) {
                spans.push_back({token, end});
                at = end;
                continue;
            }
        }
        ++at;
    }
}

// The passwords of "scheme://user:password@host": what lies between the
// first ":" after the user and the last "@" before the path.
void url_passwords(const TextView& text, const Redaction&, Spans& spans) {
    Py_ssize_t floor = 0;  // a match starts at or after the end of the previous one
    for (Py_ssize_t slashes = text.find("://", 0); slashes >= 0; slashes = text.find("://", slashes + 1)) {
        if (slashes - 1 < floor || !is_scheme_char(text.at(slashes - 1))) {
            continue;
        }
        Py_ssize_t colon = slashes + 3;
        while (colon < text.length() && text.at(colon) != ':' && text.at(colon) != '@' &&
               !ends_url_part(text.at(colon))) {
            ++colon;
        }
        if (colon >= text.length() || text.at(colon) != ':') {
            continue;
        }
        Py_ssize_t last_at = -1;
        for (Py_ssize_t i = colon + 1; i < text.length() && !ends_url_part(text.at(i)); ++i) {
            if (text.at(i) == '@') {
                last_at = i;
            }
        }
        if (last_at <= colon + 1) {
            continue;
        }
        spans.push_back({colon + 1, last_at});
        floor = last_at + 1;
        slashes = last_at;
    }
}

// Whether an AWS access key id starts at `at`: "AKIA" (or "ASIA", "ABIA",
// "ACCA") and 16 capitals or digits.
bool is_aws_key_id_at(const TextView& text, Py_ssize_t at) {
    if (!(text.has_at(at, "AKIA") || text.has_at(at, "ASIA") || text.has_at(at, "ABIA") || text.has_at(at, "ACCA")) ||
        text.length() - at < 20) {
        return false;
    }
    for (Py_ssize_t i = at + 4; i < at + 20; ++i) {
        const Py_UCS4 c = text.at(i);
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// AWS access key ids standing as words of their own.
void aws_key_ids(const TextView& text, const Redaction&, Spans& spans) {
    for (Py_ssize_t at = 0; at + 20 <= text.length(); ++at) {
        if (text.at(at) == 'A' && (at == 0 || !is_ascii_alnum(text.at(at - 1))) && is_aws_key_id_at(text, at) &&
            (at + 20 == text.length() || !is_ascii_alnum(text.at(at + 20)))) {
            spans.push_back({at, at + 20});
            at += 19;
        }
    }
}

// The end of a run of base64url characters from `at`.
Py_ssize_t base64url_end(const TextView& text, Py_ssize_t at) {
    while (at < text.length() && is_base64url_char(text.at(at))) {
        ++at;
    }
    return at;
}

// JSON web tokens: "eyJ..." "." "eyJ..." "." and a signature (maybe empty).
void json_web_tokens(const TextView& text, const Redaction&, Spans& spans) {
    for (Py_ssize_t at = 0; at + 3 <= text.length(); ++at) {
        if (!text.has_at(at, "eyJ") || (at > 0 && is_base64url_char(text.at(at - 1)))) {
            continue;
        }
        const Py_ssize_t header_end = base64url_end(text, at + 3);
        if (header_end == at + 3 || !text.has_at(header_end, ".eyJ")) {
            continue;
        }
        const Py_ssize_t claims_end = base64url_end(text, header_end + 4);
        if (claims_end == header_end + 4 || !text.has_at(claims_end, ".")) {
            continue;
        }
        const Py_ssize_t end = base64url_end(text, claims_end + 1);
        spans.push_back({at, end});
        at = end - 1;
    }
}

// Where the name of a "name=value" or "name: value" pair whose separator is
// at `at` starts and ends (the name may be quoted and followed by blanks).
Span pair_name(const TextView& text, Py_ssize_t at) {
    Py_ssize_t end = at;
    while (end > 0 && is_blank(text.at(end - 1))) {
        --end;
    }
    if (end > 0 && is_quote(text.at(end - 1))) {
        --end;
    }
    Py_ssize_t start = end;
    while (start > 0 && is_name_char(text.at(start - 1))) {
        --start;
    }
    return {start, end};
}

// Whether the separator at `at` may join a pair: not "==", nor the "://" of a URL.
bool is_pair_separator(const TextView& text, Py_ssize_t at) {
    const Py_UCS4 c = text.at(at);
    return (c == '=' && !text.has_at(at + 1, "=")) || (c == ':' && !text.has_at(at + 1, "//"));
}

// Whether the pair whose separator is at `at` has a name the rules mask.
bool has_sensitive_pair_name(const TextView& text, Py_ssize_t at, const Redaction& rules) {
    const Span name = pair_name(text, at);
    if (name.start == name.end) {
        return false;
    }
    char small[64];
    std::string large;
    char* ascii = small;
    const auto length = static_cast<size_t>(name.end - name.start);
    if (length > sizeof small) {
        large.resize(length);
        ascii = large.data();
    }
    for (size_t i = 0; i < length; ++i) {
        ascii[i] = static_cast<char>(text.at(name.start + static_cast<Py_ssize_t>(i)));
    }
    return rules.is_sensitive_ascii_name(std::string_view(ascii, length));
}

// Past a scheme word ("Basic", "Bearer", "Digest", "Token") and its blanks at `at`, if one stands there.
Py_ssize_t after_scheme(const TextView& text, Py_ssize_t at) {
    for (std::string_view scheme : {"bearer", "basic", "digest", "token"}) {
        const Py_ssize_t end = at + static_cast<Py_ssize_t>(scheme.size());
        if (text.has_at(at, scheme, true) && end < text.length() && is_blank(text.at(end))) {
            Py_ssize_t past = end;
            while (past < text.length() && is_blank(text.at(past))) {
                ++past;
            }
            return past;
        }
    }
    return at;
}

// The values of "name=value" and "name: value" pairs whose name is sensitive:
// a quoted value up to its closing quote, any other up to a blank or
// punctuation that ends it.
void named_values(const TextView& text, const Redaction& rules, Spans& spans) {
    if (!rules.masks_names()) {
        return;
    }
    const Py_ssize_t length = text.length();
    for (Py_ssize_t at = 0; at < length; ++at) {
        const Py_UCS4 c = text.at(at);
        if ((c != '=' && c != ':') || !is_pair_separator(text, at) || !has_sensitive_pair_name(text, at, rules)) {
            continue;
        }
        Py_ssize_t start = at + 1;
        while (start < length && is_blank(text.at(start))) {
            ++start;
        }
        Py_ssize_t end = 0;
        if (start < length && is_quote(text.at(start))) {
            end = text.find_char(text.at(start), start + 1);
            ++start;
            end = end < 0 ? length : end;
        } else {
            start = after_scheme(text, start);
            end = start;
            while (end < length && !ends_value(text.at(end))) {
                ++end;
            }
        }
        if (end > start) {
            spans.push_back({start, end});
        }
    }
}

// The secret parts of every shape in `text`: sorted, and those that overlap
// or touch joined.
Spans credential_spans(const TextView& text, const Redaction& rules) {
    Spans spans;
    for (auto find : {private_key_bodies, bearer_tokens, url_passwords, aws_key_ids, json_web_tokens, named_values}) {
        find(text, rules, spans);
    }
    std::sort(spans.begin(), spans.end());
    Spans joined;
    for (const Span& span : spans) {
        if (!joined.empty() && span.start <= joined.back().end) {
            joined.back().end = std::max(joined.back().end, span.end);
        } else {
            joined.push_back(span);
        }
    }
    return joined;
}

// `text` with each span replaced by the mark (new reference).
PyObject* replace_spans(PyObject* text, const Spans& spans) {
    OwnedRef pieces = OwnedRef::steal(PyList_New(0));
    if (!pieces) {
        return nullptr;
    }
    Py_ssize_t kept_from = 0;
    auto keep = [&](Py_ssize_t end) {
        OwnedRef piece = OwnedRef::steal(PyUnicode_Substring(text, kept_from, end));
        return piece && PyList_Append(pieces.get(), piece.get()) == 0;
    };
    for (const Span& span : spans) {
        if (!keep(span.start) || PyList_Append(pieces.get(), names().redaction_mark) < 0) {
            return nullptr;
        }
        kept_from = span.end;
    }
    if (!keep(PyUnicode_GET_LENGTH(text))) {
        return nullptr;
    }
    OwnedRef empty = OwnedRef::steal(PyUnicode_FromStringAndSize("", 0));
    return empty ? PyUnicode_Join(empty.get(), pieces.get()) : nullptr;
}

// Whether any shape may start in `text`: a cheap scan for what each one
// starts with, that looks closer only at a pair's separator.
bool may_hold_shape(const TextView& text, const Redaction& rules) {
    static constexpr std::array<bool, 128> kShapeStarts = [] {
        std::array<bool, 128> starts{};
        for (char c : std::string_view(":=-bBAe")) {
            starts[static_cast<size_t>(c)] = true;
        }
        return starts;
    }();
    const Py_ssize_t length = text.length();
    for (Py_ssize_t i = text.find_any(kShapeStarts, 0); i < length; i = text.find_any(kShapeStarts, i + 1)) {
        switch (text.at(i)) {
        case ':':
            if (text.has_at(i, "://") || (rules.masks_names() && is_pair_separator(text, i) &&
                                          has_sensitive_pair_name(text, i, rules))) {
                return true;
            }
            break;
        case '=':
            if (rules.masks_names() && is_pair_separator(text, i) && has_sensitive_pair_name(text, i, rules)) {
                return true;
            }
            break;
        case '-':
            if (text.has_at(i, "-----BEGIN ")) {
                return true;
            }
            break;
        case 'b':
        case 'B':
            if (text.has_at(i, "bearer", true)) {
                return true;
            }
            break;
        case 'A':
            if (is_aws_key_id_at(text, i)) {
                return true;
            }
            break;
        case 'e':
            if (text.has_at(i, "eyJ")) {
                return true;
            }
            break;
        default:
            break;
        }
    }
    return false;
}

}  // namespace

bool ascii_name_may_hold_credential_shape(std::string_view name) {
    static constexpr std::string_view kPieces[] = {"://", "-----BEGIN", "AKIA", "ASIA", "ABIA", "ACCA", "eyJ", "=", ":"};
    for (std::string_view piece : kPieces) {
        if (name.find(piece) != std::string_view::npos) {
            return true;
        }
    }
    const TextView view(name.data(), static_cast<Py_ssize_t>(name.size()));
    for (Py_ssize_t i = 0; i < view.length(); ++i) {
        if (view.has_at(i, "bearer", true)) {
            return true;
        }
    }
    return false;
}

bool Redaction::may_hold_credential_shape(PyObject* text, Py_ssize_t length) const {
    return may_hold_shape(TextView(text).prefix(length), *this);
}

bool Redaction::bytes_may_hold_credential_shape(const char* data, Py_ssize_t length) const {
    return may_hold_shape(TextView(data, length), *this);
}

OwnedRef Redaction::mask_credential_shapes(PyObject* text) const {
    if (compat::unicode_ready(text) < 0) {
        return OwnedRef();
    }
    const Spans spans = credential_spans(TextView(text), *this);
    return spans.empty() ? OwnedRef::borrow(text) : OwnedRef::steal(replace_spans(text, spans));
}

OwnedRef Redaction::mask_credential_shapes_in_bytes(PyObject* bytes) const {
    const char* data = PyBytes_AS_STRING(bytes);
    const Py_ssize_t length = PyBytes_GET_SIZE(bytes);
    const Spans spans = credential_spans(TextView(data, length), *this);
    if (spans.empty()) {
        return OwnedRef::borrow(bytes);
    }
    std::string masked;
    Py_ssize_t kept_from = 0;
    for (const Span& span : spans) {
        masked.append(data + kept_from, static_cast<size_t>(span.start - kept_from));
        masked.append(kRedactionMark);
        kept_from = span.end;
    }
    masked.append(data + kept_from, static_cast<size_t>(length - kept_from));
    return OwnedRef::steal(PyBytes_FromStringAndSize(masked.data(), static_cast<Py_ssize_t>(masked.size())));
}

}  // namespace vesk
