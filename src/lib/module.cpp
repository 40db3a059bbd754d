// The module `vesk._vesk`: its entry point and its two functions.
#include "cpython/convert.h"
#include "cpython/gil.h"
#include "cpython/interned.h"
#include "lib/faults.h"
#include "lib/viewer_functions.h"
#include "lib/held_bytes.h"
#include "lib/index_functions.h"
#include "lib/monitoring_hooks.h"
#include "lib/profile_hooks.h"
#include "lib/profiler_object.h"
#include "lib/serializer_functions.h"
#include "profiler/configuration.h"
#include "profiler/part_records.h"
#include "utils/frame_info.h"
#include "utils/termination_watch.h"
#include "values/serializer_binding.h"

#include <exception>
#include <new>

namespace vesk {

namespace {

// Set as the last step of create_module, so it stays null after a failed import and the next
// import builds the module afresh.
PyObject* module_object = nullptr;       // Owned, kept for the life of the process.
// -1 stands for no import so far; it cannot clash with a real id, since PyInit__vesk returns early
// on negative ones.
int64_t module_interpreter_id = -1;      // The interpreter that first imported us.

// Whether config["threading"] asks for threads to be followed; any failure
// to tell means no.
bool follows_threads(PyObject* config) {
    OwnedRef value = OwnedRef::steal(PyObject_GetItem(config, names().threading_key));
    if (!value) {
        // A missing key raises here. The error has to be cleared because register_profiler goes on
        // to return None, and returning a value with an exception set is itself an error in
        // CPython.
        PyErr_Clear();
        return false;
    }
    auto flag = to_strict_bool(value.get());
    return flag && flag.value();
}

// Builds the native profiler from the Python one, attaches it, then starts tracing. Each step
// needs the one before, and a failure up to the attribute assignment leaves the thread's tracing
// as it was.
PyObject* register_profiler_body(PyObject* profiler) {
    if (!PyCallable_Check(profiler)) {
        PyErr_SetString(PyExc_TypeError, "profiler object is not callable");
        return nullptr;
    }
    auto built = from_profiler(profiler);
    if (!built) {
        raise_error(built.take_error());
        return nullptr;
    }
    OwnedRef instance = new_profiler_object(built.take());
    if (!instance) {
        raise_error(Error::fault_from_pending("A VeskProfiler instance can be allocated."));
        return nullptr;
    }
    if (PyObject_SetAttr(profiler, names().zorv_profiler, instance.get()) < 0) {
        return nullptr;
    }
    // Affects the calling thread alone, through sys.monitoring or else the legacy profile
    // function. From here on, Python code run by the steps below on this thread can itself produce
    // events.
    if (Status traced = trace_calling_thread(instance.get()); !traced) {
        raise_error(traced.take_error());
        return nullptr;
    }

    OwnedRef config = OwnedRef::steal(PyObject_GetAttr(profiler, names().config));
    if (!config) {
        return nullptr;
    }
    if (follows_threads(config.get())) {
        auto imported = import_module(names().module_threading);
        if (!imported) {
            raise_error(imported.take_error());
            return nullptr;
        }
        OwnedRef threading = imported.take();
        OwnedRef hook = OwnedRef::steal(PyObject_GetAttr(instance.get(), names().register_threading_profiler));
        if (!hook) {
            return nullptr;
        }
        // threading.setprofile hands the hook to threads that the threading module starts later;
        // threads already running are not touched.
        OwnedRef done = OwnedRef::steal(PyObject_CallMethodOneArg(threading.get(), names().setprofile, hook.get()));
        if (!done) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject* register_profiler(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"profiler", nullptr};
    PyObject* profiler;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:register_profiler", const_cast<char**>(keywords), &profiler)) {
        return nullptr;
    }
    // Argument parsing yields a borrowed reference. The body runs Python code that may drop other
    // references, so one is held until it is done.
    OwnedRef held = OwnedRef::borrow(profiler);
    // A C++ exception must not unwind through the interpreter's C frames, so it becomes a Python
    // error here. bad_alloc comes first because it derives from std::exception and the second
    // handler would take it too.
    try {
        return register_profiler_body(profiler);
    } catch (const std::bad_alloc&) {
        raise_error(Error::fault("Memory for the profiler can be allocated."));
    } catch (const std::exception& error) {
        raise_error(Error::fault(error.what()));
    }
    return nullptr;
}

// Replaces the calling thread's legacy profile function. On a monitored thread, PyEval_SetProfile
// raises the sys.setprofile audit event, whose hook ends that thread's registration. A hook
// already given to threading.setprofile stays in place for new threads.
PyObject* register_noop_profiler(PyObject*, PyObject*) {
    GilGuard gil;
    PyEval_SetProfile(noop_profile_callback, nullptr);
    Py_RETURN_NONE;
}

// For tests and diagnostics, kept out of `__all__`: the VeskProfiler that
// traces the calling thread through sys.monitoring, or None (the legacy
// profile function shows in sys.getprofile()).
PyObject* monitored_by(PyObject*, PyObject*) { return monitoring_profiler_of_calling_thread(); }

PyMethodDef monitored_by_def = {"_monitored_by", monitored_by, METH_NOARGS, "_monitored_by()\n--\n\n"};

// Function objects keep a pointer to their definition, so it must have static storage. The text
// before the "--" line becomes the signature that inspect reports.
PyMethodDef register_noop_profiler_def = {"register_noop_profiler", register_noop_profiler, METH_NOARGS,
                                          "register_noop_profiler()\n--\n\n"};
// METH_KEYWORDS makes the interpreter pass the third argument, kwargs, which the PyCFunction type
// lacks; the cast goes through void (*)() to avoid a compiler warning about mismatched function
// types.
PyMethodDef register_profiler_def = {
    "register_profiler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_profiler)),
    METH_VARARGS | METH_KEYWORDS, "register_profiler(profiler)\n--\n\n"};

// Single-phase initialisation. A state size of 0 (not -1) makes the
// interpreter call PyInit__vesk for every import, so that a second
// interpreter is refused and a re-import gets the same module object.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_vesk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Adds a function to the module (a borrowed reference to it in `*added`).
bool add_unlisted_function(PyObject* module, PyMethodDef* definition, PyObject** added = nullptr) {
    OwnedRef module_name = OwnedRef::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        return false;
    }
    // The module is passed as the function's self, and its name becomes the function's __module__.
    OwnedRef function = OwnedRef::steal(PyCFunction_NewEx(definition, module, module_name.get()));
    if (!function || PyModule_AddObjectRef(module, definition->ml_name, function.get()) < 0) {
        return false;
    }
    if (added != nullptr) {
        *added = function.get();  // the module keeps it
    }
    return true;
}

// Adds a function to the module and its name to `__all__`.
bool add_function(PyObject* module, PyMethodDef* definition) {
    if (!add_unlisted_function(module, definition)) {
        return false;
    }
    // A borrowed reference, or null before the first listed function. The first call creates the
    // list and the second appends to it, giving ["register_noop_profiler", "register_profiler"].
    PyObject* all = PyDict_GetItemString(PyModule_GetDict(module), "__all__");
    OwnedRef created;
    if (all == nullptr) {
        created = OwnedRef::steal(PyList_New(0));
        if (!created || PyModule_AddObjectRef(module, "__all__", created.get()) < 0) {
            return false;
        }
        all = created.get();
    }
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString(definition->ml_name));
    return name && PyList_Append(all, name.get()) == 0;
}

