/*
 * Clears per-thread state first, where implicit destruction would follow reverse declaration
 * order.
 */
#include "profiler/profiler.h"

namespace vesk {

VeskProfiler::~VeskProfiler() {
    threads.clear();
    verdicts.clear();
    plugins.clear();
    serializers.clear();
    redact_setting.reset();
    code_texts.clear();
    budget.reset();
    tasks.clear();
}

}  // namespace vesk
