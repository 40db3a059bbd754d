// The call index: one fixed-size entry per traced call, worked out by a scan
// of each stored part of a trace, so that readers can list, filter and
// compare calls without decoding the trace's records.
//
// Calls are numbered in the order their first record appears (a return whose
// call was not recorded counts as its appearance), per trace, across parts.
// Pairing follows the readers exactly: per thread (native id and name), a
// return closes the innermost open call with its frame id and any left open
// above it; a generator's or coroutine's resumption continues the call it
// suspended; an exception record marks the call that just returned.
//
// A part's index holds the entries of the calls that appeared in it, and a
// copy of each earlier call that it changed (ended, raised, resumed): a later
// copy of a number replaces the earlier one.
//
// Beside it, the part's outline: the same for the calls above
// `outline_depth` only, with how many calls each gained below it in the part
// and each thread's calls so far, so that the top levels of a trace's tree
// are drawn without reading every call (see call_outline.cpp).
#pragma once

#include "index/document_outline.h"
#include "index/frame_key.h"
#include "index/msgpack_reader.h"
#include "index/repeated_values.h"
#include "index/value_hash.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vesk::index {

// Bits of IndexEntry::flags.
enum EntryFlag : uint32_t {
    ended = 1u << 0,              // its return was recorded
    raised = 1u << 1,             // it ended by an exception
    started = 1u << 2,            // its call record is in the trace
    suspended_at_end = 1u << 3,   // a generator or coroutine still suspended when the trace ended
    module_body = 1u << 4,
    class_body = 1u << 5,
    exception_known = 1u << 6,    // the exception's type (and message) are known
    resumable = 1u << 7,          // a generator or coroutine that suspended at least once
    args_value_cut = 1u << 10,    // its arguments were too large to copy into the index
    return_value_cut = 1u << 11,  // its return value was too large to copy into the index
    task_recorded = 1u << 12,     // a task record of its own gave its task (other calls inherit theirs)
};
constexpr unsigned phase_shift = 8;  // bits 8-9: 0 none, 1 setup, 2 call, 3 teardown
constexpr uint32_t phase_mask = 3u << phase_shift;
constexpr uint32_t no_text = 0;  // text indexes are stored plus one
// The outline keeps the calls of depth below this (depth 0: the roots).
constexpr uint32_t outline_depth = 4;
// A part's outline keeps its levels from the top while they hold at most a
// quarter of the part's entries, or this many: a level past that (a loop's
// calls a level down) makes the outline nearly a second copy of the index,
// and reading the whole index costs a reader little more than reading it.
constexpr size_t outline_floor_calls = 4096;
constexpr size_t outline_share_of_entries = 4;

// One call, 144 bytes, little-endian; the companion reads it with the
// struct format in vesk/index/entries.py, which must match.
struct IndexEntry {
    uint32_t number = 0;
    uint32_t parent = 0;  // parent's number plus one; 0 for a root
    uint32_t depth = 0;
    uint32_t name = 0;    // index into the trace's names
    uint32_t thread = 0;  // index into the trace's threads
    uint32_t line = 0;    // the line it started at
    uint32_t call_site_line = 0;
    uint32_t flags = 0;
    double start = std::numeric_limits<double>::quiet_NaN();
    double end = std::numeric_limits<double>::quiet_NaN();
    uint64_t call_offset = 0;    // of its first call record in its part's document
    uint64_t return_offset = 0;  // of its last return record
    uint32_t call_part = 0;      // 0: no call record
    uint32_t call_size = 0;
    uint32_t return_part = 0;    // 0: no return record
    uint32_t return_size = 0;
    uint32_t exception_type = no_text;  // index into the texts, plus one
    uint32_t exception_message = no_text;
    uint32_t exception_line = 0;
    uint32_t runs = 0;  // times its frame ran: 1, or more for a resumed generator
    uint64_t args_hash = 0;    // of its arguments, ignoring addresses in object texts
    uint64_t return_hash = 0;  // of its return value, likewise
    uint32_t args_value_offset = 0;  // its arguments' MessagePack in the part's values
    uint32_t args_value_size = 0;
    uint32_t return_value_offset = 0;
    uint32_t return_value_size = 0;
    double running_time = 0.0;  // seconds its frame ran, its suspensions left out
    // The asyncio task it ran on (the trace's task number), 0 for none: a
    // coroutine's from its task record, any other call's its caller's when it
    // started.
    uint32_t task = 0;
    uint32_t unused = 0;  // keeps the entry a whole number of doubles
};
static_assert(sizeof(IndexEntry) == 144, "the entry layout is read by the companion");

