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
    if (!frame_locals) {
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
                                                 event_text.get(), frame_locals.get()));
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
            // Formatting the report ran a `__repr__` of the frame's locals
            // that raised a BaseException of its own: nothing was written,
            // and there is nothing the program should see.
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
