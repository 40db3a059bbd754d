// A map that the serializers walk item by item, without a dict being built
// for it first. The dict is made only where it is needed after all: for a
// serializer written in Python, or for the text of the whole map when its
// structured form fails.
#pragma once

#include "utils/py_ref.h"

namespace vesk {

class MapSource {
public:
    virtual ~MapSource() = default;

    // 1 with the next pair, 0 at the end, -1 with an exception set.
    virtual int next(OwnedRef& key, OwnedRef& value) = 0;
    // How many pairs the map holds in all; -1 with an exception set.
    virtual Py_ssize_t size() = 0;
    // The map as a new dict, or null with an exception set.
    virtual PyObject* to_dict() = 0;
};

}  // namespace vesk
