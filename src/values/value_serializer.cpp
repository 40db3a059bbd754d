#include "values/value_serializer.h"

#include "cpython/compat.h"
#include "cpython/interned.h"
#include "values/container_items.h"
#include "values/redaction.h"
#include "values/value_text.h"

#include <array>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace vesk {

namespace {

using value_text::kMaxText;
using value_text::ordinary_exception_pending;

constexpr int kMaxDepth = 5;              // container levels kept as structure
constexpr Py_ssize_t kMaxItems = 100;     // items kept of one container
constexpr int kMaxNodes = 1000;           // items kept in one value, all levels together
constexpr std::string_view kMoreKey = "...";

// ---------------------------------------------------------------- scalars

size_t utf8_width(Py_UCS4 c) {
    if (c < 0x80) {
        return 1;
    }
    if (c < 0x800) {
        return 2;
    }
    if (c >= 0xd800 && c <= 0xdfff) {
        return 6;  // a lone surrogate, written as the escape \udxxx
    }
    return c < 0x10000 ? 3 : 4;
}

void put_utf8(ByteBuffer& out, Py_UCS4 c) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (c < 0x80) {
        out.push_back(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
        const uint8_t bytes[] = {static_cast<uint8_t>(0xc0 | (c >> 6)), static_cast<uint8_t>(0x80 | (c & 0x3f))};
        out.insert(out.end(), bytes, bytes + 2);
    } else if (c >= 0xd800 && c <= 0xdfff) {
        const uint8_t bytes[] = {'\\', 'u', static_cast<uint8_t>(kHex[(c >> 12) & 15]),
                                 static_cast<uint8_t>(kHex[(c >> 8) & 15]), static_cast<uint8_t>(kHex[(c >> 4) & 15]),
                                 static_cast<uint8_t>(kHex[c & 15])};
        out.insert(out.end(), bytes, bytes + 6);
    } else if (c < 0x10000) {
        const uint8_t bytes[] = {static_cast<uint8_t>(0xe0 | (c >> 12)), static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3f)),
                                 static_cast<uint8_t>(0x80 | (c & 0x3f))};
        out.insert(out.end(), bytes, bytes + 3);
    } else {
        const uint8_t bytes[] = {static_cast<uint8_t>(0xf0 | (c >> 18)), static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3f)),
                                 static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3f)),
                                 static_cast<uint8_t>(0x80 | (c & 0x3f))};
        out.insert(out.end(), bytes, bytes + 4);
    }
}

// The first `length` characters of a str, then the ASCII `suffix`, as one
// MessagePack str: UTF-8, with each lone surrogate written as a backslash
// escape (as the reference's packer, set to "backslashreplace", does).
bool write_text(ByteBuffer& out, PyObject* text, Py_ssize_t length, std::string_view suffix = {}) {
    if (compat::unicode_ready(text) < 0) {
        return false;
    }
    BufferSink sink{out};
    const auto* suffix_bytes = reinterpret_cast<const uint8_t*>(suffix.data());
    if (PyUnicode_IS_ASCII(text)) {
        const auto* data = static_cast<const uint8_t*>(PyUnicode_DATA(text));
        write_str_header(sink, static_cast<size_t>(length) + suffix.size());
        sink.append(data, static_cast<size_t>(length));
        sink.append(suffix_bytes, suffix.size());
        return true;
    }
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    size_t size = suffix.size();
    for (Py_ssize_t i = 0; i < length; ++i) {
        size += utf8_width(PyUnicode_READ(kind, data, i));
    }
    write_str_header(sink, size);
    out.reserve(out.size() + size);
    for (Py_ssize_t i = 0; i < length; ++i) {
        put_utf8(out, PyUnicode_READ(kind, data, i));
    }
    sink.append(suffix_bytes, suffix.size());
    return true;
}

bool write_whole_text(ByteBuffer& out, PyObject* text) {
    return write_text(out, text, PyUnicode_GET_LENGTH(text));
}

// Writes a str just made (null: its making failed).
bool write_made_text(ByteBuffer& out, const OwnedRef& text) {
    return text && write_whole_text(out, text.get());
}

// Whether an ASCII module or class name, in the text "<module.Qualname object
// at 0x...>", may hold a piece of a credential shape: what stands between and
// after the names ("." and " object at 0x...>") holds none.
bool names_credential_shape(PyObject* ascii_name) {
    const std::string_view name(static_cast<const char*>(PyUnicode_DATA(ascii_name)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(ascii_name)));
    return ascii_name_may_hold_credential_shape(name);
}

