// A bounds-checked cursor over MessagePack bytes, for scanning stored trace
// documents without building Python objects.
//
// Every read returns false (and leaves the cursor where it failed) when the
// bytes end early or do not hold what was asked for; the caller treats that
// as a damaged document. Skipping is iterative, so a deeply nested value
// cannot exhaust the stack.
#pragma once

#include "index/msgpack_layout.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vesk::index {

// Whether bytes are those of a name known here: compared a word at a time,
// since a library call per key would cost more than the comparison.
template <size_t Width>
bool same_word(const char* left, const char* right) {
    if constexpr (Width == 8) {
        uint64_t a, b;
        std::memcpy(&a, left, 8);
        std::memcpy(&b, right, 8);
        return a == b;
    } else if constexpr (Width == 4) {
        uint32_t a, b;
        std::memcpy(&a, left, 4);
        std::memcpy(&b, right, 4);
        return a == b;
    } else if constexpr (Width == 2) {
        uint16_t a, b;
        std::memcpy(&a, left, 2);
        std::memcpy(&b, right, 2);
        return a == b;
    } else {
        return *left == *right;
    }
}

// Whether the bytes from `At` on are those of `name` (its terminating zero left out).
template <size_t N, size_t At = 0>
bool same_from(const char* key, const char (&name)[N]) {
    constexpr size_t left = N - 1 - At;
    if constexpr (left == 0) {
        return true;
    } else {
        constexpr size_t width = left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
        return same_word<width>(key + At, name + At) && same_from<N, At + width>(key, name);
    }
}

// What a value's leading byte announces. Signed, unsigned and one-byte integers are all integer,
// and both float widths are floating. invalid stands for the unused tag 0xc1 and for a cursor at
// the end.
enum class Kind { nil, boolean, integer, floating, string, binary, array, map, extension, invalid };

class MsgpackReader {
public:
    MsgpackReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t position() const noexcept { return position_; }
    void seek(size_t position) noexcept { position_ = position <= size_ ? position : size_; }
    bool at_end() const noexcept { return position_ >= size_; }
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

    Kind peek() const noexcept {
        if (position_ >= size_) {
            return Kind::invalid;
        }
        return kind_of(data_[position_]);
    }

    // The count is of key and value pairs, so twice that many values follow.
    bool read_map_header(uint32_t& count) { return read_header(count, 0x80, 0xde, 0xdf); }
    bool read_array_header(uint32_t& count) { return read_header(count, 0x90, 0xdc, 0xdd); }

    // Reads a fixstr, as keys and most short texts are; false, the cursor left
    // where it was, for anything else (a longer string included).
    bool read_fixstr(std::string_view& text) noexcept {
        if (position_ >= size_) {
            return false;
        }
        const uint8_t tag = data_[position_];
        const size_t length = tag & 0x1f;
        if ((tag & 0xe0) != 0xa0 || length >= size_ - position_) {
            return false;
        }
        text = std::string_view(reinterpret_cast<const char*>(data_ + position_ + 1), length);
        position_ += 1 + length;
        return true;
    }

    // Moves past `bytes` (a literal, its terminating zero left out) when the
    // cursor is at exactly those; false, the cursor left where it was, otherwise.
    template <size_t N>
    [[gnu::always_inline]] bool expect(const char (&bytes)[N]) noexcept {
        constexpr size_t length = N - 1;
        if (length > size_ - position_ || !same_from<N>(reinterpret_cast<const char*>(data_ + position_), bytes)) {
            return false;
        }
        position_ += length;
        return true;
    }

    bool at_string() const noexcept { return position_ < size_ && value_layouts[data_[position_]].is_string; }

    bool read_string(std::string_view& text) {
        if (position_ >= size_) {
            return false;
        }
        const uint8_t tag = data_[position_];
        if ((tag & 0xe0) == 0xa0) {
            // A fixstr, as most keys and short texts are: its length is in its type byte.
            const size_t length = tag & 0x1f;
            if (length >= size_ - position_) {
                return false;
            }
            text = std::string_view(reinterpret_cast<const char*>(data_ + position_ + 1), length);
            position_ += 1 + length;
            return true;
        }
        const ValueLayout* layout;
        uint64_t length;
        if (!value_layouts[tag].is_string || !step_over_head(layout, length)) {
            return false;
        }
        text = std::string_view(reinterpret_cast<const char*>(data_ + position_ - length), length);
        return true;
    }

