// A map that the serializers walk item by item, without a dict being built
// for it first. The dict is made only where it is needed after all: for a
// serializer written in Python, or for the text of the whole map when its
// structured form fails.
#pragma once

#include "cpython/py_ref.h"

namespace vesk {

class MapSource {
public:
    virtual ~MapSource() = default;

    // 1 with the next pair, 0 at the end, -1 with an exception set.
    virtual int next(OwnedRef& key, OwnedRef& value) = 0;
    // How many pairs the map holds in all; -1 with an exception set.
    virtual Py_ssize_t size() = 0;
    // The map as a new dict, or null with an exception set.
    virtual OwnedRef to_dict() = 0;
};

// A `MapSource` over any map that walks the same way (next, size, to_dict)
// without deriving from it, such as a frame's variables.
template <class Map>
class MapSourceOf final : public MapSource {
public:
    explicit MapSourceOf(Map& map) : map_(map) {}
    int next(OwnedRef& key, OwnedRef& value) override { return map_.next(key, value); }
    Py_ssize_t size() override { return map_.size(); }
    OwnedRef to_dict() override { return map_.to_dict(); }

private:
    Map& map_;
};

}  // namespace vesk
