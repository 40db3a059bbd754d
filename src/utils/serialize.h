// Arbitrary Python values (a call's argument, a frame's locals, a plugin
// record) are turned into MessagePack by the companion package's
// `vesk.serialize`; the bytes it returns are spliced into records unchanged.
#pragma once

#include "utils/msgpack_writer.h"
#include "utils/result.h"

namespace vesk {

// `dump_msgpack(value)`, or `dump_msgpack_lightweight_repr(value)` when
// `lightweight` is set, converted to bytes.
Result<ByteBuffer> serialize_value(PyObject* value, bool lightweight);

// A sequence of integers 0..255 (normally `bytes`) to a byte buffer.
Result<ByteBuffer> bytes_from_sequence(PyObject* value);

}  // namespace vesk
