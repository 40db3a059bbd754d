#include "profiler/program_exceptions.h"

#include "cpython/compat.h"
#include "utils/kept_exception.h"

namespace vesk {

namespace {

bool is_exception_subclass(const Error& error) { return error.matches(PyExc_Exception); }

ByteBuffer placeholder_named(const std::string& type_name) {
    ByteBuffer buffer;
    BufferSink sink{buffer};
    write_str(sink, "<unrepresentable " + type_name + ">");
    return buffer;
}

ByteBuffer placeholder_for(PyObject* value) {
    std::string name = "object";
    OwnedRef qualname = OwnedRef::steal(PyType_GetQualName(Py_TYPE(value)));
    if (qualname) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(qualname.get(), &size);
        if (text != nullptr) {
            name.assign(text, static_cast<size_t>(size));
        }
    }
    PyErr_Clear();
    return placeholder_named(name);
}

// Near the recursion limit the serializer's own calls would fail, and the
// deepest frames that the program reached would go unrecorded: the limit is
// raised for the serializer's call and put back after it.
constexpr int kSerializerFrames = 50;

class RecursionHeadroom {
public:
    RecursionHeadroom() {
        if (compat::python_frames_remaining() < kSerializerFrames) {
            limit_ = Py_GetRecursionLimit();
            Py_SetRecursionLimit(limit_ + kSerializerFrames);
        }
    }
    ~RecursionHeadroom() {
        if (limit_ != 0) {
            Py_SetRecursionLimit(limit_);
        }
    }
    RecursionHeadroom(const RecursionHeadroom&) = delete;
    RecursionHeadroom& operator=(const RecursionHeadroom&) = delete;

private:
    int limit_ = 0;
};

}  // namespace

namespace {

// Runs `append` (which appends a serializer's bytes to `out`) with room on
// the stack, and on a failure that is not the value's fault writes the
// placeholder that `placeholder()` makes.
template <class Append, class Placeholder>
Status append_or(ByteBuffer& out, Append append, Placeholder placeholder) {
    Status appended = [&] {
        RecursionHeadroom headroom;
        return append();
    }();
    if (appended || appended.error().is_fault()) {
        return appended;
    }
    if (belongs_to_program(appended.error())) {
        keep_for_program(appended.take_error());
    } else if (is_exception_subclass(appended.error())) {
        return appended;
    }
    // A BaseException of a value's own (a `__repr__` raising SystemExit, say)
    // is not the program's business: the value is recorded as a placeholder.
    const ByteBuffer written = placeholder();
    out.insert(out.end(), written.begin(), written.end());
    return Status::success();
}

}  // namespace

Status append_or_placeholder(SerializerBinding& serializers, ByteBuffer& out, PyObject* value, bool lightweight) {
    return append_or(
        out, [&] { return serializers.append(out, value, lightweight); }, [value] { return placeholder_for(value); });
}

Status append_map_or_placeholder(SerializerBinding& serializers, ByteBuffer& out, MapSource& source,
                                 bool lightweight) {
    return append_or(
        out, [&] { return serializers.append_map(out, source, lightweight); },
        [] { return placeholder_named("dict"); });
}

}  // namespace vesk
