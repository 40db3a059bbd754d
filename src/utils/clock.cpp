/*
 * Turns one reading of the system clock into float seconds, whole milliseconds or both. The
 * platform branches fill the same seconds and nanoseconds pair, which the converters then share. A
 * failed reading becomes an error, or 0 where plain milliseconds are returned.
 */
#include "utils/clock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace vesk {

bool read_wall_clock(WallTime& now) {
#ifdef _WIN32
    // FILETIME counts 100 ns units from 1601-01-01.
    constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ULL;
    FILETIME file_time;
    GetSystemTimePreciseAsFileTime(&file_time);
    const uint64_t units = (static_cast<uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
    // Checked before the subtraction, which is unsigned and would wrap to a huge value.
    if (units < kUnixEpochIn100ns) {
        return false;
    }
    const uint64_t since_epoch = units - kUnixEpochIn100ns;
    now.seconds = static_cast<int64_t>(since_epoch / 10000000ULL);
    // The remainder is in 100 ns units: 15000000 units give 1 second and 500000000 ns.
    now.nanoseconds = static_cast<int64_t>(since_epoch % 10000000ULL) * 100;
    return true;
#else
    timespec reading;
    if (clock_gettime(CLOCK_REALTIME, &reading) != 0 || reading.tv_sec < 0) {
        return false;
    }
    now.seconds = reading.tv_sec;
    now.nanoseconds = reading.tv_nsec;
    return true;
#endif
}

namespace {

double timestamp_of(const WallTime& now) {
    return static_cast<double>(now.seconds) + static_cast<double>(now.nanoseconds) / 1e9;
}

uint64_t millis_of(const WallTime& now) {
    // The casts rely on read_wall_clock having refused negative seconds.
    return static_cast<uint64_t>(now.seconds) * 1000 + static_cast<uint64_t>(now.nanoseconds) / 1000000;
}

}  // namespace

Result<double> current_timestamp() {
    WallTime now;
    if (!read_wall_clock(now)) {
        return Error::fault("System time is before unix epoch");
    }
    return timestamp_of(now);
}

Result<ClockReading> read_clock() {
    WallTime now;
    if (!read_wall_clock(now)) {
        return Error::fault("System time is before unix epoch");
    }
    // Both values come from the same reading, so they describe the same instant.
    return ClockReading{timestamp_of(now), millis_of(now)};
}

uint64_t current_unix_millis() {
    WallTime now;
    if (!read_wall_clock(now)) {
        return 0;
    }
    return millis_of(now);
}

}  // namespace vesk