// An asyncio task, as its first task record in the trace gave it.
struct TaskEntry {
    uint32_t number = 0;
    bool has_name = false;  // from the first of its records that names it
    std::string name;
    uint32_t thread = 0;    // index into the trace's threads: where it was first seen
    uint32_t created_by = 0;  // the number of the task that created it, 0 when not told
};

struct ThreadEntry {
    bool has_native_id = false;
    uint64_t native_id = 0;
    bool has_name = false;
    std::string name;
    double started_at = std::numeric_limits<double>::quiet_NaN();
    bool has_started_by = false;
    std::string started_by;
};

// A Bloom filter of the (argument name, value) pairs a function was called
// with: a query for an argument's value reads only the traces it may be in.
constexpr size_t argument_filter_bits = 512;
struct ArgumentFilter {
    uint64_t words[argument_filter_bits / 64] = {};
    void add(uint64_t hash) {
        for (int i = 0; i < 3; ++i) {
            const uint64_t bit = (hash >> (9 * i)) & (argument_filter_bits - 1);
            words[bit / 64] |= 1ull << (bit % 64);
        }
    }
    // Every bit set: adding more changes nothing (a function called with a
    // new object, and so a new object's text, each time soon sets them all).
    bool full() const noexcept {
        uint64_t all = ~0ull;
        for (const uint64_t word : words) all &= word;
        return all == ~0ull;
    }
};
struct FunctionTotal {
    uint64_t calls = 0;
    uint64_t raised = 0;
    double total_time = 0.0;
    ArgumentFilter arguments;
    bool arguments_full = false;  // `arguments.full()`, looked at every 64 calls
};

// One level of a part's outline: its calls of one depth. Their entries and
// values are written by `write_outline_level` straight where the caller
// keeps them: a level may hold most of the part's calls, and a copy made
// here would be copied again.
struct OutlineLevel {
    size_t calls = 0;                // its entries
    size_t value_bytes = 0;          // the bytes of their copied values
    std::vector<uint32_t> below;     // pairs of (call number, calls that appeared below it in the part)
    std::vector<uint32_t> positions; // where its entries are among the part's, in order (for a kept level)
};

// What one part added.
struct PartIndex {
    std::vector<IndexEntry> entries;
    std::string values;  // the bounded MessagePack of arguments and return values
    // The document's own facts ("command_line_args", "current_commit_sha",
    // "meta", "timestamp"), each value's MessagePack as it is stored.
    std::vector<std::pair<std::string, std::string>> facts;
    // Records that say something of the whole trace (test markers, the
    // program's exception, the budget), as they are stored.
    std::vector<std::string> trace_records;
    uint32_t first_new_name = 0;
    uint32_t first_new_text = 0;
    // The outline, by depth: the entries of `entries` above `outline_depth`.
    std::array<OutlineLevel, outline_depth> outline;
    // The levels of `outline` stored, from the top (1 to `outline_depth`).
    uint32_t outline_levels = outline_depth;
    // Per thread index, the trace's calls on that thread up to this part's end.
    std::vector<uint64_t> thread_calls;
    // What `outline_document` gives of the document, found on the same pass
    // (its spans point into the document); left out (`has_document_outline`
    // false) for a document with more than one "frames".
    bool has_document_outline = false;
    DocumentOutline document_outline;
};

