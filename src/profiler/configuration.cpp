/*
 * Builds a profiler in one pass over the Python profiler object: first its config dict, then the
 * plugins, then its other attributes, and the start time at the end. Each step writes straight
 * into the new profiler and hands back the first error, at which the half-filled profiler is
 * dropped and the caller gets only the error. The small helpers at the top decide how forgiving a
 * setting is: some take a missing or malformed value as a default, others end construction. Values
 * looked up in the config are borrowed, so they rely on the config staying alive throughout.
 */
#include "profiler/configuration.h"

#include "cpython/convert.h"
#include "cpython/interned.h"
#include "plugins/plugin_loading.h"
#include "utils/clock.h"
#include "values/object_fields.h"
#include "values/redaction.h"

namespace vesk {

namespace {

// config[key] for a dict: the value (borrowed) or null when absent. Only a key
// comparison can raise here, which breaks what a str key guarantees.
Result<PyObject*> dict_lookup(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    // Null stands for both an absent key and a failed lookup; only the pending exception tells
    // them apart.
    if (value == nullptr && PyErr_Occurred()) {
        return Error::fault_from_pending("a string is always a valid dict key");
    }
    return value;
}

// The fragments of one rule list: filters[key], or none when it cannot be had.
Result<SearcherList> rule_list(PyObject* filters, PyObject* key) {
    // This goes through the general item protocol, so the filters need not be a dict. Whatever
    // goes wrong in the lookup counts as having no rules: filters set to None raise a TypeError
    // here, which is cleared, and both lists come out empty.
    OwnedRef rules = OwnedRef::steal(PyObject_GetItem(filters, key));
    if (!rules) {
        PyErr_Clear();
        return SearcherList();
    }
    // A list that is present but cannot be converted is an error, unlike one that is missing.
    auto texts = to_text_list(rules.get());
    if (!texts) {
        return texts.take_error();
    }
    SearcherList searchers;
    searchers.reserve(texts.value().size());
    for (std::string& text : texts.value()) {
        searchers.emplace_back(platform_path_fragment(std::move(text)));
    }
    return searchers;
}

// A config count that may be left out: absent or None gives nothing.
Result<std::optional<uint64_t>> optional_count(PyObject* config, PyObject* key) {
    auto value = dict_lookup(config, key);
    if (!value) {
        return value.take_error();
    }
    // Null has to be caught before the conversion, which expects an object. A present value that
    // does not convert is passed on as an error and does not fall back to nothing.
    if (value.value() == nullptr || value.value() == Py_None) {
        return std::optional<uint64_t>();
    }
    auto converted = to_u64(value.value());
    if (!converted) {
        return converted.take_error();
    }
    return std::optional<uint64_t>(converted.value());
}

// A config flag: absent or not a strict bool gives false.
Result<bool> optional_flag(PyObject* config, PyObject* key) {
    auto value = dict_lookup(config, key);
    if (!value) {
        return value.take_error();
    }
    // Absence is settled before the conversion, which needs an object. Only a failed lookup can
    // make this function give an error.
    if (value.value() == nullptr) {
        return false;
    }
    auto flag = to_strict_bool(value.value());
    if (!flag) {
        return false;  // the conversion error is dropped with `flag`
    }
    return flag.value();
}

// Asks threading.main_thread() for its native_id, so the answer is the main thread's even when
// another thread builds the profiler.
Result<std::optional<uint64_t>> main_thread_native_id() {
    auto threading = import_module(names().module_threading);
    if (!threading) {
        return threading.take_error();
    }
    OwnedRef main_thread = OwnedRef::steal(PyObject_CallMethodNoArgs(threading.value().get(), names().main_thread));
    if (!main_thread) {
        return Error::fetch();
    }
    OwnedRef native_id = OwnedRef::steal(PyObject_GetAttr(main_thread.get(), names().native_id));
    if (!native_id) {
        // Python offers native_id only on some platforms, so a missing attribute means that the id
        // is unknown. Other exceptions are real failures and are passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return Error::fetch();
        }
        // The exception must be gone before a success is returned, or it would surface in a later,
        // unrelated Python call.
        PyErr_Clear();
        return std::optional<uint64_t>();
    }
    return to_optional_u64(native_id.get());
}

// The attribute's reference is held until the text has been copied into the returned string, so
// the result does not depend on the Python object.
Result<std::string> text_attribute(PyObject* object, PyObject* name) {
    auto value = get_attr(object, name);
    if (!value) {
        return value.take_error();
    }
    return to_text(value.value().get());
}

// Steps that read the config dict: the rule lists, the main thread, the
// timeout and the two flags, in that order.
Status read_filters(VeskProfiler& profiler, PyObject* config) {
    auto filters = dict_lookup(config, names().filters);
    if (!filters) {
        return filters.take_error();
    }
    // Without filters both lists stay as the new profiler has them, and that is no error.
    if (filters.value() == nullptr) {
        return Status::success();
    }
    // The include list is complete before the ignore list is looked at.
    auto include = rule_list(filters.value(), names().include_frames);
    if (!include) {
        return include.take_error();
    }
    profiler.include_frames = include.take();
    auto ignore = rule_list(filters.value(), names().ignore_frames);
    if (!ignore) {
        return ignore.take_error();
    }
    profiler.ignore_frames = ignore.take();
    return Status::success();
}

// Fills in the settings one by one and stops at the first error. Counts may be absent or None, and
// flags fall back to false, but the timeout, repr and redaction settings can each end construction
// when malformed.
Status read_settings(VeskProfiler& profiler, PyObject* config) {
    auto main_thread_id = main_thread_native_id();
    if (!main_thread_id) {
        return main_thread_id.take_error();
    }
    profiler.main_thread_id = main_thread_id.value();

    auto timeout = dict_lookup(config, names().sqlite_busy_timeout);
    if (!timeout) {
        return timeout.take_error();
    }
    // An absent timeout keeps the profiler's default. Unlike the two counts below, a None that is
    // present is not taken as absent: it goes to the conversion like any other value.
    if (timeout.value() != nullptr) {
        auto converted = to_u64(timeout.value());
        if (!converted) {
            return converted.take_error();
        }
        profiler.timeout = converted.value();
    }

    auto memory_limit = optional_count(config, names().memory_limit);
    if (!memory_limit) {
        return memory_limit.take_error();
    }
    profiler.memory_limit = memory_limit.value().value_or(0);

    auto budget = optional_count(config, names().budget);
    if (!budget) {
        return budget.take_error();
    }
    // Zero means no budget, so leaving the setting out, None and 0 all record every call.
    profiler.budget.set_calls_per_function(budget.value().value_or(0));

    auto use_threading = optional_flag(config, names().threading_key);
    if (!use_threading) {
        return use_threading.take_error();
    }
    profiler.use_threading = use_threading.value();
    auto lightweight = optional_flag(config, names().lightweight_repr);
    if (!lightweight) {
        return lightweight.take_error();
    }
    profiler.lightweight_repr = lightweight.value();
    auto without_values = optional_flag(config, names().without_values);
    if (!without_values) {
        return without_values.take_error();
    }
    profiler.without_values = without_values.value();

    // Whether every `__repr__` is called, or only those known to be pure; a
    // malformed setting ends construction.
    auto repr_setting = dict_lookup(config, names().repr_key);
    if (!repr_setting) {
        return repr_setting.take_error();
    }
    // An absent key arrives here as a null pointer, so the default is chosen by the called
    // function and not in this file.
    auto every_repr = object_fields::calls_every_repr_setting(repr_setting.value());
    if (!every_repr) {
        return every_repr.take_error();
    }
    profiler.serializers.set_calls_every_repr(every_repr.value());

    // What the serializers keep out of records; a malformed setting ends construction.
    auto redact = dict_lookup(config, names().redact);
    if (!redact) {
        return redact.take_error();
    }
    auto redaction = Redaction::from_setting(redact.value(), true);
    if (!redaction) {
        return redaction.take_error();
    }
    profiler.serializers.set_redaction(redaction.take());
    // The looked-up value is only borrowed from the config dict; the profiler takes a reference of
    // its own to keep it beyond this call.
    profiler.redact_setting = OwnedRef::borrow(redact.value());
    return Status::success();
}

// Steps that read the profiler object's attributes, after the plugins.
Status read_profiler_attributes(VeskProfiler& profiler, PyObject* profiler_object) {
    auto db_path_attribute = get_attr(profiler_object, names().db_path);
    if (!db_path_attribute) {
        return db_path_attribute.take_error();
    }
    // Going through str() lets the path be a pathlib.Path as well as a string. The trace id and
    // the source below are converted directly, without this step.
    OwnedRef db_path_text = OwnedRef::steal(PyObject_Str(db_path_attribute.value().get()));
    if (!db_path_text) {
        return Error::fetch();
    }
    auto db_path = to_text(db_path_text.get());
    if (!db_path) {
        return db_path.take_error();
    }
    profiler.db_path = db_path.take();

    auto one_trace_attribute = get_attr(profiler_object, names().one_trace_per_test);
    if (!one_trace_attribute) {
        return one_trace_attribute.take_error();
    }
    // Here a value that is not a strict bool ends construction, whereas the config flags above
    // turn it into false.
    auto one_trace = to_strict_bool(one_trace_attribute.value().get());
    if (!one_trace) {
        return one_trace.take_error();
    }
    profiler.one_trace_per_test = one_trace.value();

    auto trace_id = text_attribute(profiler_object, names().trace_id);
    if (!trace_id) {
        return trace_id.take_error();
    }
    profiler.trace_id = trace_id.take();
    auto source = text_attribute(profiler_object, names().source);
    if (!source) {
        return source.take_error();
    }
    profiler.source = source.take();
    return Status::success();
}

}  // namespace

