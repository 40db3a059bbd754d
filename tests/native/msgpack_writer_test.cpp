// Byte-for-byte checks of the MessagePack writer, at every size boundary of
// every family it writes, and of the byte buffer it writes into.
//
// Build (from the repository root):
//   g++ -std=c++20 -Isrc tests/native/msgpack_writer_test.cpp src/utils/msgpack_writer.cpp
//
// Without arguments it runs the checks, prints "N passed, M failed" and exits
// non-zero when anything differs. With "--dump" it prints one line
// "<name> <hex>" per value written through write_value, so that another
// MessagePack implementation can compare its own encoding of the same values.

#include "msg_value.h"
#include "utils/msgpack_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using vesk::BufferSink;
using vesk::ByteBuffer;
using vesk::CountingSink;
using vesk::MemorySink;
using vesk::MsgArray;
using vesk::MsgBinary;
using vesk::MsgExt;
using vesk::MsgMap;
using vesk::MsgValue;

namespace {

// Shared tallies: `report` changes them, and `main` prints them and derives the exit status from
// `failed`.
int passed = 0;
int failed = 0;

// The default limit keeps the failure message for a 65536-byte value short; `dump` passes the full
// size so that nothing is cut. Every byte adds two digits and a space, so {0xcc, 0x80} gives "cc
// 80 " with a trailing space.
std::string hex(const ByteBuffer& bytes, size_t limit = 48) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        text += ' ';
    }
    if (bytes.size() > limit) {
        text += "...";
    }
    return text;
}

// Expected bytes, assembled from pieces: single bytes and runs of repeated bytes.
struct Bytes {
    ByteBuffer data;
    // Takes ints so that hex and character literals can be mixed in one brace list; each is then
    // cut to its low 8 bits.
    Bytes(std::initializer_list<int> values) {
        for (int value : values) {
            data.push_back(static_cast<uint8_t>(value));
        }
    }
    // Like the other appenders, changes this object and returns it so that calls chain. On a
    // temporary, the result lasts until the end of the full expression, which is enough to pass it
    // to a check or copy its data.
    Bytes& repeat(uint8_t value, size_t count) {
        data.insert(data.end(), count, value);
        return *this;
    }
    Bytes& text(std::string_view chars) {
        data.insert(data.end(), chars.begin(), chars.end());
        return *this;
    }
    Bytes& bytes(const ByteBuffer& more) {
        data.insert(data.end(), more.begin(), more.end());
        return *this;
    }
};

// A passing check is counted silently; `detail` is printed for a failure.
void report(const std::string& name, bool ok, const std::string& detail) {
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAIL %s: %s\n", name.c_str(), detail.c_str());
}

void expect_bytes(const std::string& name, const ByteBuffer& actual, const ByteBuffer& expected) {
    const bool ok = actual == expected;
    // The hex text is built for a mismatch alone, since some values run past 65536 bytes. The
    // sizes are printed too because the hex stops at 48 bytes, where two long buffers may still
    // look the same.
    report(name, ok,
           ok ? std::string()
              : "got (" + std::to_string(actual.size()) + " bytes) " + hex(actual) + " expected (" +
                    std::to_string(expected.size()) + " bytes) " + hex(expected));
}

void expect_true(const std::string& name, bool condition, const std::string& detail) {
    report(name, condition, detail);
}

