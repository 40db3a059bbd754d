// The outline of a stored trace document, read without building Python
// objects: each list of records with its count and its first and last
// record, and the raw values of the document's own small entries. The
// store fills its columns from it at every save.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::index {

struct RecordListOutline {
    bool is_main;                 // "frames_of_interest"; else a list of "frames"
    std::string_view thread_key;  // a list of "frames": its key's MessagePack
    uint32_t count;
    std::string_view first, last;  // the records' MessagePack (empty when there are none)
};

struct DocumentOutline {
    std::vector<RecordListOutline> lists;  // in document order
    // "command_line_args", "meta", "main_thread_id", "trace_id" and
    // "timestamp", each value's MessagePack, in document order.
    std::vector<std::pair<std::string_view, std::string_view>> entries;
};

// Whether the document's entry `key` is one the outline gives.
bool is_outlined_entry(std::string_view key);

// Spans point into `data`. False with `problem` set when the bytes are not a
// whole trace document.
bool outline_document(const uint8_t* data, size_t size, DocumentOutline& outline, std::string& problem);

}  // namespace vesk::index
