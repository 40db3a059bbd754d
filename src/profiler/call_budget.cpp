/*
 * Counts starts and resumptions per code object and decides from those counts whether a run is
 * still recorded. The admit calls raise the counts and answer for the run at hand; is_cut reads
 * the same counts without changing them. name_function fills in the texts of an entry that a start
 * or a resumption has already made. The summary dict and the budget record are both built from
 * this one table, which reset empties for the next trace.
 */
#include "profiler/call_budget.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

namespace vesk {

// The calls count goes up with or without a budget, the runs count only under one. With a budget
// of 2, a third start makes runs 3 and is refused, yet calls still reaches 3.
bool CallBudget::admit_start(PyCodeObject* code) {
    auto [found, added] = functions_.try_emplace(code);
    Function& function = found->second;
    if (added) {
        function.code = OwnedRef::borrow(reinterpret_cast<PyObject*>(code));
        // The new entry is already in the map, so the first function gets 0. Entries leave only
        // all at once, in reset, so the numbers run from 0 without gaps.
        function.first_seen = functions_.size() - 1;
    }
    function.calls += 1;
    if (calls_per_function_ == 0) {
        return true;
    }
    function.runs += 1;
    return function.runs <= calls_per_function_;
}

// Resumptions use up the same allowance as starts: with a budget of 3, a generator started once
// and resumed twice has spent it, and its next resumption is refused.
bool CallBudget::admit_resumption(PyCodeObject* code) {
    if (calls_per_function_ == 0) {
        return true;
    }
    auto found = functions_.find(code);
    if (found == functions_.end()) {
        // Started before the counts began (an earlier test's trace): counted from here.
        return admit_start(code);
    }
    found->second.runs += 1;
    return found->second.runs <= calls_per_function_;
}

void CallBudget::name_function(PyCodeObject* code, std::string_view relative_file, std::string_view qualname) {
    auto found = functions_.find(code);
    // An uncounted function gets no entry here, since that entry would lack its code reference and
    // its position.
    if (found == functions_.end() || !found->second.qualname.empty()) {
        return;
    }
    Function& function = found->second;
    function.path.assign(relative_file);
    function.path += ':';
    function.path += std::to_string(code->co_firstlineno);
    function.qualname.assign(qualname);
}

bool CallBudget::is_cut(PyCodeObject* code) const {
    if (calls_per_function_ == 0) {
        return false;
    }
    auto found = functions_.find(code);
    return found != functions_.end() && found->second.runs > calls_per_function_;
}

void CallBudget::reset() {
    functions_.clear();
    raised_ = 0;
    program_exception_.reset();
    // Thread names stay: a thread is named once, at its first record.
}

PyObject* CallBudget::counts_as_dict() const {
    OwnedRef calls = OwnedRef::steal(PyDict_New());
    OwnedRef threads = OwnedRef::steal(PyDict_New());
    if (!calls || !threads) {
        return nullptr;
    }
    // In the order the functions were first called, as a walk of the calls would give them.
    std::vector<const Function*> in_order(functions_.size());
    for (const auto& [code, function] : functions_) {
        // The gapless positions fill each slot exactly once, so the loop below meets no null
        // pointer.
        in_order[function.first_seen] = &function;
    }
    for (const Function* function : in_order) {
        OwnedRef name = OwnedRef::steal(PyUnicode_FromStringAndSize(
            function->qualname.data(), static_cast<Py_ssize_t>(function->qualname.size())));
        if (!name) {
            return nullptr;
        }
        // Functions of one name (in different files) add up, as in the call tree.
        PyObject* earlier = PyDict_GetItemWithError(calls.get(), name.get());
        if (earlier == nullptr && PyErr_Occurred()) {
            return nullptr;
        }
        // The earlier count is borrowed from the dict, so its number is read before the entry is
        // replaced. Two functions named main with 3 and 2 calls end as one entry of 5, in the
        // place of the first.
        const unsigned long long before = earlier != nullptr ? PyLong_AsUnsignedLongLong(earlier) : 0;
        OwnedRef count = OwnedRef::steal(PyLong_FromUnsignedLongLong(before + function->calls));
        if (!count || PyDict_SetItem(calls.get(), name.get(), count.get()) < 0) {
            return nullptr;
        }
    }
    for (const auto& [native_id, thread_name] : thread_names_) {
        OwnedRef key = OwnedRef::steal(PyLong_FromUnsignedLongLong(native_id));
        // Malformed UTF-8 in a thread name becomes replacement characters instead of failing the
        // whole summary.
        OwnedRef name = OwnedRef::steal(
            PyUnicode_DecodeUTF8(thread_name.data(), static_cast<Py_ssize_t>(thread_name.size()), "replace"));
        if (!key || !name || PyDict_SetItem(threads.get(), key.get(), name.get()) < 0) {
            return nullptr;
        }
    }
    auto as_bytes = [](const std::optional<ByteBuffer>& record) {
        return record ? OwnedRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(record->data()),
                                                                  static_cast<Py_ssize_t>(record->size())))
                      : OwnedRef::borrow(Py_None);
    };
    OwnedRef ending = as_bytes(program_exception_);
    OwnedRef budget = as_bytes(budget_record());
    // An absent record is None here, so null can only mean that making the bytes failed.
    if (!ending || !budget) {
        return nullptr;
    }
    // The O format takes references of its own, so the owners above can release theirs on return.
    return Py_BuildValue("{sOsKsOsOsO}", "calls", calls.get(), "raised", static_cast<unsigned long long>(raised_),
                         "threads", threads.get(), "program_exception", ending.get(), "budget", budget.get());
}

std::optional<ByteBuffer> CallBudget::budget_record() const {
    std::vector<const Function*> cut;
    for (const auto& [code, function] : functions_) {
        if (calls_per_function_ != 0 && function.runs > calls_per_function_) {
            cut.push_back(&function);
        }
    }
    if (cut.empty()) {
        return std::nullopt;
    }
    // The most called first; the same trace always lists them in the same order.
    std::sort(cut.begin(), cut.end(), [](const Function* left, const Function* right) {
        // The map is keyed by address, so its order can differ from run to run; path and qualname
        // settle equal counts.
        return left->runs != right->runs ? left->runs > right->runs
                                           : std::tie(left->path, left->qualname) < std::tie(right->path, right->qualname);
    });
    auto write = [&](auto& sink) {
        write_map_header(sink, 3);
        write_str_entry(sink, "type", "budget");
        write_str(sink, "calls_per_function");
        write_uint(sink, calls_per_function_);
        write_str(sink, "functions");
        write_array_header(sink, static_cast<uint32_t>(cut.size()));
        for (const Function* function : cut) {
            // Under a budget a start adds one to both counts, a resumption only to runs. One start
            // and four resumptions give calls 1 and runs 5, and the map header must then announce
            // a fourth entry.
            const bool resumed = function->runs > function->calls;
            write_map_header(sink, resumed ? 4 : 3);
            write_str_entry(sink, "path", std::string_view(function->path));
            write_str_entry(sink, "qualname", std::string_view(function->qualname));
            write_str(sink, "calls");
            write_uint(sink, function->calls);
            if (resumed) {
                write_str(sink, "runs");
                write_uint(sink, function->runs);
            }
        }
    };
    return write_exactly(write);
}

}  // namespace vesk
