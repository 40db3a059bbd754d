#include "values/redaction.h"

#include "cpython/compat.h"
#include "cpython/convert.h"
#include "cpython/interned.h"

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
}

Result<std::shared_ptr<const Redaction>> Redaction::from_setting(PyObject* setting) {
    auto made = from_setting_with_cache(setting, true);
    if (!made) {
        return made.take_error();
    }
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
    auto redaction = std::make_shared<Redaction>();
    redaction->remembers_names_ = remembers_names;
    redaction->masks_shapes_ = PyTuple_GET_ITEM(rules.get(), 1) == Py_True;
    PyObject* patterns = PyTuple_GET_ITEM(rules.get(), 0);
    redaction->patterns_.reserve(static_cast<size_t>(PyTuple_GET_SIZE(patterns)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(patterns); ++i) {
        PyObject* pattern = PyTuple_GET_ITEM(patterns, i);
        if (!PyUnicode_Check(pattern)) {
            return Error::fault("A redaction pattern is a str.");
        }
        auto bytes = surrogate_utf8(pattern);
        if (!bytes) {
            return bytes.take_error();
        }
        redaction->patterns_.push_back(bytes.take());
    }
    for (const std::string& pattern : redaction->patterns_) {
        if (pattern.empty()) {
            redaction->matches_every_name_ = true;
        } else {
            redaction->patterns_by_first_byte_[static_cast<uint8_t>(pattern[0])].push_back(&pattern);
        }
    }
    return redaction;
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

bool Redaction::matches_folded(std::string_view folded) const {
    if (matches_every_name_) {
        return true;
    }
    for (size_t at = 0; at < folded.size(); ++at) {
        for (const std::string* pattern : patterns_by_first_byte_[static_cast<uint8_t>(folded[at])]) {
            if (folded.size() - at >= pattern->size() &&
                std::memcmp(folded.data() + at, pattern->data(), pattern->size()) == 0) {
                return true;
            }
        }
    }
    return false;
}

int Redaction::is_sensitive_name(PyObject* key) const {
    if (patterns_.empty()) {
        return 0;
    }
    if (!remembers_names_) {
        return match_name(key);
    }
    if (!remembered_) {
        remembered_ = std::make_unique<std::array<RememberedName, kRememberedNames>>();
    }
    RememberedName& entry = (*remembered_)[(reinterpret_cast<uintptr_t>(key) >> 4) % kRememberedNames];
    if (entry.name == key) {
        return entry.sensitive ? 1 : 0;
    }
    const int sensitive = match_name(key);
    if (sensitive >= 0) {
        PyObject* replaced = entry.name;
        entry.name = Py_NewRef(key);
        entry.sensitive = sensitive == 1;
        Py_XDECREF(replaced);
    }
    return sensitive;
}

int Redaction::match_name(PyObject* key) const {
    if (compat::unicode_ready(key) < 0) {
        return -1;
    }
    if (PyUnicode_IS_ASCII(key)) {
        // Casefolding ASCII text is lowering its letters.
        const auto* data = static_cast<const char*>(PyUnicode_DATA(key));
        const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
        char small[64];
        std::string large;
        char* folded = small;
        if (length > sizeof small) {
            large.resize(length);
            folded = large.data();
        }
        for (size_t i = 0; i < length; ++i) {
            const char c = data[i];
            folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
        }
        return matches_folded(std::string_view(folded, length)) ? 1 : 0;
    }
    OwnedRef folded = OwnedRef::steal(PyObject_CallMethodNoArgs(key, names().casefold));
    if (!folded) {
        return -1;
    }
    auto bytes = surrogate_utf8(folded.get());
    if (!bytes) {
        std::move(bytes.take_error()).restore();
        return -1;
    }
    return matches_folded(bytes.value()) ? 1 : 0;
}

// ---------------------------------------------------------------- shapes

namespace {

// The characters of a str, read whatever its storage width.
class TextView {
public:
    explicit TextView(PyObject* text)
        : kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), length_(PyUnicode_GET_LENGTH(text)) {}

    Py_ssize_t length() const { return length_; }
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }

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

private:
    int kind_;
    const void* data_;
    Py_ssize_t length_;
};

struct Span {
    Py_ssize_t start;
    Py_ssize_t end;
};
using Spans = std::vector<Span>;

bool is_ascii_alnum(Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_key_line_char(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; }
bool is_token_char(Py_UCS4 c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}
bool is_scheme_char(Py_UCS4 c) { return is_ascii_alnum(c) || c == '+' || c == '.' || c == '-'; }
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
Spans private_key_bodies(const TextView& text) {
    Spans spans;
    Py_ssize_t from = 0;
    for (;;) {
        const Py_ssize_t begin = text.find("-----BEGIN ", from);
        if (begin < 0) {
            return spans;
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
            return spans;
        }
        spans.push_back({body, end});
        from = after;
    }
}

// The tokens after a word "bearer" (any case) and spaces or tabs.
Spans bearer_tokens(const TextView& text) {
    Spans spans;
    Py_ssize_t at = 0;
    while (at < text.length()) {
        if (text.has_at(at, "bearer", true) && (at == 0 || !is_ascii_alnum(text.at(at - 1)))) {
            Py_ssize_t token = at + 6;
            while (token < text.length() && (text.at(token) == ' ' || text.at(token) == '\t')) {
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
    return spans;
}

// The passwords of "scheme://user:password@host": what lies between the
// first ":" after the user and the last "@" before the path.
Spans url_passwords(const TextView& text) {
    Spans spans;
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
    return spans;
}

// `text` with each span replaced by the mark (new reference).
PyObject* replace_spans(PyObject* text, const Spans& spans) {
    OwnedRef pieces = OwnedRef::steal(PyList_New(0));
    OwnedRef mark = OwnedRef::steal(PyUnicode_FromStringAndSize(kRedactionMark.data(), kRedactionMark.size()));
    if (!pieces || !mark) {
        return nullptr;
    }
    Py_ssize_t kept_from = 0;
    auto keep = [&](Py_ssize_t end) {
        OwnedRef piece = OwnedRef::steal(PyUnicode_Substring(text, kept_from, end));
        return piece && PyList_Append(pieces.get(), piece.get()) == 0;
    };
    for (const Span& span : spans) {
        if (!keep(span.start) || PyList_Append(pieces.get(), mark.get()) < 0) {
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

}  // namespace

bool ascii_may_hold_credential_shape(std::string_view text) {
    // What every shape starts from: "://", "-----BEGIN " or "bearer" in any case.
    static constexpr auto kStarts = [] {
        std::array<bool, 256> starts{};
        starts[':'] = starts['-'] = starts['b'] = starts['B'] = true;
        return starts;
    }();
    const size_t size = text.size();
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!kStarts[c]) {
            continue;
        }
        const std::string_view rest = text.substr(i);
        if (c == ':' ? rest.starts_with("://")
            : c == '-' ? rest.starts_with("-----BEGIN ")
                       : rest.size() >= 6 && (rest[1] | 0x20) == 'e' && (rest[2] | 0x20) == 'a' &&
                             (rest[3] | 0x20) == 'r' && (rest[4] | 0x20) == 'e' && (rest[5] | 0x20) == 'r') {
            return true;
        }
    }
    return false;
}

bool may_hold_credential_shape(PyObject* text, Py_ssize_t length) {
    if (PyUnicode_IS_ASCII(text)) {
        return ascii_may_hold_credential_shape(
            std::string_view(static_cast<const char*>(PyUnicode_DATA(text)), static_cast<size_t>(length)));
    }
    const TextView view(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = view.at(i);
        if ((c == ':' && view.has_at(i, "://")) || (c == '-' && view.has_at(i, "-----BEGIN ")) ||
            ((c | 0x20) == 'b' && view.has_at(i, "bearer", true))) {
            return true;
        }
    }
    return false;
}

OwnedRef mask_credential_shapes(PyObject* text) {
    if (compat::unicode_ready(text) < 0) {
        return OwnedRef();
    }
    OwnedRef current = OwnedRef::borrow(text);
    // One pass per shape, each over the result of the one before.
    for (Spans (*find_spans)(const TextView&) : {private_key_bodies, bearer_tokens, url_passwords}) {
        const Spans spans = find_spans(TextView(current.get()));
        if (!spans.empty()) {
            current = OwnedRef::steal(replace_spans(current.get(), spans));
            if (!current || compat::unicode_ready(current.get()) < 0) {
                return OwnedRef();
            }
        }
    }
    return current;
}

}  // namespace vesk
