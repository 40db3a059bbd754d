/*
 * Works out a time for each call, then sums the calls by function name. call_times scans all
 * entries for the outer times before it fills in missing ones. function_totals first adds every
 * call's time to its direct parent, then makes the rows, because a call's callees come after it
 * and its self time is known only once all have been seen.
 */
#include "index/function_totals.h"

#include "index/call_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vesk::index {

namespace {

// Bits of an entry's flags: the first makes running_time the call's time, the second counts the
// call as raised.
constexpr uint32_t resumable_flag = 1u << 7;
constexpr uint32_t raised_flag = 1u << 1;

template <typename T>
T field_at(const uint8_t* entry, size_t offset) {
    T value;
    std::memcpy(&value, entry + offset, sizeof(T));
    return value;
}

}  // namespace

std::vector<double> call_times(const uint8_t* entries, size_t count) {
    double earliest = std::numeric_limits<double>::infinity();
    double latest = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * sizeof(IndexEntry);
        for (const double t : {field_at<double>(entry, offsetof(IndexEntry, start)),
                               field_at<double>(entry, offsetof(IndexEntry, end))}) {
            if (!std::isnan(t)) {
                earliest = std::min(earliest, t);
                latest = std::max(latest, t);
            }
        }
    }
    std::vector<double> time(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * sizeof(IndexEntry);
        if (field_at<uint32_t>(entry, offsetof(IndexEntry, flags)) & resumable_flag) {
            const double running = field_at<double>(entry, offsetof(IndexEntry, running_time));
            time[i] = std::isnan(running) ? 0.0 : running;
        } else {
            double start = field_at<double>(entry, offsetof(IndexEntry, start));
            double end = field_at<double>(entry, offsetof(IndexEntry, end));
            start = std::isnan(start) ? earliest : start;
            end = std::isnan(end) ? latest : end;
            // With entries spanning 2 to 10, a call started at 4 without an end takes 6. When no
            // entry has a time the bounds are still infinite, and the clamp turns the difference
            // into 0.
            time[i] = std::max(end - start, 0.0);
        }
    }
    return time;
}

std::vector<FunctionTableRow> function_totals(const uint8_t* entries, size_t count, size_t names) {
    const std::vector<double> time = call_times(entries, count);
    std::vector<double> callee_time(count, 0.0);
    std::vector<uint32_t> parent(count);
    std::vector<uint32_t> name(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * sizeof(IndexEntry);
        parent[i] = field_at<uint32_t>(entry, offsetof(IndexEntry, parent));
        name[i] = field_at<uint32_t>(entry, offsetof(IndexEntry, name));
        // Besides guarding the indexing, a parent strictly before its call ensures that the walk
        // up the parents below comes to an end.
        if (name[i] >= names || (parent[i] != 0 && parent[i] - 1 >= i)) {
            throw std::invalid_argument("a call's name or parent is out of range");
        }
        if (parent[i] != 0) {
            callee_time[parent[i] - 1] += time[i];
        }
    }
    std::vector<FunctionTableRow> totals(names);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * sizeof(IndexEntry);
        FunctionTableRow& row = totals[name[i]];
        row.calls += 1;
        if (field_at<uint32_t>(entry, offsetof(IndexEntry, flags)) & raised_flag) {
            row.raised += 1;
        }
        // Callees can add up to more than the call itself, for instance when their times overlap;
        // self time then adds 0.
        row.self += std::max(time[i] - callee_time[i], 0.0);
        bool within_own_call = false;
        // Looks for the same name among all the callers, not just the direct one. If f (10 s)
        // calls g (8 s), which calls f (5 s), the inner f is skipped and f totals 10, not 15,
        // while its self time is 2 + 5 = 7.
        for (uint32_t above = parent[i]; above != 0; above = parent[above - 1]) {
            if (name[above - 1] == name[i]) {
                within_own_call = true;
                break;
            }
        }
        if (!within_own_call) {
            row.total += time[i];
        }
    }
    return totals;
}

}  // namespace vesk::index
