// A MessagePack writer that always picks the smallest encoding.
//
// The writers append to a sink: anything with `push(uint8_t)` and
// `append(const uint8_t*, size_t)`. `ByteBuffer` is the usual sink; the trace
// document also uses a counting sink and a sink writing into fixed memory.
// This header has no Python dependency, so it can be unit-tested alone.
#pragma once

#include "utils/byte_buffer.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {


namespace msgpack {

// Type codes of the MessagePack format.
enum Code : uint8_t {
    kPositiveFixintMax = 0x7f,
    kFixmap = 0x80,
    kFixarray = 0x90,
    kFixstr = 0xa0,
    kNil = 0xc0,
    kFalse = 0xc2,
    kTrue = 0xc3,
    kBin8 = 0xc4,
    kBin16 = 0xc5,
    kBin32 = 0xc6,
    kExt8 = 0xc7,
    kExt16 = 0xc8,
    kExt32 = 0xc9,
    kFloat32 = 0xca,
    kFloat64 = 0xcb,
    kUint8 = 0xcc,
    kUint16 = 0xcd,
    kUint32 = 0xce,
    kUint64 = 0xcf,
    kInt8 = 0xd0,
    kInt16 = 0xd1,
    kInt32 = 0xd2,
    kInt64 = 0xd3,
    kFixext1 = 0xd4,
    kStr8 = 0xd9,
    kStr16 = 0xda,
    kStr32 = 0xdb,
    kArray16 = 0xdc,
    kArray32 = 0xdd,
    kMap16 = 0xde,
    kMap32 = 0xdf,
};

}  // namespace msgpack

// Sink that appends to a ByteBuffer.
struct BufferSink {
    ByteBuffer& buffer;
    void push(uint8_t byte) { buffer.push_back(byte); }
    void append(const uint8_t* data, size_t size) { buffer.append(data, size); }
};

// Sink that only counts the bytes it is given.
struct CountingSink {
    size_t size = 0;
    void push(uint8_t) { ++size; }
    void append(const uint8_t*, size_t count) { size += count; }
};

// Sink that writes into memory of a size computed beforehand.
struct MemorySink {
    uint8_t* cursor;
    void push(uint8_t byte) { *cursor++ = byte; }
    void append(const uint8_t* data, size_t size) {
        if (size != 0) {
            std::memcpy(cursor, data, size);
            cursor += size;
        }
    }
};

// The bytes `write(sink)` writes, in a buffer of exactly their size: one
// counting pass, then one writing pass. For small records built off the
// hot path.
template <class Write>
ByteBuffer write_exactly(const Write& write) {
    CountingSink counter;
    write(counter);
    ByteBuffer buffer(counter.size);
    MemorySink writer{buffer.data()};
    write(writer);
    return buffer;
}

namespace msgpack_detail {

// Type codes and lengths are composed here and handed to the sink in one
// piece, which keeps the per-byte work of growable sinks out of the way.
struct Header {
    uint8_t bytes[9];
    uint8_t size = 0;

    void code(uint8_t value) { bytes[size++] = value; }
    template <class T>
    void big_endian(T value) {
        for (size_t i = 0; i < sizeof(T); ++i) {
            bytes[size++] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
        }
    }
    template <class Sink>
    void write_to(Sink& sink) const {
        sink.append(bytes, size);
    }
};

template <class Sink, class T>
inline void put_big_endian(Sink& sink, T value) {
    Header header;
    header.big_endian(value);
    header.write_to(sink);
}

template <class Sink>
inline void put_header(Sink& sink, uint32_t count, uint8_t fix_code, uint32_t fix_max, uint8_t code16,
                       uint8_t code32) {
    Header header;
    if (count <= fix_max) {
        header.code(static_cast<uint8_t>(fix_code | count));
    } else if (count <= 0xffff) {
        header.code(code16);
        header.big_endian(static_cast<uint16_t>(count));
    } else {
        header.code(code32);
        header.big_endian(count);
    }
    header.write_to(sink);
}

}  // namespace msgpack_detail

