// What the tracer counts of the calls of the trace being recorded: the starts
// of every traced function, the calls that raised, the threads, and the
// exception that ended the program. `vesk run` prints its summary from these
// counts, without reading the trace back.
//
// They also carry the call budget ("budget"): the calls per function that a
// trace records in full. Past it a function's calls are only counted, so
// that a trace of a call-heavy run keeps every function without keeping
// millions of copies of the same calls. Counting is by code object. A frame
// started while its function was still within the budget is recorded to its
// end (its resumptions and its return included); a frame started after it is
// not recorded at all, and frames it calls are attributed to the nearest
// recorded caller, as for library code. When the trace ends, a "budget"
// record lists every function that was cut:
//
//   {"type": "budget", "calls_per_function": N,
//    "functions": [{"path": "app/util.py:12", "qualname": "app.util.step", "calls": M}, ...]}
//
// where each listed function had M calls, of which the first N are recorded.
// Only touched with the interpreter lock held.
#pragma once

#include "cpython/result.h"
#include "utils/frame_info.h"
#include "utils/msgpack_writer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk {

class CallBudget {
public:
    // 0: no budget, every call is recorded.
    void set_calls_per_function(uint64_t calls) { calls_per_function_ = calls; }

    // Counts the start of a traced frame of `code`: whether it is still within
    // the budget.
    bool admit_start(PyCodeObject* code);
    // Counts a resumption of a traced frame of `code`: whether it is still
    // within the budget. Without a budget nothing is counted.
    bool admit_resumption(PyCodeObject* code);
    // Notes the path and name of a counted function, from its first record.
    void name_function(PyCodeObject* code, std::string_view relative_file, std::string_view qualname);

    // Whether the function of `code` is past its budget.
    bool is_cut(PyCodeObject* code) const;

    // A recorded frame that ended by an exception.
    void note_raised() { ++raised_; }
    // The first thread record of a thread: its name, for the summary.
    void note_thread(uint64_t native_id, const std::string& name) {
        if (seen_threads_.insert(native_id).second) {
            thread_names_.emplace_back(native_id, name);
        }
    }
    // The program exception record (the first one is the program's ending).
    void note_program_exception(const ByteBuffer& record) {
        if (!program_exception_) {
            program_exception_ = record;
        }
    }

    // The counts as a dict for the summary: {"calls": {qualname: calls},
    // "raised": n, "threads": {native id: name} (in the order first seen),
    // "program_exception": bytes or None, "budget": the budget record's bytes
    // or None} (new reference; null with an exception set).
    PyObject* counts_as_dict() const;

    // The "budget" record of the functions cut since the counts were last
    // reset, or nothing when none was.
    std::optional<ByteBuffer> budget_record() const;
    // The same, and the counts start again.
    std::optional<ByteBuffer> take_record() {
        std::optional<ByteBuffer> record = budget_record();
        reset();
        return record;
    }

    // Forgets every count (a new trace begins).
    void reset();

private:
    struct Function {
        OwnedRef code;  // keeps the address from being reused by another code object
        uint64_t calls = 0;
        uint64_t runs = 0;  // starts and resumptions, counted only under a budget
        size_t first_seen = 0;  // how many functions were counted before it
        std::string path;
        std::string qualname;
    };
    uint64_t calls_per_function_ = 0;
    std::unordered_map<const PyCodeObject*, Function> functions_;
    uint64_t raised_ = 0;
    std::vector<std::pair<uint64_t, std::string>> thread_names_;
    std::unordered_set<uint64_t> seen_threads_;
    std::optional<ByteBuffer> program_exception_;
};

}  // namespace vesk
