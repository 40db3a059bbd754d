// What a record needs to know about a frame and its thread: the source
// location, the qualified name, the thread's identity and the call site.
#pragma once

#include "utils/result.h"
#include "utils/ulid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct ThreadInfo {
    std::string name;
    std::optional<uint64_t> native_id;
};

struct CallSite {
    Identifier call_frame_id;
    int32_t line_number;
};

// One traced frame that is still running: a strong reference to the frame
// and the identifier given at its "call" event.
struct CallStackEntry {
    OwnedRef frame;
    Identifier frame_id;
};
using CallStack = std::vector<CallStackEntry>;

// `file` relative to `directory` when it lies under it, compared component
// by component; otherwise `file` itself. The result points into `file`.
std::string_view relative_to_directory(std::string_view file, std::string_view directory);

// "<file relative to the working directory>:<line>".
Result<std::string> frame_path(PyFrameObject* frame);

// "<module>.<co_qualname>", e.g. "app.views.Index.get"; the module name is
// the frame's global "__name__".
Result<std::string> frame_qualname(PyFrameObject* frame);

// Name and native id of the running Python thread.
Result<ThreadInfo> current_thread_info();

// The nearest enclosing traced frame: the newest stack entry whose identifier
// differs from `frame_id`, looking at the two newest entries only.
Result<std::optional<CallSite>> find_call_site(const CallStack& stack, const std::optional<Identifier>& frame_id);

}  // namespace vesk