// What the plain repr of a class's instances needs of the class: its module
// and qualified name, checked once (exact, ASCII str; the module not
// "builtins") and scanned once for credential shapes.
struct PlainReprClass {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;      // the class's version tag when this was made
    PyObject* module = nullptr;    // borrowed: the class's dict holds it while the version holds
    PyObject* qualname = nullptr;  // borrowed: compared with the class's own at each use
    bool names_may_hold_shape = false;
};

// The checks of `write_plain_object_repr` that depend on the class alone;
// false when its instances need more than the plain steps.
bool describe_plain_repr_class(PyTypeObject* type, PlainReprClass& entry) {
    PyObject* module = PyDict_GetItemWithError(type->tp_dict, names().dunder_module);
    PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
    if (module == nullptr || !PyUnicode_CheckExact(module) || !PyUnicode_CheckExact(qualname) ||
        compat::unicode_ready(module) < 0 || compat::unicode_ready(qualname) < 0 || !PyUnicode_IS_ASCII(module) ||
        !PyUnicode_IS_ASCII(qualname) || PyUnicode_CompareWithASCIIString(module, "builtins") == 0) {
        PyErr_Clear();
        return false;
    }
    entry.module = module;
    entry.qualname = qualname;
    entry.names_may_hold_shape = names_credential_shape(module) || names_credential_shape(qualname);
    return true;
}

// The class's entry, worked out again only when the class changed: any
// change of a class's attributes (`__module__`, `__repr__`, ...) gives it a
// new version tag, and a renamed class has another qualified name object. A
// class without a valid version tag is worked out at every use. Null when
// its instances need more than the plain steps. Only touched with the
// interpreter lock held.
const PlainReprClass* plain_repr_class(PyTypeObject* type) {
    static std::array<PlainReprClass, 512> cache;
    PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
    const bool versioned = compat::has_valid_version_tag(type);
    PlainReprClass& entry = cache[(reinterpret_cast<uintptr_t>(type) >> 4) % cache.size()];
    if (versioned && entry.type == type && entry.version == type->tp_version_tag && entry.qualname == qualname) {
        return &entry;
    }
    entry = PlainReprClass{};
    if (!describe_plain_repr_class(type, entry)) {
        entry = PlainReprClass{};
        return nullptr;
    }
    if (versioned) {
        entry.type = type;
        entry.version = type->tp_version_tag;
    }
    return &entry;
}

// What `write_plain_object_repr` needs of a class defined in C (a static
// type): whether its name is plain ASCII and may hold a piece of a
// credential shape. Such a class never changes its name, and lives as long
// as the interpreter.
struct StaticReprClass {
    PyTypeObject* type = nullptr;
    bool plain_name = false;
    bool name_may_hold_shape = false;
};

const StaticReprClass& static_repr_class(PyTypeObject* type) {
    static std::array<StaticReprClass, 256> cache;
    StaticReprClass& entry = cache[(reinterpret_cast<uintptr_t>(type) >> 4) % cache.size()];
    if (entry.type != type) {
        const std::string_view name(type->tp_name);
        entry.type = type;
        entry.plain_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return c > ' ' && c < 0x7f;
        });
        entry.name_may_hold_shape = entry.plain_name && ascii_name_may_hold_credential_shape(name);
    }
    return entry;
}

// Writes "<" + `names` + " object at 0x...>" as a str; false, with nothing
// written, past the text bound. `names` is ASCII.
bool write_object_at_text(ByteBuffer& out, PyObject* value, std::string_view module, std::string_view qualname) {
    // The address as the interpreter formats "%p" here: "0x" and lowercase
    // hexadecimal digits without leading zeros.
    char address[2 + 2 * sizeof(uintptr_t)] = {'0', 'x'};
    const auto [digits_end, ignored] =
        std::to_chars(address + 2, address + sizeof address, reinterpret_cast<uintptr_t>(value), 16);
    const std::string_view shown(address, static_cast<size_t>(digits_end - address));
    constexpr std::string_view kObjectAt = " object at ";
    const size_t dot = module.empty() ? 0 : 1;
    const size_t length = 1 + module.size() + dot + qualname.size() + kObjectAt.size() + shown.size() + 1;
    if (length > static_cast<size_t>(kMaxText)) {
        return false;
    }
    BufferSink sink{out};
    write_str_header(sink, length);
    sink.push('<');
    if (dot != 0) {
        sink.append(reinterpret_cast<const uint8_t*>(module.data()), module.size());
        sink.push('.');
    }
    sink.append(reinterpret_cast<const uint8_t*>(qualname.data()), qualname.size());
    sink.append(reinterpret_cast<const uint8_t*>(kObjectAt.data()), kObjectAt.size());
    sink.append(reinterpret_cast<const uint8_t*>(shown.data()), shown.size());
    sink.push('>');
    return true;
}

