// The records taken out of the record store for one document, with what the
// document says besides them. The document is built from it in two passes
// (its size, then its bytes), which need neither the profiler nor the GIL.
#pragma once

#include "profiler/record_log.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// What the document takes from Python; read before the store is touched, so
// that a failure here leaves every record in place.
struct DocumentInputs {
    std::vector<std::string> command_line_args;
    std::optional<std::string> commit_sha;
    std::string version;
    // The fault that switched tracing off; the document then says so in a
    // ninth entry, which readers that do not know it skip.
    std::optional<std::string> stopping_fault;
};

// The document's entries besides the records, copied from the profiler.
struct DocumentHead {
    DocumentInputs inputs;
    std::string trace_id;
    std::optional<uint64_t> main_thread_id;
    std::string source;
    double timestamp = 0.0;
};

struct DrainedStore {
    RecordLog frames_of_interest;
    std::vector<std::pair<uint64_t, RecordLog>> frames;
};

// Where each drained list lies inside the document, so that its records can
// be put back if saving the document fails.
struct RecordSpan {
    size_t offset = 0;
    size_t size = 0;
    size_t count = 0;
};
struct RecordSpans {
    RecordSpan frames_of_interest;
    std::vector<std::pair<uint64_t, RecordSpan>> frames;
};

struct DrainedTrace {
    DocumentHead head;
    DrainedStore store;
    size_t document_size = 0;  // the bytes of the document built from it
};

}  // namespace vesk
