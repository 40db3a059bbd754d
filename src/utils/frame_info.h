// What a record needs to know about a frame and its thread: the source
// location, the qualified name, the thread's identity and the call site.
#pragma once

#include "cpython/result.h"
#include "utils/byte_buffer.h"
#include "utils/thread_origins.h"
#include "utils/ulid.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct ThreadInfo {
    std::string name;
    std::optional<uint64_t> native_id;
    // The thread that started this one, when its start was seen.
    std::optional<ThreadOrigin> started_by;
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

// Starts counting the interpreter's changes of working directory (os.chdir
// and os.fchdir, seen through an audit hook), so that the working directory
// is read again only after one. Call once, with the interpreter lock held.
// Without it (the hook could not be added) the directory is read for every
// record.
void watch_working_directory_changes();

// What a frame record shows of a code object that is the same for every
// event of that code: its file name relative to the working directory (the
// frame path is that, ":" and the line), and its qualified name
// "<module>.<co_qualname>" (e.g. "app.views.Index.get", the module name
// being the frame globals' "__name__"). Both are worked out once per code object and kept
// while their inputs stay the same: the working directory (read again only
// after a change of directory) and the frame's global "__name__" (looked up
// at every event; the text is reused while it is the same object).
//
// A fixed number of slots, each keeping its code object alive; a slot taken
// by another code object is worked out afresh. Only touched with the
// interpreter lock held.
class CodeTextCache {
public:
    CodeTextCache();
    ~CodeTextCache();
    CodeTextCache(const CodeTextCache&) = delete;
    CodeTextCache& operator=(const CodeTextCache&) = delete;

    struct Texts {
        std::string_view relative_file;  // valid until Python code runs
        std::string_view code_name;      // valid until Python code runs
        std::string_view qualname;       // valid until Python code runs
        // The frame record's bytes of the two names, kept for the record's
        // writer to fill: empty whenever the names changed (valid as the texts).
        ByteBuffer* record_names = nullptr;
        OwnedRef released;               // what the slot held before: drop it after using the texts
    };
    // The texts of the frame's code; errors as those of `frame_path` and `frame_qualname`.
    Result<Texts> lookup(PyFrameObject* frame, PyCodeObject* code);
    // Drops every entry (needs the interpreter lock).
    void clear();

private:
    struct Entry {
        OwnedRef code;
        std::string code_name;  // the code's own, which cannot change
        uint64_t directory_generation = 0;
        std::string relative_file;
        OwnedRef module_name;  // the frame globals' "__name__" the qualified name was made from
        std::string qualname;
        ByteBuffer record_names;
        // The globals it was read from (their address, not a reference) and their version then.
        uintptr_t globals_address = 0;
        uint64_t globals_version = 0;
    };
    static constexpr size_t kSlots = 1024;
    std::unique_ptr<std::array<Entry, kSlots>> entries_;
};

// Name and native id of the running Python thread; with `take_origin`, also
// the thread that started it (taken once: see thread_origins.h).
Result<ThreadInfo> current_thread_info(bool take_origin = true);

// The nearest enclosing traced frame: the newest stack entry whose identifier
// differs from `frame_id`, looking at the two newest entries only.
Result<std::optional<CallSite>> find_call_site(const CallStack& stack, const std::optional<Identifier>& frame_id);

}  // namespace vesk
