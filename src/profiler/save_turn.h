// Saves of one profiler take turns, so that parts reach the store in the
// order their records were cut.
//
// A save cuts the stored records (of every thread) into a document and hands
// it to the companion package, whose code lets other threads run. Another
// thread that cut the next part meanwhile could hand it over first; so a save
// holds the profiler's turn from the cut until the companion has taken the
// document. A thread waiting for the turn lets the others run (it releases
// the interpreter lock), since the holder may need the lock to finish.
//
// A save that starts inside its own thread's save (a signal handler or a
// finalizer running in the companion's code) finds the turn already held by
// that thread: it is nested, and must not wait for it.
#pragma once

#include "profiler/profiler.h"

namespace vesk {

class SaveTurn {
public:
    // Waits for the turn unless the calling thread holds it already.
    explicit SaveTurn(VeskProfiler& profiler);
    ~SaveTurn();
    SaveTurn(const SaveTurn&) = delete;
    SaveTurn& operator=(const SaveTurn&) = delete;

    // Whether the calling thread was already saving for this profiler.
    bool nested() const { return nested_; }

private:
    VeskProfiler& profiler_;
    bool nested_;
};

}  // namespace vesk
