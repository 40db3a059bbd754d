/*
 * Creates one interned string for each row of `VESK_INTERNED_NAMES` and keeps it in a process-wide
 * struct; after a failure `interned_ready` stays false, so the next call starts again at the top
 * of the list.
 */
#include "cpython/interned.h"

namespace vesk {

namespace {
InternedNames interned_names{};
bool interned_ready = false;
}  // namespace

bool init_interned_names() {
    if (interned_ready) {
        return true;
    }
#define VESK_CREATE_NAME(field, text)                              \
    interned_names.field = PyUnicode_InternFromString(text);       \
    if (interned_names.field == nullptr) {                         \
        return false;                                              \
    }
    VESK_INTERNED_NAMES(VESK_CREATE_NAME)
#undef VESK_CREATE_NAME
    interned_ready = true;
    return true;
}

const InternedNames& names() { return interned_names; }

}  // namespace vesk
