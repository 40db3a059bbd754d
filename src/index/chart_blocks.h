// The flame chart's view of many calls: the calls wide enough to be drawn as
// themselves, and the others merged, per thread and depth, into blocks of
// covered time. What is drawn of a trace is then bounded by its pixels, not
// by its calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::index {

// Time covered by calls of one thread at one depth, from `start` to `end`,
// by `calls` calls. The layout is read by the companion (32 bytes, little-endian).
struct ChartBlock {
    uint32_t thread = 0;
    uint32_t depth = 0;
    double start = 0.0;
    double end = 0.0;
    uint32_t calls = 0;
    uint32_t unused = 0;  // keeps the block a whole number of doubles
};
static_assert(sizeof(ChartBlock) == 32, "the block layout is read by the companion");

struct ChartRange {
    double from = 0.0;        // calls ending before it or starting after `to` are left out
    double to = 0.0;
    double keep_width = 0.0;  // calls at least this long are kept as themselves
    double gap = 0.0;         // merged blocks closer than this are one block
    double gap_per_span = 0.0;  // or than this share of the entries' span, when longer
    uint32_t from_depth = 0;  // calls above this depth are left out
};

struct ChartView {
    std::vector<uint32_t> kept;  // numbers of the calls kept, in number order
    std::vector<ChartBlock> blocks;  // by thread, depth and start
    double earliest = 0.0;  // the first and last time the entries give (0 when none)
    double latest = 0.0;
};

// The view of `count` packed index entries (see call_index.h) over `range`.
// A call without a start counts from the entries' earliest time, one without
// an end to their latest.
ChartView chart_view(const uint8_t* entries, size_t count, const ChartRange& range);

// The same over the entries at `positions` only (`count` of them), with the
// whole entries' earliest and latest time given.
ChartView chart_view_at(const uint8_t* entries, const uint32_t* positions, size_t count, const ChartRange& range,
                        double earliest, double latest);

// The same over the entries at `positions` only (`count` of them), with the
// whole entries' earliest and latest time given.
ChartView chart_view_at(const uint8_t* entries, const uint32_t* positions, size_t count, const ChartRange& range,
                        double earliest, double latest);

}  // namespace vesk::index

namespace vesk::index {

// `blocks` (of several parts, in any order) sorted by thread, depth and start,
// those closer than `gap` merged.
std::vector<ChartBlock> merge_blocks(std::vector<ChartBlock> blocks, double gap);

}  // namespace vesk::index
