/*
 * Builds the plugin table from a list of description dicts that a Python function returns for the
 * config. load_plugins fetches and walks the list; add_description builds one context per
 * description, then has build_processor make a processor for each code name, filed under that
 * name. Errors are passed up as results, and the first one ends the load. Python code can run at
 * many of these steps, so objects needed across them are held by owned references.
 */
#include "plugins/plugin_loading.h"

#include "cpython/convert.h"
#include "cpython/interned.h"

namespace vesk {

namespace {

// description.get(key): borrowed value, or null when absent or None.
Result<PyObject*> optional_entry(PyObject* description, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(description, key);
    // Null alone means the key is absent; only a pending error shows that the lookup itself
    // failed.
    if (value == nullptr && PyErr_Occurred()) {
        return Error::fault_from_pending("a string is always a valid dict key");
    }
    return value == Py_None ? nullptr : value;
}

// description[key] converted to text.
Result<std::string> required_text(PyObject* description, PyObject* key) {
    // Unlike in optional_entry, a missing key is an error here: the lookup raises KeyError, which
    // is passed up.
    OwnedRef value = OwnedRef::steal(PyObject_GetItem(description, key));
    if (!value) {
        return Error::fetch();
    }
    return to_text(value.get());
}

// Gives the description's context: what its `build_context` returns for the config, or a new empty
// dict when that entry is absent or None. A result that is not a dict is an error.
Result<OwnedRef> build_context(PyObject* description, PyObject* config) {
    auto builder = optional_entry(description, names().build_context);
    if (!builder) {
        return builder.take_error();
    }
    if (builder.value() == nullptr) {
        OwnedRef empty = OwnedRef::steal(PyDict_New());
        if (!empty) {
            return Error::fetch();
        }
        return empty;
    }
    OwnedRef context = OwnedRef::steal(PyObject_CallOneArg(builder.value(), config));
    if (!context) {
        return Error::fetch();
    }
    if (Status is_dict = expect_dict(context.get()); !is_dict) {
        return is_dict.take_error();
    }
    return context;
}

// Makes one processor from the description. It takes a further reference to `context`, not a copy,
// so processors of one description share the dict and see each other's changes to it.
Result<PluginProcessor> build_processor(PyObject* description, const OwnedRef& context) {
    auto fragment = required_text(description, names().path_fragment);
    if (!fragment) {
        return fragment.take_error();
    }
    auto call_type = required_text(description, names().call_type);
    if (!call_type) {
        return call_type.take_error();
    }
    auto return_type = required_text(description, names().return_type);
    if (!return_type) {
        return return_type.take_error();
    }
    // The initializer is positional and must follow the member order of PluginProcessor. The empty
    // optionals and references stand for entries that may be left out and are filled in below.
    PluginProcessor processor{FragmentSearcher(platform_path_fragment(fragment.take())), call_type.take(), return_type.take(),
                              std::nullopt, OwnedRef(), OwnedRef(), std::nullopt, context.new_ref(), {}};

    // "subtype" may be left out, but None is not a subtype.
    PyObject* subtype = PyDict_GetItemWithError(description, names().subtype);
    if (subtype == nullptr && PyErr_Occurred()) {
        return Error::fault_from_pending("a string is always a valid dict key");
    }
    // A missing key leaves the subtype empty, and records then get no "subtype" entry; None goes
    // through to_text like any other value.
    if (subtype != nullptr) {
        auto text = to_text(subtype);
        if (!text) {
            return text.take_error();
        }
        processor.subtype = text.take();
    }

    auto call = optional_entry(description, names().call);
    if (!call) {
        return call.take_error();
    }
    // The pointer is only borrowed from the description, which the processor may outlive, so a
    // reference is taken. When it is null, processor_claims accepts the frame without asking.
    processor.call = OwnedRef::borrow(call.value());
    auto process = optional_entry(description, names().process);
    if (!process) {
        return process.take_error();
    }
    processor.process = OwnedRef::borrow(process.value());

    auto events = optional_entry(description, names().events);
    if (!events) {
        return events.take_error();
    }
    // Without this entry `events` stays unset, which wants_event reads as both "call" and
    // "return"; a list that is set but empty would match neither.
    if (events.value() != nullptr) {
        auto texts = to_text_list(events.value());
        if (!texts) {
            return texts.take_error();
        }
        processor.events = texts.take();
    }
    return processor;
}

// Adds one processor per code name. After a failure the names already handled stay in `table`, so
// the caller must discard it.
Status add_description(PluginTable& table, PyObject* description, PyObject* config) {
    if (Status is_dict = expect_dict(description); !is_dict) {
        return is_dict.take_error();
    }
    OwnedRef co_names = OwnedRef::steal(PyObject_GetItem(description, names().co_names));
    if (!co_names) {
        return Error::fetch();
    }
    // Built once, before the loop: with co_names ["a", "b"], `build_context` runs once and both
    // processors share its result.
    auto context = build_context(description, config);
    if (!context) {
        return context.take_error();
    }
    OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(co_names.get()));
    if (!iterator) {
        return Error::fetch();
    }
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
        auto code_name = to_text(item.get());
        if (!code_name) {
            return code_name.take_error();
        }
        // Built anew for each name because the processor is moved into the table and keeps its own
        // plugin_frame_ids.
        auto processor = build_processor(description, context.value());
        if (!processor) {
            return processor.take_error();
        }
        // The first use of a name creates its list. Appending keeps description order, the order
        // in which run_plugins tries processors; a name listed twice gets two.
        table[code_name.take()].push_back(processor.take());
    }
    // PyIter_Next gives null both at the end and on an error, so the loop's exit alone does not
    // prove that all names were read.
    if (PyErr_Occurred()) {
        return Error::fetch();
    }
    return Status::success();
}

}  // namespace

Result<PluginTable> load_plugins(PyObject* config) {
    auto imported = import_module(names().module_plugins);
    if (!imported) {
        // The error was already taken out of the interpreter; it is made pending again so that
        // fault_from_pending can pick it up.
        std::move(imported.take_error()).restore();
        return Error::fault_from_pending("vesk.plugins should always be importable");
    }
    OwnedRef module = imported.take();
    OwnedRef loader = OwnedRef::steal(PyObject_GetAttr(module.get(), names().load_plugin_data));
    if (!loader) {
        return Error::fault_from_pending("load_plugin_data should exist");
    }
    OwnedRef descriptions = OwnedRef::steal(PyObject_CallOneArg(loader.get(), config));
    // An exception raised inside load_plugin_data also arrives here, and so becomes a fault.
    if (!descriptions) {
        return Error::fault_from_pending("load_plugin_data should be callable");
    }
    if (!PyList_Check(descriptions.get())) {
        Error cause = conversion_error(descriptions.get(), "a list");
        return Error::fault("load_plugin_data should return a list: " + cause.describe());
    }
    PluginTable table;
    // The list may change while descriptions run Python code; never walk past its end.
    const Py_ssize_t initial_length = PyList_GET_SIZE(descriptions.get());
    // With 3 descriptions at the start, a fourth appended meanwhile is not visited; if the list
    // shrinks to 1 during index 0, the loop ends there.
    for (Py_ssize_t index = 0; index < initial_length && index < PyList_GET_SIZE(descriptions.get()); ++index) {
        // The list may drop this item while its own Python code runs; the reference keeps it alive
        // until add_description returns.
        OwnedRef description = OwnedRef::borrow(PyList_GET_ITEM(descriptions.get(), index));
        if (Status added = add_description(table, description.get(), config); !added) {
            return added.take_error();
        }
    }
    return table;
}

}  // namespace vesk
