/*
 * Turns the MessagePack documents of a trace, given part by part, into one index entry per call,
 * joining the records of its start, suspensions, exception and return. `add_part` walks a
 * document's outer map, `scan_array` reads the records into a reused `Record`, and `handle_record`
 * passes them on by type. The methods behind it work on per-thread stacks of open calls, so
 * records must come in the order they happened. Call numbers, names, threads and unfinished calls
 * live on between parts, and `finish_part` carries over the calls that a later part may still
 * change.
 */
#include "index/call_index.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vesk::index {

namespace {

// Arguments or a return value larger than this stay in the document only.
constexpr size_t largest_copied_value = 512;
// Epoch seconds beyond this are damage, not times (as the readers take them).
constexpr double latest_time = 1e12;

// Gives a view into the document and copies nothing, so the result lasts no longer than the
// document's bytes. `from` must not lie after `to`, since the unsigned difference would wrap to a
// huge length.
std::string_view span_of(const MsgpackReader& reader, size_t from, size_t to) {
    return std::string_view(reinterpret_cast<const char*>(reader.data() + from), to - from);
}

// Both limits are exclusive: 1.7e9 passes, 1e12 itself does not, and neither do NaN or the
// infinities. Turning NaN away matters because the calls use it to mean "no time".
bool usable_time(double value) { return std::isfinite(value) && value > -latest_time && value < latest_time; }

// "file:line" split as the readers split it: (path, 0) when there is no line.
std::pair<std::string_view, uint32_t> split_path(std::string_view path) {
    const size_t colon = path.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == path.size()) {
        return {path, 0};
    }
    uint64_t line = 0;
    for (size_t i = colon + 1; i < path.size(); ++i) {
        const char c = path[i];
        if (c < '0' || c > '9') {
            return {path, 0};
        }
        // Clamping after each digit keeps the product far below the 64-bit limit, however many
        // digits follow. For "5000000000" the value is 500000000 after nine digits, and the tenth
        // makes 5000000000, which becomes 4294967295.
        line = std::min<uint64_t>(line * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
    }
    return {path.substr(0, colon), static_cast<uint32_t>(line)};
}

// The code is shifted into an entry's flags by `start_call`, with 0 for no phase; an unknown phase
// name counts as none. The three codes have to fit in the bits of `phase_mask`.
uint32_t phase_code(std::string_view phase) {
    if (phase == "setup") return 1;
    if (phase == "call") return 2;
    if (phase == "teardown") return 3;
    return 0;
}

}  // namespace

namespace {

// Adds each (name, value) of an arguments map to the filter; `skipped` and
// `hashed` find the values passed over and hashed before.
void add_arguments(ArgumentFilter& filter, std::string_view arguments, RepeatedValues& skipped,
                   RepeatedValues& hashed) {
    MsgpackReader reader(reinterpret_cast<const uint8_t*>(arguments.data()), arguments.size());
    uint32_t count;
    // Locals that are not a map add nothing. The returns further down leave the loop early, but
    // the arguments added before that point stay in the filter.
    if (reader.peek() != Kind::map || !reader.read_map_header(count)) return;
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view name;
        if (reader.peek() != Kind::string) return;  // only names are arguments
        if (!reader.read_string(name)) return;
        // Taken after the name has been read, so that the span given to the hash covers the
        // value's bytes alone; the name goes in separately.
        const size_t from = reader.position();
        if (!skip_remembering(reader, skipped, 0)) return;
        filter.add(argument_hash_remembering(name, span_of(reader, from, reader.position()), hashed));
    }
}

}  // namespace

// The fields of one record that the index uses, beside its frame id; spans
// point into the document. Plain values, cleared by one assignment.
struct RecordFields {
    size_t offset = 0;
    size_t size = 0;
    bool is_map = false;
    // These views own nothing: a copied record, such as one kept in `program_exceptions_`, is
    // usable just as long as the document is. The flags that follow tell an absent value from an
    // empty text, so test a flag before using its view.
    std::string_view type, event, path, co_name, qualname, thread_name, phase, exception_type, started_by, name;
    bool has_type = false, has_event = false, has_path = false, has_co_name = false, has_qualname = false;
    // `has_exception_key` says that the key was there at all, `has_exception_type` that its value
    // was text. `mark_raised` needs both, to tell an exception known to have no type name from one
    // the record says nothing about.
    bool has_thread_name = false, has_phase = false, has_exception_key = false, has_exception_type = false;
    bool has_started_by = false, has_name = false;
    bool has_task = false;
    uint32_t task = 0;  // a task record's task number, when it is one from 1 to 2**32 - 1
    bool has_created_by = false;
    uint32_t created_by = 0;  // the number of the task that created it, likewise
    bool has_native_id = false;
    uint64_t native_id = 0;
    bool has_timestamp = false;
    double timestamp = 0;
    std::string_view locals, arg, message, frames;  // whole values
    bool has_locals_hash = false, has_arg_hash = false;  // hashed while read
    uint64_t locals_hash = 0, arg_hash = 0;
    bool has_locals = false, has_arg = false, has_message_text = false, has_frames = false;
    std::string_view message_text;
    bool has_line = false;
    int64_t line = 0;
    bool has_call_site_line = false;
    int64_t call_site_line = 0;
};

struct CallIndexer::Record : RecordFields {
    FrameKey frame_id;

    // Empties the record for the next one; the frame id keeps its memory.
    void clear() {
        // The cast picks the base's assignment, which resets the plain fields and leaves
        // `frame_id` alone; assigning a whole new `Record` would replace the key and its memory
        // too.
        static_cast<RecordFields&>(*this) = RecordFields{};
        frame_id.clear();
    }
};

