#include "profiler/error_report.h"

#include "cpython/convert.h"
#include "cpython/interned.h"
#include "cpython/python_version.h"
#include "utils/kept_exception.h"

namespace vesk {

namespace {

constexpr const char kMessageFormat[] =
    "Unexpected exception in Zorv.\n"
    "    co_filename: %s\n"
    "    co_name: %s\n"
    "    event: %s\n"
    "    frame locals: %s\n";

constexpr Py_ssize_t kOutlinedNames = 20;  // names of locals shown in a warning

// The size of a builtin container, str or bytes value, or -1: the sizes
// of other objects would take their own code to tell.
Py_ssize_t builtin_size(PyObject* value) {
    if (PyUnicode_CheckExact(value)) {
        return PyUnicode_GET_LENGTH(value);
    }
    if (PyBytes_CheckExact(value) || PyByteArray_CheckExact(value) || PyList_CheckExact(value) ||
        PyTuple_CheckExact(value) || PyDict_CheckExact(value) || PyAnySet_CheckExact(value)) {
        return PyObject_Length(value);
    }
    return -1;
}

// The outline of a frame's locals that a warning shows: each name with the
// type and size of its value, never the value itself (a namespace may hold
// secrets, or be as large as a module's). Null with an exception set.
OwnedRef locals_outline(PyObject* frame_locals) {
    if (!PyDict_Check(frame_locals)) {
        return OwnedRef::steal(PyUnicode_FromFormat("<%s>", Py_TYPE(frame_locals)->tp_name));
    }
    OwnedRef parts = OwnedRef::steal(PyList_New(0));
    if (!parts) {
        return OwnedRef();
    }
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t shown = 0;
    while (shown < kOutlinedNames && PyDict_Next(frame_locals, &position, &name, &value)) {
        const char* type_name = Py_TYPE(value)->tp_name;
        const Py_ssize_t size = builtin_size(value);
        OwnedRef part = OwnedRef::steal(
            !PyUnicode_Check(name) ? PyUnicode_FromFormat("<%s key>: %s", Py_TYPE(name)->tp_name, type_name)
            : size >= 0            ? PyUnicode_FromFormat("%U: %s of %zd", name, type_name, size)
                                   : PyUnicode_FromFormat("%U: %s", name, type_name));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) {
            return OwnedRef();
        }
        ++shown;
    }
    const Py_ssize_t rest = PyDict_GET_SIZE(frame_locals) - shown;
    if (rest > 0) {
        OwnedRef more = OwnedRef::steal(PyUnicode_FromFormat("... %zd more", rest));
        if (!more || PyList_Append(parts.get(), more.get()) < 0) {
            return OwnedRef();
        }
    }
    OwnedRef separator = OwnedRef::steal(PyUnicode_FromString(", "));
    OwnedRef joined = OwnedRef::steal(separator ? PyUnicode_Join(separator.get(), parts.get()) : nullptr);
    return joined ? OwnedRef::steal(PyUnicode_FromFormat("{%U}", joined.get())) : OwnedRef();
}

Status log_warning(Error error, const EventContext& event) {
    auto logging = import_module(names().module_logging);
    if (!logging) {
        return logging.take_error();
    }
    OwnedRef logger = OwnedRef::steal(
        PyObject_CallMethodOneArg(logging.value().get(), names().get_logger, names().logger_name));
    if (!logger) {
        return Error::fetch();
    }
    OwnedRef frame_locals = frame_locals_dict(event.frame);
    OwnedRef outline = frame_locals ? locals_outline(frame_locals.get()) : OwnedRef();
    if (!outline) {
        return Error::fetch();
    }
    OwnedRef warning = OwnedRef::steal(PyObject_GetAttr(logger.get(), names().warning));
    if (!warning) {
        return Error::fetch();
    }
    OwnedRef keywords = OwnedRef::steal(PyDict_New());
    OwnedRef exception = std::move(error).normalized_value();
    if (!keywords || !exception ||
        PyDict_SetItem(keywords.get(), names().exc_info, exception.get()) < 0) {
        return Error::fetch();
    }
    OwnedRef message = OwnedRef::steal(PyUnicode_FromString(kMessageFormat));
    OwnedRef event_text = OwnedRef::steal(PyUnicode_FromString(event.is_call ? "call" : "return"));
    if (!message || !event_text) {
        return Error::fetch();
    }
    OwnedRef args = OwnedRef::steal(PyTuple_Pack(5, message.get(), event.co_filename, event.co_name,
                                                 event_text.get(), outline.get()));
    if (!args) {
        return Error::fetch();
    }
    OwnedRef result = OwnedRef::steal(PyObject_Call(warning.get(), args.get(), keywords.get()));
    if (!result) {
        return Error::fetch();
    }
    return Status::success();
}

}  // namespace

void report_error(Error error, const EventContext& event) {
    if (belongs_to_program(error)) {
        keep_for_program(std::move(error));
        return;
    }
    Status logged = log_warning(std::move(error), event);
    if (!logged) {
        // The report could not be made: hand its failure to the interpreter's
        // unraisable hook rather than to the traced program.
        Error failure = logged.take_error();
        if (failure.is_fault()) {
            PySys_WriteStderr("vesk: %s\n", failure.fault_text().c_str());
            return;
        }
        if (belongs_to_program(failure)) {
            keep_for_program(std::move(failure));
            return;
        }
        if (!failure.matches(PyExc_Exception)) {
            // A handler of the `vesk` logger raised a BaseException of its
            // own: nothing was written, and there is nothing the program
            // should see.
            return;
        }
        std::move(failure).restore();
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(event.frame));
    }
}

Status report_unless_fault(Error error, const EventContext& event) {
    if (error.is_fault()) {
        return error;
    }
    report_error(std::move(error), event);
    return Status::success();
}

}  // namespace vesk