// Writes level `depth` of the part's outline: its `calls` entries (new calls,
// then copies of earlier ones, each in number order) at `entries`, and their
// `value_bytes` of values at `values` (the entries' offsets are into those).
void write_outline_level(const PartIndex& part, uint32_t depth, uint8_t* entries, uint8_t* values);

// How many of the part's outline levels are stored, from the top (see `outline_floor_calls`).
uint32_t levels_kept(const PartIndex& part);

class CallIndexer {
public:
    CallIndexer();
    ~CallIndexer();
    CallIndexer(const CallIndexer&) = delete;
    CallIndexer& operator=(const CallIndexer&) = delete;

    // Scans one part's document (parts in order). On damage returns false
    // with `problem` set; the indexer is then of no further use.
    bool add_part(const uint8_t* data, size_t size, uint32_t part, PartIndex& out, std::string& problem);

    uint32_t call_count() const noexcept { return next_number_; }
    const std::vector<std::pair<std::string, std::string>>& names() const noexcept { return names_; }
    const std::vector<std::string>& texts() const noexcept { return texts_; }
    const std::vector<ThreadEntry>& threads() const noexcept { return threads_; }
    const std::vector<TaskEntry>& tasks() const noexcept { return tasks_; }
    const std::vector<FunctionTotal>& totals() const noexcept { return totals_; }

private:
    // Per depth below `outline_depth`, the number plus one of a call's
    // ancestor (or itself) at that depth in the tree; 0 below its own depth.
    // A resumed generator's tree ancestors are not the calls open around it,
    // so each open call carries its own.
    using OutlineChain = std::array<uint32_t, outline_depth>;
    struct OpenCall {
        uint32_t number;
        uint32_t depth;
        uint32_t task;  // what the calls it makes inherit
        FrameKey frame_id;  // not present when its record named none
        OutlineChain chain;
    };
    struct ThreadState {
        uint32_t index = 0;
        // The calls open on the thread, innermost last. A return closes the
        // innermost with its frame id, almost always the last: it is looked
        // for from there.
        std::vector<OpenCall> open;
        std::unordered_map<FrameKey, uint32_t, FrameKeyHash> suspended;  // frame id -> call number
        bool has_last_returned = false;
        uint32_t last_returned = 0;
        FrameKey last_returned_frame_id;
        OutlineChain last_returned_chain{};
    };
public:
    struct Record;

private:

    // `list`: where the list's count and its first and last record are noted.
    bool scan_array(uint32_t part, PartIndex& out, std::string& problem, RecordListOutline& list);
    bool read_record(Record& record);
    // A frame record laid out as the tracer writes it (its twelve keys in
    // their order: see profiler/frame_record.h), read without telling its
    // keys apart; false at the first byte that differs, the record then read
    // key by key.
    bool read_frame_record(Record& record);
    void handle_record(const Record& record, uint32_t part, PartIndex& out);
    void start_call(ThreadState& thread, const Record& record, uint32_t part, PartIndex& out);
    void end_call(ThreadState& thread, const Record& record, uint32_t part, PartIndex& out);
    void mark_raised(const Record& record, PartIndex& out);
    void mark_suspended(const Record& record, PartIndex& out);
    void mark_task(const Record& record, PartIndex& out);
    void tie_program_exception(const Record& record, PartIndex& out);
    void keep_trace_record(const Record& record, PartIndex& out);
    IndexEntry& entry(uint32_t number, PartIndex& out);
    IndexEntry& new_entry(PartIndex& out);
    ThreadState& thread_for(const Record& record);
    ThreadState& thread_named(const Record& record);
    uint32_t name_index(std::string_view name, std::string_view file);
    uint32_t find_name_index(std::string_view name, std::string_view file);
    uint32_t text_index(std::string_view text);
    // `hash`: the value's hash when it was worked out while it was read.
    void set_args(IndexEntry& entry, std::string_view value, const uint64_t* hash, PartIndex& out);
    void set_return_value(IndexEntry& entry, std::string_view value, const uint64_t* hash, PartIndex& out);
    struct Carried;
    // Copies a small value into the part's values (or the carried call's), marks a large one cut.
    void keep_value(IndexEntry& entry, std::string_view value, uint32_t& offset, uint32_t& size, uint32_t cut_flag,
                    std::string Carried::*carried_copy, PartIndex& out);
    void finish_part(PartIndex& out);
    void forget_values();
    // The chain of a new call below `parent` (nullptr for a root); every
    // outline call of the parent's chain gains one call below it.
    OutlineChain chain_of_new_call(const OpenCall* parent, const IndexEntry& call);
    void count_below(uint32_t depth, uint32_t number);
    void flush_below(uint32_t depth);
    // The part's outline, from its finished entries (call_outline.cpp).
    void take_outline(PartIndex& out);

