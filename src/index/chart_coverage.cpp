/*
 * Turns index entries into blocks of covered time in two passes. The first finds the earliest and
 * latest time, which stand in for missing starts and ends and scale the merge gap; the second
 * feeds the calls to CoverageRows, which grows one open block per thread and depth. Carried calls
 * must come after the entries, because one is extended only when no entry bears its number. Blocks
 * that can no longer grow are set aside until merge_blocks joins them at the end.
 */
#include "index/chart_coverage.h"

#include "index/call_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace vesk::index {

namespace {

// Copies the bytes out, since a packed entry behind a byte pointer need not be aligned for T.
template <typename T>
T field_at(const uint8_t* entry, size_t offset) {
    T value;
    std::memcpy(&value, entry + offset, sizeof(T));
    return value;
}

// Starts inverted, so the first known time replaces both bounds and a range left inverted means no
// time was found.
struct Times {
    double earliest = std::numeric_limits<double>::infinity();
    double latest = -std::numeric_limits<double>::infinity();
};

Times times_of(const uint8_t* entries, size_t count) {
    Times times;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * sizeof(IndexEntry);
        for (const double t : {field_at<double>(entry, offsetof(IndexEntry, start)),
                               field_at<double>(entry, offsetof(IndexEntry, end))}) {
            if (!std::isnan(t)) {
                times.earliest = std::min(times.earliest, t);
                times.latest = std::max(times.latest, t);
            }
        }
    }
    // No entry had a time: a span of zero keeps the infinities out of the gap and the blocks.
    if (times.earliest > times.latest) {
        times.earliest = times.latest = 0.0;
    }
    return times;
}

// The blocks being grown, one per thread and depth, and those finished.
class CoverageRows {
public:
    explicit CoverageRows(double gap) : gap_(gap) {}

    // With a gap of 2, calls 0-5 and 6-8 become one block 0-8, as 6 - 5 is within the gap. A call
    // 11-12 then lies 3 away, so 0-8 is finished and 11-12 opens.
    void add(uint32_t thread, uint32_t depth, double start, double end, uint32_t calls) {
        ChartBlock& open = open_block(thread, depth);
        if (open.end < open.start) {  // the row's first call
            open = {thread, depth, start, end, calls, 0};
            return;
        }
        if (start < open.start) {  // out of order: merged with the rest at the end
            done_.push_back({thread, depth, start, end, calls, 0});
            return;
        }
        if (start - open.end <= gap_) {
            // A call may end inside the block: 2-3 added to 0-8 must leave the end at 8.
            open.end = std::max(open.end, end);
            open.calls += calls;
            return;
        }
        done_.push_back(open);
        open = {thread, depth, start, end, calls, 0};
    }

    std::vector<ChartBlock> finish() {
        for (const auto& depths : rows_) {
            for (const ChartBlock& open : depths) {
                // Growing a row to depth 5 also creates the depths above it, which may never have
                // received a call.
                if (!(open.end < open.start)) {
                    done_.push_back(open);
                }
            }
        }
        rows_.clear();
        return merge_blocks(std::move(done_), gap_);
    }

private:
    ChartBlock& open_block(uint32_t thread, uint32_t depth) {
        if (thread >= rows_.size()) {
            rows_.resize(thread + 1);
        }
        std::vector<ChartBlock>& depths = rows_[thread];
        if (depth >= depths.size()) {
            depths.resize(depth + 1, empty_block());
        }
        return depths[depth];
    }

    // A row without a call yet: its end before its start.
    static ChartBlock empty_block() { return {0, 0, 0.0, -1.0, 0, 0}; }

    double gap_;
    std::vector<std::vector<ChartBlock>> rows_;  // by thread, then depth
    std::vector<ChartBlock> done_;
};

}  // namespace

Coverage chart_coverage(const uint8_t* entries, size_t count, const CoverageRequest& request,
                        const std::vector<OpenCall>& carried) {
    Times times = times_of(entries, count);
    // A carried call can start before every entry here, and the span that sets the gap has to
    // include it.
    for (const OpenCall& call : carried) {
        times.earliest = std::min(times.earliest, call.start);
    }
    CoverageRows rows((times.latest - times.earliest) * request.gap_per_span);
    Coverage coverage;
    std::unordered_set<uint32_t> copied;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * sizeof(IndexEntry);
        const auto number = field_at<uint32_t>(entry, offsetof(IndexEntry, number));
        // Noted before the depth filter, so a copy supersedes its carried call even when its own
        // depth is left out.
        if (i >= request.new_calls) {
            copied.insert(number);
        }
        const auto depth = field_at<uint32_t>(entry, offsetof(IndexEntry, depth));
        if (depth < request.from_depth) {
            continue;
        }
        double start = field_at<double>(entry, offsetof(IndexEntry, start));
        double end = field_at<double>(entry, offsetof(IndexEntry, end));
        start = std::isnan(start) ? times.earliest : start;
        const auto thread = field_at<uint32_t>(entry, offsetof(IndexEntry, thread));
        if (std::isnan(end)) {
            // The start is stored already filled in, so the next part can use it without a check
            // for NaN.
            coverage.open.push_back({number, thread, depth, 0, start});
        }
        // An end before its start would make CoverageRows take the row for an empty one.
        end = std::isnan(end) ? times.latest : std::max(end, start);
        rows.add(thread, depth, start, end, i < request.new_calls ? 1u : 0u);
    }
    for (const OpenCall& call : carried) {
        if (copied.count(call.number) == 0) {  // unchanged here: open still
            // Adds time but no calls. The larger value keeps the end from falling before a start
            // later than this part's latest time.
            rows.add(call.thread, call.depth, call.start, std::max(times.latest, call.start), 0);
            coverage.open.push_back(call);
        }
    }
    coverage.blocks = rows.finish();
    return coverage;
}

}  // namespace vesk::index