    // An integer of any encoding, as a signed 64-bit value when it fits.
    bool read_integer(int64_t& value) {
        if (position_ >= size_) {
            return false;
        }
        const uint8_t tag = data_[position_];
        if (tag <= 0x7f) {
            value = tag;
            position_ += 1;
            return true;
        }
        if (tag >= 0xe0) {
            // The tag is itself the number in two's complement: 0xff is -1 and 0xe0 is -32.
            value = static_cast<int8_t>(tag);
            position_ += 1;
            return true;
        }
        uint64_t raw = 0;
        size_t width = 0;
        bool is_signed = false;
        switch (tag) {
            case 0xcc: width = 1; break;
            case 0xcd: width = 2; break;
            case 0xce: width = 4; break;
            case 0xcf: width = 8; break;
            case 0xd0: width = 1; is_signed = true; break;
            case 0xd1: width = 2; is_signed = true; break;
            case 0xd2: width = 4; is_signed = true; break;
            case 0xd3: width = 8; is_signed = true; break;
            default: return false;
        }
        if (!read_big_endian(position_ + 1, width, raw)) {
            return false;
        }
        if (is_signed) {
            // Moves the value's sign bit up to bit 63 and back, which fills the upper bits with
            // it. For 0xd0 0xfe, raw is 0xfe and the shift is 56, giving -2; for 8 bytes the shift
            // is 0.
            const unsigned shift = static_cast<unsigned>(64 - 8 * width);
            value = static_cast<int64_t>(raw << shift) >> shift;
        } else {
            // Such a value has no signed 64-bit form. The cursor is still on its tag, so skip()
            // can pass over it.
            if (raw > static_cast<uint64_t>(INT64_MAX)) {
                return false;
            }
            value = static_cast<int64_t>(raw);
        }
        position_ += 1 + width;
        return true;
    }

    // A float (32 or 64 bit) or an integer, as a double.
    bool read_number(double& value) {
        if (position_ >= size_) {
            return false;
        }
        const uint8_t tag = data_[position_];
        if (tag == 0xcb || tag == 0xca) {
            const size_t width = tag == 0xcb ? 8 : 4;
            uint64_t raw = 0;
            if (!read_big_endian(position_ + 1, width, raw)) {
                return false;
            }
            if (width == 8) {
                std::memcpy(&value, &raw, 8);
            } else {
                // The four bytes sit in the low half of raw and must be narrowed before their bits
                // are read as a float: 0xca 0x3f 0x80 0x00 0x00 gives 0x3f800000, which is 1.0.
                const uint32_t narrow = static_cast<uint32_t>(raw);
                float single;
                std::memcpy(&single, &narrow, 4);
                value = single;
            }
            position_ += 1 + width;
            return true;
        }
        int64_t integer;
        if (!read_integer(integer)) {
            return false;
        }
        value = static_cast<double>(integer);
        return true;
    }

    // Skips one whole value, however deeply nested. The commonest small
    // values (fixints, fixstrs, fixmaps and fixarrays) are told apart by their
    // type byte alone, ahead of the table: a whole record is passed over
    // value by value, each step waiting for the one before.
    bool skip() {
        uint64_t pending = 1;
        while (pending > 0) {
            if (position_ >= size_) {
                return false;
            }
            --pending;
            const uint8_t tag = data_[position_];
            if (tag <= 0x7f || tag >= 0xe0) {
                position_ += 1;
            } else if ((tag & 0xe0) == 0xa0) {
                const size_t length = size_t{1} + (tag & 0x1f);
                if (length > size_ - position_) {
                    return false;
                }
                position_ += length;
            } else if ((tag & 0xe0) == 0x80) {
                pending += (tag & 0x10) != 0 ? (tag & 0x0f) : 2u * (tag & 0x0f);  // fixarray : fixmap
                position_ += 1;
            } else {
                const ValueLayout* layout;
                uint64_t length;
                if (!step_over_head(layout, length)) {
                    return false;
                }
                if (layout->nested != 0) {
                    pending += length;
                }
            }
        }
        return true;
    }

