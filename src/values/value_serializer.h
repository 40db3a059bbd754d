// The companion package's serializers, natively: `dump_msgpack` and
// `dump_msgpack_lightweight_repr` of `vesk.serialize`.
//
// They give, byte for byte, what the reference implementation in Python
// (`vesk/serialize_reference.py`) gives: the same bounds on depth, items,
// nodes and text, the same text forms for values MessagePack cannot hold, the
// same handling of values whose form needs Python code (a `repr` that raises,
// a container changed while it is walked). The walk writes MessagePack
// straight into the caller's buffer; Python code runs only for what needs it.
//
// Like the reference they never fail with an `Exception`; one that is not an
// `Exception` (KeyboardInterrupt, SystemExit, ...) raised by Python code they
// run makes them return false with it pending, leaving `out` as it was.
#pragma once

#include "utils/msgpack_writer.h"
#include "values/map_source.h"
#include "values/redaction.h"

#include <Python.h>

namespace vesk {

// Appends `dump_msgpack(value)`: structure kept down to 5 levels, 100 items
// per container and 1000 nodes in all; long str and bytes cut; secrets
// redacted by `redaction`.
bool append_dump_msgpack(ByteBuffer& out, PyObject* value, const Redaction& redaction);

// Appends `dump_msgpack_lightweight_repr(value)`: scalars, or a dict of
// scalars one level deep; everything else as bounded text; secrets redacted.
bool append_dump_msgpack_lightweight(ByteBuffer& out, PyObject* value, const Redaction& redaction);

// The same two for the dict that `source` stands for, walked without
// building it (unless its text is needed after a failure).
bool append_dump_msgpack_map(ByteBuffer& out, MapSource& source, const Redaction& redaction);
bool append_dump_msgpack_lightweight_map(ByteBuffer& out, MapSource& source, const Redaction& redaction);

}  // namespace vesk
