// Values seen before in the document being scanned, found again by their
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
    static constexpr size_t smallest = 32;

    struct Seen {
        const uint8_t* bytes = nullptr;
        size_t size = 0;
        uint64_t before = 0;
        uint64_t after = 0;
    };

    // The remembered value, walked from `before`, that the `available` bytes
    // at `at` begin with; nullptr when there is none.
    const Seen* find(uint64_t before, const uint8_t* at, size_t available) const noexcept {
        if (available < smallest) {
            return nullptr;
        }
        const Seen& seen = slots_[slot_of(before, at)];
        if (seen.bytes == nullptr || seen.before != before || seen.size > available ||
            std::memcmp(seen.bytes, at, seen.size) != 0) {
            return nullptr;
        }
        return &seen;
    }

    // Notes the whole value of `size` bytes at `bytes`, walked from `before` to `after`.
    void remember(uint64_t before, const uint8_t* bytes, size_t size, uint64_t after) noexcept {
        if (size < smallest) {
            return;
        }
        slots_[slot_of(before, bytes)] = Seen{bytes, size, before, after};
    }

    void forget() noexcept { slots_ = {}; }

private:
    static constexpr unsigned slot_bits = 6;

    // From the state and the value's first eight bytes (values this long have them).
    static size_t slot_of(uint64_t before, const uint8_t* at) noexcept {
        uint64_t start;
        std::memcpy(&start, at, sizeof start);
        return static_cast<size_t>(((before ^ start) * 0x9E3779B97F4A7C15ull) >> (64 - slot_bits));
    }

    std::array<Seen, size_t{1} << slot_bits> slots_{};
};

}  // namespace vesk::index
