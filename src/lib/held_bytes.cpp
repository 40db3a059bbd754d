/*
 * Hands native memory to Python as a read-only memoryview without copying it. held_bytes_view
 * wraps the memory in a Python object that owns it, and each view holds a reference to that
 * object, so the memory is deleted once the last view is gone. add_held_bytes_type must have run
 * before the first view is asked for.
 */
#include "lib/held_bytes.h"

namespace vesk {

namespace {

struct HeldBytesObject {
    PyObject_HEAD
    HeldMemory* memory;
};

PyTypeObject* held_bytes_type = nullptr;  // made once, at the module's start; never freed

int get_buffer(PyObject* self, Py_buffer* view, int flags) {
    const HeldMemory* memory = reinterpret_cast<HeldBytesObject*>(self)->memory;
    return PyBuffer_FillInfo(view, self, const_cast<void*>(memory->data()), static_cast<Py_ssize_t>(memory->size()),
                             1, flags);
}

void free_held_bytes(PyObject* self) {
    auto* object = reinterpret_cast<HeldBytesObject*>(self);
    delete object->memory;
    object->memory = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot held_bytes_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(get_buffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(free_held_bytes)},
    {Py_tp_doc, const_cast<char*>("Bytes of a native result, read through a memoryview.")},
    {0, nullptr},
};

PyType_Spec held_bytes_spec = {
    "vesk._vesk._HeldBytes", sizeof(HeldBytesObject), 0, Py_TPFLAGS_DEFAULT, held_bytes_slots,
};

}  // namespace

OwnedRef held_bytes_view(HeldMemory* memory) {
    if (held_bytes_type == nullptr) {
        delete memory;
        PyErr_SetString(PyExc_RuntimeError, "the held-bytes type is not made yet");
        return OwnedRef();
    }
    // PyObject_New leaves `memory` unset, so it has to be filled in before anything can drop the
    // object. After that the object owns the memory, and a failure to make the view frees both.
    auto* object = PyObject_New(HeldBytesObject, held_bytes_type);
    if (object == nullptr) {
        delete memory;
        return OwnedRef();
    }
    object->memory = memory;
    OwnedRef held = OwnedRef::steal(reinterpret_cast<PyObject*>(object));
    return OwnedRef::steal(PyMemoryView_FromObject(held.get()));
}

bool add_held_bytes_type(PyObject*) {
    if (held_bytes_type != nullptr) {
        return true;
    }
    held_bytes_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&held_bytes_spec));
    return held_bytes_type != nullptr;
}

}  // namespace vesk
