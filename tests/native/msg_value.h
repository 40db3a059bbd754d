// A MessagePack value tree built in memory, for the writer's unit test: it
// states a value once and lets the test write it through the same functions
// the extension uses.
#pragma once

#include "utils/msgpack_writer.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {

// A value tree built in memory, written by `write_value`.
struct MsgValue;
using MsgArray = std::vector<MsgValue>;
using MsgMap = std::vector<std::pair<MsgValue, MsgValue>>;
struct MsgExt {
    int8_t type;
    ByteBuffer data;
};
struct MsgBinary {
    ByteBuffer data;
};
struct MsgValue {
    std::variant<std::monostate, bool, int64_t, uint64_t, double, float, std::string, MsgBinary, MsgArray,
                 MsgMap, MsgExt>
        value;
};

void write_value(ByteBuffer& buffer, const MsgValue& value);

}  // namespace vesk
