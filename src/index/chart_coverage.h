// Where a part's calls ran, per thread and depth: the time covered by its
// calls at each depth, gaps shorter than a share of the part's span merged.
// Stored beside the part's index, it lets the viewer draw a large trace's
// deeper levels exactly, at the coarse chart's resolution, before the whole
// index is read.
#pragma once

#include "index/chart_blocks.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::index {

// A call whose end was not known by the end of a part: unless a later part
// gives a new copy of it (with its end, or open still), it goes on there, and
// to the trace's end if none does (as the whole index draws it).
struct OpenCall {
    uint32_t number = 0;
    uint32_t thread = 0;
    uint32_t depth = 0;
    uint32_t unused = 0;  // keeps the start aligned
    double start = 0.0;
};
static_assert(sizeof(OpenCall) == 24, "open calls are kept by the companion as bytes");

struct Coverage {
    std::vector<ChartBlock> blocks;  // by thread, depth and start
    std::vector<OpenCall> open;      // the calls open at the part's end, carried to the next part
};

struct CoverageRequest {
    size_t new_calls = 0;       // the first entries are the part's own calls; the rest copies of earlier ones
    uint32_t from_depth = 0;    // calls above this depth are left out
    double gap_per_span = 0.0;  // gaps shorter than this share of the entries' span are merged
};

// The blocks of `count` packed index entries, sorted by thread, depth and
// start. A block's `calls` counts the part's own calls only: a copy of an
// earlier call widens a block (its end is known now) but was counted before.
// One pass over the entries: within a thread and depth, calls are numbered
// in the order they started, so blocks grow at their end; the few that come
// out of order (the copies) are merged at the end.
// `carried`: the calls open at the end of the part before (as its Coverage
// gave them); those the part has no copy of run to its end.
Coverage chart_coverage(const uint8_t* entries, size_t count, const CoverageRequest& request,
                        const std::vector<OpenCall>& carried);

}  // namespace vesk::index
