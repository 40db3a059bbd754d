// Per-function totals of a trace's calls, as the viewer's function table
// shows them: calls, raised calls, total time (a recursive function counted
// once per outermost call) and self time (a call's time less its callees').
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::index {

// The layout is read by the companion (four doubles).
struct FunctionTableRow {
    double calls = 0.0;
    double raised = 0.0;
    double total = 0.0;
    double self = 0.0;
};

// Totals by name index of `count` packed index entries (see call_index.h), a
// whole trace's in number order. A call's time is its frame's running time
// for a generator or coroutine, else its end less its start; a call without
// a start counts from the entries' earliest time, one without an end to
// their latest. Throws std::invalid_argument for a name or parent out of range.
std::vector<FunctionTableRow> function_totals(const uint8_t* entries, size_t count, size_t names);

// Each call's time as function_totals takes it, by position.
std::vector<double> call_times(const uint8_t* entries, size_t count);

}  // namespace vesk::index
