/*
 * Walks a MessagePack document once, front to back, noting where values lie instead of decoding
 * them. Each key leads to one of three paths: a single list of records, a map of lists per thread,
 * or a value passed over whole and kept only if it is an outlined entry. Every step must leave the
 * reader just past what it handled, since the next read starts there. A failed read ends the walk,
 * with what was gathered so far still in the outline.
 */
#include "index/document_outline.h"

#include "index/msgpack_reader.h"

namespace vesk::index {

namespace {

// Ends where the reader stands now, so the value must already have been passed over.
std::string_view span(const MsgpackReader& reader, size_t from) {
    return std::string_view(reinterpret_cast<const char*>(reader.data() + from), reader.position() - from);
}

// Passes over the value at the reader, giving its bytes.
bool take_value(MsgpackReader& reader, std::string_view& value) {
    const size_t from = reader.position();
    if (!reader.skip()) return false;
    value = span(reader, from);
    return true;
}

// Every record is passed over, as the array header gives a count but no byte length. A single
// record becomes both first and last; an empty list leaves both empty.
bool outline_list(MsgpackReader& reader, RecordListOutline& list) {
    if (!reader.read_array_header(list.count)) return false;
    for (uint32_t i = 0; i < list.count; ++i) {
        std::string_view record;
        if (!take_value(reader, record)) return false;
        if (i == 0) list.first = record;
        if (i + 1 == list.count) list.last = record;
    }
    return true;
}

}  // namespace

bool is_outlined_entry(std::string_view key) {
    return key == "command_line_args" || key == "meta" || key == "main_thread_id" || key == "trace_id" ||
           key == "timestamp";
}

bool outline_document(const uint8_t* data, size_t size, DocumentOutline& outline, std::string& problem) {
    MsgpackReader reader(data, size);
    uint32_t count;
    if (!reader.read_map_header(count)) {
        problem = "it is not a trace document (no map at its start)";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view key;
        const bool is_text = reader.peek() == Kind::string;
        // A key that is not a string is skipped, and its value is still passed over below, so that
        // keys and values stay paired.
        if (is_text ? !reader.read_string(key) : !reader.skip()) {
            problem = "a key of the document cannot be read";
            return false;
        }
        if (is_text && key == "frames_of_interest") {
            // The reference holds only until the next list is appended, so each list is filled
            // before another is added.
            RecordListOutline& list = outline.lists.emplace_back(RecordListOutline{true, {}, 0, {}, {}});
            if (!outline_list(reader, list)) {
                problem = "its \"frames_of_interest\" cannot be read";
                return false;
            }
            continue;
        }
        if (is_text && key == "frames") {
            uint32_t threads;
            if (!reader.read_map_header(threads)) {
                problem = "its \"frames\" is not a map";
                return false;
            }
            for (uint32_t t = 0; t < threads; ++t) {
                RecordListOutline& list = outline.lists.emplace_back(RecordListOutline{false, {}, 0, {}, {}});
                // The key is taken as raw bytes, whatever its type, and has to be read before the
                // list that follows it.
                if (!take_value(reader, list.thread_key) || !outline_list(reader, list)) {
                    problem = "a thread's records cannot be read";
                    return false;
                }
            }
            continue;
        }
        std::string_view value;
        if (!take_value(reader, value)) {
            problem = "a value of the document cannot be read";
            return false;
        }
        if (is_text && is_outlined_entry(key)) {
            outline.entries.emplace_back(key, value);
        }
    }
    return true;
}

}  // namespace vesk::index
