// The frame record: the one place that states its twelve entries, their
// keys and their order (the exception record that may follow a "return" is
// in exception_record.h).
// Readers (the companion's store and commands) rely on exactly these keys;
// the call index reads records in exactly this order fastest
// (`CallIndexer::read_frame_record`), any other one key by key.
//
//   path, co_name, qualname, event, frame_id,            (the head)
//   arg, locals,                                         (the values, written by the serializers)
//   thread, thread_native_id, timestamp, type, user_code_call_site  (the tail)
//
// Written in place in the thread's record buffer, so that an event allocates
// nothing more than the bytes it stores.
#pragma once

#include "profiler/asyncio_tasks.h"
#include "profiler/event_context.h"
#include "utils/frame_info.h"
#include "utils/msgpack_writer.h"
#include "utils/ulid.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace vesk {

inline constexpr size_t kFrameRecordEntries = 12;

// Writes at the end of `out` with `write(MemorySink&)`, which writes at most
// `bound` bytes: room is made once and the bytes go straight into it.
template <class Write>
inline void write_in_place(ByteBuffer& out, size_t bound, Write write) {
    const size_t start = out.size();
    out.resize_uninitialized(start + bound);
    MemorySink sink{out.data() + start};
    write(sink);
    out.resize(static_cast<size_t>(sink.cursor - out.data()));
}

// Room for the keys, headers and fixed-size values of the record's head or
// tail; the texts of variable length are added to it.
inline constexpr size_t kFixedPartsBound = 256;

namespace record_keys {
inline constexpr PackedStr kPath("path");
inline constexpr PackedStr kCoName("co_name");
inline constexpr PackedStr kQualname("qualname");
inline constexpr PackedStr kEvent("event");
inline constexpr PackedStr kCall("call");
inline constexpr PackedStr kReturn("return");
inline constexpr PackedStr kFrameId("frame_id");
inline constexpr PackedStr kArg("arg");
inline constexpr PackedStr kLocals("locals");
inline constexpr PackedStr kThread("thread");
inline constexpr PackedStr kThreadNativeId("thread_native_id");
inline constexpr PackedStr kTimestamp("timestamp");
inline constexpr PackedStr kType("type");
inline constexpr PackedStr kFrame("frame");
inline constexpr PackedStr kUserCodeCallSite("user_code_call_site");
inline constexpr PackedStr kCallFrameId("call_frame_id");
inline constexpr PackedStr kLineNumber("line_number");
}  // namespace record_keys

// Writes the map header and the entries up to "frame_id"; returns where the
// frame identifier's text starts in `out` (0 when there is none).
inline size_t write_record_head(ByteBuffer& out, const EventContext& event, const CodeTextCache::Texts& texts, int line,
                         const std::optional<Identifier>& frame_id) {
    char digits[16];
    const auto [digits_end, ignored] = std::to_chars(digits, digits + sizeof digits, line);
    const size_t digits_size = static_cast<size_t>(digits_end - digits);
    // "co_name" and "qualname" are the same for every record of a code: written once, then copied.
    ByteBuffer& names = *texts.record_names;
    if (names.empty()) {
        BufferSink names_sink{names};
        write_packed(names_sink, record_keys::kCoName);
        write_str(names_sink, texts.code_name);
        write_packed(names_sink, record_keys::kQualname);
        write_str(names_sink, texts.qualname);
    }
    const size_t bound = kFixedPartsBound + texts.relative_file.size() + names.size();
    size_t id_at = 0;
    write_in_place(out, bound, [&](MemorySink& sink) {
        using namespace record_keys;
        write_map_header(sink, kFrameRecordEntries);
        // "path": "<relative file>:<line>"
        write_packed(sink, kPath);
        write_str_header(sink, texts.relative_file.size() + 1 + digits_size);
        sink.append(reinterpret_cast<const uint8_t*>(texts.relative_file.data()), texts.relative_file.size());
        sink.push(':');
        sink.append(reinterpret_cast<const uint8_t*>(digits), digits_size);
        sink.append(names.data(), names.size());
        write_packed(sink, kEvent);
        if (event.is_call) {
            write_packed(sink, kCall);
        } else {
            write_packed(sink, kReturn);
        }
        write_packed(sink, kFrameId);
        if (!frame_id) {
            write_nil(sink);
            return;
        }
        write_str_header(sink, Identifier::kLength);
        id_at = static_cast<size_t>(sink.cursor - out.data());
        sink.append(reinterpret_cast<const uint8_t*>(frame_id->view().data()), Identifier::kLength);
    });
    return id_at;
}

