// The stored form of a part's packed index entries: byte planes. Within each
// block of up to `kPlaneBlockEntries` entries, byte 0 of every entry comes
// first, then byte 1 of every entry, and so on. An entry's fields change
// little from one call to the next (numbers count up, depths and names
// repeat, times share their high bytes), so the planes hold long runs that
// compress to about a third of the entries' size, and faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::index {

// Part of the stored layout: stored indexes are read back with it, so a
// change needs a new index format. Not a power of two: the 16 planes that
// one step of the transposition writes to would then share their cache sets
// (stores three times slower).
inline constexpr size_t kPlaneBlockEntries = 16000;

// `count` entries of `entry_size` bytes from `rows` (entry after entry) into
// `planes`, which holds as many bytes. The buffers do not overlap.
void entries_to_planes(const uint8_t* rows, size_t count, size_t entry_size, uint8_t* planes);

// The same in place: `rows` then holds the planes. A block at a time goes
// through `scratch`, so no fresh memory as large as the entries is touched
// (in a virtual machine, faulting in fresh pages costs more than the copy).
void entries_to_planes_in_place(uint8_t* rows, size_t count, size_t entry_size, std::vector<uint8_t>& scratch);

// The inverse: `count` entries back from their planes into `rows`.
void planes_to_entries(const uint8_t* planes, size_t count, size_t entry_size, uint8_t* rows);

}  // namespace vesk::index
