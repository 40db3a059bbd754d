#include "utils/ulid.h"

#include "utils/clock.h"
#include "utils/fork_generation.h"
#include "utils/hot_thread_local.h"

#include <cstring>
#include <random>

#ifndef _WIN32
#include <sys/random.h>
#endif

namespace vesk {

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// xoshiro256**: small, fast, and good enough for identifiers that only
// need to be unique, not secret.
class RandomGenerator {
public:
    RandomGenerator() { seed(); }

    uint64_t next() {
        const uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const uint64_t shifted = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= shifted;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    void seed() {
        bool seeded = false;
#ifndef _WIN32
        seeded = getrandom(state_, sizeof state_, 0) == static_cast<ssize_t>(sizeof state_);
#endif
        if (!seeded) {
            std::random_device device;
            for (uint64_t& word : state_) {
                word = (static_cast<uint64_t>(device()) << 32) ^ device();
            }
        }
        if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) {
            state_[0] = 0x9e3779b97f4a7c15ULL;
        }
    }

private:
    static uint64_t rotl(uint64_t value, int shift) { return (value << shift) | (value >> (64 - shift)); }
    uint64_t state_[4];
};

RandomGenerator& thread_generator() {
    thread_local RandomGenerator generator VESK_HOT_TLS;
    // A forked child inherits the parent's generator state: reseed there,
    // or parent and child would make the same identifiers.
    thread_local uint64_t seeded_in_generation = fork_generation();
    const uint64_t generation = fork_generation();
    if (seeded_in_generation != generation) {
        generator.seed();
        seeded_in_generation = generation;
    }
    return generator;
}

Identifier make_identifier(std::string_view prefix, uint64_t unix_millis) {
    RandomGenerator& generator = thread_generator();
    const uint64_t random_low = generator.next();
    const uint16_t random_high = static_cast<uint16_t>(generator.next());
    return Identifier::compose(prefix, unix_millis, random_high, random_low);
}

}  // namespace

Identifier Identifier::compose(std::string_view prefix, uint64_t unix_millis, uint16_t random_high,
                               uint64_t random_low) {
    Identifier id;
    std::memcpy(id.text_.data(), prefix.data(), 4);
    // 128 bits: 48 bits of time, then 80 random bits; written as 26 base32
    // digits, most significant first (the first digit holds only 3 bits).
    const uint64_t high = ((unix_millis & 0xffffffffffffULL) << 16) | random_high;
    const uint64_t low = random_low;
    char* out = id.text_.data() + 4;
#if defined(__SIZEOF_INT128__) && defined(__GNUC__)
    // One 128-bit value and a fixed shift per digit: the loop unrolls into
    // shifts and table reads without branches (a frame's identifier is made
    // at every traced call).
    const unsigned __int128 value = (static_cast<unsigned __int128>(high) << 64) | low;
#pragma GCC unroll 26
    for (int digit = 0; digit < 26; ++digit) {
        out[digit] = kCrockford[static_cast<unsigned>(value >> (125 - 5 * digit)) & 31];
    }
#else
    for (int digit = 0; digit < 26; ++digit) {
        const int shift = 125 - 5 * digit;  // bit position of this digit's lowest bit
        uint64_t value;
        if (shift >= 64) {
            value = high >> (shift - 64);
        } else if (shift > 59) {
            value = (high << (64 - shift)) | (low >> shift);
        } else {
            value = low >> shift;
        }
        out[digit] = kCrockford[value & 31];
    }
#endif
    return id;
}

Identifier Identifier::compose_random(std::string_view prefix, uint16_t random_high, uint64_t random_low) {
    Identifier id;
    std::memcpy(id.text_.data(), prefix.data(), 4);
    std::memset(id.text_.data() + kTimeOffset, kCrockford[0], kTimeLength);
    // The 80 random bits are the last sixteen digits, the first of them the
    // top five bits of `random_high`.
    char* out = id.text_.data() + kTimeOffset + kTimeLength;
#if defined(__GNUC__)
#pragma GCC unroll 16
#endif
    for (int digit = 0; digit < 16; ++digit) {
        const int shift = 75 - 5 * digit;  // bit position of this digit's lowest bit
        uint64_t value;
        if (shift >= 64) {
            value = static_cast<uint64_t>(random_high) >> (shift - 64);
        } else if (shift > 59) {
            value = (static_cast<uint64_t>(random_high) << (64 - shift)) | (random_low >> shift);
        } else {
            value = random_low >> shift;
        }
        out[digit] = kCrockford[value & 31];
    }
    return id;
}

void Identifier::set_time(uint64_t unix_millis) {
    // The 48 time bits are the top of the 128-bit value: the first ten
    // digits, the first holding 3 bits and the others 5 each.
    const uint64_t time = unix_millis & 0xffffffffffffULL;
    char* out = text_.data() + kTimeOffset;
#if defined(__GNUC__)
#pragma GCC unroll 10
#endif
    for (size_t digit = 0; digit < kTimeLength; ++digit) {
        out[digit] = kCrockford[(time >> (45 - 5 * digit)) & 31];
    }
}

Identifier new_frame_id() { return make_identifier("frm_", current_unix_millis()); }

Identifier new_frame_id_without_time() {
    // The time field reads as time 0 until `set_time`; only the random digits
    // are worked out (a frame's identifier is made at every traced call).
    RandomGenerator& generator = thread_generator();
    const uint64_t random_low = generator.next();
    const uint16_t random_high = static_cast<uint16_t>(generator.next());
    return Identifier::compose_random("frm_", random_high, random_low);
}
Identifier new_trace_id() { return make_identifier("trc_", current_unix_millis()); }

}  // namespace vesk