// The "thread" and "thread_native_id" entries, the same in every record of a thread.
inline ByteBuffer encode_thread_entries(const ThreadInfo& thread) {
    ByteBuffer entries;
    BufferSink sink{entries};
    write_packed(sink, record_keys::kThread);
    write_str(sink, std::string_view(thread.name));
    write_packed(sink, record_keys::kThreadNativeId);
    if (thread.native_id) {
        write_uint(sink, *thread.native_id);
    } else {
        write_nil(sink);
    }
    return entries;
}

// `thread_entries`: what encode_thread_entries gives for the record's thread.
inline void write_record_tail(ByteBuffer& out, const ByteBuffer& thread_entries, double timestamp,
                       const std::optional<CallSite>& call_site) {
    write_in_place(out, kFixedPartsBound + thread_entries.size(), [&](MemorySink& sink) {
        using namespace record_keys;
        sink.append(thread_entries.data(), thread_entries.size());
        write_packed(sink, kTimestamp);
        write_f64(sink, timestamp);
        write_packed(sink, kType);
        write_packed(sink, kFrame);
        write_packed(sink, kUserCodeCallSite);
        if (call_site) {
            // The same bytes as the value tree {"call_frame_id": id, "line_number": line},
            // written without building the tree.
            write_map_header(sink, 2);
            write_packed(sink, kCallFrameId);
            write_str(sink, call_site->call_frame_id.view());
            write_packed(sink, kLineNumber);
            write_int(sink, call_site->line_number);
        } else {
            write_nil(sink);
        }
    });
}

// Gives a new frame identifier its time, in `frame_ids` and in the record.
inline void set_frame_id_time(Identifier* stored, ByteBuffer& out, size_t id_at, uint64_t unix_millis) {
    if (stored == nullptr) {
        return;
    }
    stored->set_time(unix_millis);
    std::memcpy(out.data() + id_at + Identifier::kTimeOffset, stored->view().data() + Identifier::kTimeOffset,
                Identifier::kTimeLength);
}

// Writes the key of the "arg" entry, which the serializer's bytes follow.
inline void write_arg_key(ByteBuffer& out) {
    BufferSink sink{out};
    write_packed(sink, record_keys::kArg);
}

// Writes the key of the "locals" entry, which the serializer's bytes follow.
inline void write_locals_key(ByteBuffer& out) {
    BufferSink sink{out};
    write_packed(sink, record_keys::kLocals);
}

// The record that follows the "return" record of a generator's or
// coroutine's suspension (a yield, an await): {"type": "suspension",
// "frame_id": id}. The frame keeps its identifier: its resumption is a
// "call" record with the same one.
inline ByteBuffer encode_suspension_record(const Identifier& frame_id) {
    auto write = [&](auto& sink) {
        write_map_header(sink, 2);
        write_str_entry(sink, "type", "suspension");
        write_str_entry(sink, "frame_id", frame_id.view());
    };
    return write_exactly(write);
}

// The record that follows the "call" record of a coroutine's or async
// generator's start on an asyncio task (or of its first resumption on one):
// {"type": "task", "frame_id": id, "task": number}, and "name" (the task's
// get_name()) in the first one of each document and part about that task,
// with "created_by" (the number of the task that created it) when known.
inline ByteBuffer encode_task_record(const Identifier& frame_id, const TaskSeen& task) {
    const bool has_creator = task.name && task.created_by != 0;
    auto write = [&](auto& sink) {
        write_map_header(sink, 3 + (task.name ? 1 : 0) + (has_creator ? 1 : 0));
        write_str_entry(sink, "type", "task");
        write_str_entry(sink, "frame_id", frame_id.view());
        write_uint_entry(sink, "task", task.number);
        if (task.name) {
            write_str_entry(sink, "name", std::string_view(*task.name));
        }
        if (has_creator) {
            write_uint_entry(sink, "created_by", task.created_by);
        }
    };
    return write_exactly(write);
}

// The record that names a thread started by another one, stored before the
// thread's first record in each document (and each part):
// {"type": "thread", "thread": name, "thread_native_id": id or nil,
//  "started_by": name, "started_by_native_id": id or nil}.
inline ByteBuffer encode_thread_record(const ThreadInfo& thread) {
    auto write_id = [](auto& sink, std::string_view key, const std::optional<uint64_t>& id) {
        write_str(sink, key);
        if (id) {
            write_uint(sink, *id);
        } else {
            write_nil(sink);
        }
    };
    auto write = [&](auto& sink) {
        write_map_header(sink, 5);
        write_str_entry(sink, "type", "thread");
        write_str_entry(sink, "thread", std::string_view(thread.name));
        write_id(sink, "thread_native_id", thread.native_id);
        write_str_entry(sink, "started_by", std::string_view(thread.started_by->name));
        write_id(sink, "started_by_native_id", thread.started_by->native_id);
    };
    return write_exactly(write);
}

}  // namespace vesk