namespace {

// The keys of a record that the index reads; the others are passed over.
enum class RecordKey {
    other,
    type,
    event,
    path,
    co_name,
    qualname,
    frame_id,
    thread,
    thread_native_id,
    timestamp,
    locals,
    arg,
    user_code_call_site,
    phase,
    exception_type,
    message,
    line,
    started_by,
    frames,
    task,
    name,
    created_by,
};

// Whether `key`, of the length of `name`, is `name`.
template <size_t N>
bool same_bytes(std::string_view key, const char (&name)[N]) {
    // N counts the literal's closing zero, so a name of four letters has N = 5. Lengths are not
    // compared here, so the caller must have done that first: `record_key` does it with its
    // switch, `text_is` with its size test.
    return same_from<N>(key.data(), name);
}

// `text == name`, without a library call.
template <size_t N>
bool text_is(std::string_view text, const char (&name)[N]) {
    return text.size() == N - 1 && same_bytes(text, name);
}

// Which key `key` is: its length first, then its bytes, a record having
// a dozen keys to tell apart from some twenty.
RecordKey record_key(std::string_view key) {
    // The name is taken by reference so that it stays an array and `same_bytes` can deduce its
    // length; taken by value it would decay to a pointer.
    const auto is = [key](const auto& name) { return same_bytes(key, name); };
    // A key must stand under the case of its own length, as "thread_native_id" does under 16.
    // Under another case it would be compared with a key of a different length and would not be
    // recognised properly.
    switch (key.size()) {
    case 3:
        if (is("arg")) return RecordKey::arg;
        break;
    case 4:
        if (is("type")) return RecordKey::type;
        if (is("path")) return RecordKey::path;
        if (is("line")) return RecordKey::line;
        if (is("task")) return RecordKey::task;
        if (is("name")) return RecordKey::name;
        break;
    case 5:
        if (is("event")) return RecordKey::event;
        if (is("phase")) return RecordKey::phase;
        break;
    case 6:
        if (is("thread")) return RecordKey::thread;
        if (is("locals")) return RecordKey::locals;
        if (is("frames")) return RecordKey::frames;
        break;
    case 7:
        if (is("co_name")) return RecordKey::co_name;
        if (is("message")) return RecordKey::message;
        break;
    case 8:
        if (is("qualname")) return RecordKey::qualname;
        if (is("frame_id")) return RecordKey::frame_id;
        break;
    case 9:
        if (is("timestamp")) return RecordKey::timestamp;
        break;
    case 10:
        if (is("started_by")) return RecordKey::started_by;
        if (is("created_by")) return RecordKey::created_by;
        break;
    case 14:
        if (is("exception_type")) return RecordKey::exception_type;
        break;
    case 16:
        if (is("thread_native_id")) return RecordKey::thread_native_id;
        break;
    case 19:
        if (is("user_code_call_site")) return RecordKey::user_code_call_site;
        break;
    default:
        break;
    }
    return RecordKey::other;
}

// A frame id as the readers take it: text, or a number.
bool read_frame_id(MsgpackReader& reader, FrameKey& out) {
    // Emptied first, so that an id from an earlier read cannot stay behind when this value turns
    // out to be no usable id.
    out.clear();
    const Kind kind = reader.peek();
    if (kind == Kind::string) {
        std::string_view text;
        if (!reader.read_string(text)) return false;
        out.set_text(text);
        return true;
    }
    if (kind == Kind::integer) {
        int64_t value;
        const size_t at = reader.position();
        if (reader.read_integer(value)) {
            out.set_number(value);
            return true;
        }
        reader.seek(at);  // an unsigned integer past int64: not an id the readers pair
    }
    // A value of another kind, nil for example, is passed over and leaves the key empty. The
    // record still counts as read; the result is false just when the bytes cannot be skipped.
    return reader.skip();
}

// A task number: an integer from 1 to 2**32 - 1; anything else is passed over.
bool read_task_number(MsgpackReader& reader, uint32_t& out, bool& present) {
    present = false;
    out = 0;
    if (reader.peek() == Kind::integer) {
        int64_t value = 0;
        const size_t at = reader.position();
        if (reader.read_integer(value)) {
            // Zero is refused because the task tables use 0 for "no task". A number past the
            // range, such as 4294967296, is consumed as well, but leaves `present` false and `out`
            // 0, so an odd number does not cost the record.
            present = value > 0 && value <= static_cast<int64_t>(UINT32_MAX);
            out = present ? static_cast<uint32_t>(value) : 0;
            return true;
        }
        // The failed read may have moved the reader, and `skip` has to start at the first byte of
        // the value.
        reader.seek(at);
    }
    return reader.skip();
}

// There are three outcomes: a string sets `present`; a value of another kind is passed over and
// still returns true; a damaged value returns false. Callers must look at `present` as well as the
// result, because `out` is not cleared when no string was found.
inline bool read_optional_string(MsgpackReader& reader, std::string_view& out, bool& present) {
    // Short strings, up to 31 bytes in MessagePack, are tried first, as keys and most names in a
    // record are that short. The tests below look at the same value again, so a failed try has to
    // leave the reader where it was.
    if (reader.read_fixstr(out)) {
        present = true;
        return true;
    }
    present = false;
    if (reader.at_string()) {
        present = reader.read_string(out);
        return present;
    }
    return reader.skip();
}

// Passes over a value (finding it, or the values right under it, in `seen`), giving its bytes.
bool read_whole(MsgpackReader& reader, std::string_view& out, bool& present, RepeatedValues& seen) {
    const size_t from = reader.position();
    if (!skip_remembering(reader, seen, 1)) return false;
    out = span_of(reader, from, reader.position());
    present = true;
    return true;
}

// Hashes a value as it passes over it (finding it, or the values right under it, in `seen`), giving its bytes.
bool read_hashed(MsgpackReader& reader, std::string_view& out, bool& present, uint64_t& hash, bool& hashed,
                 RepeatedValues& seen) {
    const size_t from = reader.position();
    // The running hash has to begin at the common start value: `set_args` and `set_return_value`
    // take this result in place of `value_hash` over the same bytes, so both ways must give equal
    // values the same hash.
    hash = value_hash_start;
    if (!hash_value_remembering(reader, hash, seen, 1)) return false;
    out = span_of(reader, from, reader.position());
    present = hashed = true;
    return true;
}

// The "line_number" of a call-site map, when it is an integer.
bool read_call_site(MsgpackReader& reader, int64_t& line, bool& present) {
    present = false;
    if (reader.peek() != Kind::map) {
        return reader.skip();
    }
    // As the tracer writes it: {"call_frame_id": id, "line_number": line}.
    const size_t at = reader.position();
    std::string_view id;
    // \x82 opens a map of two entries, and \xad and \xab announce strings of 13 and 11 bytes. The
    // literals are split after the escapes because a hex escape takes in the hex digits that
    // follow it: in "\xadcall" the c and the a would become part of the number.
    if (reader.expect("\x82\xad" "call_frame_id") && reader.read_string(id) && reader.expect("\xab" "line_number") &&
        reader.peek() == Kind::integer && reader.read_integer(line)) {
        present = true;
        return true;
    }
    // The quick match may have stopped halfway, so the map is read again from its first byte, now
    // with its keys in whatever order and number they come. A line that is not an integer is
    // passed over and leaves `present` false.
    reader.seek(at);
    uint32_t count;
    if (!reader.read_map_header(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view key;
        bool is_text = false;
        if (!read_optional_string(reader, key, is_text)) return false;
        if (is_text && text_is(key, "line_number") && reader.peek() == Kind::integer) {
            if (!reader.read_integer(line)) return false;
            present = true;
        } else if (!reader.skip()) {
            return false;
        }
    }
    return true;
}

// A thread's native id: an integer from 0 to 2**64 - 1; anything else is passed over.
bool read_native_id(MsgpackReader& reader, uint64_t& id, bool& present) {
    // `present` is set on success but not cleared on the other paths, unlike in the readers above.
    // It relies on the caller passing a cleared record.
    int64_t value;
    const size_t at = reader.position();
    if (reader.peek() == Kind::integer && reader.read_integer(value) && value >= 0) {
        id = static_cast<uint64_t>(value);
        present = true;
        return true;
    }
    reader.seek(at);
    // An unsigned id past int64 is still an id.
    const uint8_t* at_byte = reader.data() + at;  // read only when not at the end
    // 0xcf marks an unsigned 64-bit integer: one type byte and eight more with the highest first,
    // nine in all. The position check confirms that the whole value is there before its bytes are
    // read directly.
    if (!reader.at_end() && *at_byte == 0xcf && reader.skip() && reader.position() - at == 9) {
        uint64_t raw = 0;
        // Each step moves the earlier bytes up by eight bits. With the bytes 80 00 00 00 00 00 00
        // 00, `raw` is 128 after the first step and 9223372036854775808 after seven more, one past
        // what int64 holds.
        for (int b = 1; b <= 8; ++b) raw = (raw << 8) | at_byte[b];
        id = raw;
        present = true;
        return true;
    }
    // Negative ids and values of other kinds end up here. The reader goes back to the value's
    // start, since the tests above may already have moved it.
    reader.seek(at);
    return reader.skip();
}

bool read_time(MsgpackReader& reader, double& value, bool& present) {
    present = false;
    const Kind kind = reader.peek();
    if (kind == Kind::floating || kind == Kind::integer) {
        const size_t at = reader.position();
        if (reader.read_number(value)) {
            // A time outside the limits is consumed but marked as absent, so the record itself
            // survives. `value` still holds the refused number, so `present` must be tested before
            // it is used.
            present = usable_time(value);
            return true;
        }
        reader.seek(at);
    }
    return reader.skip();
}

// Whether a locals map names both "__qualname__" and "__module__": a class body's.
bool is_class_namespace(std::string_view locals) {
    // Most locals name neither: looked for as MessagePack strings first.
    if (locals.find("\xac__qualname__") == std::string_view::npos ||
        locals.find("\xaa__module__") == std::string_view::npos) {
        return false;
    }
    // The byte search can also hit a nested value or the middle of a text, so it can rule a map
    // out but not in. What decides is whether the map's own keys hold both names.
    MsgpackReader reader(reinterpret_cast<const uint8_t*>(locals.data()), locals.size());
    uint32_t count;
    if (reader.peek() != Kind::map || !reader.read_map_header(count)) return false;
    bool qualname = false, module = false;
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view key;
        bool is_text = false;
        if (!read_optional_string(reader, key, is_text) || !reader.skip()) return false;
        qualname = qualname || (is_text && key == "__qualname__");
        module = module || (is_text && key == "__module__");
    }
    return qualname && module;
}

}  // namespace

