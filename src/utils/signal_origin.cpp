/*
 * Asks the companion about a traceback and reads each failure to get an answer as no.
 */
#include "utils/signal_origin.h"

#include "cpython/compat.h"
#include "cpython/convert.h"
#include "cpython/interned.h"

namespace vesk {

bool traceback_passes_signal_handler(PyObject* traceback) {
    // An exception raised by C code alone has no traceback: no handler ran.
    if (traceback == nullptr) {
        return false;
    }
    auto module = import_module(names().module_interrupts);
    if (!module) {
        PyErr_Clear();
        return false;
    }
    OwnedRef answer = OwnedRef::steal(
        PyObject_CallMethodOneArg(module.value().get(), names().raised_by_signal_handler, traceback));
    if (!answer) {
        PyErr_Clear();
        return false;
    }
    // Only the `True` object itself counts; a merely truthy answer gives false.
    return answer.get() == Py_True;
}

bool pending_exception_from_signal_handler() {
    // Sets the exception aside first, since the call below runs Python code and may clear errors.
    compat::PendingException pending;
    return traceback_passes_signal_handler(pending.traceback());
}

}  // namespace vesk
