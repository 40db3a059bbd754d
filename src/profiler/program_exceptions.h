// Serializer calls made by the profile hook, with the program's exceptions
// kept for it (see utils/kept_exception.h) and a value's own failure written
// down as a placeholder.
#pragma once

#include "cpython/result.h"
#include "utils/msgpack_writer.h"
#include "values/serializer_binding.h"

namespace vesk {

// Appends the serializer's bytes for `value` to `out`, or, when it raised an
// exception that is not an `Exception` or that belongs to the program, the
// text "<unrepresentable TYPE>" (keeping the program's exception aside).
// Other failures are returned, with `out` as before.
Status append_or_placeholder(SerializerBinding& serializers, ByteBuffer& out, PyObject* value, bool lightweight);
// The same for the dict that `source` stands for ("<unrepresentable dict>").
Status append_map_or_placeholder(SerializerBinding& serializers, ByteBuffer& out, MapSource& source,
                                 bool lightweight);

}  // namespace vesk