std::string_view ascii_view(PyObject* ascii_text) {
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(ascii_text)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(ascii_text)));
}

// The text `object.__repr__` gives for an instance of a class whose repr it
// is, written without making a str: "<module.Qualname object at 0x...>" for
// a class defined in Python (instances of user classes are most of what the
// serializers show as text), "<tp_name object at 0x...>" for one defined in
// C (the iterators in a generator's locals: `object.__repr__` splits a C
// class's name into module and name at its last dot and joins them again).
// False, with nothing written, when the value is not such an instance or the
// text would need more than the plain steps (a text past the bound, a
// module that is not text or is "builtins", a name that is not plain ASCII,
// a text with a credential shape to mask).
bool write_plain_object_repr(ByteBuffer& out, PyObject* value, const Redaction& redaction) {
    PyTypeObject* type = Py_TYPE(value);
    if (type->tp_repr != PyBaseObject_Type.tp_repr) {
        return false;
    }
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        const StaticReprClass& described = static_repr_class(type);
        if (!described.plain_name || (redaction.masks_shapes() && described.name_may_hold_shape)) {
            return false;
        }
        return write_object_at_text(out, value, {}, type->tp_name);
    }
    const PlainReprClass* described = plain_repr_class(type);
    if (described == nullptr || (redaction.masks_shapes() && described->names_may_hold_shape)) {
        return false;
    }
    return write_object_at_text(out, value, ascii_view(described->module), ascii_view(described->qualname));
}

// A text made for a value (an exact str; null when its making failed), its
// credential shapes masked when the rules say so.
bool write_value_text(ByteBuffer& out, OwnedRef text, const Redaction& redaction) {
    if (!text || compat::unicode_ready(text.get()) < 0) {
        return false;
    }
    if (redaction.masks_shapes() && redaction.may_hold_credential_shape(text.get(), PyUnicode_GET_LENGTH(text.get()))) {
        text = redaction.mask_credential_shapes(text.get());
        if (!text) {
            return false;
        }
    }
    return write_whole_text(out, text.get());
}

bool write_bounded_text(ByteBuffer& out, PyObject* value, const Redaction& redaction) {
    if (write_plain_object_repr(out, value, redaction)) {
        return true;
    }
    return write_value_text(out, value_text::bounded_text(value, redaction), redaction);
}

// The kept text of a str whose first characters hold a credential shape:
// the str itself, or its first characters and the cut mark, masked.
bool write_masked_str(ByteBuffer& out, PyObject* text, Py_ssize_t length, const Redaction& redaction) {
    if (length <= kMaxText) {
        return write_value_text(out, OwnedRef::borrow(text), redaction);
    }
    OwnedRef prefix = OwnedRef::steal(PyUnicode_Substring(text, 0, kMaxText));
    OwnedRef mark = prefix ? value_text::cut_mark(length, "characters") : OwnedRef();
    return mark && write_value_text(out, OwnedRef::steal(PyUnicode_Concat(prefix.get(), mark.get())), redaction);
}

