// Exceptions that belong to the traced program although Python code run by
// the profile hook raised them.
//
// The interpreter runs pending signal handlers wherever Python code runs,
// also inside the hook (a serializer, a plugin, a `repr`, logging). What such
// a handler raises (KeyboardInterrupt, a program's own timeout, a test
// runner's failure) is meant for the program: it is kept aside while the
// event finishes, and the hook raises it into the traced frame when it
// returns, as if the handler had run there.
#pragma once

#include "utils/msgpack_writer.h"
#include "utils/result.h"
#include "utils/serialize.h"

#include <atomic>

namespace vesk {

// True for a KeyboardInterrupt, and for any exception whose traceback passes
// through a signal handler that is installed now.
bool belongs_to_program(const Error& error);

// Keeps `error` for the program until the hook returns. The first kept
// exception wins; a later one on the same event is dropped.
void keep_for_program(Error error);

// In the hook, once the event is done: sets the kept exception as the
// pending Python error and returns true, or returns false when none is kept.
inline bool raise_kept_for_program();

// Appends the serializer's bytes for `value` to `out`, or, when it raised an
// exception that is not an `Exception` or that belongs to the program, the
// text "<unrepresentable TYPE>" (keeping the program's exception aside).
// Other failures are returned, with `out` as before.
Status append_or_placeholder(SerializerBinding& serializers, ByteBuffer& out, PyObject* value, bool lightweight);
// The same for the dict that `source` stands for ("<unrepresentable dict>").
Status append_map_or_placeholder(SerializerBinding& serializers, ByteBuffer& out, MapSource& source,
                                 bool lightweight);

namespace program_exceptions_detail {
extern std::atomic<int> kept_count;
bool raise_kept();
}  // namespace program_exceptions_detail

inline bool raise_kept_for_program() {
    // A process-wide count keeps the check off the thread-local slot on
    // almost every event.
    if (program_exceptions_detail::kept_count.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    return program_exceptions_detail::raise_kept();
}

}  // namespace vesk
