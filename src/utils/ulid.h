// Frame and trace identifiers: a prefix and a ULID (48-bit millisecond time,
// 80 random bits) in Crockford base32, 30 characters in all.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vesk {

// An identifier held inline, so that making one never allocates.
class Identifier {
public:
    static constexpr size_t kLength = 30;

    Identifier() = default;
    std::string_view view() const { return std::string_view(text_.data(), kLength); }
    bool operator==(const Identifier& other) const { return text_ == other.text_; }

    // Builds the text from a prefix of four characters, a time and random bits.
    static Identifier compose(std::string_view prefix, uint64_t unix_millis, uint16_t random_high,
                              uint64_t random_low);
    // The same with the time field at time 0.
    static Identifier compose_random(std::string_view prefix, uint16_t random_high, uint64_t random_low);
    // Rewrites the time field (the ten characters after the prefix).
    void set_time(uint64_t unix_millis);
    // Where the time field lies in the text.
    static constexpr size_t kTimeOffset = 4;
    static constexpr size_t kTimeLength = 10;

private:
    std::array<char, kLength> text_{};
};

// "frm_" and a new ULID.
Identifier new_frame_id();
// "frm_" and a new ULID whose time field is left for `set_time`, so that
// the clock reading of a record can serve its identifier too.
Identifier new_frame_id_without_time();
// "trc_" and a new ULID.
Identifier new_trace_id();

}  // namespace vesk
