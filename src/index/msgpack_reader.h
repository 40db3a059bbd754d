// A bounds-checked cursor over MessagePack bytes, for scanning stored trace
// documents without building Python objects.
//
// Every read returns false (and leaves the cursor where it failed) when the
// bytes end early or do not hold what was asked for; the caller treats that
// as a damaged document. Skipping is iterative, so a deeply nested value
// cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vesk::index {

// What a value's leading byte announces. Signed, unsigned and one-byte integers are all integer,
// and both float widths are floating. invalid stands for the unused tag 0xc1 and for a cursor at
// the end.
enum class Kind { nil, boolean, integer, floating, string, binary, array, map, extension, invalid };

// The bytes are borrowed, so they must outlive the cursor and the views it hands out. position_
// stays at or below size_, which the unsigned subtractions in the bounds checks rely on. A typed
// read that fails leaves the cursor on the value's tag, so another read can be tried there; a
// failed skip() may stop deep inside the value.
class MsgpackReader {
public:
    MsgpackReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t position() const noexcept { return position_; }
    // A target past the end is clamped to the end, where reads fail and peek() gives invalid.
    void seek(size_t position) noexcept { position_ = position <= size_ ? position : size_; }
    bool at_end() const noexcept { return position_ >= size_; }
    const uint8_t* data() const noexcept { return data_; }

    Kind peek() const noexcept {
        if (position_ >= size_) {
            return Kind::invalid;
        }
        return kind_of(data_[position_]);
    }

    // The count is of key and value pairs, so twice that many values follow.
    bool read_map_header(uint32_t& count) { return read_header(count, 0x80, 0xde, 0xdf); }
    bool read_array_header(uint32_t& count) { return read_header(count, 0x90, 0xdc, 0xdd); }

    // The text is a view into the document's bytes, not checked as UTF-8 and without a terminating
    // zero.
    bool read_string(std::string_view& text) {
        if (position_ >= size_) {
            return false;
        }
        const uint8_t tag = data_[position_];
        uint64_t length = 0;
        size_t head = 1;
        if ((tag & 0xe0) == 0xa0) {
            length = tag & 0x1f;
        } else if (tag == 0xd9) {
            head = 2;
        } else if (tag == 0xda) {
            head = 3;
        } else if (tag == 0xdb) {
            head = 5;
        } else {
            return false;
        }
        if (head > 1 && !read_big_endian(position_ + 1, head - 1, length)) {
            return false;
        }
        // The head is known to fit by now, so the subtraction cannot wrap; adding the stored
        // length to the position instead could overflow where size_t is narrow.
        if (length > size_ - position_ - head) {
            return false;
        }
        text = std::string_view(reinterpret_cast<const char*>(data_ + position_ + head), length);
        position_ += head + length;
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

    // Skips one whole value, however deeply nested.
    bool skip() {
        // Counts the values still to pass over, beginning with the one asked for. For 0x92 0x01
        // 0x92 0x02 0x03, the array [1, [2, 3]], it goes 1, 2, 1, 2, 1, 0.
        uint64_t pending = 1;
        while (pending > 0) {
            if (position_ >= size_) {
                return false;
            }
            --pending;
            uint64_t children = 0;
            if (!skip_head(children)) {
                return false;
            }
            pending += children;
        }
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

    // Testing `at` first keeps size_ - at from wrapping. On failure value is untouched; on success
    // the bytes 0x01 0x02 give 258.
    bool read_big_endian(size_t at, size_t width, uint64_t& value) const noexcept {
        if (at > size_ || width > size_ - at) {
            return false;
        }
        value = 0;
        for (size_t i = 0; i < width; ++i) {
            value = (value << 8) | data_[at + i];
        }
        return true;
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

    // Moves past the head (and any payload) of one value; `children` is the
    // number of values nested right under it.
    bool skip_head(uint64_t& children) {
        // Needs position_ below size_; skip() checks that before each call.
        const uint8_t tag = data_[position_];
        children = 0;
        uint64_t length = 0;
        if (tag <= 0x7f || tag >= 0xe0 || tag == 0xc0 || tag == 0xc2 || tag == 0xc3) {
            position_ += 1;
            return true;
        }
        if ((tag & 0xf0) == 0x80) {
            // Keys and values are counted separately, so 0x82 leaves 4 values to pass over.
            children = 2ull * (tag & 0x0f);
            position_ += 1;
            return true;
        }
        if ((tag & 0xf0) == 0x90) {
            children = tag & 0x0f;
            position_ += 1;
            return true;
        }
        if ((tag & 0xe0) == 0xa0) {
            return advance(1, tag & 0x1f);
        }
        switch (tag) {
            case 0xcc: case 0xd0: return advance(2, 0);
            case 0xcd: case 0xd1: return advance(3, 0);
            case 0xce: case 0xd2: case 0xca: return advance(5, 0);
            case 0xcf: case 0xd3: case 0xcb: return advance(9, 0);
            // Fixed-size extensions take a tag, a type byte and 1, 2, 4, 8 or 16 bytes of data;
            // 0xd8 is therefore 1 + 1 + 16 = 18.
            case 0xd4: return advance(3, 0);
            case 0xd5: return advance(4, 0);
            case 0xd6: return advance(6, 0);
            case 0xd7: return advance(10, 0);
            case 0xd8: return advance(18, 0);
            case 0xc4: case 0xd9:
                return read_big_endian(position_ + 1, 1, length) && advance(2, length);
            case 0xc5: case 0xda:
                return read_big_endian(position_ + 1, 2, length) && advance(3, length);
            case 0xc6: case 0xdb:
                return read_big_endian(position_ + 1, 4, length) && advance(5, length);
            // An extension has a type byte after its length, so its head is one byte longer than
            // that of binary data with the same length width.
            case 0xc7:
                return read_big_endian(position_ + 1, 1, length) && advance(3, length);
            case 0xc8:
                return read_big_endian(position_ + 1, 2, length) && advance(4, length);
            case 0xc9:
                return read_big_endian(position_ + 1, 4, length) && advance(6, length);
            case 0xdc: case 0xde:
                if (!read_big_endian(position_ + 1, 2, length)) return false;
                children = tag == 0xde ? 2 * length : length;
                position_ += 3;
                return true;
            case 0xdd: case 0xdf:
                if (!read_big_endian(position_ + 1, 4, length)) return false;
                // Doubled in 64 bits, because a 32-bit pair count times two may not fit in 32.
                children = tag == 0xdf ? 2 * length : length;
                position_ += 5;
                return true;
            default:
                return false;
        }
    }

    bool advance(size_t head, uint64_t payload) {
        // The head is checked first so that the second subtraction cannot wrap; the cursor moves
        // only if both parts fit.
        if (head > size_ - position_ || payload > size_ - position_ - head) {
            return false;
        }
        position_ += head + payload;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace vesk::index