    MsgpackReader* reader_ = nullptr;  // the part being scanned
    uint32_t next_number_ = 0;
    uint32_t part_first_number_ = 0;
    std::vector<std::pair<std::string, std::string>> names_;
    std::unordered_map<std::string, uint32_t> name_ids_;  // file '\0' name -> index
    std::vector<std::string> texts_;
    std::unordered_map<std::string, uint32_t> text_ids_;
    std::vector<ThreadEntry> threads_;
    std::vector<TaskEntry> tasks_;
    std::unordered_map<uint32_t, uint32_t> task_ids_;  // task number -> index into tasks_
    std::unordered_map<std::string, ThreadState> thread_states_;  // key of (native id, name)
    ThreadState* current_ = nullptr;  // the thread of the last frame or thread record
    // The thread `thread_for` found last, and what named it (states never move).
    ThreadState* last_thread_ = nullptr;
    bool last_thread_has_native_id_ = false;
    uint64_t last_thread_native_id_ = 0;
    bool last_thread_has_name_ = false;
    std::string last_thread_name_;
    std::string name_key_;  // `name_index`'s lookup key
    // Names found lately, by the lengths of their texts: most calls are of a
    // function met a moment before (a loop, a recursion), found here without
    // making a key. Each slot holds a name's index plus one (0: empty).
    std::array<uint32_t, 8> recent_names_{};
    uint32_t phase_ = 0;
    std::vector<FunctionTotal> totals_;
    // Calls of earlier parts that later records may still change, with the
    // values they were given; and those changed by the part being scanned.
    struct Carried {
        IndexEntry entry;
        std::string args_value;
        std::string return_value;
    };
    std::unordered_map<uint32_t, Carried> carried_;
    std::unordered_set<uint32_t> touched_;
    std::unordered_map<FrameKey, uint32_t, FrameKeyHash> raised_unknown_;  // frame id -> raised call without its exception
    std::vector<Record> program_exceptions_;  // of the part being scanned
    std::unordered_map<uint32_t, double> run_starts_;  // resumed call -> when its current run began
    std::unordered_map<uint32_t, OutlineChain> suspended_chains_;  // suspended call -> its chain
    // Per depth, outline call -> the calls that appeared below it in this part;
    // the last call counted at each depth, not yet added (most calls share their callers).
    std::array<std::unordered_map<uint32_t, uint32_t>, outline_depth> below_added_;
    struct PendingCount {
        uint32_t number = 0;
        uint32_t count = 0;
    };
    std::array<PendingCount, outline_depth> pending_below_{};
    std::vector<uint64_t> thread_calls_;  // per thread index, its calls so far
    // Large values met in the part being scanned, to be found again: those
    // hashed (arguments, return values), passed over (other locals), and
    // hashed for the argument filter.
    RepeatedValues hashed_values_;
    RepeatedValues skipped_values_;
    RepeatedValues argument_values_;
};

}  // namespace vesk::index