template <class Sink>
inline void write_nil(Sink& sink) { sink.push(msgpack::kNil); }

template <class Sink>
inline void write_bool(Sink& sink, bool value) { sink.push(value ? msgpack::kTrue : msgpack::kFalse); }

template <class Sink>
inline void write_uint(Sink& sink, uint64_t value) {
    msgpack_detail::Header header;
    if (value <= msgpack::kPositiveFixintMax) {
        header.code(static_cast<uint8_t>(value));
    } else if (value <= 0xff) {
        header.code(msgpack::kUint8);
        header.code(static_cast<uint8_t>(value));
    } else if (value <= 0xffff) {
        header.code(msgpack::kUint16);
        header.big_endian(static_cast<uint16_t>(value));
    } else if (value <= 0xffffffffULL) {
        header.code(msgpack::kUint32);
        header.big_endian(static_cast<uint32_t>(value));
    } else {
        header.code(msgpack::kUint64);
        header.big_endian(value);
    }
    header.write_to(sink);
}

// Non-negative values use the unsigned forms.
template <class Sink>
inline void write_int(Sink& sink, int64_t value) {
    using msgpack_detail::put_big_endian;
    if (value >= 0) {
        write_uint(sink, static_cast<uint64_t>(value));
    } else if (value >= -32) {
        sink.push(static_cast<uint8_t>(static_cast<int8_t>(value)));
    } else if (value >= INT8_MIN) {
        sink.push(msgpack::kInt8);
        sink.push(static_cast<uint8_t>(static_cast<int8_t>(value)));
    } else if (value >= INT16_MIN) {
        sink.push(msgpack::kInt16);
        put_big_endian(sink, static_cast<uint16_t>(static_cast<int16_t>(value)));
    } else if (value >= INT32_MIN) {
        sink.push(msgpack::kInt32);
        put_big_endian(sink, static_cast<uint32_t>(static_cast<int32_t>(value)));
    } else {
        sink.push(msgpack::kInt64);
        put_big_endian(sink, static_cast<uint64_t>(value));
    }
}

template <class Sink>
inline void write_f64(Sink& sink, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    msgpack_detail::Header header;
    header.code(msgpack::kFloat64);
    header.big_endian(bits);
    header.write_to(sink);
}

template <class Sink>
inline void write_f32(Sink& sink, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    msgpack_detail::Header header;
    header.code(msgpack::kFloat32);
    header.big_endian(bits);
    header.write_to(sink);
}

// The header of a str of `size` bytes; the bytes follow.
template <class Sink>
inline void write_str_header(Sink& sink, size_t size) {
    msgpack_detail::Header header;
    if (size < 32) {
        header.code(static_cast<uint8_t>(msgpack::kFixstr | size));
    } else if (size < 256) {
        header.code(msgpack::kStr8);
        header.code(static_cast<uint8_t>(size));
    } else if (size <= 0xffff) {
        header.code(msgpack::kStr16);
        header.big_endian(static_cast<uint16_t>(size));
    } else {
        header.code(msgpack::kStr32);
        header.big_endian(static_cast<uint32_t>(size));
    }
    header.write_to(sink);
}

