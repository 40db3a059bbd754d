/*
 * Hashes MessagePack values by carrying one running state through their bytes, with variants that
 * jump over arrays and maps already met. A jump is possible because the state after a value
 * depends only on the state before it and its bytes, which is what RepeatedValues stores. The
 * remembering walks open containers for a limited number of levels and leave the rest to the
 * iterative ones. Skipping works the same way with no state to carry. Arguments are hashed by name
 * and then by raw value bytes, without decoding them.
 */
#include "index/value_hash.h"

#include <cstring>

namespace vesk::index {

namespace {

constexpr uint64_t fnv_prime = 1099511628211ull;
constexpr uint64_t word_prime = 0x9E3779B97F4A7C15ull;

inline uint64_t mix(uint64_t hash, uint8_t byte) { return (hash ^ byte) * fnv_prime; }

bool is_hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text of an object ("<...>"), with the hex digits after "0x" and after
// " #" left out: they differ from run to run.
uint64_t mix_object_text(uint64_t hash, const uint8_t* text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = text[i];
        hash = mix(hash, c);
        const bool address = c == 'x' && i > 0 && text[i - 1] == '0';
        const bool short_id = c == '#' && i > 0 && text[i - 1] == ' ';
        if (address || short_id) {
            // Ends on the last digit, so the loop goes on with the character after it: "<A at
            // 0x7f3a>" is mixed as "<A at 0x>".
            while (i + 1 < size && is_hex_digit(text[i + 1])) {
                ++i;
            }
        }
    }
    return hash;
}

// Mixes a run of bytes, eight at a time.
inline uint64_t mix_run(uint64_t hash, const uint8_t* bytes, size_t size) {
    size_t i = 0;
    // Where the run begins decides how bytes group into words, so mixing 13 bytes at once (one
    // word, then 5 single bytes) differs from mixing them as 5 and 8.
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        hash = (hash ^ word) * word_prime;
        // Multiplication carries only upwards; folding the high half down lets a word's upper
        // bytes reach the low bits as well.
        hash ^= hash >> 32;
    }
    for (; i < size; ++i) {
        hash = mix(hash, bytes[i]);
    }
    return hash;
}

// Goes byte by byte whatever the length, so its result is not interchangeable with mix_run's for 8
// bytes or more.
inline uint64_t mix_bytes(uint64_t hash, std::string_view bytes) {
    for (const char c : bytes) hash = mix(hash, static_cast<uint8_t>(c));
    return hash;
}

// Where an argument's hash goes on from once its name is mixed in.
uint64_t argument_name_hash(std::string_view name) { return mix(mix_bytes(value_hash_start, name), 0xff); }

}  // namespace

// On false, `hash` has already taken in the values before the failure and the reader stands where
// the walk stopped, so neither is of use for a whole value.
bool hash_value(MsgpackReader& reader, uint64_t& hash) {
    const uint8_t* data = reader.data();
    uint64_t pending = 1;
    // Walk value by value: strings are mixed by their text (objects without
    // their addresses), everything else byte for byte.
    while (pending > 0) {
        if (reader.at_end()) {
            return false;
        }
        --pending;
        const size_t from = reader.position();
        const uint8_t tag = data[from];
        // Fixints, fixmaps and fixarrays are one byte, mixed as it is.
        if (tag <= 0x7f || tag >= 0xe0 || (tag & 0xe0) == 0x80) {
            // 0x93 adds 3 values to walk, 0x83 adds 6: a key and a value for each of its pairs.
            if ((tag & 0xe0) == 0x80) {
                pending += (tag & 0x10) != 0 ? (tag & 0x0f) : 2u * (tag & 0x0f);  // fixarray : fixmap
            }
            hash = mix(hash, tag);
            reader.seek(from + 1);
            continue;
        }
        const ValueLayout* layout;
        uint64_t length;
        // Fails on a byte that starts no value and on a payload longer than what is left. A
        // container that promises too many values passes here and fails at the end check above.
        if (!reader.step_over_head(layout, length)) {
            return false;
        }
        if (layout->nested != 0) {
            pending += length;
            hash = mix_run(hash, data + from, reader.position() - from);
        } else if (layout->is_string) {
            const uint8_t* text = data + reader.position() - length;
            // Stands in for the type byte and length, so the same text hashes alike as a fixstr or
            // as a str 8.
            hash = mix(hash, 's');
            if (length >= 2 && text[0] == '<' && text[length - 1] == '>') {
                hash = mix_object_text(hash, text, length);
            } else {
                hash = mix_run(hash, text, length);
            }
        } else {
            // The type byte is mixed too, so the integer 1 stored as 0x01 and as 0xcc 0x01 gives
            // two different hashes.
            hash = mix_run(hash, data + from, reader.position() - from);
        }
    }
    return true;
}

