#include "profiler/call_budget.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

namespace vesk {

Result<bool> CallBudget::admit_start(PyFrameObject* frame, PyCodeObject* code, CodeTextCache& texts) {
    auto [found, added] = functions_.try_emplace(code);
    Function& function = found->second;
    if (added) {
        function.code = OwnedRef::borrow(reinterpret_cast<PyObject*>(code));
    }
    function.calls += 1;
    if (function.calls <= calls_per_function_) {
        return true;
    }
    if (function.calls == calls_per_function_ + 1) {
        auto looked_up = texts.lookup(frame, code);
        if (!looked_up) {
            return looked_up.take_error();
        }
        function.path.assign(looked_up.value().relative_file);
        function.path += ':';
        function.path += std::to_string(code->co_firstlineno);
        function.qualname.assign(looked_up.value().qualname);
        looked_up.value().released.reset();
    }
    return false;
}

bool CallBudget::is_cut(PyCodeObject* code) const {
    auto found = functions_.find(code);
    return found != functions_.end() && found->second.calls > calls_per_function_;
}

std::optional<ByteBuffer> CallBudget::take_record() {
    std::vector<const Function*> cut;
    for (const auto& [code, function] : functions_) {
        if (function.calls > calls_per_function_) {
            cut.push_back(&function);
        }
    }
    if (cut.empty()) {
        reset();
        return std::nullopt;
    }
    // The most called first; the same trace always lists them in the same order.
    std::sort(cut.begin(), cut.end(), [](const Function* left, const Function* right) {
        return left->calls != right->calls ? left->calls > right->calls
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
            write_map_header(sink, 3);
            write_str_entry(sink, "path", std::string_view(function->path));
            write_str_entry(sink, "qualname", std::string_view(function->qualname));
            write_str(sink, "calls");
            write_uint(sink, function->calls);
        }
    };
    ByteBuffer record = write_exactly(write);
    reset();
    return record;
}

}  // namespace vesk