Result<std::unique_ptr<VeskProfiler>> from_profiler(PyObject* profiler_object) {
    auto profiler = std::make_unique<VeskProfiler>();

    auto config_attribute = get_attr(profiler_object, names().config);
    if (!config_attribute) {
        return config_attribute.take_error();
    }
    // Borrowed from config_attribute, which therefore has to live until the last read of the
    // config, the loading of the plugins.
    PyObject* config = config_attribute.value().get();
    // This check comes before any lookup: PyDict_GetItemWithError raises a SystemError for a
    // non-dict, which dict_lookup would report as a fault about keys.
    if (Status is_dict = expect_dict(config); !is_dict) {
        return is_dict.take_error();
    }
    if (Status read = read_filters(*profiler, config); !read) {
        return read.take_error();
    }
    if (Status read = read_settings(*profiler, config); !read) {
        return read.take_error();
    }
    auto plugins = load_plugins(config);
    if (!plugins) {
        return plugins.take_error();
    }
    profiler->plugins = plugins.take();
    if (Status read = read_profiler_attributes(*profiler, profiler_object); !read) {
        return read.take_error();
    }

    // Taken last, after everything else was read.
    auto timestamp = current_timestamp();
    // A failed clock reading also ends construction, even though everything else is complete by
    // then.
    if (!timestamp) {
        return timestamp.take_error();
    }
    profiler->timestamp = timestamp.value();
    return profiler;
}

}  // namespace vesk
