/*
 * Writes an in-memory value tree as MessagePack bytes by visiting each node's variant and passing
 * its payload to the writer function for that type. Arrays and maps put out a header with their
 * count, then visit their children in stored order, so the bytes reach the buffer depth first.
 */
#include "msg_value.h"

namespace vesk {

namespace {

struct ValueWriter {
    BufferSink& sink;

    void operator()(std::monostate) const { write_nil(sink); }
    void operator()(bool value) const { write_bool(sink, value); }
    void operator()(int64_t value) const { write_int(sink, value); }
    void operator()(uint64_t value) const { write_uint(sink, value); }
    void operator()(double value) const { write_f64(sink, value); }
    void operator()(float value) const { write_f32(sink, value); }
    void operator()(const std::string& value) const { write_str(sink, value); }
    void operator()(const MsgBinary& value) const { write_bin(sink, value.data.data(), value.data.size()); }
    void operator()(const MsgExt& value) const { write_ext(sink, value.type, value.data.data(), value.data.size()); }
    void operator()(const MsgArray& items) const {
        // The count goes ahead of the items and is narrowed to 32 bits, so a container must hold
        // fewer than 2^32 items.
        write_array_header(sink, static_cast<uint32_t>(items.size()));
        for (const MsgValue& item : items) {
            std::visit(*this, item.value);
        }
    }
    void operator()(const MsgMap& entries) const {
        write_map_header(sink, static_cast<uint32_t>(entries.size()));
        for (const auto& [key, value] : entries) {
            std::visit(*this, key.value);
            std::visit(*this, value.value);
        }
    }
};

}  // namespace

void write_value(ByteBuffer& buffer, const MsgValue& value) {
    BufferSink sink{buffer};
    std::visit(ValueWriter{sink}, value.value);
}

}  // namespace vesk
