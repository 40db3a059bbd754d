/*
 * Answers two questions about a trace's packed index entries, each in one pass that reads fields
 * straight from the bytes. One is whether number order can serve as the listing order; the other
 * is how many calls have a wanted name, and which come first by thread rank. No state is kept
 * between calls, and an index out of range throws once the pass reaches it.
 */
#include "index/name_search.h"

#include "index/call_index.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vesk::index {

namespace {

uint32_t word_at(const uint8_t* entry, size_t offset) {
    uint32_t value;
    std::memcpy(&value, entry + offset, sizeof(value));
    return value;
}

}  // namespace

// Stops at the first entry that breaks the order, so a parent out of range further on is not
// reported. No entries at all give true.
bool numbered_depth_first(const uint8_t* entries, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * sizeof(IndexEntry);
        if (!(word_at(entry, offsetof(IndexEntry, flags)) & started)) {
            return false;
        }
        const uint32_t parent = word_at(entry, offsetof(IndexEntry, parent));
        if (parent == 0) {
            continue;
        }
        if (parent > count) {
            throw std::invalid_argument("a call's parent is out of range");
        }
        // Parents count from 1, with 0 for none: parent 3 is the entry at index 2.
        const uint8_t* caller = entries + (parent - 1) * sizeof(IndexEntry);
        if (word_at(caller, offsetof(IndexEntry, flags)) & resumable) {
            return false;
        }
    }
    return true;
}

NameSearchResult calls_named(const uint8_t* entries, size_t count, const NameSearch& search) {
    NameSearchResult result;
    // Each thread's first `limit` matches: the entries come in number order, so those are its
    // earliest, and the listing's first `limit` are among them.
    std::vector<std::vector<uint32_t>> by_rank(search.threads);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * sizeof(IndexEntry);
        const uint32_t name = word_at(entry, offsetof(IndexEntry, name));
        // Must come before the lookup in `wanted`, which has `names` elements. The thread and rank
        // checks below do the same for their arrays, but run only for wanted calls.
        if (name >= search.names) {
            throw std::invalid_argument("a call's name is out of range");
        }
        if (!search.wanted[name]) {
            continue;
        }
        ++result.total;
        const uint32_t thread = word_at(entry, offsetof(IndexEntry, thread));
        if (thread >= search.threads) {
            throw std::invalid_argument("a call's thread is out of range");
        }
        const uint32_t rank = search.thread_rank[thread];
        if (rank >= search.threads) {
            throw std::invalid_argument("a thread's rank is out of range");
        }
        std::vector<uint32_t>& first = by_rank[rank];
        if (first.size() < search.limit) {
            first.push_back(word_at(entry, offsetof(IndexEntry, number)));
        }
    }
    for (const std::vector<uint32_t>& first : by_rank) {
        // With a limit of 5 and lists of 3 and 4 numbers, the first gives 3 and the second 2. The
        // result never outgrows the limit, so this cannot wrap below zero.
        const size_t room = search.limit - result.first.size();
        result.first.insert(result.first.end(), first.begin(), first.begin() + std::min(room, first.size()));
        if (result.first.size() == search.limit) {
            break;
        }
    }
    return result;
}

}  // namespace vesk::index
