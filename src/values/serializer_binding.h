// Arbitrary Python values (a call's argument, a frame's locals, a plugin
// record) are turned into MessagePack by `dump_msgpack` (or
// `dump_msgpack_lightweight_repr`) of the companion's `vesk.serialize`; the
// bytes are spliced into records unchanged.
//
// Those names normally hold this module's own builtin serializers, which the
// event path then runs directly, writing into the record being built. A
// replacement installed by the user is called instead, like any function.
#pragma once

#include "cpython/result.h"
#include "utils/msgpack_writer.h"
#include "values/map_source.h"
#include "values/redaction.h"

#include <memory>

namespace vesk {

// The builtin function objects of `vesk._vesk` that run the native
// serializers (borrowed: the module keeps them for the life of the process).
void set_native_serializer_functions(PyObject* dump, PyObject* dump_lightweight);

// Where one profiler finds the serializers: `vesk.serialize`, imported at
// first use and kept, its attributes read at each use (so a replacement is
// seen at once) through the module's dict, or kept while the dict is unchanged. The native serializers redact by
// the profiler's rules; a replacement gets the value as it is.
class SerializerBinding {
public:
    SerializerBinding() = default;
    SerializerBinding(const SerializerBinding&) = delete;
    SerializerBinding& operator=(const SerializerBinding&) = delete;

    // The rules of the native serializers (none until set).
    void set_redaction(std::shared_ptr<const Redaction> redaction) { redaction_ = std::move(redaction); }
    // The rules (those that redact nothing until set).
    const Redaction& rules() const { return redaction_ ? *redaction_ : Redaction::none(); }
    // Whether the native serializers call every `__repr__` (see values/object_fields.h).
    void set_calls_every_repr(bool every) { calls_every_repr_ = every; }

    // Appends the encoding of `value` to `out`; on failure `out` is as before.
    Status append(ByteBuffer& out, PyObject* value, bool lightweight);
    // The same for the dict that `source` stands for; the native serializers
    // walk it without the dict being built.
    Status append_map(ByteBuffer& out, MapSource& source, bool lightweight);
    // The encoding of `value` in a buffer of its own.
    Result<ByteBuffer> serialize(PyObject* value, bool lightweight);
    // Drops the module reference (needs the interpreter lock).
    void clear() {
        module_.reset();
        module_dict_ = nullptr;
        for (FoundFunction& found : found_) {
            found = FoundFunction{};
        }
    }

private:
    Result<OwnedRef> serializer_function(bool lightweight);
    // The native serializer's rules when the function found last is still the
    // module's and is the native one: the common case, without a lookup.
    const Redaction* kept_native_rules(bool lightweight) const;
    Status append_native(ByteBuffer& out, PyObject* value, bool lightweight, const Redaction& redaction);
    Status append_native_map(ByteBuffer& out, MapSource& source, bool lightweight, const Redaction& redaction);
    // The rules to run the native serializer with when `callable` is it; null
    // for a replacement.
    const Redaction* native_rules(PyObject* callable, bool lightweight) const;
    // A serializer found in the module's dict, full and lightweight, with the
    // dict's version then: while the dict is unchanged it is still the one.
    struct FoundFunction {
        OwnedRef function;
        uint64_t dict_version = 0;
    };
    OwnedRef module_;
    PyObject* module_dict_ = nullptr;  // borrowed from `module_`, whose dict it stays
    FoundFunction found_[2];
    std::shared_ptr<const Redaction> redaction_;
    bool calls_every_repr_ = false;
};

// A sequence of integers 0..255 (normally `bytes`) appended to a byte buffer.
Status append_bytes_from_sequence(ByteBuffer& out, PyObject* value);

}  // namespace vesk