// A str longer than the text bound keeps its first characters and the cut mark.
bool write_bounded_str(ByteBuffer& out, PyObject* text, const Redaction& redaction) {
    if (compat::unicode_ready(text) < 0) {
        return false;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (redaction.masks_shapes() && redaction.may_hold_credential_shape(text, length < kMaxText ? length : kMaxText)) {
        return write_masked_str(out, text, length, redaction);
    }
    if (length <= kMaxText) {
        return write_text(out, text, length);
    }
    OwnedRef mark = value_text::cut_mark(length, "characters");
    if (!mark) {
        return false;
    }
    Py_ssize_t mark_size = 0;
    const char* mark_bytes = PyUnicode_AsUTF8AndSize(mark.get(), &mark_size);  // ASCII
    return mark_bytes != nullptr &&
           write_text(out, text, kMaxText, std::string_view(mark_bytes, static_cast<size_t>(mark_size)));
}

bool write_bounded_bytes(ByteBuffer& out, PyObject* bytes, const Redaction& redaction);

// bytes whose first bytes hold a credential shape: the bytes, or their first
// bytes and the cut mark, masked.
bool write_masked_bytes(ByteBuffer& out, PyObject* bytes, const Redaction& redaction) {
    OwnedRef kept = OwnedRef::borrow(bytes);
    const Py_ssize_t length = PyBytes_GET_SIZE(bytes);
    if (length > kMaxText) {
        OwnedRef mark = value_text::cut_mark(length, "bytes");
        Py_ssize_t mark_size = 0;
        const char* mark_bytes = mark ? PyUnicode_AsUTF8AndSize(mark.get(), &mark_size) : nullptr;
        if (mark_bytes == nullptr) {
            return false;
        }
        kept = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, kMaxText + mark_size));
        if (!kept) {
            return false;
        }
        std::memcpy(PyBytes_AS_STRING(kept.get()), PyBytes_AS_STRING(bytes), static_cast<size_t>(kMaxText));
        std::memcpy(PyBytes_AS_STRING(kept.get()) + kMaxText, mark_bytes, static_cast<size_t>(mark_size));
    }
    OwnedRef masked = redaction.mask_credential_shapes_in_bytes(kept.get());
    if (!masked) {
        return false;
    }
    BufferSink sink{out};
    write_bin(sink, reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(masked.get())),
              static_cast<size_t>(PyBytes_GET_SIZE(masked.get())));
    return true;
}

// bytes longer than the text bound keep their first bytes and the cut mark.
bool write_bounded_bytes(ByteBuffer& out, PyObject* bytes, const Redaction& redaction) {
    if (redaction.masks_shapes() &&
        redaction.bytes_may_hold_credential_shape(PyBytes_AS_STRING(bytes),
                                                  std::min(PyBytes_GET_SIZE(bytes), kMaxText))) {
        return write_masked_bytes(out, bytes, redaction);
    }
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes));
    const Py_ssize_t length = PyBytes_GET_SIZE(bytes);
    BufferSink sink{out};
    if (length <= kMaxText) {
        write_bin(sink, data, static_cast<size_t>(length));
        return true;
    }
    OwnedRef mark = value_text::cut_mark(length, "bytes");
    if (!mark) {
        return false;
    }
    Py_ssize_t mark_size = 0;
    const char* mark_bytes = PyUnicode_AsUTF8AndSize(mark.get(), &mark_size);
    if (mark_bytes == nullptr) {
        return false;
    }
    write_bin_header(sink, static_cast<size_t>(kMaxText + mark_size));
    sink.append(data, static_cast<size_t>(kMaxText));
    sink.append(reinterpret_cast<const uint8_t*>(mark_bytes), static_cast<size_t>(mark_size));
    return true;
}

// An int within -2**63 .. 2**64 - 1 as a MessagePack integer; others as text.
bool write_int_or_text(ByteBuffer& out, PyObject* value, const Redaction& redaction) {
    BufferSink sink{out};
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
        if (number == -1 && PyErr_Occurred()) {
            return false;
        }
        write_int(sink, number);
        return true;
    }
    if (overflow > 0) {
        const unsigned long long unsigned_number = PyLong_AsUnsignedLongLong(value);
        if (!(unsigned_number == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            write_uint(sink, unsigned_number);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return false;
        }
        PyErr_Clear();
    }
    return write_bounded_text(out, value, redaction);
}

// None, a bool or a float: written as it is. False for anything else.
bool write_if_plain_scalar(ByteBuffer& out, PyObject* value) {
    BufferSink sink{out};
    if (PyFloat_CheckExact(value)) {
        write_f64(sink, PyFloat_AS_DOUBLE(value));
    } else if (value == Py_None) {
        write_nil(sink);
    } else if (value == Py_True || value == Py_False) {
        write_bool(sink, value == Py_True);
    } else {
        return false;
    }
    return true;
}

// The mark for an object that the rules masked by name before (a profiler's
// rules only). False for anything else.
bool write_if_remembered_secret(ByteBuffer& out, PyObject* value, const Redaction& redaction) {
    if (!redaction.is_remembered_secret(value)) {
        return false;
    }
    BufferSink sink{out};
    write_str(sink, kRedactionMark);
    return true;
}

bool is_builtin_sequence(PyObject* value) {
    return PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyAnySet_CheckExact(value);
}

// Whether the value's `__class__` is certainly its type: it is found the
// generic way and is `object`'s own descriptor, which no instance attribute
// can hide.
bool has_own_class(PyObject* value) {
    static PyObject* const object_class = compat::type_lookup(&PyBaseObject_Type, names().dunder_class);
    PyTypeObject* type = Py_TYPE(value);
    return type->tp_getattro == PyObject_GenericGetAttr &&
           compat::type_lookup(type, names().dunder_class) == object_class;
}

