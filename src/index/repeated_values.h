// Arrays and maps seen before in the document being scanned, found again by their
// bytes: a program passes the same large value to call after call (a lookup
// table, a configuration, a shared list), and walking it every time is most
// of what indexing such a trace costs.
//
// Each entry is a span of the document that holds one whole value, with what
// its walk began from and ended with (a hash state before and after it).
// MessagePack values delimit themselves: bytes at the cursor that begin with a
// remembered value's bytes are that value, and walking them from the same
// state ends in the same state. The spans point into the document, so the
// entries are forgotten before another document is scanned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk::index {

class RepeatedValues {
public:
    // Values shorter than this are walked: looking them up would cost as much.
    // (Values this long have the eight first bytes a slot is chosen by.)
    static constexpr size_t smallest = 32;

    struct Seen {
        const uint8_t* bytes = nullptr;
        size_t size = 0;
        uint64_t before = 0;
        uint64_t after = 0;
        uint64_t start = 0;  // its first eight bytes
    };

    // The remembered value, walked from `before`, that the `available` bytes
    // at `at` begin with; nullptr when there is none.
    const Seen* find(uint64_t before, const uint8_t* at, size_t available) const noexcept {
        if (available < smallest || !is_container(at[0])) {
            return nullptr;
        }
        const uint64_t start = first_word(at);
        const Seen& seen = slots_[slot_of(before, start)];
        // The first bytes are compared before the rest: the remembered bytes
        // lie elsewhere in the document, and reading them may miss the cache.
        if (seen.bytes == nullptr || seen.start != start || seen.before != before || seen.size > available ||
            std::memcmp(seen.bytes, at, seen.size) != 0) {
            return nullptr;
        }
        return &seen;
    }

    // Notes the whole value of `size` bytes at `bytes`, walked from `before` to `after`.
    void remember(uint64_t before, const uint8_t* bytes, size_t size, uint64_t after) noexcept {
        if (size < smallest || !is_container(bytes[0])) {
            return;
        }
        const uint64_t start = first_word(bytes);
        slots_[slot_of(before, start)] = Seen{bytes, size, before, after, start};
    }

    void forget() noexcept { slots_ = {}; }

    // Only arrays and maps are looked for (and noted): other values are as
    // cheap to walk (a long text is hashed eight bytes at a step), and an
    // object's text differs by its address from one call to the next.
    static bool is_container(uint8_t tag) noexcept {
        return (tag & 0xe0) == 0x80 || (tag >= 0xdc && tag <= 0xdf);
    }

private:
    static constexpr unsigned slot_bits = 6;

    static uint64_t first_word(const uint8_t* at) noexcept {
        uint64_t word;
        std::memcpy(&word, at, sizeof word);
        return word;
    }

    static size_t slot_of(uint64_t before, uint64_t start) noexcept {
        return static_cast<size_t>(((before ^ start) * 0x9E3779B97F4A7C15ull) >> (64 - slot_bits));
    }

    std::array<Seen, size_t{1} << slot_bits> slots_{};
};

}  // namespace vesk::index
