#include "index/entry_planes.h"

#include <algorithm>
#include <cstring>

// SSE2 is part of every x86-64 (MSVC does not say so by __SSE2__).
#if defined(__SSE2__) || defined(_M_X64)
#define VESK_PLANES_SSE2 1
#include <emmintrin.h>
#endif

// The tile's loops fully unrolled keep its sixteen rows in registers.
#if defined(__GNUC__)
#define VESK_PRAGMA(text) _Pragma(#text)
#define VESK_UNROLL(count) VESK_PRAGMA(GCC unroll count)
#else
#define VESK_UNROLL(count)
#endif

namespace vesk::index {

namespace {

constexpr size_t kTile = 16;

// dst[c][r] = src[r][c] for the 16 x 16 bytes at `src` (rows `src_stride`
// apart) and `dst` (rows `dst_stride` apart).
void transpose_tile(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride) {
#if defined(VESK_PLANES_SSE2)
    __m128i row[kTile];
    VESK_UNROLL(16)
    for (size_t r = 0; r < kTile; ++r) {
        row[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * src_stride));
    }
    // Four rounds of interleaving row k with row k + 8 transpose the tile.
    VESK_UNROLL(4)
    for (int round = 0; round < 4; ++round) {
        __m128i mixed[kTile];
        VESK_UNROLL(8)
        for (size_t k = 0; k < kTile / 2; ++k) {
            mixed[2 * k] = _mm_unpacklo_epi8(row[k], row[k + kTile / 2]);
            mixed[2 * k + 1] = _mm_unpackhi_epi8(row[k], row[k + kTile / 2]);
        }
        std::copy(mixed, mixed + kTile, row);
    }
    VESK_UNROLL(16)
    for (size_t c = 0; c < kTile; ++c) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c * dst_stride), row[c]);
    }
#else
    for (size_t r = 0; r < kTile; ++r) {
        for (size_t c = 0; c < kTile; ++c) {
            dst[c * dst_stride + r] = src[r * src_stride + c];
        }
    }
#endif
}

// One block of `count` entries: `forward` from rows to planes, else back.
void transpose_block(const uint8_t* from, size_t count, size_t entry_size, uint8_t* to, bool forward) {
    const size_t whole_tiles = count / kTile * kTile;
    const size_t whole_columns = entry_size / kTile * kTile;
    for (size_t entry = 0; entry < whole_tiles; entry += kTile) {
        for (size_t byte = 0; byte < whole_columns; byte += kTile) {
            const size_t row_at = entry * entry_size + byte;
            const size_t plane_at = byte * count + entry;
            if (forward) {
                transpose_tile(from + row_at, entry_size, to + plane_at, count);
            } else {
                transpose_tile(from + plane_at, count, to + row_at, entry_size);
            }
        }
    }
    // What the tiles leave: the last entries of the block, the last bytes of each entry.
    auto move_byte = [&](size_t entry, size_t byte) {
        const size_t row_at = entry * entry_size + byte;
        const size_t plane_at = byte * count + entry;
        if (forward) {
            to[plane_at] = from[row_at];
        } else {
            to[row_at] = from[plane_at];
        }
    };
    for (size_t entry = 0; entry < count; ++entry) {
        const size_t first_byte = entry < whole_tiles ? whole_columns : 0;
        for (size_t byte = first_byte; byte < entry_size; ++byte) {
            move_byte(entry, byte);
        }
    }
}

void transpose_blocks(const uint8_t* from, size_t count, size_t entry_size, uint8_t* to, bool forward) {
    for (size_t first = 0; first < count; first += kPlaneBlockEntries) {
        const size_t block = std::min(kPlaneBlockEntries, count - first);
        const size_t at = first * entry_size;
        transpose_block(from + at, block, entry_size, to + at, forward);
    }
}

}  // namespace

void entries_to_planes(const uint8_t* rows, size_t count, size_t entry_size, uint8_t* planes) {
    transpose_blocks(rows, count, entry_size, planes, true);
}

void entries_to_planes_in_place(uint8_t* rows, size_t count, size_t entry_size, std::vector<uint8_t>& scratch) {
    scratch.resize(std::min(kPlaneBlockEntries, count) * entry_size);
    for (size_t first = 0; first < count; first += kPlaneBlockEntries) {
        const size_t block = std::min(kPlaneBlockEntries, count - first);
        uint8_t* at = rows + first * entry_size;
        transpose_block(at, block, entry_size, scratch.data(), true);
        std::memcpy(at, scratch.data(), block * entry_size);
    }
}

void planes_to_entries(const uint8_t* planes, size_t count, size_t entry_size, uint8_t* rows) {
    transpose_blocks(planes, count, entry_size, rows, false);
}

}  // namespace vesk::index