// `isinstance(value, dict)`, without calling Python code for values that
// cannot claim to be a dict: builtin leaves and sequences, and instances
// whose `__class__` is their type. -1 with an exception set.
int is_dict_instance(PyObject* value) {
    if (PyDict_Check(value)) {
        return 1;
    }
    if (PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyBytes_CheckExact(value) ||
        PyByteArray_CheckExact(value) || PyFloat_CheckExact(value) || value == Py_None || PyBool_Check(value) ||
        is_builtin_sequence(value) || has_own_class(value)) {
        return 0;
    }
    return PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyDict_Type));
}

// The items of a dict or dict subclass, as the dict's storage holds them:
// a subclass's own `__len__` is code of the program, and is not run.
Py_ssize_t dict_size(PyObject* dict) { return PyDict_GET_SIZE(dict); }

bool refuse_non_dict(PyObject* value) {
    PyErr_Format(PyExc_TypeError, "descriptor 'items' for 'dict' objects doesn't apply to a '%s' object",
                 Py_TYPE(value)->tp_name);
    return false;
}

// ---------------------------------------------------------------- containers

// Array and map headers are written once the count is known: one byte is
// kept for the header and widened when the count needs more.
class HeaderSlot {
public:
    explicit HeaderSlot(ByteBuffer& out) : out_(out), at_(out.size()) { out.push_back(0); }
    size_t body_start() const { return at_ + 1; }

    void finish_array(uint32_t count) { finish(count, msgpack::kFixarray, msgpack::kArray16); }
    void finish_map(uint32_t count) { finish(count, msgpack::kFixmap, msgpack::kMap16); }

private:
    void finish(uint32_t count, uint8_t fix_code, uint8_t code16) {
        // Containers keep at most kMaxItems + 1 entries: 16 bits always hold the count.
        if (count <= 15) {
            out_[at_] = static_cast<uint8_t>(fix_code | count);
            return;
        }
        out_[at_] = code16;
        const uint8_t size[] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
        out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(at_ + 1), size, size + 2);
    }

    ByteBuffer& out_;
    size_t at_;
};

// The entries of a map being written, so that keys which compare equal
// once they are text can be merged the way a dict merges them: the first
// key keeps its place, the last value wins.
class MapEntries {
public:
    struct Entry {
        PyObject* key;  // Owned: the str the key was written as.
        size_t key_at;
        size_t value_at;
        size_t end;
    };

    explicit MapEntries(ByteBuffer& out) : out_(out), header_(out) {}
    ~MapEntries() {
        for (size_t i = 0; i < count_; ++i) {
            Py_DECREF(entries_[i].key);
        }
    }
    MapEntries(const MapEntries&) = delete;
    MapEntries& operator=(const MapEntries&) = delete;

    // Starts an entry whose key is an exact str, written now.
    bool begin_str_key(PyObject* key, size_t key_at) {
        if (!write_whole_text(out_, key)) {
            return false;
        }
        add(Py_NewRef(key), key_at, out_.size());
        return true;
    }
    // Adds the entry whose value was written at `value_at` and whose key,
    // made afterwards (a text; null when its making failed), goes in front of it.
    bool add_with_key_after_value(OwnedRef key, size_t value_at) {
        if (!key) {
            return false;
        }
        ByteBuffer key_bytes;
        if (!write_whole_text(key_bytes, key.get())) {
            return false;
        }
        out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(value_at), key_bytes.begin(), key_bytes.end());
        add(key.release(), value_at, value_at + key_bytes.size());
        may_repeat_keys_ = true;
        return true;
    }
    void end_entry() { entries_[count_ - 1].end = out_.size(); }

    // The "..." entry that says how many items were left out.
    bool add_more_items(Py_ssize_t left_out) {
        OwnedRef key = OwnedRef::steal(PyUnicode_FromStringAndSize(kMoreKey.data(), kMoreKey.size()));
        if (!key) {
            return false;
        }
        for (size_t i = 0; i < count_ && !may_repeat_keys_; ++i) {
            may_repeat_keys_ = PyUnicode_Compare(entries_[i].key, key.get()) == 0;
        }
        const size_t key_at = out_.size();
        if (!write_whole_text(out_, key.get())) {
            return false;
        }
        add(key.release(), key_at, out_.size());
        if (!write_made_text(out_, value_text::more_items_text(left_out))) {
            return false;
        }
        end_entry();
        return true;
    }

    void finish() {
        if (may_repeat_keys_) {
            merge_equal_keys();
        }
        header_.finish_map(static_cast<uint32_t>(unique_count()));
    }

