/*
 * Goes once over the calls, with their times from call_times, and looks at each from two sides: as
 * a call of the chosen function, credited to its caller's name, and as a call made by it, credited
 * to its own name. Callee time is also summed per call of the function, which gives the untraced
 * rest at the end.
 */
#include "index/function_links.h"

#include "index/call_index.h"
#include "index/function_totals.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace vesk::index {

namespace {

uint32_t word_at(const uint8_t* entry, size_t offset) {
    uint32_t value;
    std::memcpy(&value, entry + offset, sizeof(value));
    return value;
}

}  // namespace

FunctionLinks function_links(const uint8_t* entries, size_t count, size_t names, uint32_t name) {
    const std::vector<double> time = call_times(entries, count);
    FunctionLinks links;
    links.callers.resize(names + 1);
    links.callees.resize(names);
    std::unordered_map<uint32_t, double> in_callees;  // a call of the function -> its callees' time
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * sizeof(IndexEntry);
        const uint32_t own_name = word_at(entry, offsetof(IndexEntry, name));
        const uint32_t parent = word_at(entry, offsetof(IndexEntry, parent));
        // A parent is a position plus one, 0 meaning none. It must come earlier, so its entry lies
        // within the buffer and its name has already passed this check.
        if (own_name >= names || (parent != 0 && parent - 1 >= i)) {
            throw std::invalid_argument("a call's name or parent is out of range");
        }
        const uint32_t parent_name =
            parent != 0 ? word_at(entries + (parent - 1) * sizeof(IndexEntry), offsetof(IndexEntry, name)) : 0;
        if (own_name == name) {
            links.calls += 1;
            links.total += time[i];
            FunctionLink& caller = links.callers[parent != 0 ? parent_name : names];
            caller.calls += 1;
            caller.seconds += time[i];
            // Entered even without callees, so that the whole time of such a call counts as
            // untraced.
            in_callees.emplace(static_cast<uint32_t>(i), 0.0);
        }
        // Not an else: a function calling itself directly is both its own caller and its own
        // callee.
        if (parent != 0 && parent_name == name) {
            FunctionLink& callee = links.callees[own_name];
            callee.calls += 1;
            callee.seconds += time[i];
            in_callees[parent - 1] += time[i];
        }
    }
    for (const auto& [call, callees] : in_callees) {
        // Clamped call by call: 5 s with 3 s in callees gives 2, and 1 s with 4 s in callees gives
        // 0, not -3, so the sum is 2.
        links.untraced += std::max(time[call] - callees, 0.0);
    }
    return links;
}

}  // namespace vesk::index
