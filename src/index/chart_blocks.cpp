/*
 * Turns index entries into what a zoomed call chart draws: calls wide enough to show alone are
 * listed by number, and narrower ones are merged into blocks along their thread and depth. Both
 * views share one routine and differ in whether the time bounds are measured from the entries or
 * given by the caller. Finished blocks can be merged again with a gap of their own.
 */
#include "index/chart_blocks.h"

#include "index/call_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vesk::index {

namespace {

// A call too narrow to list alone. With the thread above the depth in one integer, a single
// comparison orders by thread, then depth.
struct Span {
    uint64_t row;  // thread in the high half, depth in the low
    double start;
    double end;
};

// Copies the bytes out, as the entry pointer need not be aligned for T.
template <typename T>
T field_at(const uint8_t* entry, size_t offset) {
    T value;
    std::memcpy(&value, entry + offset, sizeof(T));
    return value;
}

void entries_span(const uint8_t* entries, size_t count, double& earliest, double& latest) {
    earliest = std::numeric_limits<double>::infinity();
    latest = -std::numeric_limits<double>::infinity();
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
    // The bounds are still crossed when no entry had a time, as with a count of zero; both then
    // become 0 so that no infinity reaches the gap.
    if (earliest > latest) {
        earliest = latest = 0.0;
    }
}

// Spans of one row sorted by start, merged where closer than `gap`.
void merge_row(const Span* first, const Span* last, double gap, std::vector<ChartBlock>& out) {
    // The row must hold at least one span: the first is read before the loop.
    ChartBlock block{};
    block.thread = static_cast<uint32_t>(first->row >> 32);
    block.depth = static_cast<uint32_t>(first->row & 0xffffffffu);
    block.start = first->start;
    block.end = first->end;
    block.calls = 1;
    for (const Span* span = first + 1; span != last; ++span) {
        // The distance is from the furthest end so far, since a long span may outlast later ones.
        // With gap 2, spans 0-10, 3-4 and 11-12 give one block 0-12 of 3 calls: 3-4 leaves the end
        // at 10, and 11 is 1 past it.
        if (span->start - block.end <= gap) {
            block.end = std::max(block.end, span->end);
            block.calls += 1;
            continue;
        }
        out.push_back(block);
        block.start = span->start;
        block.end = span->end;
        block.calls = 1;
    }
    out.push_back(block);
}

// The view of the entries at positions[0..count) (each i itself when `positions` is null).
ChartView view_of(const uint8_t* entries, const uint32_t* positions, size_t count, const ChartRange& range,
                  double earliest, double latest) {
    ChartView view;
    view.earliest = earliest;
    view.latest = latest;
    // The larger of a fixed gap and a share of the whole time: over 200 seconds, a share of 0.01
    // gives 2, which replaces a fixed gap of 0.5.
    const double gap = std::max(range.gap, (view.latest - view.earliest) * range.gap_per_span);
    std::vector<Span> narrow;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + (positions ? positions[i] : i) * sizeof(IndexEntry);
        const auto depth = field_at<uint32_t>(entry, offsetof(IndexEntry, depth));
        if (depth < range.from_depth) {
            continue;
        }
        double start = field_at<double>(entry, offsetof(IndexEntry, start));
        double end = field_at<double>(entry, offsetof(IndexEntry, end));
        // The start is settled first because the end is held to it: a recorded end before the
        // start becomes a width of zero.
        start = std::isnan(start) ? view.earliest : start;
        end = std::isnan(end) ? view.latest : std::max(end, start);
        if (end < range.from || start > range.to) {
            continue;
        }
        if (end - start >= range.keep_width) {
            view.kept.push_back(field_at<uint32_t>(entry, offsetof(IndexEntry, number)));
            continue;
        }
        const auto thread = field_at<uint32_t>(entry, offsetof(IndexEntry, thread));
        narrow.push_back({(static_cast<uint64_t>(thread) << 32) | depth, start, end});
    }
    // Entries need not come in number order: a part's index puts copies of earlier calls after its
    // new ones.
    std::sort(view.kept.begin(), view.kept.end());
    std::sort(narrow.begin(), narrow.end(), [](const Span& a, const Span& b) {
        return a.row != b.row ? a.row < b.row : a.start < b.start;
    });
    // Equal rows are adjacent after the sort. Each run includes at least its first span, so
    // merge_row never gets an empty row and the loop advances.
    for (size_t at = 0; at < narrow.size();) {
        size_t row_end = at;
        while (row_end < narrow.size() && narrow[row_end].row == narrow[at].row) {
            ++row_end;
        }
        merge_row(narrow.data() + at, narrow.data() + row_end, gap, view.blocks);
        at = row_end;
    }
    return view;
}

}  // namespace

// The bounds cover every entry, before the depth and range filters, so the gap stays the same as
// the range moves.
ChartView chart_view(const uint8_t* entries, size_t count, const ChartRange& range) {
    double earliest = 0.0;
    double latest = 0.0;
    entries_span(entries, count, earliest, latest);
    return view_of(entries, nullptr, count, range, earliest, latest);
}

ChartView chart_view_at(const uint8_t* entries, const uint32_t* positions, size_t count, const ChartRange& range,
                        double earliest, double latest) {
    return view_of(entries, positions, count, range, earliest, latest);
}

}  // namespace vesk::index

namespace vesk::index {

// Sorting first lets each block be compared with the last merged one alone. Call counts add up, so
// joined blocks of 3 and 2 calls give 5.
std::vector<ChartBlock> merge_blocks(std::vector<ChartBlock> blocks, double gap) {
    std::sort(blocks.begin(), blocks.end(), [](const ChartBlock& a, const ChartBlock& b) {
        if (a.thread != b.thread) {
            return a.thread < b.thread;
        }
        return a.depth != b.depth ? a.depth < b.depth : a.start < b.start;
    });
    std::vector<ChartBlock> merged;
    for (const ChartBlock& block : blocks) {
        if (!merged.empty()) {
            ChartBlock& last = merged.back();
            if (last.thread == block.thread && last.depth == block.depth && block.start - last.end <= gap) {
                last.end = std::max(last.end, block.end);
                last.calls += block.calls;
                continue;
            }
        }
        merged.push_back(block);
    }
    return merged;
}

}  // namespace vesk::index
