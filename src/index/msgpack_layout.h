// How each MessagePack type byte lays out the value it starts, as one table
// looked up per value: passing over a value is then a lookup, a bounds check
// and an addition, with no branch per type.
#pragma once

#include <array>
#include <cstdint>

namespace vesk::index {

struct ValueLayout {
    // Bytes before the payload: the type byte, any length field, an
    // extension's type. 0: the byte starts no value (0xc1).
    uint8_t head = 0;
    // Payload bytes the type byte fixes (a fixstr's text, an integer's
    // width, a fixext's data).
    uint8_t payload = 0;
    // Width of the big-endian length right after the type byte: 0, 1, 2 or 4.
    uint8_t length_width = 0;
    // Values nested per unit of length: 0 when the length counts payload
    // bytes, 1 for an array, 2 for a map.
    uint8_t nested = 0;
    // A fixarray's or fixmap's count, from its type byte.
    uint8_t count = 0;
    bool is_string = false;
    uint8_t unused[2] = {};  // eight bytes: an entry is found by a shift
};
static_assert(sizeof(ValueLayout) == 8);

namespace layout_detail {

constexpr ValueLayout scalar(uint8_t head, uint8_t payload) { return ValueLayout{head, payload, 0, 0, 0, false, {}}; }

constexpr ValueLayout with_length(uint8_t head, uint8_t length_width, bool is_string) {
    return ValueLayout{head, 0, length_width, 0, 0, is_string, {}};
}

constexpr ValueLayout container(uint8_t head, uint8_t length_width, uint8_t nested, uint8_t count) {
    return ValueLayout{head, 0, length_width, nested, count, false, {}};
}

constexpr std::array<ValueLayout, 256> make_layouts() {
    std::array<ValueLayout, 256> layouts{};
    for (unsigned tag = 0x00; tag <= 0x7f; ++tag) layouts[tag] = scalar(1, 0);  // positive fixint
    for (unsigned tag = 0xe0; tag <= 0xff; ++tag) layouts[tag] = scalar(1, 0);  // negative fixint
    for (unsigned tag = 0x80; tag <= 0x8f; ++tag) layouts[tag] = container(1, 0, 2, static_cast<uint8_t>(tag & 0x0f));
    for (unsigned tag = 0x90; tag <= 0x9f; ++tag) layouts[tag] = container(1, 0, 1, static_cast<uint8_t>(tag & 0x0f));
    for (unsigned tag = 0xa0; tag <= 0xbf; ++tag) {
        layouts[tag] = ValueLayout{1, static_cast<uint8_t>(tag & 0x1f), 0, 0, 0, true, {}};  // fixstr
    }
    layouts[0xc0] = scalar(1, 0);  // nil
    layouts[0xc2] = scalar(1, 0);  // false
    layouts[0xc3] = scalar(1, 0);  // true
    layouts[0xc4] = with_length(2, 1, false);  // bin 8
    layouts[0xc5] = with_length(3, 2, false);  // bin 16
    layouts[0xc6] = with_length(5, 4, false);  // bin 32
    layouts[0xc7] = with_length(3, 1, false);  // ext 8: length, type, data
    layouts[0xc8] = with_length(4, 2, false);  // ext 16
    layouts[0xc9] = with_length(6, 4, false);  // ext 32
    layouts[0xca] = scalar(1, 4);  // float 32
    layouts[0xcb] = scalar(1, 8);  // float 64
    layouts[0xcc] = scalar(1, 1);  // uint 8
    layouts[0xcd] = scalar(1, 2);
    layouts[0xce] = scalar(1, 4);
    layouts[0xcf] = scalar(1, 8);
    layouts[0xd0] = scalar(1, 1);  // int 8
    layouts[0xd1] = scalar(1, 2);
    layouts[0xd2] = scalar(1, 4);
    layouts[0xd3] = scalar(1, 8);
    layouts[0xd4] = scalar(2, 1);   // fixext 1: type, data
    layouts[0xd5] = scalar(2, 2);
    layouts[0xd6] = scalar(2, 4);
    layouts[0xd7] = scalar(2, 8);
    layouts[0xd8] = scalar(2, 16);
    layouts[0xd9] = with_length(2, 1, true);  // str 8
    layouts[0xda] = with_length(3, 2, true);
    layouts[0xdb] = with_length(5, 4, true);
    layouts[0xdc] = container(3, 2, 1, 0);  // array 16
    layouts[0xdd] = container(5, 4, 1, 0);
    layouts[0xde] = container(3, 2, 2, 0);  // map 16
    layouts[0xdf] = container(5, 4, 2, 0);
    return layouts;
}

}  // namespace layout_detail

inline constexpr std::array<ValueLayout, 256> value_layouts = layout_detail::make_layouts();

// The big-endian length of `width` (1, 2 or 4) bytes at `bytes`.
inline uint64_t big_endian_length(const uint8_t* bytes, uint8_t width) noexcept {
    switch (width) {
        case 1:
            return bytes[0];
        case 2:
            return (static_cast<uint64_t>(bytes[0]) << 8) | bytes[1];
        default:
            return (static_cast<uint64_t>(bytes[0]) << 24) | (static_cast<uint64_t>(bytes[1]) << 16) |
                   (static_cast<uint64_t>(bytes[2]) << 8) | bytes[3];
    }
}

}  // namespace vesk::index