PyObject* create_module() {
    if (!init_interned_names() || !init_internal_error_type()) {
        return nullptr;
    }
    OwnedRef module = OwnedRef::steal(PyModule_Create(&module_definition));
    if (!module || !add_function(module.get(), &register_noop_profiler_def) ||
        !add_function(module.get(), &register_profiler_def)) {
        return nullptr;
    }
    OwnedRef module_name = OwnedRef::steal(PyModule_GetNameObject(module.get()));
    OwnedRef monitored = OwnedRef::steal(module_name ? PyCFunction_NewEx(&monitored_by_def, module.get(), module_name.get()) : nullptr);
    if (!monitored || PyModule_AddObjectRef(module.get(), monitored_by_def.ml_name, monitored.get()) < 0) {
        return nullptr;
    }
    // The serializers are the companion's to expose (as `vesk.serialize`).
    PyObject* dump = nullptr;
    PyObject* dump_lightweight = nullptr;
    if (!add_unlisted_function(module.get(), &dump_msgpack_def, &dump) ||
        !add_unlisted_function(module.get(), &dump_msgpack_lightweight_repr_def, &dump_lightweight)) {
        return nullptr;
    }
    set_native_serializer_functions(dump, dump_lightweight);
    if (!add_held_bytes_type(module.get()) || !add_call_indexer_type(module.get()) ||
        !add_part_records_type(module.get()) ||
        !add_unlisted_function(module.get(), &subtree_sizes_def) ||
        !add_unlisted_function(module.get(), &call_children_def) ||
        !add_unlisted_function(module.get(), &entry_planes_def) ||
        !add_unlisted_function(module.get(), &entry_rows_def) ||
        !add_unlisted_function(module.get(), &document_outline_def) ||
        !add_unlisted_function(module.get(), &chart_blocks_def) ||
        !add_unlisted_function(module.get(), &merge_chart_blocks_def) ||
        !add_unlisted_function(module.get(), &calls_named_def) ||
        !add_unlisted_function(module.get(), &numbered_depth_first_def) ||
        !add_unlisted_function(module.get(), &start_order_def) ||
        !add_unlisted_function(module.get(), &chart_blocks_at_def) ||
        !add_unlisted_function(module.get(), &function_links_def) ||
        !add_unlisted_function(module.get(), &function_totals_def) ||
        !add_unlisted_function(module.get(), &watch_termination_def) ||
        !add_unlisted_function(module.get(), &termination_handled_def)) {
        return nullptr;
    }
    watch_working_directory_changes();
    watch_thread_starts();
    module_object = module.release();
    return Py_NewRef(module_object);
}

}  // namespace

}  // namespace vesk

PyMODINIT_FUNC PyInit__vesk() {
    const int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id < 0) {
        return nullptr;
    }
    // The id is stored before the module is built, so it holds even if that fails. If interpreter
    // 0 imports first, a later import from interpreter 1 compares 1 with 0 and gets ImportError.
    if (vesk::module_interpreter_id == -1) {
        vesk::module_interpreter_id = interpreter_id;
    } else if (vesk::module_interpreter_id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError, "vesk._vesk does not support sub-interpreters");
        return nullptr;
    }
    // Comes after the interpreter check, so that another interpreter is refused before it could
    // receive this object. Returning early also keeps the setup in create_module from running
    // again.
    if (vesk::module_object != nullptr) {
        return Py_NewRef(vesk::module_object);
    }
    return vesk::create_module();
}