// Tries the one fixed layout of a frame record and compares the keys as raw bytes, without looking
// them up. On false the reader stands somewhere inside the record and the fields may be half
// filled; `read_record` undoes both.
bool CallIndexer::read_frame_record(Record& record) {
    MsgpackReader& reader = *reader_;
    // \x8c announces a map of 12 entries, which is the number of keys matched below, and \xa4 a
    // string of 4 bytes. A change to the record's keys has to change this byte and the chain
    // together, or frame records take the slower way.
    if (!reader.expect("\x8c\xa4" "path")) {
        return false;
    }
    // The chain follows the order of the keys in the document, and && stops it at the first one
    // that differs. "event" comes before "arg" and "locals", so it is known by then which of the
    // two needs a hash.
    const bool head_read = read_optional_string(reader, record.path, record.has_path) &&
        reader.expect("\xa7" "co_name") && read_optional_string(reader, record.co_name, record.has_co_name) &&
        reader.expect("\xa8" "qualname") && read_optional_string(reader, record.qualname, record.has_qualname) &&
        reader.expect("\xa5" "event") && read_optional_string(reader, record.event, record.has_event) &&
        reader.expect("\xa8" "frame_id") && read_frame_id(reader, record.frame_id) && reader.expect("\xa3" "arg");
    if (!head_read) {
        return false;
    }
    // A return's value and a call's arguments are hashed as they are passed over.
    const bool is_call = record.has_event && text_is(record.event, "call");
    const bool is_return = record.has_event && text_is(record.event, "return");
    return (is_return ? read_hashed(reader, record.arg, record.has_arg, record.arg_hash, record.has_arg_hash,
                                    hashed_values_)
                      : read_whole(reader, record.arg, record.has_arg, skipped_values_)) &&
        reader.expect("\xa6" "locals") &&
        (is_call ? read_hashed(reader, record.locals, record.has_locals, record.locals_hash, record.has_locals_hash,
                               hashed_values_)
                 : read_whole(reader, record.locals, record.has_locals, skipped_values_)) &&
        reader.expect("\xa6" "thread") && read_optional_string(reader, record.thread_name, record.has_thread_name) &&
        reader.expect("\xb0" "thread_native_id") && read_native_id(reader, record.native_id, record.has_native_id) &&
        reader.expect("\xa9" "timestamp") && read_time(reader, record.timestamp, record.has_timestamp) &&
        reader.expect("\xa4" "type") && read_optional_string(reader, record.type, record.has_type) &&
        reader.expect("\xb3" "user_code_call_site") &&
        read_call_site(reader, record.call_site_line, record.has_call_site_line);
}

