// The hashes the call index keeps of values: of each call's arguments and
// return value (to tell equal calls across traces), and of each (argument
// name, value) pair (for the argument filter). They are stored in indexes
// and worked out again by the readers (vesk/query.py, vesk/diff.py): they
// must never change.
#pragma once

#include "index/msgpack_reader.h"
#include "index/repeated_values.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk::index {

// Where every value hash starts.
constexpr uint64_t value_hash_start = 14695981039346656037ull;

// Hash of one MessagePack value, with the hex digits of addresses and short
// ids inside object texts ("<... at 0x7f...>", "<... #1a2b3c ...>") left out.
uint64_t value_hash(const uint8_t* data, size_t size);
// The same for the value at the reader's position, which it passes over; false on damage.
bool hash_value(MsgpackReader& reader, uint64_t& hash);
// The same, finding in `seen` the value, or (down to `levels` below it) a
// value nested in it, walked before from the same state, and noting those
// not found.
bool hash_value_remembering(MsgpackReader& reader, uint64_t& hash, RepeatedValues& seen, int levels);

// FNV-1a of the name's UTF-8, a 0xff byte and the value's MessagePack: what
// vesk/query.py works out for the value asked for.
uint64_t argument_hash(std::string_view name, std::string_view value);
// The same, finding a value hashed before under the same name in `seen`.
uint64_t argument_hash_remembering(std::string_view name, std::string_view value, RepeatedValues& seen);

// Passes over the value at the reader, finding in `seen` the value, or one
// nested in it down to `levels` below, passed over before.
bool skip_remembering(MsgpackReader& reader, RepeatedValues& seen, int levels);

}  // namespace vesk::index
