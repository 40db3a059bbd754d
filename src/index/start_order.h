// A trace's calls ordered by start, so that a range of its chart reads only
// the calls that can overlap it: a call shorter than `long_from` overlaps
// [from, to] only if it starts within (from - long_from, to], one bisection
// of the short calls' starts; the long ones (few: at most the trace's span
// over `long_from` per thread and depth) are all looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::index {

struct StartOrder {
    std::vector<uint32_t> short_positions;  // of the calls shorter than long_from, by start
    std::vector<double> short_starts;       // their starts, in the same order
    std::vector<uint32_t> long_positions;   // the others (and those without a start or an end), by position
    double earliest = 0.0;  // the first and last time the entries give (0 when none)
    double latest = 0.0;
};

// The order of `count` packed index entries (positions are their places in them).
StartOrder start_order(const uint8_t* entries, size_t count, double long_from);

}  // namespace vesk::index