private:
    void add(PyObject* key, size_t key_at, size_t value_at) {
        entries_[count_++] = Entry{key, key_at, value_at, value_at};
    }

    size_t unique_count() const { return merged_count_ ? merged_count_ : count_; }

    void merge_equal_keys() {
        // For each kept entry: the entry whose key it shows and whose value it takes.
        std::array<std::pair<size_t, size_t>, kMaxItems + 1> kept;
        size_t kept_count = 0;
        for (size_t i = 0; i < count_; ++i) {
            size_t j = 0;
            while (j < kept_count && PyUnicode_Compare(entries_[kept[j].first].key, entries_[i].key) != 0) {
                ++j;
            }
            if (j < kept_count) {
                kept[j].second = i;
            } else {
                kept[kept_count++] = {i, i};
            }
        }
        if (kept_count == count_) {
            return;
        }
        ByteBuffer body;
        for (size_t k = 0; k < kept_count; ++k) {
            const Entry& key_entry = entries_[kept[k].first];
            const Entry& value_entry = entries_[kept[k].second];
            body.insert(body.end(), out_.begin() + static_cast<std::ptrdiff_t>(key_entry.key_at),
                        out_.begin() + static_cast<std::ptrdiff_t>(key_entry.value_at));
            body.insert(body.end(), out_.begin() + static_cast<std::ptrdiff_t>(value_entry.value_at),
                        out_.begin() + static_cast<std::ptrdiff_t>(value_entry.end));
        }
        out_.resize(header_.body_start());
        out_.insert(out_.end(), body.begin(), body.end());
        merged_count_ = kept_count;
    }

    ByteBuffer& out_;
    HeaderSlot header_;
    std::array<Entry, kMaxItems + 1> entries_;
    size_t count_ = 0;
    size_t merged_count_ = 0;
    bool may_repeat_keys_ = false;
};

// One entry of a dict: the value converted first, then the key, as the
// reference does; `write_value` writes the value, unless a str key names a
// secret: then the value is the redaction mark.
template <class WriteValue>
bool write_dict_entry(ByteBuffer& out, MapEntries& entries, PyObject* key, PyObject* item,
                      const Redaction& redaction, WriteValue write_value) {
    if (PyUnicode_CheckExact(key)) {
        if (!entries.begin_str_key(key, out.size())) {
            return false;
        }
        const int sensitive = redaction.is_sensitive_name(key);
        if (sensitive < 0) {
            return false;
        }
        if (sensitive) {
            redaction.remember_secret(item);
            BufferSink sink{out};
            write_str(sink, kRedactionMark);
        } else if (!write_value(item)) {
            return false;
        }
    } else {
        const size_t value_at = out.size();
        if (!write_value(item) || !entries.add_with_key_after_value(value_text::bounded_text(key), value_at)) {
            return false;
        }
    }
    entries.end_entry();
    return true;
}

// The "..." entry when the map holds more than `shown` items. Its size is
// asked twice, as the reference asks `len()` twice.
template <class Size>
bool write_more_entry_if_needed(MapEntries& entries, Size size_of_map, Py_ssize_t shown) {
    const Py_ssize_t size = size_of_map();
    if (size < 0) {
        return false;
    }
    if (size <= shown) {
        return true;
    }
    const Py_ssize_t size_again = size_of_map();
    return size_again >= 0 && entries.add_more_items(size_again - shown);
}

// A map of at most kMaxItems entries, its pairs taken from `items` (with
// `next(key, item)`) and its size from `size_of_map()`, each value written by
// `write_value`, then the "..." entry for the rest. `nodes_left`, when given,
// is the walk's budget: each item takes one, and the map ends when it is
// spent; the "..." entry then counts from the items written. Without a budget
// it counts from kMaxItems, as the lightweight form does.
template <class Items, class Size, class WriteValue>
bool write_map(ByteBuffer& out, Items& items, Size size_of_map, int* nodes_left, const Redaction& redaction,
               WriteValue write_value) {
    MapEntries entries(out);
    OwnedRef key;
    OwnedRef item;
    Py_ssize_t taken = 0;
    for (Py_ssize_t fetched = 0; fetched < kMaxItems; ++fetched) {
        const int found = items.next(key, item);
        if (found < 0) {
            return false;
        }
        if (found == 0 || (nodes_left != nullptr && --*nodes_left < 0)) {
            break;
        }
        ++taken;
        if (!write_dict_entry(out, entries, key.get(), item.get(), redaction, write_value)) {
            return false;
        }
    }
    if (!write_more_entry_if_needed(entries, size_of_map, nodes_left != nullptr ? taken : kMaxItems)) {
        return false;
    }
    entries.finish();
    return true;
}