    // Moves past the head of the value at the cursor, as `layout` lays it
    // out. An array or map: `length` is the number of values nested right
    // under it, and the cursor is at the first of them. Anything else:
    // `length` is its payload's size, and the cursor is past the whole value
    // (so its payload starts `length` bytes before).
    bool step_over_head(const ValueLayout*& layout, uint64_t& length) noexcept {
        if (position_ >= size_) {
            return false;
        }
        const ValueLayout& found = value_layouts[data_[position_]];
        const size_t left = size_ - position_;
        if (found.head == 0 || found.head > left) {
            return false;
        }
        uint64_t size = found.count + found.payload;
        if (found.length_width != 0) {
            size = big_endian_length(data_ + position_ + 1, found.length_width);
        }
        layout = &found;
        if (found.nested != 0) {
            length = size * found.nested;
            position_ += found.head;
            return true;
        }
        if (size > left - found.head) {
            return false;
        }
        length = size;
        position_ += found.head + size;
        return true;
    }

private:
    // Must sort tags as skip_head and the typed reads do, since a caller that picks a read by
    // peek() depends on their agreement.
    static Kind kind_of(uint8_t tag) noexcept {
        if (tag <= 0x7f || tag >= 0xe0) return Kind::integer;
        if ((tag & 0xf0) == 0x80) return Kind::map;
        if ((tag & 0xf0) == 0x90) return Kind::array;
        if ((tag & 0xe0) == 0xa0) return Kind::string;
        switch (tag) {
            case 0xc0: return Kind::nil;
            case 0xc2: case 0xc3: return Kind::boolean;
            case 0xc4: case 0xc5: case 0xc6: return Kind::binary;
            case 0xc7: case 0xc8: case 0xc9: case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
                return Kind::extension;
            case 0xca: case 0xcb: return Kind::floating;
            case 0xcc: case 0xcd: case 0xce: case 0xcf: case 0xd0: case 0xd1: case 0xd2: case 0xd3:
                return Kind::integer;
            case 0xd9: case 0xda: case 0xdb: return Kind::string;
            case 0xdc: case 0xdd: return Kind::array;
            case 0xde: case 0xdf: return Kind::map;
            default: return Kind::invalid;
        }
    }

    bool read_big_endian(size_t at, size_t width, uint64_t& value) const noexcept {
        if (at > size_ || width > size_ - at) {
            return false;
        }
        const uint8_t* bytes = data_ + at;
        switch (width) {
            case 1: value = bytes[0]; return true;
            case 2: value = load_big_endian<uint16_t>(bytes); return true;
            case 4: value = load_big_endian<uint32_t>(bytes); return true;
            case 8: value = load_big_endian<uint64_t>(bytes); return true;
            default: break;
        }
        value = 0;
        for (size_t i = 0; i < width; ++i) {
            value = (value << 8) | bytes[i];
        }
        return true;
    }

    template <class Word>
    static Word load_big_endian(const uint8_t* bytes) noexcept {
        Word word;
        std::memcpy(&word, bytes, sizeof word);
        if constexpr (std::endian::native == std::endian::big) {
            return word;
        } else if constexpr (sizeof(Word) == 2) {
            return __builtin_bswap16(word);
        } else if constexpr (sizeof(Word) == 4) {
            return __builtin_bswap32(word);
        } else {
            return __builtin_bswap64(word);
        }
    }

    // Serves maps and arrays alike, as both keep a small count in the tag's low four bits: 0x93 is
    // an array of 3. The count is what the bytes claim; whether that many values follow shows only
    // when they are read.
    bool read_header(uint32_t& count, uint8_t fix_base, uint8_t tag16, uint8_t tag32) {
        if (position_ >= size_) {
            return false;
        }
        const uint8_t tag = data_[position_];
        if ((tag & 0xf0) == fix_base) {
            count = tag & 0x0f;
            position_ += 1;
            return true;
        }
        uint64_t raw = 0;
        // A width of 0 marks a tag of some other type, which is refused before anything is read.
        const size_t width = tag == tag16 ? 2 : tag == tag32 ? 4 : 0;
        if (width == 0 || !read_big_endian(position_ + 1, width, raw)) {
            return false;
        }
        count = static_cast<uint32_t>(raw);
        position_ += 1 + width;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace vesk::index
