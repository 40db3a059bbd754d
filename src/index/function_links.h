// One function's callers and callees over a trace's calls, as the viewer's
// function table shows them for the function chosen: who called it and what
// it called, with the calls and time of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::index {

// The layout is read by the companion (two doubles).
struct FunctionLink {
    double calls = 0.0;
    double seconds = 0.0;
};

struct FunctionLinks {
    double calls = 0.0;
    double total = 0.0;     // the time of all its calls
    double untraced = 0.0;  // of that, the time not in traced callees
    std::vector<FunctionLink> callers;  // by name index; the last one: called from a thread's top
    std::vector<FunctionLink> callees;  // by name index
};

// The links of the function `name` over `count` packed index entries, a
// whole trace's in number order; times as function_totals takes them.
// Throws std::invalid_argument for a name or parent out of range.
FunctionLinks function_links(const uint8_t* entries, size_t count, size_t names, uint32_t name);

}  // namespace vesk::index