// A dict (or dict subclass) as a map, as `write_map` writes it.
template <class WriteValue>
bool write_dict(ByteBuffer& out, PyObject* dict, int* nodes_left, const Redaction& redaction, WriteValue write_value) {
    if (!PyDict_Check(dict)) {
        return refuse_non_dict(dict);
    }
    DictItems items(dict);
    return write_map(out, items, [dict] { return dict_size(dict); }, nodes_left, redaction, write_value);
}

// The map of a `MapSource`, as `write_map` writes it.
template <class WriteValue>
bool write_source_map(ByteBuffer& out, MapSource& source, int* nodes_left, const Redaction& redaction,
                      WriteValue write_value) {
    return write_map(out, source, [&source] { return source.size(); }, nodes_left, redaction, write_value);
}

// ---------------------------------------------------------------- dump_msgpack

// The structure-keeping walk: values kept as MessagePack down to kMaxDepth
// levels, within a budget of kMaxNodes items for the whole value; a
// container already open further up is written as "<recursive TYPE>".
class PlainWalk {
public:
    PlainWalk(ByteBuffer& out, const Redaction& redaction) : out_(out), redaction_(redaction) {}

    // A map from `source` where the walk starts, as `value` walks a dict
    // there: its items one level down.
    bool top_map(MapSource& source) {
        return write_source_map(out_, source, &nodes_left_, redaction_,
                                [this](PyObject* item) { return value(item, kMaxDepth - 1); });
    }

    bool value(PyObject* value, int depth) {
        if (write_if_plain_scalar(out_, value) || write_if_remembered_secret(out_, value, redaction_)) {
            return true;
        }
        if (PyUnicode_CheckExact(value)) {
            return write_bounded_str(out_, value, redaction_);
        }
        if (PyBytes_CheckExact(value)) {
            return write_bounded_bytes(out_, value, redaction_);
        }
        if (PyByteArray_CheckExact(value)) {
            return write_value_text(out_, value_text::bytes_text(value), redaction_);
        }
        if (PyLong_CheckExact(value)) {
            return write_int_or_text(out_, value, redaction_);
        }
        const bool is_sequence = is_builtin_sequence(value);
        if (!is_sequence) {
            const int is_dict = is_dict_instance(value);
            if (is_dict < 0) {
                return false;
            }
            if (!is_dict) {
                return write_bounded_text(out_, value, redaction_);
            }
        }
        if (depth <= 0 || nodes_left_ <= 0) {
            return write_bounded_text(out_, value, redaction_);
        }
        if (is_open(value)) {
            return write_recursive_mark(value);
        }
        open_[open_count_++] = value;
        const bool written = is_sequence ? sequence(value, depth - 1) : dict(value, depth - 1);
        --open_count_;
        return written;
    }

private:
    bool is_open(PyObject* value) const {
        for (int i = 0; i < open_count_; ++i) {
            if (open_[i] == value) {
                return true;
            }
        }
        return false;
    }

    bool write_recursive_mark(PyObject* value) {
        OwnedRef name = OwnedRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                                         names().dunder_name));
        OwnedRef shown = OwnedRef::steal(name ? PyObject_Format(name.get(), nullptr) : nullptr);
        return shown && write_made_text(out_, OwnedRef::steal(PyUnicode_FromFormat("<recursive %U>", shown.get())));
    }

    bool sequence(PyObject* sequence, int depth) {
        HeaderSlot header(out_);
        SequenceItems items(sequence);
        OwnedRef item;
        uint32_t count = 0;
        for (Py_ssize_t fetched = 0; fetched < kMaxItems; ++fetched) {
            const int found = items.next(item);
            if (found < 0) {
                return false;
            }
            if (found == 0 || --nodes_left_ < 0) {
                break;
            }
            if (!value(item.get(), depth)) {
                return false;
            }
            ++count;
        }
        const Py_ssize_t size = builtin_sequence_size(sequence);
        if (size > static_cast<Py_ssize_t>(count)) {
            if (!write_made_text(out_, value_text::more_items_text(size - count))) {
                return false;
            }
            ++count;
        }
        header.finish_array(count);
        return true;
    }

    bool dict(PyObject* dict, int depth) {
        return write_dict(out_, dict, &nodes_left_, redaction_,
                          [this, depth](PyObject* item) { return value(item, depth); });
    }

    ByteBuffer& out_;
    const Redaction& redaction_;
    int nodes_left_ = kMaxNodes;
    std::array<PyObject*, kMaxDepth + 1> open_{};  // Borrowed: the containers being written.
    int open_count_ = 0;
};

