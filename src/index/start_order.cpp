/*
 * Splits index entries into short and long calls in one pass, noting the earliest and latest time
 * on the way. The short calls' positions and starts are parallel arrays, sorted together only when
 * the starts turn out not to be in order. Long calls keep the order of the entries.
 */
#include "index/start_order.h"

#include "index/call_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace vesk::index {

namespace {

double time_at(const uint8_t* entry, size_t offset) {
    double value;
    std::memcpy(&value, entry + offset, sizeof(value));
    return value;
}

}  // namespace

StartOrder start_order(const uint8_t* entries, size_t count, double long_from) {
    StartOrder order;
    // Starting from opposite infinities leaves earliest above latest when no entry gives a time,
    // and the result then keeps its zeros.
    double earliest = std::numeric_limits<double>::infinity();
    double latest = -std::numeric_limits<double>::infinity();
    std::vector<double> starts;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * sizeof(IndexEntry);
        const double start = time_at(entry, offsetof(IndexEntry, start));
        const double end = time_at(entry, offsetof(IndexEntry, end));
        for (const double t : {start, end}) {
            if (!std::isnan(t)) {
                earliest = std::min(earliest, t);
                latest = std::max(latest, t);
            }
        }
        // The NaN tests are needed because a comparison with NaN is false: such a call would pass
        // for a short one, and a NaN start would upset the sort. With long_from 10, a call from 5
        // to 15 is long and one from 5 to 14 is short.
        if (std::isnan(start) || std::isnan(end) || end - start >= long_from) {
            order.long_positions.push_back(static_cast<uint32_t>(i));
            continue;
        }
        order.short_positions.push_back(static_cast<uint32_t>(i));
        starts.push_back(start);
    }
    if (earliest <= latest) {
        order.earliest = earliest;
        order.latest = latest;
    }
    // Calls are numbered in the order they started: the starts are nearly always in order already.
    if (!std::is_sorted(starts.begin(), starts.end())) {
        // Sorts indices rather than starts, so that both arrays can follow one order: starts 3, 1,
        // 2 give 1, 2, 0, and positions 0, 4, 5 become 4, 5, 0. Being stable, the sort leaves
        // equal starts in entry order.
        std::vector<uint32_t> by_start(starts.size());
        std::iota(by_start.begin(), by_start.end(), 0u);
        std::stable_sort(by_start.begin(), by_start.end(),
                         [&starts](uint32_t a, uint32_t b) { return starts[a] < starts[b]; });
        std::vector<uint32_t> positions(by_start.size());
        std::vector<double> sorted(by_start.size());
        for (size_t k = 0; k < by_start.size(); ++k) {
            positions[k] = order.short_positions[by_start[k]];
            sorted[k] = starts[by_start[k]];
        }
        order.short_positions = std::move(positions);
        starts = std::move(sorted);
    }
    order.short_starts = std::move(starts);
    return order;
}

}  // namespace vesk::index