// False means that the bytes could not be read, and `record.offset` then tells where the record
// began. An element that is no map is passed over and returns true with `is_map` false, so that
// the records after it are still read.
bool CallIndexer::read_record(Record& record) {
    MsgpackReader& reader = *reader_;
    record.offset = reader.position();
    if (reader.peek() != Kind::map) {
        if (!reader.skip()) return false;
        record.size = reader.position() - record.offset;
        return true;
    }
    record.is_map = true;
    if (read_frame_record(record)) {
        record.size = reader.position() - record.offset;
        return true;
    }
    // Not a frame record as the tracer lays it out: read key by key, from the start.
    const size_t offset = record.offset;
    reader.seek(offset);
    // Drops what the first attempt filled in, so that the fields come from this pass alone.
    // `clear` resets `offset` and `is_map` too, which is why both are set again.
    record.clear();
    record.offset = offset;
    record.is_map = true;
    uint32_t count;
    if (!reader.read_map_header(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view key;
        bool is_text = false;
        if (!read_optional_string(reader, key, is_text)) return false;
        bool ok = true;
        bool unused = false;
        // A key that is not text is treated like an unknown one: its value is passed over and the
        // loop goes on.
        switch (is_text ? record_key(key) : RecordKey::other) {
        case RecordKey::type:
            ok = read_optional_string(reader, record.type, record.has_type);
            break;
        case RecordKey::event:
            ok = read_optional_string(reader, record.event, record.has_event);
            break;
        case RecordKey::path:
            ok = read_optional_string(reader, record.path, record.has_path);
            break;
        case RecordKey::co_name:
            ok = read_optional_string(reader, record.co_name, record.has_co_name);
            break;
        case RecordKey::qualname:
            ok = read_optional_string(reader, record.qualname, record.has_qualname);
            break;
        case RecordKey::frame_id:
            ok = read_frame_id(reader, record.frame_id);
            break;
        case RecordKey::thread:
            ok = read_optional_string(reader, record.thread_name, record.has_thread_name);
            break;
        case RecordKey::thread_native_id:
            ok = read_native_id(reader, record.native_id, record.has_native_id);
            break;
        case RecordKey::timestamp:
            ok = read_time(reader, record.timestamp, record.has_timestamp);
            break;
        // Here the keys may come in another order. If "locals" stands before "event", the value is
        // passed over without a hash, `has_locals_hash` stays false, and `set_args` later hashes
        // the bytes itself. The same holds for "arg" and `set_return_value`.
        case RecordKey::locals:
            // A call's arguments are hashed as they are passed over.
            if (record.has_event && text_is(record.event, "call")) {
                ok = read_hashed(reader, record.locals, record.has_locals, record.locals_hash, record.has_locals_hash,
                                 hashed_values_);
            } else {
                ok = read_whole(reader, record.locals, record.has_locals, skipped_values_);
            }
            break;
        case RecordKey::arg:
            if (record.has_event && text_is(record.event, "return")) {
                ok = read_hashed(reader, record.arg, record.has_arg, record.arg_hash, record.has_arg_hash,
                                 hashed_values_);
            } else {
                ok = read_whole(reader, record.arg, record.has_arg, skipped_values_);
            }
            break;
        case RecordKey::user_code_call_site:
            ok = read_call_site(reader, record.call_site_line, record.has_call_site_line);
            break;
        case RecordKey::phase:
            ok = read_optional_string(reader, record.phase, record.has_phase);
            break;
        case RecordKey::exception_type:
            record.has_exception_key = true;
            ok = read_optional_string(reader, record.exception_type, record.has_exception_type);
            break;
        case RecordKey::message:
            // A text is what later becomes the call's exception message. Another kind of value is
            // passed over and leaves `has_message_text` false, so the call gets `no_text`.
            if (reader.peek() == Kind::string) {
                ok = read_optional_string(reader, record.message_text, record.has_message_text);
            } else {
                ok = read_whole(reader, record.message, unused, skipped_values_);
            }
            break;
        case RecordKey::line:
            if (reader.peek() == Kind::integer) {
                ok = reader.read_integer(record.line);
                record.has_line = ok;
            } else {
                ok = reader.skip();
            }
            break;
        case RecordKey::started_by:
            ok = read_optional_string(reader, record.started_by, record.has_started_by);
            break;
        case RecordKey::frames:
            ok = read_whole(reader, record.frames, record.has_frames, skipped_values_);
            break;
        case RecordKey::task:
            ok = read_task_number(reader, record.task, record.has_task);
            break;
        case RecordKey::created_by:
            ok = read_task_number(reader, record.created_by, record.has_created_by);
            break;
        case RecordKey::name:
            ok = read_optional_string(reader, record.name, record.has_name);
            break;
        case RecordKey::other:
            ok = reader.skip();
            break;
        }
        if (!ok) return false;
    }
    record.size = reader.position() - record.offset;
    return true;
}

// The constructor and destructor are defined here because the indexer keeps a list of `Record`,
// and creating or destroying that list needs the full type, which is defined above.
CallIndexer::CallIndexer() = default;

void CallIndexer::forget_values() {
    hashed_values_.forget();
    skipped_values_.forget();
    argument_values_.forget();
}
CallIndexer::~CallIndexer() = default;

// Parts must be given to the same indexer in order, because calls left open by one part are closed
// by a later one. `out` is replaced at the start. On false, `problem` says what could not be read
// and `out` holds an unfinished index. The document's bytes must stay in place until the call
// returns.
bool CallIndexer::add_part(const uint8_t* data, size_t size, uint32_t part, PartIndex& out, std::string& problem) {
    MsgpackReader reader(data, size);
    reader_ = &reader;
    forget_values();  // they point into the document scanned before
    out = PartIndex{};
    // Names and texts are numbered across the whole trace. These two marks tell where the ones
    // first met in this part begin, and `part_first_number_` does the same for calls.
    out.first_new_name = static_cast<uint32_t>(names_.size());
    out.first_new_text = static_cast<uint32_t>(texts_.size());
    part_first_number_ = next_number_;

    uint32_t count;
    if (!reader.read_map_header(count)) {
        problem = "it is not a trace document (no map at its start)";
        return false;
    }
    // The main thread's records first, then each other thread's, as the
    // readers take them: the main list is scanned where it lies, the map of
    // the other threads after the whole document has been passed over.
    // The document's outline keeps its lists in the document's order.
    DocumentOutline& outline = out.document_outline;
    size_t other_threads = SIZE_MAX;
    size_t other_lists_at = 0;  // where the other threads' lists go in the outline
    unsigned frames_seen = 0;
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view key;
        bool is_text = false;
        if (!read_optional_string(reader, key, is_text)) {
            problem = "a key of the document cannot be read";
            return false;
        }
        if (is_text && key == "frames_of_interest") {
            RecordListOutline list{true, {}, 0, {}, {}};
            // Scanning the list also moves the reader past it, hence the `continue`: the `skip`
            // below would otherwise swallow the next key.
            if (!scan_array(part, out, problem, list)) return false;
            outline.lists.push_back(list);
            continue;
        }
        if (is_text && key == "frames") {
            // Just the place is noted, and the value is then passed over like the others. If the
            // key comes twice, the later place replaces the earlier one.
            other_threads = reader.position();
            other_lists_at = outline.lists.size();
            ++frames_seen;
        }
        const size_t value_start = reader.position();
        if (!reader.skip()) {
            problem = "a value of the document cannot be read";
            return false;
        }
        if (!is_text) continue;
        const std::string_view value = span_of(reader, value_start, reader.position());
        if (key == "command_line_args" || key == "current_commit_sha" || key == "meta" || key == "timestamp") {
            // The value is kept as its raw MessagePack bytes, copied because the document belongs
            // to the caller.
            out.facts.emplace_back(std::string(key), std::string(value));
        }
        if (is_outlined_entry(key)) {
            outline.entries.emplace_back(key, value);
        }
    }
    if (other_threads != SIZE_MAX) {
        reader.seek(other_threads);
        uint32_t threads;
        if (!reader.read_map_header(threads)) {
            problem = "its \"frames\" is not a map";
            return false;
        }
        std::vector<RecordListOutline> other_lists;
        for (uint32_t i = 0; i < threads; ++i) {
            RecordListOutline list{false, {}, 0, {}, {}};
            const size_t key_start = reader.position();
            if (!reader.skip()) {
                problem = "a thread's records cannot be read";
                return false;
            }
            list.thread_key = span_of(reader, key_start, reader.position());
            if (!scan_array(part, out, problem, list)) {
                if (problem.empty()) problem = "a thread's records cannot be read";
                return false;
            }
            other_lists.push_back(list);
        }
        // The lists were scanned late but go where "frames" stood. If "frames" with two threads
        // comes before the main list, `other_lists_at` is 0 and the order becomes thread, thread,
        // main.
        outline.lists.insert(outline.lists.begin() + static_cast<std::ptrdiff_t>(other_lists_at), other_lists.begin(),
                             other_lists.end());
    }
    // Only the last "frames" is scanned, where the outline would count every one.
    out.has_document_outline = frames_seen <= 1;
    // As the readers do, the program's exception names the raised calls of
    // every thread once all records are in.
    for (const Record& ending : program_exceptions_) {
        tie_program_exception(ending, out);
    }
    program_exceptions_.clear();
    // Must follow the loop above: tying an exception can change calls of earlier parts, and
    // `finish_part` is what copies those changes out and empties the set of touched calls.
    finish_part(out);
    reader_ = nullptr;
    forget_values();
    return true;
}