// Ends in the same state as hash_value, since heads and nested values are mixed alike and in the
// same order; `levels` only decides which inner containers are looked up and noted. With 2, the
// outer value and its children are opened, and containers below those are walked whole. It must
// not start negative, as the descent stops at exactly 0.
bool hash_value_remembering(MsgpackReader& reader, uint64_t& hash, RepeatedValues& seen, int levels) {
    const size_t from = reader.position();
    const uint8_t* at = reader.data() + from;
    if (const RepeatedValues::Seen* found = seen.find(hash, at, reader.size() - from)) {
        hash = found->after;
        reader.seek(from + found->size);
        return true;
    }
    const uint64_t before = hash;
    const Kind kind = reader.peek();
    if (levels == 0 || (kind != Kind::map && kind != Kind::array)) {
        if (!hash_value(reader, hash)) return false;
    } else {
        const ValueLayout* layout;
        uint64_t nested;
        if (!reader.step_over_head(layout, nested)) return false;
        // The cursor is now at the first nested value, so this run is the head alone.
        hash = mix_run(hash, at, reader.position() - from);
        for (uint64_t i = 0; i < nested; ++i) {
            // A value other than an array or map is never found: it is walked at once.
            const bool walked = !reader.at_end() && !RepeatedValues::is_container(reader.data()[reader.position()])
                ? hash_value(reader, hash) : hash_value_remembering(reader, hash, seen, levels - 1);
            // Leaving before the note below keeps a value that was cut short from being remembered
            // as whole.
            if (!walked) return false;
        }
    }
    seen.remember(before, at, reader.position() - from, hash);
    return true;
}

// Only the first value counts; bytes after it are not read. If the walk fails, the result is the
// state reached by then.
uint64_t value_hash(const uint8_t* data, size_t size) {
    MsgpackReader reader(data, size);
    uint64_t hash = value_hash_start;
    hash_value(reader, hash);
    return hash;
}

// The 0xff mixed in after the name, a byte no UTF-8 text holds, keeps name "ab" with value "c"
// apart from "a" with "bc".
uint64_t argument_hash(std::string_view name, std::string_view value) {
    return mix_bytes(argument_name_hash(name), value);
}

// `seen` keeps a pointer to the value's bytes, so they must stay in place until it forgets them.
uint64_t argument_hash_remembering(std::string_view name, std::string_view value, RepeatedValues& seen) {
    const uint64_t before = argument_name_hash(name);
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    const RepeatedValues::Seen* found = seen.find(before, bytes, value.size());
    // A remembered value may match only the beginning of these bytes, and its end state would then
    // leave out the rest.
    if (found != nullptr && found->size == value.size()) {
        return found->after;
    }
    const uint64_t hash = mix_bytes(before, value);
    seen.remember(before, bytes, value.size(), hash);
    return hash;
}

// Uses 0 as the state before and after each value, so a lookup here depends on the bytes alone.
// `levels` limits the descent as it does when hashing.
bool skip_remembering(MsgpackReader& reader, RepeatedValues& seen, int levels) {
    const size_t from = reader.position();
    const uint8_t* at = reader.data() + from;
    if (const RepeatedValues::Seen* found = seen.find(0, at, reader.size() - from)) {
        reader.seek(from + found->size);
        return true;
    }
    const Kind kind = reader.peek();
    if (levels == 0 || (kind != Kind::map && kind != Kind::array)) {
        if (!reader.skip()) return false;
    } else {
        const ValueLayout* layout;
        uint64_t nested;
        if (!reader.step_over_head(layout, nested)) return false;
        for (uint64_t i = 0; i < nested; ++i) {
            const bool passed = !reader.at_end() && !RepeatedValues::is_container(reader.data()[reader.position()])
                ? reader.skip() : skip_remembering(reader, seen, levels - 1);
            if (!passed) return false;
        }
    }
    // Reached only once the whole value is passed, so the noted size is where the next equal value
    // can be jumped to its end.
    seen.remember(0, at, reader.position() - from, 0);
    return true;
}

}  // namespace vesk::index