template <class Sink>
inline void write_str(Sink& sink, std::string_view text) {
    write_str_header(sink, text.size());
    sink.append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The MessagePack of a constant str of at most 31 bytes (a fixstr), made at
// compile time: a record's keys are written as one copy of known size, which
// the compiler turns into a few moves.
template <size_t N>
struct PackedStr {
    static_assert(N >= 1 && N - 1 <= 31, "a fixstr holds at most 31 bytes");
    uint8_t bytes[N]{};

    consteval PackedStr(const char (&text)[N]) {
        bytes[0] = static_cast<uint8_t>(0xa0 | (N - 1));
        for (size_t i = 0; i + 1 < N; ++i) {
            bytes[i + 1] = static_cast<uint8_t>(text[i]);
        }
    }
    static constexpr size_t size() { return N; }
};

template <class Sink, size_t N>
inline void write_packed(Sink& sink, const PackedStr<N>& packed) {
    sink.append(packed.bytes, N);
}

// The header of a byte string of `size` bytes; the bytes follow.
template <class Sink>
inline void write_bin_header(Sink& sink, size_t size) {
    using msgpack_detail::put_big_endian;
    if (size < 256) {
        sink.push(msgpack::kBin8);
        sink.push(static_cast<uint8_t>(size));
    } else if (size <= 0xffff) {
        sink.push(msgpack::kBin16);
        put_big_endian(sink, static_cast<uint16_t>(size));
    } else {
        sink.push(msgpack::kBin32);
        put_big_endian(sink, static_cast<uint32_t>(size));
    }
}

template <class Sink>
inline void write_bin(Sink& sink, const uint8_t* data, size_t size) {
    write_bin_header(sink, size);
    sink.append(data, size);
}

template <class Sink>
inline void write_ext(Sink& sink, int8_t type, const uint8_t* data, size_t size) {
    using msgpack_detail::put_big_endian;
    switch (size) {
        case 1: sink.push(msgpack::kFixext1); break;
        case 2: sink.push(msgpack::kFixext1 + 1); break;
        case 4: sink.push(msgpack::kFixext1 + 2); break;
        case 8: sink.push(msgpack::kFixext1 + 3); break;
        case 16: sink.push(msgpack::kFixext1 + 4); break;
        default:
            if (size < 256) {
                sink.push(msgpack::kExt8);
                sink.push(static_cast<uint8_t>(size));
            } else if (size <= 0xffff) {
                sink.push(msgpack::kExt16);
                put_big_endian(sink, static_cast<uint16_t>(size));
            } else {
                sink.push(msgpack::kExt32);
                put_big_endian(sink, static_cast<uint32_t>(size));
            }
    }
    sink.push(static_cast<uint8_t>(type));
    sink.append(data, size);
}

template <class Sink>
inline void write_map_header(Sink& sink, uint32_t count) {
    msgpack_detail::put_header(sink, count, msgpack::kFixmap, 15, msgpack::kMap16, msgpack::kMap32);
}

template <class Sink>
inline void write_array_header(Sink& sink, uint32_t count) {
    msgpack_detail::put_header(sink, count, msgpack::kFixarray, 15, msgpack::kArray16, msgpack::kArray32);
}

template <class Sink>
inline void write_raw(Sink& sink, const ByteBuffer& item) {
    sink.append(item.data(), item.size());
}

// Composite writers shared by the frame record and the trace document.

template <class Sink>
inline void write_str_entry(Sink& sink, std::string_view key, std::optional<std::string_view> value) {
    write_str(sink, key);
    if (value) {
        write_str(sink, *value);
    } else {
        write_nil(sink);
    }
}

template <class Sink>
inline void write_uint_entry(Sink& sink, std::string_view key, std::optional<uint64_t> value) {
    write_str(sink, key);
    if (value) {
        write_uint(sink, *value);
    } else {
        write_nil(sink);
    }
}

// Writes the key and the encoded item verbatim; the item is left empty.
template <class Sink>
inline void write_raw_entry(Sink& sink, std::string_view key, ByteBuffer& item) {
    write_str(sink, key);
    write_raw(sink, item);
    ByteBuffer().swap(item);
}

template <class Sink>
inline void write_timestamp_entry(Sink& sink, double timestamp) {
    write_str(sink, "timestamp");
    write_f64(sink, timestamp);
}

// Writes the array header and every item verbatim; the items are consumed.
template <class Sink>
inline void write_raw_array(Sink& sink, std::vector<ByteBuffer>& items) {
    write_array_header(sink, static_cast<uint32_t>(items.size()));
    for (ByteBuffer& item : items) {
        write_raw(sink, item);
    }
    std::vector<ByteBuffer>().swap(items);
}

}  // namespace vesk
