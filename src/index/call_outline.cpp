// The outline of a part's index: the calls above `outline_depth`, by depth,
// with the calls that appeared below each and every thread's call count,
// enough to draw the top levels of a trace's tree without reading all of
// its calls.
//
// A call's count below it is worked out as calls appear: each open call
// carries the chain of its outline ancestors, and a new call adds one to
// each of its parent's. A part gives only what it added (a generator's
// caller may have ended parts ago, so its entry is no longer at hand):
// readers sum the counts of every part.
#include "index/call_index.h"

#include <algorithm>
#include <cstring>

namespace vesk::index {

CallIndexer::OutlineChain CallIndexer::chain_of_new_call(const OpenCall* parent, const IndexEntry& call) {
    OutlineChain chain{};
    if (parent != nullptr) {
        chain = parent->chain;
        for (uint32_t depth = 0; depth < outline_depth && chain[depth] != 0; ++depth) {
            count_below(depth, chain[depth] - 1);
        }
    }
    if (call.depth < outline_depth) {
        chain[call.depth] = call.number + 1;
    }
    return chain;
}

void CallIndexer::count_below(uint32_t depth, uint32_t number) {
    PendingCount& pending = pending_below_[depth];
    if (pending.number != number) {
        flush_below(depth);
        pending.number = number;
    }
    pending.count += 1;
}

void CallIndexer::flush_below(uint32_t depth) {
    PendingCount& pending = pending_below_[depth];
    if (pending.count != 0) {
        below_added_[depth][pending.number] += pending.count;
        pending.count = 0;
    }
}

void CallIndexer::take_outline(PartIndex& out) {
    const size_t new_calls = next_number_ - part_first_number_;
    thread_calls_.resize(threads_.size(), 0);
    // One pass over the entries, which are many: the levels' entries are found again by their positions.
    for (size_t i = 0; i < out.entries.size(); ++i) {
        const IndexEntry& entry = out.entries[i];
        if (i < new_calls) {
            thread_calls_[entry.thread] += 1;
        }
        if (entry.depth < outline_depth) {
            OutlineLevel& level = out.outline[entry.depth];
            level.calls += 1;
            level.value_bytes += size_t{entry.args_value_size} + entry.return_value_size;
            level.positions.push_back(static_cast<uint32_t>(i));
        }
    }
    out.thread_calls = thread_calls_;

    out.outline_levels = levels_kept(out);
    for (uint32_t depth = 0; depth < outline_depth; ++depth) {
        flush_below(depth);
        if (depth >= out.outline_levels) {
            below_added_[depth].clear();  // a level not stored
            out.outline[depth].positions = {};
            continue;
        }
        std::vector<std::pair<uint32_t, uint32_t>> below(below_added_[depth].begin(), below_added_[depth].end());
        below_added_[depth].clear();
        std::sort(below.begin(), below.end());
        std::vector<uint32_t>& pairs = out.outline[depth].below;
        pairs.reserve(below.size() * 2);
        for (const auto& [number, count] : below) {
            pairs.push_back(number);
            pairs.push_back(count);
        }
    }
}

uint32_t levels_kept(const PartIndex& part) {
    const size_t most = std::max(outline_floor_calls, part.entries.size() / outline_share_of_entries);
    // The roots are always kept: the top level also carries the part's names and threads.
    size_t held = part.outline[0].calls;
    uint32_t levels = 1;
    while (levels < outline_depth && held + part.outline[levels].calls <= most) {
        held += part.outline[levels].calls;
        ++levels;
    }
    return levels;
}

void write_outline_level(const PartIndex& part, uint32_t depth, uint8_t* entries, uint8_t* values) {
    size_t values_written = 0;
    // Appends one value of the part's to the level's; its offset there.
    const auto copy_value = [&](uint32_t offset, uint32_t size) {
        const auto at = static_cast<uint32_t>(values_written);
        if (size > 0) {
            std::memcpy(values + values_written, part.values.data() + offset, size);
            values_written += size;
        }
        return at;
    };
    for (const uint32_t position : part.outline[depth].positions) {
        const IndexEntry& entry = part.entries[position];
        IndexEntry kept = entry;
        kept.args_value_offset = copy_value(entry.args_value_offset, entry.args_value_size);
        kept.return_value_offset = copy_value(entry.return_value_offset, entry.return_value_size);
        std::memcpy(entries, &kept, sizeof kept);
        entries += sizeof kept;
    }
}

}  // namespace vesk::index
