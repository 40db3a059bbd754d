#pragma once

// Where a generator's or coroutine's frame stands when the profile hook sees
// it, read from the instruction it is at: a "call" of such a frame is either
// its start or its resumption after a suspension (yield, await), and a
// "return" either its end or a suspension. From 3.12 sys.monitoring tells
// them apart by its events; a legacy profile function (always on 3.11) has
// only the frame to go by.

#include <Python.h>
#include <frameobject.h>

namespace vesk {

enum class FramePosition {
    kOther,         // none of the below (e.g. a plain return)
    kStart,         // about to run its first instruction
    kResumption,    // resumed after a suspension, or thrown into while suspended
    kSuspension,    // suspending at a yield or an await
    kNotStarted,    // thrown into (closed, collected) before it ever ran
};

// Whether the code makes generators, coroutines or async generators, whose
// frames are suspended and resumed.
inline bool code_suspends(PyCodeObject* code) {
    return (code->co_flags & (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE)) != 0;
}

// The position of a frame of code that suspends. A frame whose instruction
// cannot be read counts as kOther.
FramePosition frame_position(PyFrameObject* frame, bool is_call);

}  // namespace vesk
