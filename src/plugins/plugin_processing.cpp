#include "plugins/plugin_processing.h"

#include "cpython/convert.h"
#include "cpython/interned.h"
#include "profiler/error_report.h"
#include "utils/clock.h"
#include "values/serializer_binding.h"

#include <algorithm>

namespace vesk {

namespace {

// Sets record[key] = value, stealing `value`; an insertion into our own
// dict failing is a fault, a missing value an ordinary error.
Status set_item(PyObject* dict, PyObject* key, OwnedRef value) {
    if (!value) {
        return Error::fetch();
    }
    if (PyDict_SetItem(dict, key, value.get()) < 0) {
        return Error::fault_from_pending("a string is always a valid dict key");
    }
    return Status::success();
}

OwnedRef text_object(std::string_view text) {
    return OwnedRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Asks the processor's `call` whether it claims the frame.
Result<bool> processor_claims(const PluginProcessor& processor, const EventContext& event) {
    if (!processor.call) {
        return true;
    }
    OwnedRef answer = OwnedRef::steal(PyObject_CallFunctionObjArgs(
        processor.call.get(), event.frame, event.event_name, event.arg, processor.context.get(), nullptr));
    if (!answer) {
        return Error::fetch();
    }
    return to_strict_bool(answer.get());
}

bool wants_event(const PluginProcessor& processor, const EventContext& event) {
    if (!processor.events) {
        return true;
    }
    const std::string_view name = event.is_call ? "call" : "return";
    return std::find(processor.events->begin(), processor.events->end(), name) != processor.events->end();
}

// The plugin's identifier for this frame: new on "call" (and remembered), the
// remembered one on "return", or a new unremembered one when there is none.
Identifier plugin_frame_id(PluginProcessor& processor, const EventContext& event) {
    const auto address = reinterpret_cast<uintptr_t>(event.frame);
    if (event.is_call) {
        Identifier id = new_frame_id();
        processor.plugin_frame_ids[address] = id;
        return id;
    }
    auto found = processor.plugin_frame_ids.find(address);
    if (found == processor.plugin_frame_ids.end()) {
        return new_frame_id();
    }
    // The entry ends with the frame's "return", as the frame identifiers do.
    Identifier id = found->second;
    processor.plugin_frame_ids.erase(found);
    return id;
}

Result<OwnedRef> call_site_object(const EventContext& event, const Identifier& frame_id) {
    auto call_site = find_call_site(event.thread().call_stack, frame_id);
    if (!call_site) {
        return call_site.take_error();
    }
    if (!call_site.value()) {
        return OwnedRef::borrow(Py_None);
    }
    OwnedRef site = OwnedRef::steal(PyDict_New());
    if (!site) {
        return Error::fetch();
    }
    const CallSite& found = *call_site.value();
    if (Status s = set_item(site.get(), names().call_frame_id, text_object(found.call_frame_id.view())); !s) {
        return s.take_error();
    }
    if (Status s = set_item(site.get(), names().line_number, OwnedRef::steal(PyLong_FromLong(found.line_number)));
        !s) {
        return s.take_error();
    }
    return site;
}

Result<OwnedRef> mapping_result(PyObject* result) {
    if (PyDict_Check(result)) {
        return OwnedRef::borrow(result);
    }
    auto imported = import_module(names().module_collections_abc);
    if (!imported) {
        return imported.take_error();
    }
    OwnedRef abc = imported.take();
    OwnedRef mapping = OwnedRef::steal(PyObject_GetAttrString(abc.get(), "Mapping"));
    if (!mapping) {
        return Error::fetch();
    }
    const int is_mapping = PyObject_IsInstance(result, mapping.get());
    if (is_mapping < 0) {
        return Error::fetch();
    }
    if (is_mapping == 0) {
        return conversion_error(result, "a mapping");
    }
    return OwnedRef::borrow(result);
}

// Fills the record's fixed entries, in their order: "frame_id",
// "timestamp", "thread", "thread_native_id", "user_code_call_site", "type"
// and, when the processor has one, "subtype".
Status add_fixed_entries(PyObject* record, PluginProcessor& processor, const EventContext& event) {
    const Identifier frame_id = plugin_frame_id(processor, event);
    if (Status s = set_item(record, names().frame_id, text_object(frame_id.view())); !s) {
        return s;
    }
    auto timestamp = current_timestamp();
    if (!timestamp) {
        return timestamp.take_error();
    }
    if (Status s = set_item(record, names().timestamp, OwnedRef::steal(PyFloat_FromDouble(timestamp.value()))); !s) {
        return s;
    }
    auto thread = current_thread_info();
    if (!thread) {
        return thread.take_error();
    }
    if (Status s = set_item(record, names().thread, text_object(thread.value().name)); !s) {
        return s;
    }
    OwnedRef native_id = thread.value().native_id
                             ? OwnedRef::steal(PyLong_FromUnsignedLongLong(*thread.value().native_id))
                             : OwnedRef::borrow(Py_None);
    if (Status s = set_item(record, names().thread_native_id, std::move(native_id)); !s) {
        return s;
    }
    auto call_site = call_site_object(event, frame_id);
    if (!call_site) {
        return call_site.take_error();
    }
    if (Status s = set_item(record, names().user_code_call_site, call_site.take()); !s) {
        return s;
    }
    const std::string& type = event.is_call ? processor.call_type : processor.return_type;
    if (Status s = set_item(record, names().type, text_object(type)); !s) {
        return s;
    }
    if (processor.subtype) {
        return set_item(record, names().subtype, text_object(*processor.subtype));
    }
    return Status::success();
}

// Merges what the processor's `process` returns into the record, as a dict update.
Status merge_process_result(PyObject* record, const PluginProcessor& processor, const EventContext& event) {
    OwnedRef extra = OwnedRef::steal(PyObject_CallFunctionObjArgs(
        processor.process.get(), event.frame, event.event_name, event.arg, processor.context.get(), nullptr));
    if (!extra) {
        return Error::fetch();
    }
    auto mapping = mapping_result(extra.get());
    if (!mapping) {
        return mapping.take_error();
    }
    if (PyDict_Update(record, mapping.value().get()) < 0) {
        return Error::fetch();
    }
    return Status::success();
}

// The record's type after the merge; the entry is always there.
Result<std::string> record_type(PyObject* record) {
    PyObject* type = PyDict_GetItemWithError(record, names().type);
    if (type == nullptr) {
        if (PyErr_Occurred()) {
            return Error::fault_from_pending("data[\"type\"] should not raise.");
        }
        return Error::fault("data[\"type\"] should not be missing.");
    }
    return to_text(type);
}

// Builds, extends and encodes the record of one claiming processor.
Result<BatchEntry> build_plugin_record(PluginProcessor& processor, const EventContext& event) {
    OwnedRef record = OwnedRef::steal(PyDict_New());
    if (!record) {
        return Error::fetch();
    }
    if (Status s = add_fixed_entries(record.get(), processor, event); !s) {
        return s.take_error();
    }
    if (processor.process) {
        if (Status s = merge_process_result(record.get(), processor, event); !s) {
            return s.take_error();
        }
    }
    auto type = record_type(record.get());
    if (!type) {
        return type.take_error();
    }
    auto encoded = event.profiler.serializers.serialize(record.get(), event.profiler.lightweight_repr);
    if (!encoded) {
        return encoded.take_error();
    }
    return BatchEntry{type.take(), encoded.take()};
}

}  // namespace

Status run_plugins(const EventContext& event, RecordBatch& batch) {
    VeskProfiler& profiler = event.profiler;
    // The table's map never changes after loading, so the lookup needs no
    // lock: most events find no processor and never touch the lock.
    auto found = profiler.plugins.find(event.code_name);
    if (found == profiler.plugins.end()) {
        return Status::success();
    }
    // Failures are logged once the lock is released: logging takes locks of
    // its own, and a thread holding one of them may be waiting for ours.
    std::vector<Error> failures;
    {
        PluginTableGuard guard(profiler.plugins_lock);
        if (!guard.held()) {
            return Status::success();
        }
        for (PluginProcessor& processor : found->second) {
            if (!processor.path_searcher.found_in(event.filename)) {
                continue;
            }
            auto claims = processor_claims(processor, event);
            if (!claims) {
                failures.push_back(claims.take_error());
                continue;
            }
            if (!claims.value() || !wants_event(processor, event)) {
                continue;
            }
            auto entry = build_plugin_record(processor, event);
            if (!entry) {
                if (entry.error().is_fault()) {
                    return entry.take_error();
                }
                failures.push_back(entry.take_error());
                continue;
            }
            batch.push_back(entry.take());
        }
    }
    for (Error& failure : failures) {
        report_error(std::move(failure), event);
    }
    return Status::success();
}

}  // namespace vesk