// Runs `write` against a BufferSink, a CountingSink and a MemorySink: all
// three must agree with the expected bytes.
template <class Writer>
void check(const std::string& name, const Bytes& expected, Writer write) {
    // `write` runs three times, once per sink, so it must produce the same bytes on each run and
    // must not use up anything it captured.
    ByteBuffer buffer;
    BufferSink buffer_sink{buffer};
    write(buffer_sink);
    expect_bytes(name, buffer, expected.data);

    CountingSink counter;
    write(counter);
    expect_true(name + " [CountingSink]", counter.size == expected.data.size(),
                "counted " + std::to_string(counter.size) + " bytes, expected " +
                    std::to_string(expected.data.size()));

    // One guard byte past the end catches a writer that overruns its size.
    constexpr uint8_t kGuard = 0x5a;
    // The sink is given a bare pointer and no length, so the array is sized from the expected
    // bytes, with the guard as its last element.
    ByteBuffer memory(expected.data.size() + 1, kGuard);
    MemorySink memory_sink{memory.data()};
    write(memory_sink);
    // The cursor advances as bytes are written, so its distance from the start is the number
    // written, checked apart from the content.
    const size_t written = static_cast<size_t>(memory_sink.cursor - memory.data());
    expect_true(name + " [MemorySink size]", written == expected.data.size(),
                "wrote " + std::to_string(written) + " bytes, expected " + std::to_string(expected.data.size()));
    expect_true(name + " [MemorySink guard]", memory.back() == kGuard, "wrote past the computed size");
    // The guard has been checked by now and must go before the comparison, which covers the size
    // as well as the bytes.
    memory.pop_back();
    expect_bytes(name + " [MemorySink]", memory, expected.data);
}

// Goes through the variant dispatch of `write_value` rather than a direct writer call, so a
// payload sent to the wrong writer function shows up here.
void check_value(const std::string& name, const MsgValue& value, const Bytes& expected) {
    ByteBuffer buffer;
    vesk::write_value(buffer, value);
    expect_bytes(name, buffer, expected.data);
}

std::string filled(size_t length) { return std::string(length, 'x'); }

ByteBuffer filled_bytes(size_t length, uint8_t value = 0xab) { return ByteBuffer(length, value); }

// ---------------------------------------------------------------------------

