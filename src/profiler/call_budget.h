// The calls per function that a trace records in full ("budget"): past it a
// function's calls are only counted, so that a trace of a call-heavy run
// keeps every function without keeping millions of copies of the same calls.
//
// Counting is by code object. A frame started while its function was still
// within the budget is recorded to its end (its resumptions and its return
// included); a frame started after it is not recorded at all, and frames it
// calls are attributed to the nearest recorded caller, as for library code.
// When the trace ends, a "budget" record lists every function that was cut:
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
#include <unordered_map>

namespace vesk {

class CallBudget {
public:
    // 0: no budget, every call is recorded.
    void set_calls_per_function(uint64_t calls) { calls_per_function_ = calls; }
    bool limited() const { return calls_per_function_ != 0; }

    // Counts the start of a traced frame of `code`: whether it is still within
    // the budget. The first frame past it notes the function's path and name.
    Result<bool> admit_start(PyFrameObject* frame, PyCodeObject* code, CodeTextCache& texts);

    // Whether the function of `code` is past its budget.
    bool is_cut(PyCodeObject* code) const;

    // The "budget" record of the functions cut since the counts were last
    // reset, or nothing when none was; the counts start again.
    std::optional<ByteBuffer> take_record();

    // Forgets every count (a new trace begins).
    void reset() { functions_.clear(); }

private:
    struct Function {
        OwnedRef code;  // keeps the address from being reused by another code object
        uint64_t calls = 0;
        std::string path;  // set once the function is cut
        std::string qualname;
    };
    uint64_t calls_per_function_ = 0;
    std::unordered_map<const PyCodeObject*, Function> functions_;
};

}  // namespace vesk
