// The native serializers as builtin functions of `vesk._vesk`:
// `dump_msgpack(value)` and `dump_msgpack_lightweight_repr(value)`, which
// `vesk.serialize` exposes under the same names. Each returns `bytes`.
#pragma once

#include <Python.h>

namespace vesk {

extern PyMethodDef dump_msgpack_def;
extern PyMethodDef dump_msgpack_lightweight_repr_def;

}  // namespace vesk
