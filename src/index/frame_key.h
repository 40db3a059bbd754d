// A frame id as the indexer compares it. Every record names its frame, and
// the ids the tracer writes ("frm_" and 26 digits) are held in four words,
// so that keeping, comparing and hashing one never allocates. A longer id
// keeps its text; a number is told apart from any text: two keys are equal
// exactly when their ids are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace vesk::index {

struct FrameKey {
    enum Form : uint32_t { none = 0, number = 1, short_text = 2, long_text = 3 };
    static constexpr size_t short_length = 32;

    Form form = none;
    uint32_t length = 0;        // short_text: the id's bytes
    uint64_t words[4] = {};     // short_text: the id's bytes, then zeros; number: the value in the first
    std::string other;          // long_text: the id itself
    static_assert(sizeof(words) == short_length, "a short id fills the words");

    bool present() const noexcept { return form != none; }

    void clear() noexcept {
        form = none;
        length = 0;
        words[0] = words[1] = words[2] = words[3] = 0;
        other.clear();
    }

    void set_number(int64_t value) {
        clear();
        form = number;
        words[0] = static_cast<uint64_t>(value);
    }

    void set_text(std::string_view id) {
        clear();
        if (id.size() <= short_length) {
            form = short_text;
            length = static_cast<uint32_t>(id.size());
            std::memcpy(words, id.data(), id.size());
            return;
        }
        form = long_text;
        other.assign(id);
    }

    bool operator==(const FrameKey& that) const noexcept {
        return form == that.form && length == that.length && words[0] == that.words[0] &&
               words[1] == that.words[1] && words[2] == that.words[2] && words[3] == that.words[3] &&
               (form != long_text || other == that.other);
    }
    bool operator!=(const FrameKey& that) const noexcept { return !(*this == that); }
};

struct FrameKeyHash {
    size_t operator()(const FrameKey& key) const noexcept {
        if (key.form == FrameKey::long_text) {
            return std::hash<std::string_view>()(key.other);
        }
        uint64_t hash = key.form + (static_cast<uint64_t>(key.length) << 8);
        for (const uint64_t word : key.words) {
            hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
            hash ^= hash >> 29;
        }
        return static_cast<size_t>(hash);
    }
};

}  // namespace vesk::index