bool CallIndexer::scan_array(uint32_t part, PartIndex& out, std::string& problem, RecordListOutline& list) {
    MsgpackReader& reader = *reader_;
    uint32_t count;
    if (!reader.read_array_header(count)) {
        problem = "a list of records is not an array";
        return false;
    }
    list.count = count;
    // Room for a call per record, so that the entries are not moved as they
    // grow; a damaged count is bounded by the bytes left (a record that
    // makes a call takes more than 16 of them: "type": "frame" alone takes 12).
    const size_t bytes_left = reader.size() - reader.position();
    // A count of 1000000 with 1600 bytes left reserves room for 100 entries and not a million. The
    // figure is no limit, and the list still grows if more are needed.
    out.entries.reserve(out.entries.size() + std::min<size_t>(count, bytes_left / 16));
    // The copied values are spans of the records: a share of their bytes,
    // guessed large (room never used is never touched).
    out.values.reserve(out.values.size() + bytes_left / 4);
    Record record;
    for (uint32_t i = 0; i < count; ++i) {
        record.clear();
        if (!read_record(record)) {
            problem = "a record cannot be read at byte " + std::to_string(record.offset);
            return false;
        }
        // The outline keeps the raw bytes of the first and the last element; in a list of one they
        // are the same span. Elements that are not maps count here and in `list.count`, though
        // they are not handled as records.
        if (i == 0) list.first = span_of(reader, record.offset, record.offset + record.size);
        if (i + 1 == count) list.last = span_of(reader, record.offset, record.offset + record.size);
        if (record.is_map) {
            handle_record(record, part, out);
        }
    }
    return true;
}

CallIndexer::ThreadState& CallIndexer::thread_for(const Record& record) {
    // Records of one thread tend to follow each other, so the last thread is compared before a key
    // is built. The name is compared with a copy, since the earlier record's view may be gone.
    // `last_thread_` points into `thread_states_`, so that container must not move its elements
    // when it grows.
    if (last_thread_ != nullptr && record.has_native_id == last_thread_has_native_id_ &&
        record.native_id == last_thread_native_id_ && record.has_thread_name == last_thread_has_name_ &&
        record.thread_name == last_thread_name_) {
        return *last_thread_;
    }
    ThreadState& state = thread_named(record);
    last_thread_ = &state;
    last_thread_has_native_id_ = record.has_native_id;
    last_thread_native_id_ = record.native_id;
    last_thread_has_name_ = record.has_thread_name;
    last_thread_name_.assign(record.thread_name);
    return state;
}

CallIndexer::ThreadState& CallIndexer::thread_named(const Record& record) {
    std::string key;
    key.reserve(32);
    // A thread is known by its id and name together. Id 7 named "w" gives "i7", a zero byte, "sw";
    // without a name the end is "-". The leading "s" keeps a thread named "-" apart from one
    // without a name.
    key += record.has_native_id ? "i" + std::to_string(record.native_id) : std::string("-");
    key += '\0';
    if (record.has_thread_name) {
        key += 's';
        key.append(record.thread_name);
    } else {
        key += '-';
    }
    auto found = thread_states_.find(key);
    if (found != thread_states_.end()) {
        return found->second;
    }
    ThreadState& state = thread_states_[key];
    // The index is the place the new `ThreadEntry` is about to take, so it has to be read before
    // the `push_back` below.
    state.index = static_cast<uint32_t>(threads_.size());
    ThreadEntry thread;
    thread.has_native_id = record.has_native_id;
    thread.native_id = record.native_id;
    thread.has_name = record.has_thread_name;
    thread.name.assign(record.thread_name);
    threads_.push_back(std::move(thread));
    return state;
}

void CallIndexer::handle_record(const Record& record, uint32_t part, PartIndex& out) {
    if (!record.has_type) {
        return;
    }
    const std::string_view type = record.type;
    if (text_is(type, "frame") || text_is(type, "thread")) {
        ThreadState& thread = thread_for(record);
        // Exception, suspension and task records are not matched to a thread by their own fields;
        // they apply to the thread of the frame or thread record before them. That is why
        // `current_` is set here, ahead of the calls below.
        current_ = &thread;
        if (text_is(type, "thread")) {
            ThreadEntry& entry = threads_[thread.index];
            entry.has_started_by = record.has_started_by;
            entry.started_by.assign(record.started_by);
        } else if (record.has_event && text_is(record.event, "call")) {
            start_call(thread, record, part, out);
        } else {
            // A frame record with another event, or with none, is taken as a return.
            end_call(thread, record, part, out);
        }
    } else if (text_is(type, "exception")) {
        mark_raised(record, out);
    } else if (text_is(type, "test_phase")) {
        phase_ = record.has_phase ? phase_code(record.phase) : 0;
    } else if (text_is(type, "test_phase_end")) {
        phase_ = 0;
    } else if (text_is(type, "suspension")) {
        mark_suspended(record, out);
    } else if (text_is(type, "task")) {
        mark_task(record, out);
    } else if (text_is(type, "program_exception")) {
        program_exceptions_.push_back(record);  // its spans stay valid while the part is scanned
        keep_trace_record(record, out);
    } else if (text_is(type, "budget") || text_is(type, "start_test") || text_is(type, "end_test")) {
        keep_trace_record(record, out);
    }
}

void CallIndexer::keep_trace_record(const Record& record, PartIndex& out) {
    out.trace_records.emplace_back(reinterpret_cast<const char*>(reader_->data() + record.offset), record.size);
}

// Numbers are given without gaps, so a call of this part sits at its number minus
// `part_first_number_`. The returned reference points into a vector and ends when the next entry
// is added.
IndexEntry& CallIndexer::new_entry(PartIndex& out) {
    IndexEntry& entry = out.entries.emplace_back();
    entry.number = next_number_++;
    entry.runs = 1;
    return entry;
}

