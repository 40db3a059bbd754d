// The wall clock, as seconds since the Unix epoch.
#pragma once

#include "cpython/result.h"

#include <cstdint>

namespace vesk {

// Seconds and nanoseconds since 1970-01-01T00:00:00 UTC, or nothing when the
// clock reads before that moment.
struct WallTime {
    int64_t seconds;
    int64_t nanoseconds;
};
bool read_wall_clock(WallTime& now);

// Seconds since the epoch as a 64-bit float; a clock before the epoch is a fault.
Result<double> current_timestamp();

// Whole milliseconds since the epoch, 0 when the clock reads before it.
uint64_t current_unix_millis();

// One reading of the clock as both: a record's timestamp and the time of
// its frame identifier. A clock before the epoch is a fault.
struct ClockReading {
    double timestamp;
    uint64_t unix_millis;
};
Result<ClockReading> read_clock();

}  // namespace vesk
