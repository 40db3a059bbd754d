// Thread-locals read on every traced event use the initial-exec model: one
// load from the thread pointer, where the default model for a shared library
// calls __tls_get_addr each time. The module is loaded with dlopen, so they
// come out of the small reserve of static TLS that glibc keeps for such
// libraries: keep them few and small (a few words each).
#pragma once

#if defined(__GNUC__) && defined(__linux__)
#define VESK_HOT_TLS __attribute__((tls_model("initial-exec")))
#else
#define VESK_HOT_TLS
#endif