IndexEntry& CallIndexer::entry(uint32_t number, PartIndex& out) {
    // If this part began at number 100, call 103 is `out.entries[3]`, while call 42 is looked up
    // among the calls that `finish_part` carried over. Asking for an earlier call marks it as
    // touched, so its copy goes out even if nothing is changed.
    if (number >= part_first_number_) {
        return out.entries[number - part_first_number_];
    }
    // A call of an earlier part: its copy goes out with this part.
    touched_.insert(number);
    return carried_[number].entry;
}

uint32_t CallIndexer::name_index(std::string_view name, std::string_view file) {
    // The slot comes from the two lengths alone, which costs next to nothing: lengths 5 and 20
    // give 175, modulo the table's size. Slots hold the index plus one, with 0 for empty. Names
    // that share a slot are told apart by the comparison below, and the later one takes the slot
    // over.
    uint32_t& recent = recent_names_[(name.size() * 31 + file.size()) % recent_names_.size()];
    if (recent != 0) {
        const auto& [known_name, known_file] = names_[recent - 1];
        if (known_name == name && known_file == file) {
            return recent - 1;
        }
    }
    recent = find_name_index(name, file) + 1;
    return recent - 1;
}

uint32_t CallIndexer::find_name_index(std::string_view name, std::string_view file) {
    std::string& key = name_key_;  // kept between calls, so that a name seen before allocates nothing
    key.assign(file);
    key += '\0';
    key.append(name);
    auto found = name_ids_.find(key);
    if (found != name_ids_.end()) {
        return found->second;
    }
    const auto index = static_cast<uint32_t>(names_.size());
    names_.emplace_back(std::string(name), std::string(file));
    name_ids_.emplace(std::move(key), index);
    // `totals_` runs parallel to `names_`, one total per name index. Growing it can move the
    // totals, so a reference to one must be taken after the name has been looked up, as
    // `start_call` does.
    totals_.resize(names_.size());
    return index;
}

uint32_t CallIndexer::text_index(std::string_view text) {
    std::string key(text);
    auto found = text_ids_.find(key);
    if (found != text_ids_.end()) {
        return found->second;
    }
    const auto index = static_cast<uint32_t>(texts_.size());
    texts_.push_back(key);
    text_ids_.emplace(std::move(key), index);
    return index;
}