// ---------------------------------------------------------------- lightweight

// One value of the lightweight form: a scalar, a bounded str, or text.
bool write_cheap(ByteBuffer& out, PyObject* value, const Redaction& redaction) {
    if (write_if_plain_scalar(out, value) || write_if_remembered_secret(out, value, redaction)) {
        return true;
    }
    if (PyLong_CheckExact(value)) {
        return write_int_or_text(out, value, redaction);
    }
    if (PyUnicode_CheckExact(value)) {
        return write_bounded_str(out, value, redaction);
    }
    if (PyBytes_CheckExact(value) || PyByteArray_CheckExact(value)) {
        return write_value_text(out, value_text::bytes_text(value), redaction);
    }
    return write_bounded_text(out, value, redaction);
}

// A dict as a map of str keys and lightweight values, one level deep.
bool write_cheap_map(ByteBuffer& out, PyObject* dict, const Redaction& redaction) {
    return write_dict(out, dict, nullptr, redaction,
                      [&out, &redaction](PyObject* item) { return write_cheap(out, item, redaction); });
}

bool write_lightweight(ByteBuffer& out, PyObject* value, const Redaction& redaction) {
    const int is_dict = is_dict_instance(value);
    if (is_dict < 0) {
        return false;
    }
    return is_dict ? write_cheap_map(out, value, redaction) : write_cheap(out, value, redaction);
}

// ---------------------------------------------------------------- fallback

// The bounded text of `value` in place of its structured form, and
// "<unrepresentable>" if even that cannot be made (or `value` is null with
// an Exception set).
bool write_text_or_unrepresentable(ByteBuffer& out, size_t start, PyObject* value, const Redaction& redaction) {
    if (value != nullptr && write_bounded_text(out, value, redaction)) {
        return true;
    }
    out.resize(start);
    if (!ordinary_exception_pending()) {
        return false;
    }
    PyErr_Clear();
    BufferSink sink{out};
    write_str(sink, "<unrepresentable>");
    return true;
}

// What the reference does when the structured form fails with an Exception:
// the bounded text of the whole value instead.
bool write_text_instead(ByteBuffer& out, size_t start, PyObject* value, const Redaction& redaction) {
    out.resize(start);
    if (!ordinary_exception_pending()) {
        return false;
    }
    PyErr_Clear();
    return write_text_or_unrepresentable(out, start, value, redaction);
}

// The same for a map from a source: the text of the dict it stands for.
bool write_map_text_instead(ByteBuffer& out, size_t start, MapSource& source, const Redaction& redaction) {
    out.resize(start);
    if (!ordinary_exception_pending()) {
        return false;
    }
    PyErr_Clear();
    OwnedRef dict = source.to_dict();
    return write_text_or_unrepresentable(out, start, dict.get(), redaction);
}

}  // namespace

bool append_dump_msgpack(ByteBuffer& out, PyObject* value, const Redaction& redaction) {
    const size_t start = out.size();
    PlainWalk walk(out, redaction);
    return walk.value(value, kMaxDepth) || write_text_instead(out, start, value, redaction);
}

bool append_dump_msgpack_lightweight(ByteBuffer& out, PyObject* value, const Redaction& redaction) {
    const size_t start = out.size();
    return write_lightweight(out, value, redaction) || write_text_instead(out, start, value, redaction);
}

bool append_dump_msgpack_map(ByteBuffer& out, MapSource& source, const Redaction& redaction) {
    const size_t start = out.size();
    PlainWalk walk(out, redaction);
    return walk.top_map(source) || write_map_text_instead(out, start, source, redaction);
}

bool append_dump_msgpack_lightweight_map(ByteBuffer& out, MapSource& source, const Redaction& redaction) {
    const size_t start = out.size();
    const bool written = write_source_map(out, source, nullptr, redaction, [&out, &redaction](PyObject* item) {
        return write_cheap(out, item, redaction);
    });
    return written || write_map_text_instead(out, start, source, redaction);
}

}  // namespace vesk
