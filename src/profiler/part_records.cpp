/*
 * Wraps drained records in a Python object that gives them up once: `build` turns them into
 * document bytes, or `take_part_records` hands them back. Both empty the `trace` pointer, so
 * whichever comes second finds null. `add_part_records_type` has to succeed before
 * `part_records_object` is called, because it sets the type pointer used there.
 */
#include "profiler/part_records.h"

#include "profiler/trace_document.h"

#include <exception>
#include <new>

namespace vesk {

namespace {

struct PartRecordsObject {
    PyObject_HEAD
    DrainedTrace* trace;  // owned; null once built or taken back
    // Copied out of the records at creation, so `len()` still answers once they are gone.
    Py_ssize_t document_size;
};

PyTypeObject* part_records_type = nullptr;

PartRecordsObject* as_part(PyObject* self) { return reinterpret_cast<PartRecordsObject*>(self); }

PyObject* build_body(PartRecordsObject* self) {
    std::unique_ptr<DrainedTrace> trace(self->trace);
    // Cleared before the build, which releases the GIL while copying: another thread entering
    // `build` meanwhile gets None, not the same records. A failed build does not put them back
    // either.
    self->trace = nullptr;
    if (!trace) {
        Py_RETURN_NONE;  // the tracer took the records back
    }
    auto document = build_document(*trace, nullptr, GilWhileCopying::released);
    if (!document) {
        Error error = document.take_error();
        if (!error.is_fault()) {
            std::move(error).restore();
        } else {
            PyErr_SetString(PyExc_MemoryError, error.fault_text().c_str());
        }
        return nullptr;
    }
    return document.take().release();
}

PyObject* build(PyObject* self, PyObject*) {
    // C++ exceptions must not unwind into the interpreter's C code, so they become Python
    // exceptions here.
    try {
        return build_body(as_part(self));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

Py_ssize_t document_length(PyObject* self) { return as_part(self)->document_size; }

void free_part(PyObject* self) {
    delete as_part(self)->trace;
    as_part(self)->trace = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type. It is dropped last, since `tp_free`
    // is still read from the type.
    Py_DECREF(type);
}

PyMethodDef part_methods[] = {
    {"build", build, METH_NOARGS,
     "build()\n--\n\nThe part's document as bytes, its records freed as they are copied; None when the "
     "tracer took the records back. Builds at most once."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot part_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(free_part)},
    {Py_tp_methods, part_methods},
    {Py_mp_length, reinterpret_cast<void*>(document_length)},
    {Py_tp_doc, const_cast<char*>("A part of a trace handed over before its document is built; len() is the "
                                  "document's size in bytes.")},
    {0, nullptr},
};

PyType_Spec part_spec = {
    "vesk._vesk._PartRecords", sizeof(PartRecordsObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    part_slots,
};

}  // namespace

bool add_part_records_type(PyObject* module) {
    OwnedRef type = OwnedRef::steal(PyType_FromSpec(&part_spec));
    if (!type || PyModule_AddObjectRef(module, "_PartRecords", type.get()) < 0) {
        return false;
    }
    // The module holds its own reference, so this pointer has one to itself.
    part_records_type = reinterpret_cast<PyTypeObject*>(type.release());  // kept for the module's life
    return true;
}

Result<OwnedRef> part_records_object(DrainedTrace& trace) {
    // Both allocations come before the move, so when either fails the caller's `trace` still has
    // its records.
    auto* held = new (std::nothrow) DrainedTrace();
    if (held == nullptr) {
        return Error::fault("Memory for a part's records can be allocated.");
    }
    OwnedRef object = OwnedRef::steal(part_records_type->tp_alloc(part_records_type, 0));
    if (!object) {
        delete held;
        return Error::fetch();
    }
    *held = std::move(trace);
    as_part(object.get())->trace = held;
    as_part(object.get())->document_size = static_cast<Py_ssize_t>(held->document_size);
    return object;
}

std::unique_ptr<DrainedTrace> take_part_records(PyObject* part) {
    std::unique_ptr<DrainedTrace> trace(as_part(part)->trace);
    as_part(part)->trace = nullptr;
    return trace;
}

}  // namespace vesk