void CallIndexer::set_args(IndexEntry& entry, std::string_view value, const uint64_t* hash, PartIndex& out) {
    entry.args_hash = hash != nullptr ? *hash : value_hash(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    keep_value(entry, value, entry.args_value_offset, entry.args_value_size, args_value_cut, &Carried::args_value,
               out);
}

void CallIndexer::set_return_value(IndexEntry& entry, std::string_view value, const uint64_t* hash,
                                   PartIndex& out) {
    // An empty value means that there is no result, as for a suspended or raised call, and gets
    // hash 0. Arguments differ: `set_args` hashes an empty value like any other.
    entry.return_hash = value.empty() ? 0
        : hash != nullptr ? *hash : value_hash(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    keep_value(entry, value, entry.return_value_offset, entry.return_value_size, return_value_cut,
               &Carried::return_value, out);
}

void CallIndexer::keep_value(IndexEntry& entry, std::string_view value, uint32_t& offset, uint32_t& size,
                             uint32_t cut_flag, std::string Carried::*carried_copy, PartIndex& out) {
    // A value can be set more than once, for example when a suspended call returns again, so a
    // mark left by the earlier value has to go first.
    entry.flags &= ~cut_flag;
    offset = size = 0;
    // A value of 512 bytes is kept and one of 513 is not: it leaves the flag and an empty copy.
    // Its hash was taken from the full bytes, so such values can still be compared.
    if (value.size() > largest_copied_value) {
        entry.flags |= cut_flag;
        value = {};
    }
    if (entry.number < part_first_number_) {
        // A call of an earlier part: its values go out with its copy (finish_part).
        (carried_[entry.number].*carried_copy).assign(value);
        return;
    }
    // A value set again is appended anew and the entry points to the new place; the former bytes
    // stay in the buffer unused.
    offset = static_cast<uint32_t>(out.values.size());
    size = static_cast<uint32_t>(value.size());
    out.values.append(value);
}

void CallIndexer::start_call(ThreadState& thread, const Record& record, uint32_t part, PartIndex& out) {
    ThreadEntry& thread_entry = threads_[thread.index];
    if (std::isnan(thread_entry.started_at) && record.has_timestamp) {
        thread_entry.started_at = record.timestamp;
    }
    const double time = record.has_timestamp ? record.timestamp : std::numeric_limits<double>::quiet_NaN();
    if (record.frame_id.present() && !thread.suspended.empty()) {
        auto found = thread.suspended.find(record.frame_id);
        if (found != thread.suspended.end()) {
            // The same frame again: one more run of the call, which keeps its place in the tree.
            const uint32_t number = found->second;
            // The number is copied out first, because erasing ends the iterator. Once it is gone
            // from `suspended`, the frame counts as open again and a second "call" with this id
            // would start a new entry.
            thread.suspended.erase(found);
            OutlineChain chain{};
            if (auto kept = suspended_chains_.find(number); kept != suspended_chains_.end()) {
                chain = kept->second;
                suspended_chains_.erase(kept);
            }
            IndexEntry& resumed = entry(number, out);
            resumed.runs += 1;
            run_starts_[number] = time;
            resumed.flags &= ~static_cast<uint32_t>(suspended_at_end);
            // The call goes back on the stack with the depth and task it had, whatever is open
            // beneath it now. Calls it makes from here on take it as their parent.
            thread.open.push_back(OpenCall{number, resumed.depth, resumed.task, record.frame_id, chain});
            thread.has_last_returned = false;
            // A call keeps the phase it began in; one that began outside a phase takes the phase
            // of the run that resumes it.
            if (phase_ != 0 && (resumed.flags & phase_mask) == 0) {
                resumed.flags |= phase_ << phase_shift;
            }
            return;
        }
    }
    const OpenCall* parent = thread.open.empty() ? nullptr : &thread.open.back();
    const std::string_view name = record.has_qualname ? record.qualname : record.has_co_name ? record.co_name : "?";
    const auto [file, line] = split_path(record.has_path ? record.path : "?");
    IndexEntry& call = new_entry(out);
    call.name = name_index(name, file);
    call.thread = thread.index;
    call.line = line;
    call.start = time;
    call.flags = started | (phase_ << phase_shift);
    if (parent != nullptr) {
        // The parent is stored as its number plus one, so that 0 can mean a call without a parent:
        // a call made by number 7 stores 8.
        call.parent = parent->number + 1;
        call.depth = parent->depth + 1;
        call.task = parent->task;
    }
    if (record.has_call_site_line && record.call_site_line >= 0) {
        call.call_site_line = static_cast<uint32_t>(std::min<int64_t>(record.call_site_line, UINT32_MAX));
    }
    if (record.has_co_name && text_is(record.co_name, "<module>")) {
        call.flags |= module_body;
    }
    call.call_part = part;
    call.call_offset = record.offset;
    call.call_size = static_cast<uint32_t>(record.size);
    FunctionTotal& total = totals_[call.name];
    total.calls += 1;
    if (record.has_locals && !total.arguments_full) {
        add_arguments(total.arguments, record.locals, skipped_values_, argument_values_);
        // Asking whether the filter is full is left to calls 64, 128 and so on. Once it is, the
        // arguments of later calls to this function are no longer read for it.
        if (total.calls % 64 == 0) {
            total.arguments_full = total.arguments.full();
        }
    }
    set_args(call, record.has_locals ? record.locals : std::string_view(),
             record.has_locals_hash ? &record.locals_hash : nullptr, out);
    // `parent` points into `thread.open`, so it has to be used before the `push_back` below, which
    // may move the stack.
    const OutlineChain chain = chain_of_new_call(parent, call);
    thread.open.push_back(OpenCall{call.number, call.depth, call.task, record.frame_id, chain});
    thread.has_last_returned = false;
}

void CallIndexer::end_call(ThreadState& thread, const Record& record, uint32_t part, PartIndex& out) {
    ThreadEntry& thread_entry = threads_[thread.index];
    if (std::isnan(thread_entry.started_at) && record.has_timestamp) {
        thread_entry.started_at = record.timestamp;
    }
    bool found = false;
    uint32_t number = 0;
    if (record.frame_id.present()) {
        // The search runs from the innermost call outwards, so if a frame id is open twice the
        // newer call ends. With A, B and C open, a return of A is found at position 0 and the
        // stack is cut to nothing; B and C keep their entries without the `ended` flag.
        for (size_t position = thread.open.size(); position-- > 0;) {
            if (thread.open[position].frame_id != record.frame_id) continue;
            number = thread.open[position].number;
            found = true;
            // Pop it, and any call left open above it (those never returned).
            thread.last_returned_chain = thread.open[position].chain;
            thread.open.resize(position);
            break;
        }
    }
    IndexEntry* call;
    if (found) {
        call = &entry(number, out);
    } else {
        // A return whose call was not recorded: the call began before tracing.
        const OpenCall* parent = thread.open.empty() ? nullptr : &thread.open.back();
        const std::string_view name = record.has_qualname ? record.qualname : record.has_co_name ? record.co_name : "?";
        const auto [file, line] = split_path(record.has_path ? record.path : "?");
        // This entry lacks the `started` flag and is not pushed on the stack, because it is over
        // already. Its parent is the call open at this moment, and it counts as one call in the
        // totals.
        call = &new_entry(out);
        call->name = name_index(name, file);
        call->thread = thread.index;
        call->line = line;
        if (parent != nullptr) {
            call->parent = parent->number + 1;
            call->depth = parent->depth + 1;
            call->task = parent->task;
        }
        totals_[call->name].calls += 1;
        set_args(*call, std::string_view(), nullptr, out);
        thread.last_returned_chain = chain_of_new_call(parent, *call);
    }
    call->end = record.has_timestamp ? record.timestamp : std::numeric_limits<double>::quiet_NaN();
    call->flags |= ended;
    call->return_part = part;
    call->return_offset = record.offset;
    call->return_size = static_cast<uint32_t>(record.size);
    set_return_value(*call, record.has_arg ? record.arg : std::string_view(),
                     record.has_arg_hash ? &record.arg_hash : nullptr, out);
    if ((call->flags & (module_body | class_body)) == 0) {
        if (record.has_co_name && text_is(record.co_name, "<module>")) {
            call->flags |= module_body;
        } else if (record.has_locals && is_class_namespace(record.locals)) {
            call->flags |= class_body;
        }
    }
    // The total spans the whole call, pauses included, while `running_time` adds up the runs. With
    // a start at 10, a suspension at 12, a resumption at 20 and a return at 21, the total gets 2,
    // `mark_suspended` takes the 2 back, and the return adds 11. The running time is 2 + 1 = 3.
    if (!std::isnan(call->start) && !std::isnan(call->end)) {
        totals_[call->name].total_time += call->end - call->start;
    }
    // The run that ends here: from the call's start, or from its latest resumption.
    double run_start = call->start;
    if (call->runs > 1) {
        auto resumed = run_starts_.find(call->number);
        run_start = resumed != run_starts_.end() ? resumed->second : std::numeric_limits<double>::quiet_NaN();
        if (resumed != run_starts_.end()) run_starts_.erase(resumed);
    }
    if (!std::isnan(run_start) && !std::isnan(call->end)) {
        call->running_time += call->end - run_start;
    }
    // Remembered for the record that may come next: an exception or a suspension refers to the
    // call that has just returned, and clears this mark once it has been applied.
    thread.has_last_returned = true;
    thread.last_returned = call->number;
    thread.last_returned_frame_id = record.frame_id;
}

void CallIndexer::mark_suspended(const Record& record, PartIndex& out) {
    ThreadState* thread = current_;
    // Only the call that just returned suspends, and only when the record names its frame id.
    if (thread == nullptr || !thread->has_last_returned || !record.frame_id.present() ||
        thread->last_returned_frame_id != record.frame_id) {
        return;
    }
    IndexEntry& call = entry(thread->last_returned, out);
    if (!std::isnan(call.start) && !std::isnan(call.end)) {
        // A suspension is first recorded as a return, so `end_call` has already added this time.
        // It is taken back here because the final return will count from the call's start again;
        // the running time stays.
        totals_[call.name].total_time -= call.end - call.start;
    }
    call.flags |= resumable | suspended_at_end;
    call.flags &= ~static_cast<uint32_t>(ended);
    call.end = std::numeric_limits<double>::quiet_NaN();
    // The value handed out at the suspension is not the call's result, so it is dropped and the
    // entry is left without a return value until the call really ends.
    set_return_value(call, std::string_view(), nullptr, out);
    thread->suspended[record.frame_id] = call.number;
    suspended_chains_[call.number] = thread->last_returned_chain;
    thread->has_last_returned = false;
}

void CallIndexer::mark_task(const Record& record, PartIndex& out) {
    ThreadState* thread = current_;
    if (thread == nullptr || !record.has_task) {
        return;
    }
    // Tasks are listed in the order they are first met. A later record for the same task finds its
    // entry and can fill in a name or creator that was not known yet, but does not replace one
    // that is.
    const auto [found, added] = task_ids_.try_emplace(record.task, static_cast<uint32_t>(tasks_.size()));
    if (added) {
        tasks_.push_back(TaskEntry{record.task, false, {}, thread->index, 0});
    }
    TaskEntry& task = tasks_[found->second];
    if (!task.has_name && record.has_name) {
        task.has_name = true;
        task.name.assign(record.name);
    }
    if (task.created_by == 0 && record.has_created_by && record.created_by != record.task) {
        task.created_by = record.created_by;
    }
    // The record follows the call record of the frame it is about: the innermost open call.
    if (thread->open.empty() || !record.frame_id.present()) {
        return;
    }
    OpenCall& open = thread->open.back();
    if (open.frame_id != record.frame_id) {
        return;
    }
    IndexEntry& call = entry(open.number, out);
    if ((call.flags & task_recorded) != 0) {
        return;  // a coroutine stays on the task it was first seen on
    }
    // Calls it made before (started outside any task) keep the task they ran on.
    call.flags |= task_recorded;
    call.task = record.task;
    // The stack's copy has to change with the entry, because `start_call` gives new calls the task
    // of the open call above them.
    open.task = record.task;
}

void CallIndexer::mark_raised(const Record& record, PartIndex& out) {
    ThreadState* thread = current_;
    if (thread == nullptr || !thread->has_last_returned) {
        return;
    }
    // An exception record without a frame id is accepted for the call that just returned; one with
    // an id has to match. A suspension is stricter and needs the id.
    if (record.frame_id.present() && thread->last_returned_frame_id != record.frame_id) {
        return;
    }
    IndexEntry& call = entry(thread->last_returned, out);
    // The flag is tested before it is set, so that a second exception record for the same call
    // does not count it twice.
    if ((call.flags & raised) == 0) {
        totals_[call.name].raised += 1;
    }
    call.flags |= raised;
    if (record.has_exception_key) {
        call.flags |= exception_known;
        call.exception_type = record.has_exception_type ? text_index(record.exception_type) + 1 : no_text;
        call.exception_message = record.has_message_text ? text_index(record.message_text) + 1 : no_text;
        call.exception_line = record.has_line && record.line > 0
            ? static_cast<uint32_t>(std::min<int64_t>(record.line, UINT32_MAX)) : 0;
    } else if (thread->last_returned_frame_id.present()) {
        // The record did not say which exception it was. The call is kept under its frame id, also
        // across parts, so that `tie_program_exception` can fill in the details if the program's
        // exception passed through it.
        raised_unknown_[thread->last_returned_frame_id] = call.number;
    }
    set_return_value(call, std::string_view(), nullptr, out);
    thread->has_last_returned = false;
}

void CallIndexer::tie_program_exception(const Record& record, PartIndex& out) {
    if (!record.has_frames || raised_unknown_.empty()) {
        return;
    }
    MsgpackReader frames(reinterpret_cast<const uint8_t*>(record.frames.data()), record.frames.size());
    uint32_t count;
    if (frames.peek() != Kind::array || !frames.read_array_header(count)) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t keys;
        if (frames.peek() != Kind::map) {
            if (!frames.skip()) return;
            continue;
        }
        if (!frames.read_map_header(keys)) return;
        FrameKey frame_id;
        std::string_view path;
        bool has_path = false;
        for (uint32_t k = 0; k < keys; ++k) {
            std::string_view key;
            bool is_text = false;
            if (!read_optional_string(frames, key, is_text)) return;
            bool ok;
            if (is_text && key == "frame_id") {
                ok = read_frame_id(frames, frame_id);
            } else if (is_text && key == "path") {
                ok = read_optional_string(frames, path, has_path);
            } else {
                ok = frames.skip();
            }
            if (!ok) return;
        }
        if (!frame_id.present()) continue;
        auto found = raised_unknown_.find(frame_id);
        if (found == raised_unknown_.end()) continue;
        IndexEntry& call = entry(found->second, out);
        // Erased after its number has been used, and before the flag is tested, so a frame id is
        // tied at most once. A frame of the exception that is not in the map is passed over.
        raised_unknown_.erase(found);
        if ((call.flags & exception_known) != 0) continue;
        // The program's exception passed through this call (what 3.11 can tell).
        call.flags |= exception_known;
        call.exception_type = record.has_exception_type ? text_index(record.exception_type) + 1 : no_text;
        call.exception_message = record.has_message_text ? text_index(record.message_text) + 1 : no_text;
        // The line comes from the frame's own "file:line" path and not from the record, since the
        // exception passed through each frame at a line of its own. Without a line it is 0.
        call.exception_line = has_path ? split_path(path).second : 0;
    }
}

void CallIndexer::finish_part(PartIndex& out) {
    // Copies of the earlier calls this part changed, with their values.
    std::vector<IndexEntry> copies;
    for (const uint32_t number : touched_) {
        Carried& carried = carried_[number];
        IndexEntry copy = carried.entry;
        // The offsets in a carried entry belong to an earlier part's buffer, so the values are
        // appended to this part's and the copy points there.
        copy.args_value_offset = static_cast<uint32_t>(out.values.size());
        copy.args_value_size = static_cast<uint32_t>(carried.args_value.size());
        out.values.append(carried.args_value);
        copy.return_value_offset = static_cast<uint32_t>(out.values.size());
        copy.return_value_size = static_cast<uint32_t>(carried.return_value.size());
        out.values.append(carried.return_value);
        copies.push_back(copy);
    }
    touched_.clear();
    // Sorting by number makes the output independent of the order in which `touched_` gives the
    // calls.
    std::sort(copies.begin(), copies.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return a.number < b.number; });

    // What later parts may still change: open, suspended and just-returned
    // calls, and raised calls whose exception the program's may tell.
    std::vector<uint32_t> live;
    for (const auto& [key, thread] : thread_states_) {
        for (const OpenCall& open : thread.open) live.push_back(open.number);
        for (const auto& [frame_id, number] : thread.suspended) live.push_back(number);
        if (thread.has_last_returned) live.push_back(thread.last_returned);
    }
    for (const auto& [frame_id, number] : raised_unknown_) live.push_back(number);
    std::unordered_map<uint32_t, Carried> next;
    for (const uint32_t number : live) {
        // A number that has been taken is passed over: its carried values may already have been
        // moved into `next`, and reading them again would find them empty.
        if (next.count(number) != 0) continue;
        if (number >= part_first_number_) {
            const IndexEntry& current = out.entries[number - part_first_number_];
            // The values are copied out of the part's buffer, because the next `add_part` works
            // with an index of its own while the call may still need them.
            Carried carried{current, out.values.substr(current.args_value_offset, current.args_value_size),
                            out.values.substr(current.return_value_offset, current.return_value_size)};
            next.emplace(number, std::move(carried));
        } else {
            auto found = carried_.find(number);
            if (found != carried_.end()) next.emplace(number, std::move(found->second));
        }
    }
    // Calls that nothing can change any more are dropped here, so memory between parts grows with
    // the unfinished calls and not with the length of the trace.
    carried_ = std::move(next);
    // The copies go in last. Their numbers lie below `part_first_number_`, so an entry made after
    // them would no longer sit where `entry` looks for it.
    out.entries.insert(out.entries.end(), copies.begin(), copies.end());
    take_outline(out);
}

}  // namespace vesk::index