void check_strings() {
    struct Case {
        size_t length;
        Bytes header;
    };
    // Lengths on both sides of each change of form. 31 still fits in the header byte (0xa0 + 31 =
    // 0xbf), 32 takes a one-byte length, 256 a two-byte one and 65536 a four-byte one. Lengths are
    // big-endian, so 256 is 01 00.
    const Case cases[] = {
        {0, {0xa0}},
        {1, {0xa1}},
        {31, {0xbf}},
        {32, {0xd9, 0x20}},
        {255, {0xd9, 0xff}},
        {256, {0xda, 0x01, 0x00}},
        {65535, {0xda, 0xff, 0xff}},
        {65536, {0xdb, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        const std::string text = filled(c.length);
        // Copied because `text` appends in place and the table is const.
        Bytes expected = c.header;
        expected.text(text);
        check("str length " + std::to_string(c.length), expected,
              [&](auto& sink) { vesk::write_str(sink, text); });
    }
    // Bytes are copied as they are, not as characters.
    const std::string utf8 = "\xc3\xa9t\xc3\xa9";
    // Three characters but five bytes: the header 0xa5 counts bytes.
    check("str utf-8 bytes", Bytes{0xa5, 0xc3, 0xa9, 't', 0xc3, 0xa9},
          [&](auto& sink) { vesk::write_str(sink, utf8); });
    // The explicit length 3 keeps the NUL and the "b"; without it the string would end at the NUL
    // and hold just "a".
    const std::string with_nul("a\0b", 3);
    check("str with NUL", Bytes{0xa3, 'a', 0x00, 'b'}, [&](auto& sink) { vesk::write_str(sink, with_nul); });
}

void check_unsigned() {
    struct Case {
        uint64_t value;
        Bytes expected;
    };
    // Up to 127 the value is its own single byte; from 128 a type byte comes first, followed by 1,
    // 2, 4 or 8 big-endian bytes. 0x0102030405060708 has eight different bytes, so any wrong byte
    // order is visible.
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7f}},
        {128, {0xcc, 0x80}},
        {255, {0xcc, 0xff}},
        {256, {0xcd, 0x01, 0x00}},
        {65535, {0xcd, 0xff, 0xff}},
        {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
        {4294967295ULL, {0xce, 0xff, 0xff, 0xff, 0xff}},
        {4294967296ULL, {0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {0x0102030405060708ULL, {0xcf, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {std::numeric_limits<uint64_t>::max(), {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const Case& c : cases) {
        const std::string name = "uint " + std::to_string(c.value);
        check(name, c.expected, [&](auto& sink) { vesk::write_uint(sink, c.value); });
        // The type of the initializer picks the variant alternative: a uint64_t here leads to
        // `write_uint`, the int64_t below to `write_int`.
        check_value("value " + name, MsgValue{c.value}, c.expected);
        // Non-negative signed values take the same unsigned forms.
        if (c.value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            // The range test above keeps this cast from changing the value: the largest uint64_t
            // would turn into -1, whose encoding is 0xff.
            const auto as_signed = static_cast<int64_t>(c.value);
            check("int " + std::to_string(as_signed), c.expected, [&](auto& sink) { vesk::write_int(sink, as_signed); });
            check_value("value int " + std::to_string(as_signed), MsgValue{as_signed}, c.expected);
        }
    }
}

void check_negative() {
    struct Case {
        int64_t value;
        Bytes expected;
    };
    // Down to -32 the value is one byte (0xe0); -33 needs the 8-bit form, where 256 - 33 = 223 =
    // 0xdf. In the same way -129 needs 16 bits: 65536 - 129 = 65407 = 0xff7f.
    const Case cases[] = {
        {-1, {0xff}},
        {-32, {0xe0}},
        {-33, {0xd0, 0xdf}},
        {-128, {0xd0, 0x80}},
        {-129, {0xd1, 0xff, 0x7f}},
        {-32768, {0xd1, 0x80, 0x00}},
        {-32769, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
        {-2147483648LL, {0xd2, 0x80, 0x00, 0x00, 0x00}},
        {-2147483649LL, {0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}},
        {std::numeric_limits<int64_t>::min(), {0xd3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        const std::string name = "int " + std::to_string(c.value);
        check(name, c.expected, [&](auto& sink) { vesk::write_int(sink, c.value); });
        check_value("value " + name, MsgValue{c.value}, c.expected);
    }
}

void check_floats() {
    check("float64 0.0", Bytes{0xcb}.repeat(0, 8), [](auto& sink) { vesk::write_f64(sink, 0.0); });
    // 1.5 has the biased exponent 1023 (0x3ff) and a fraction whose top bit is set, hence 3f f8
    // and six zero bytes.
    check("float64 1.5", Bytes{0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, [](auto& sink) { vesk::write_f64(sink, 1.5); });
    check("float64 -2.0", Bytes{0xcb, 0xc0, 0, 0, 0, 0, 0, 0, 0}, [](auto& sink) { vesk::write_f64(sink, -2.0); });
    // A recent time in seconds: 1700000000.25 = 0x41D954FC40100000.
    check("float64 timestamp", Bytes{0xcb, 0x41, 0xd9, 0x54, 0xfc, 0x40, 0x10, 0x00, 0x00},
          [](auto& sink) { vesk::write_f64(sink, 1700000000.25); });
    // The same number in single precision: biased exponent 127 and the top fraction bit give 3f c0
    // 00 00. Both values used for float 32 are exact in binary, so no rounding affects the bytes.
    check("float32 1.5", Bytes{0xca, 0x3f, 0xc0, 0x00, 0x00}, [](auto& sink) { vesk::write_f32(sink, 1.5f); });
    check("float32 -0.25", Bytes{0xca, 0xbe, 0x80, 0x00, 0x00}, [](auto& sink) { vesk::write_f32(sink, -0.25f); });
    check_value("value double 1.5", MsgValue{1.5}, Bytes{0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0});
    // The `f` suffix selects the float alternative, so the value stays 5 bytes long instead of the
    // 9 of a double.
    check_value("value float 1.5", MsgValue{1.5f}, Bytes{0xca, 0x3f, 0xc0, 0x00, 0x00});
}

void check_headers() {
    struct Case {
        uint32_t count;
        Bytes map;
        Bytes array;
    };
    // Small counts sit in the header byte, 0x80 + 15 = 0x8f for a map and 0x90 + 15 = 0x9f for an
    // array. At 16 both go straight to a two-byte count, as neither family has a one-byte one.
    const Case cases[] = {
        {0, {0x80}, {0x90}},
        {1, {0x81}, {0x91}},
        {15, {0x8f}, {0x9f}},
        {16, {0xde, 0x00, 0x10}, {0xdc, 0x00, 0x10}},
        {65535, {0xde, 0xff, 0xff}, {0xdc, 0xff, 0xff}},
        {65536, {0xdf, 0x00, 0x01, 0x00, 0x00}, {0xdd, 0x00, 0x01, 0x00, 0x00}},
        {4294967295U, {0xdf, 0xff, 0xff, 0xff, 0xff}, {0xdd, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const Case& c : cases) {
        // Headers are written without items, which is what makes the largest count, 4294967295,
        // testable.
        check("map header " + std::to_string(c.count), c.map,
              [&](auto& sink) { vesk::write_map_header(sink, c.count); });
        check("array header " + std::to_string(c.count), c.array,
              [&](auto& sink) { vesk::write_array_header(sink, c.count); });
    }
}

void check_binary() {
    struct Case {
        size_t length;
        Bytes header;
    };
    // Binary data has no form with the length in the type byte, so even an empty value takes two
    // bytes, c4 00.
    const Case cases[] = {
        {0, {0xc4, 0x00}},
        {1, {0xc4, 0x01}},
        {255, {0xc4, 0xff}},
        {256, {0xc5, 0x01, 0x00}},
        {65535, {0xc5, 0xff, 0xff}},
        {65536, {0xc6, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        const ByteBuffer data = filled_bytes(c.length);
        Bytes expected = c.header;
        expected.bytes(data);
        const std::string name = "bin length " + std::to_string(c.length);
        check(name, expected, [&](auto& sink) { vesk::write_bin(sink, data.data(), data.size()); });
        check_value("value " + name, MsgValue{MsgBinary{data}}, expected);
    }
}

void check_extensions() {
    struct Case {
        size_t length;
        Bytes header;  // everything before the type byte
    };
    // Lengths 1, 2, 4, 8 and 16 have a type byte of their own and carry no length. The others,
    // including 0 and the in-between 3, state their length: 17 is c7 11.
    const Case cases[] = {
        {1, {0xd4}},
        {2, {0xd5}},
        {4, {0xd6}},
        {8, {0xd7}},
        {16, {0xd8}},
        {0, {0xc7, 0x00}},
        {3, {0xc7, 0x03}},
        {17, {0xc7, 0x11}},
        {255, {0xc7, 0xff}},
        {256, {0xc8, 0x01, 0x00}},
        {65535, {0xc8, 0xff, 0xff}},
        {65536, {0xc9, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        const ByteBuffer data = filled_bytes(c.length, 0x11);
        // The type is signed; -1 checks that it comes out as the byte 0xff.
        for (int8_t type : {int8_t{5}, int8_t{-1}}) {
            Bytes expected = c.header;
            // The type byte stands between the length and the data: length 3 with type 5 is c7 03
            // 05 11 11 11.
            expected.data.push_back(static_cast<uint8_t>(type));
            expected.bytes(data);
            const std::string name = "ext length " + std::to_string(c.length) + " type " + std::to_string(type);
            check(name, expected, [&](auto& sink) { vesk::write_ext(sink, type, data.data(), data.size()); });
            check_value("value " + name, MsgValue{MsgExt{type, data}}, expected);
        }
    }
}

void check_constants() {
    check("nil", Bytes{0xc0}, [](auto& sink) { vesk::write_nil(sink); });
    check("true", Bytes{0xc3}, [](auto& sink) { vesk::write_bool(sink, true); });
    check("false", Bytes{0xc2}, [](auto& sink) { vesk::write_bool(sink, false); });
    // A default-constructed variant holds its first alternative, `std::monostate`, which is
    // written as nil.
    check_value("value nil", MsgValue{}, Bytes{0xc0});
    check_value("value true", MsgValue{true}, Bytes{0xc3});
    check_value("value false", MsgValue{false}, Bytes{0xc2});
}

void check_composites() {
    // write_raw_array: header, then the items verbatim; the items are consumed.
    {
        std::vector<ByteBuffer> none;
        check("raw array empty", Bytes{0x90}, [&](auto& sink) {
            // Built inside the lambda because the writer consumes the list; one shared by the
            // three runs would reach the second sink already emptied.
            std::vector<ByteBuffer> items;
            vesk::write_raw_array(sink, items);
        });
        ByteBuffer buffer;
        BufferSink sink{buffer};
        vesk::write_raw_array(sink, none);
        expect_bytes("raw array empty into buffer", buffer, Bytes{0x90}.data);
    }
    check("raw array of two items", Bytes{0x92, 0x81, 0xa1, 'a', 0x01, 0xc3}, [](auto& sink) {
        // Each item is an encoded value already, here the map {"a": 1} and then true. The writer
        // adds just the array header 0x92 in front of them.
        std::vector<ByteBuffer> items{{0x81, 0xa1, 'a', 0x01}, {0xc3}};
        vesk::write_raw_array(sink, items);
    });
    {
        // Sixteen is the first count past the one-byte header, so the result is 3 header bytes and
        // 16 nils.
        std::vector<ByteBuffer> items(16, ByteBuffer{0xc0});
        ByteBuffer buffer;
        BufferSink sink{buffer};
        vesk::write_raw_array(sink, items);
        expect_bytes("raw array of sixteen items", buffer, Bytes{0xdc, 0x00, 0x10}.repeat(0xc0, 16).data);
        // This looks at the list itself: it must have no elements left, not merely emptied ones.
        expect_true("raw array consumes its items", items.empty(), "items left behind");
    }

    // write_str_entry / write_uint_entry: the key, then the value or nil.
    check("str entry absent", Bytes{0xa8}.text("frame_id").bytes({0xc0}),
          [](auto& sink) { vesk::write_str_entry(sink, "frame_id", std::nullopt); });
    // Key and value each carry their own length header: 0xa5 for the 5 bytes of "event", 0xa4 for
    // the 4 of "call".
    check("str entry present", Bytes{0xa5}.text("event").bytes({0xa4}).text("call"),
          [](auto& sink) { vesk::write_str_entry(sink, "event", std::string_view("call")); });
    // An empty string counts as present and is written as a0, unlike the nil (c0) of an absent
    // value.
    check("str entry empty value", Bytes{0xa4}.text("path").bytes({0xa0}),
          [](auto& sink) { vesk::write_str_entry(sink, "path", std::string_view("")); });
    check("uint entry absent", Bytes{0xae}.text("main_thread_id").bytes({0xc0}),
          [](auto& sink) { vesk::write_uint_entry(sink, "main_thread_id", std::nullopt); });
    check("uint entry present", Bytes{0xae}.text("main_thread_id").bytes({0xce, 0x00, 0x01, 0x00, 0x00}),
          [](auto& sink) { vesk::write_uint_entry(sink, "main_thread_id", std::optional<uint64_t>(65536)); });
    // Zero is present as well: its byte is 00, so a test of the number instead of the optional
    // would fail here.
    check("uint entry zero", Bytes{0xa1}.text("n").bytes({0x00}),
          [](auto& sink) { vesk::write_uint_entry(sink, "n", std::optional<uint64_t>(0)); });

    // write_timestamp_entry: fixstr "timestamp" and a float 64.
    check("timestamp entry 0.0", Bytes{0xa9}.text("timestamp").bytes({0xcb}).repeat(0, 8),
          [](auto& sink) { vesk::write_timestamp_entry(sink, 0.0); });
    check("timestamp entry 1.5", Bytes{0xa9}.text("timestamp").bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}),
          [](auto& sink) { vesk::write_timestamp_entry(sink, 1.5); });

    // write_raw_entry: the key, then the item verbatim; the item is emptied.
    check("raw entry", Bytes{0xa3}.text("arg").bytes({0x93, 0x01, 0x02, 0x03}), [](auto& sink) {
        // Made anew for each sink, since the call empties it.
        ByteBuffer item{0x93, 0x01, 0x02, 0x03};
        vesk::write_raw_entry(sink, "arg", item);
    });
    {
        ByteBuffer item{0x81, 0xa1, 'x', 0x2a};
        ByteBuffer buffer;
        BufferSink sink{buffer};
        vesk::write_raw_entry(sink, "locals", item);
        // The item is a complete map {"x": 42} and follows the key unchanged, with no length or
        // wrapper around it.
        expect_bytes("raw entry into buffer", buffer, Bytes{0xa6}.text("locals").bytes({0x81, 0xa1, 'x', 0x2a}).data);
        expect_true("raw entry empties its item", item.empty(), "item left with bytes");
    }
    // A key long enough for str 8.
    check("str entry long key", Bytes{0xd9, 0x20}.text(filled(32)).bytes({0xc0}),
          [](auto& sink) { vesk::write_str_entry(sink, filled(32), std::nullopt); });
}

// The parameter turns a literal into a std::string before the variant sees it, so the string
// alternative is the one chosen.
MsgValue text(std::string value) { return MsgValue{std::move(value)}; }

void check_value_trees() {
    // The call site map of a frame record.
    const MsgValue site{MsgMap{
        {text("call_frame_id"), text("frm_01")},
        {text("line_number"), MsgValue{int64_t{42}}},
    }};
    // 0x82 opens a map of two pairs; 0xad, 0xa6 and 0xab are 0xa0 plus the lengths 13, 6 and 11,
    // and 42 is the single byte 2a.
    check_value("value call site", site,
                Bytes{0x82, 0xad}.text("call_frame_id").bytes({0xa6}).text("frm_01").bytes({0xab}).text(
                    "line_number").bytes({0x2a}));

    // -1 encodes to the one byte 0xff, so the expected data is the 3-byte header and a run of 16.
    // The array of 15 below still has a one-byte header.
    MsgArray sixteen(16, MsgValue{int64_t{-1}});
    check_value("value array of 16", MsgValue{sixteen}, Bytes{0xdc, 0x00, 0x10}.repeat(0xff, 16));
    MsgArray fifteen(15, MsgValue{});
    check_value("value array of 15", MsgValue{fifteen}, Bytes{0x9f}.repeat(0xc0, 15));

    MsgMap entries;
    Bytes expected{0xde, 0x00, 0x10};
    // Keys 0 to 15 are one byte each and true is c3, so every round adds two expected bytes.
    // `MsgMap` is a vector of pairs, so the entries are written in the order they were pushed.
    for (int i = 0; i < 16; ++i) {
        entries.push_back({MsgValue{uint64_t(i)}, MsgValue{true}});
        expected.data.push_back(static_cast<uint8_t>(i));
        expected.data.push_back(0xc3);
    }
    check_value("value map of 16", MsgValue{entries}, expected);

    // An empty array, map and string are one header byte each: 90, 80 and a0, after 0x93 for the
    // three items.
    const MsgValue nested{MsgArray{MsgValue{MsgArray{}}, MsgValue{MsgMap{}}, text("")}};
    check_value("value nested empties", nested, Bytes{0x93, 0x90, 0x80, 0xa0});

    // write_value appends to what the buffer holds already.
    ByteBuffer buffer{0x01};
    vesk::write_value(buffer, MsgValue{int64_t{-33}});
    expect_bytes("value appends", buffer, Bytes{0x01, 0xd0, 0xdf}.data);
}

// --dump: values written through write_value, for comparison with another encoder.
void dump() {
    // A vector keeps the output in the order the values are added here. The names contain no
    // space, so the first space on a line ends the name.
    std::vector<std::pair<std::string, MsgValue>> values;
    for (uint64_t value : {0ULL, 127ULL, 128ULL, 255ULL, 256ULL, 65535ULL, 65536ULL, 4294967295ULL, 4294967296ULL,
                           18446744073709551615ULL}) {
        values.push_back({"uint_" + std::to_string(value), MsgValue{value}});
    }
    for (int64_t value : {int64_t{-1}, int64_t{-32}, int64_t{-33}, int64_t{-128}, int64_t{-129}, int64_t{-32768},
                          int64_t{-32769}, int64_t{-2147483648LL}, int64_t{-2147483649LL},
                          std::numeric_limits<int64_t>::min()}) {
        values.push_back({"int_" + std::to_string(value), MsgValue{value}});
    }
    for (size_t length : {0, 31, 32, 255, 256, 65535, 65536}) {
        values.push_back({"str_" + std::to_string(length), text(filled(length))});
    }
    for (size_t length : {0, 255, 256, 65535, 65536}) {
        values.push_back({"bin_" + std::to_string(length), MsgValue{MsgBinary{filled_bytes(length)}}});
    }
    for (size_t length : {0, 1, 2, 3, 4, 8, 16, 17, 255, 256, 65536}) {
        values.push_back({"ext_" + std::to_string(length), MsgValue{MsgExt{7, filled_bytes(length, 0x11)}}});
    }
    values.push_back({"float64_1.5", MsgValue{1.5}});
    values.push_back({"float64_-1e300", MsgValue{-1e300}});
    values.push_back({"float32_1.5", MsgValue{1.5f}});
    values.push_back({"nil", MsgValue{}});
    values.push_back({"true", MsgValue{true}});
    values.push_back({"false", MsgValue{false}});
    // 15 is the last count in the header byte, 16 the first with a two-byte count and 65536 the
    // first with a four-byte one.
    for (size_t count : {15, 16, 65536}) {
        MsgArray items(count, MsgValue{uint64_t{1}});
        values.push_back({"array_" + std::to_string(count), MsgValue{items}});
        MsgMap entries;
        for (size_t i = 0; i < count; ++i) {
            // The keys differ, so a decoder that builds a dictionary keeps all `count` entries.
            entries.push_back({MsgValue{uint64_t(i)}, MsgValue{}});
        }
        values.push_back({"map_" + std::to_string(count), MsgValue{entries}});
    }
    values.push_back({"call_site", MsgValue{MsgMap{
                                       {text("call_frame_id"), text("frm_01")},
                                       {text("line_number"), MsgValue{int64_t{42}}},
                                   }}});
    for (const auto& [name, value] : values) {
        ByteBuffer buffer;
        vesk::write_value(buffer, value);
        // Passing the buffer's size as the limit prints all bytes, with no "..." at the end.
        std::printf("%s %s\n", name.c_str(), hex(buffer, buffer.size()).c_str());
    }
}

}  // namespace

// The byte buffer against std::vector doing the same edits: appends that
// grow it, inserts in the middle, bytes taken from the buffer itself, sizes
// changed down and up again (new bytes must be zero, not what was there).
void check_byte_buffer() {
    ByteBuffer buffer;
    std::vector<uint8_t> model;
    // Captures by reference, so each call compares the two as they stand at that moment. The model
    // is copied into a ByteBuffer first because `expect_bytes` takes that type.
    auto same = [&](const std::string& name) {
        ByteBuffer expected;
        for (uint8_t byte : model) {
            expected.push_back(byte);
        }
        expect_bytes("byte buffer: " + name, buffer, expected);
    };
    for (int round = 0; round < 40; ++round) {
        uint8_t piece[37];
        for (size_t i = 0; i < sizeof piece; ++i) {
            // The bytes differ from round to round, so misplaced data is noticed; sums past 255
            // wrap, as 39 * 7 + 36 = 309 becomes 53.
            piece[i] = static_cast<uint8_t>(round * 7 + i);
        }
        // Lengths run from 0 to 36, then start again at 0 for round 37, so appending nothing is
        // covered twice. With the single byte added per round, the loop leaves 709 bytes, enough
        // for the ranges taken below.
        const size_t length = static_cast<size_t>(round) % sizeof piece;
        buffer.append(piece, length);
        model.insert(model.end(), piece, piece + length);
        buffer.push_back(static_cast<uint8_t>(round));
        model.push_back(static_cast<uint8_t>(round));
    }
    same("appends across growth");

    // From itself, at the end: the source must survive the growth it causes.
    buffer.reserve(buffer.size());
    // The model needs a separate copy, since std::vector does not allow inserting a range of its
    // own elements; the buffer under test is given its own memory.
    const std::vector<uint8_t> head(model.begin(), model.begin() + 100);
    buffer.append(buffer.data(), 100);
    model.insert(model.end(), head.begin(), head.end());
    same("append of its own bytes while growing");

    // From itself, in the middle.
    const std::vector<uint8_t> middle(model.begin() + 10, model.begin() + 60);
    // The source lies behind the insertion point, so opening a gap of 50 bytes at index 5 shifts
    // it. The inserted bytes must still be those at 10 to 59 before the shift.
    buffer.insert(buffer.begin() + 5, buffer.begin() + 10, buffer.begin() + 60);
    model.insert(model.begin() + 5, middle.begin(), middle.end());
    same("insert of its own bytes in the middle");

    const uint8_t marks[] = {0xee, 0xff};
    buffer.insert(buffer.begin(), marks, marks + 2);
    model.insert(model.begin(), marks, marks + 2);
    // Index 3 is after the two marks and one older byte, so the front becomes ee ff, that byte,
    // then four times 55. The typed arguments state a count and a value.
    buffer.insert(buffer.begin() + 3, size_t{4}, uint8_t{0x55});
    model.insert(model.begin() + 3, size_t{4}, uint8_t{0x55});
    same("inserts at the front");

    buffer.resize(20);
    model.resize(20);
    // Positions 20 to 59 were in use before the shrink, so leftover bytes would differ from the
    // vector, which fills new elements with zero.
    buffer.resize(60);
    model.resize(60);
    same("shrunk, then grown with zeros");

    // Moving from a copy leaves `buffer` whole as the reference for the comparison.
    ByteBuffer copy = buffer;
    ByteBuffer moved = std::move(copy);
    expect_bytes("byte buffer: copied then moved", moved, buffer);
    // Reading `copy` after the move is the point here: the buffer must end up empty with a null
    // data pointer, more than the language asks of a moved-from object.
    expect_true("byte buffer: moved-from is empty", copy.empty() && copy.data() == nullptr, "not empty");
    // The size had reached 60, so at least that much capacity must remain after the size drops to
    // zero.
    buffer.clear();
    expect_true("byte buffer: clear keeps the capacity", buffer.empty() && buffer.capacity() >= 60, "capacity lost");
}

int main(int argc, char** argv) {
    // The dump returns before any check runs, so its output holds value lines alone. Any other
    // first argument is ignored and the checks run.
    if (argc > 1 && std::strcmp(argv[1], "--dump") == 0) {
        dump();
        return 0;
    }
    check_strings();
    check_unsigned();
    check_negative();
    check_floats();
    check_headers();
    check_binary();
    check_extensions();
    check_constants();
    check_composites();
    check_value_trees();
    check_byte_buffer();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
