// The calls of a trace whose function is one of those asked for, without a
// Python object per call: how many there are, and the first few in the
// order the viewer lists calls (thread by thread, each thread's calls in
// number order, which is depth first when calls are numbered so).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::index {

struct NameSearch {
    const uint8_t* wanted = nullptr;  // per name index: non-zero when its calls are wanted
    size_t names = 0;
    const uint32_t* thread_rank = nullptr;  // per thread index: its place in the listing
    size_t threads = 0;
    size_t limit = 0;  // of the first calls given
};

struct NameSearchResult {
    uint64_t total = 0;
    std::vector<uint32_t> first;  // at most `limit` numbers, by thread rank, then number
};

// Whether the `count` packed index entries (in number order) are numbered
// depth first within each thread, so that the listing is thread by thread in
// number order: when every call's record starts it (a call begun before
// tracing is numbered at its return, after its callees) and no generator or
// coroutine that suspended has callees (those of its later runs are
// numbered after its later siblings'). Throws std::invalid_argument for a
// parent out of range.
bool numbered_depth_first(const uint8_t* entries, size_t count);

// Over `count` packed index entries in number order. Throws
// std::invalid_argument for an entry whose name or thread is out of range.
NameSearchResult calls_named(const uint8_t* entries, size_t count, const NameSearch& search);

}  // namespace vesk::index
