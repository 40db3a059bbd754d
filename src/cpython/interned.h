// Python strings used as attribute names, dict keys and module names.
// They are interned once per process, when the module is first imported,
// and kept until the process ends, so no event builds a name again.
#pragma once

#include <Python.h>

namespace vesk {

// Pairs C++ field names with the texts of Python strings in one X-macro list, so that a name and
// its text are written down in a single place. `InternedNames` expands the list into one pointer
// field per entry, and other code that needs both halves can expand it again with a macro of the
// same X(field, text) shape. Callers run `init_interned_names()` first, check its result, and then
// read the fields through `names()`. A new name is one more line here; a line that is not the last
// must end in a backslash, or the list stops there.
#define VESK_INTERNED_NAMES(X)                                     \
    X(config, "config")                                            \
    X(db_path, "db_path")                                          \
    X(one_trace_per_test, "one_trace_per_test")                    \
    X(trace_id, "trace_id")                                        \
    X(source, "source")                                            \
    X(zorv_profiler, "zorv_profiler")                              \
    X(register_threading_profiler, "register_threading_profiler")  \
    X(filters, "filters")                                          \
    X(include_frames, "include_frames")                            \
    X(ignore_frames, "ignore_frames")                              \
    X(sqlite_busy_timeout, "sqlite_busy_timeout")                  \
    X(threading_key, "threading")                                  \
    X(lightweight_repr, "lightweight_repr")                        \
    X(without_values, "_without_values")                           \
    X(native_id, "native_id")                                      \
    X(name, "name")                                                \
    X(main_thread, "main_thread")                                  \
    X(current_thread, "current_thread")                            \
    X(current_task, "current_task")                                \
    X(get_running_loop, "_get_running_loop")                       \
    X(get_name, "get_name")                                        \
    X(setprofile, "setprofile")                                    \
    X(dunder_name, "__name__")                                     \
    X(dunder_qualname, "__qualname__")                             \
    X(dunder_class, "__class__")                                   \
    X(dunder_module, "__module__")                                 \
    X(dunder_builtins, "__builtins__")                             \
    X(tb_lineno, "tb_lineno")                                      \
    X(dump_msgpack, "dump_msgpack")                                \
    X(dump_msgpack_lightweight_repr, "dump_msgpack_lightweight_repr") \
    X(dunder_version, "__version__")                               \
    X(commit_sha, "COMMIT_SHA")                                    \
    X(argv, "argv")                                                \
    X(save_trace_in_sqlite, "save_trace_in_sqlite")                \
    X(save_trace_part, "save_trace_part")                          \
    X(make_room_for_part, "make_room_for_part")                    \
    X(memory_limit, "memory_limit")                                \
    X(budget, "budget")                                            \
    X(timeout, "timeout")                                          \
    X(msgpack, "msgpack")                                          \
    X(get_logger, "getLogger")                                     \
    X(warning, "warning")                                          \
    X(exc_info, "exc_info")                                        \
    X(logger_name, "vesk")                                         \
    X(load_plugin_data, "load_plugin_data")                        \
    X(co_names, "co_names")                                        \
    X(build_context, "build_context")                              \
    X(path_fragment, "path_fragment")                              \
    X(call_type, "call_type")                                      \
    X(return_type, "return_type")                                  \
    X(subtype, "subtype")                                          \
    X(call, "call")                                                \
    X(process, "process")                                          \
    X(events, "events")                                            \
    X(event_call, "call")                                          \
    X(event_return, "return")                                      \
    X(frame_id, "frame_id")                                        \
    X(timestamp, "timestamp")                                      \
    X(thread, "thread")                                            \
    X(thread_native_id, "thread_native_id")                        \
    X(user_code_call_site, "user_code_call_site")                  \
    X(call_frame_id, "call_frame_id")                              \
    X(line_number, "line_number")                                  \
    X(type, "type")                                                \
    X(module_threading, "threading")                               \
    X(module_collections_abc, "collections.abc")                   \
    X(module_sys, "sys")                                           \
    X(module_asyncio, "asyncio")                                   \
    X(module_asyncio_base_events, "asyncio.base_events")           \
    X(base_event_loop, "BaseEventLoop")                            \
    X(create_task, "create_task")                                  \
    X(module_logging, "logging")                                   \
    X(module_serialize, "vesk.serialize")                          \
    X(module_version, "vesk.version")                              \
    X(module_git, "vesk.git")                                      \
    X(module_db, "vesk.db")                                        \
    X(module_plugins, "vesk.plugins")                              \
    X(module_interrupts, "vesk.interrupts")                        \
    X(raised_by_signal_handler, "raised_by_signal_handler")        \
    X(module_redaction, "vesk.redaction")                          \
    X(module_object_fields, "vesk.object_fields")                  \
    X(is_pure_repr, "is_pure_repr")                                \
    X(dunder_dict, "__dict__")                                     \
    X(dunder_slots, "__slots__")                                   \
    X(dunder_repr, "__repr__")                                     \
    X(dunder_suffix, "__")                                         \
    X(repr_key, "repr")                                            \
    X(repr_all, "all")                                             \
    X(repr_pure, "pure")                                           \
    X(rules_from_setting, "rules_from_setting")                    \
    X(pattern_words, "pattern_words")                              \
    X(masked_command_line, "masked_command_line")                  \
    X(redaction_mark, "[redacted]")                                \
    X(redact, "redact")                                            \
    X(casefold, "casefold")

// Holds bare pointers and has no destructor, so copying or dropping the struct changes no
// reference count. By the rule in py_ref.h a reader borrows a field: it must not drop the
// reference, and has to add one before giving the name to a call that takes ownership. The fields
// have no initial values of their own, which is why reading them before `init_interned_names()`
// has succeeded gives no usable name. The struct follows the list by itself, so a field is added
// or removed there and not here.
struct InternedNames {
#define VESK_DECLARE_NAME(field, text) PyObject* field;
    // This expansion uses the field half of an entry and ignores the text: `X(get_logger,
    // "getLogger")` becomes `PyObject* get_logger;`. Field names must therefore be distinct C++
    // identifiers, while texts may repeat, as "call" does for `call` and `event_call`. Equal texts
    // that are interned are one Python object, so two such fields hold the same pointer. A text
    // that cannot serve as an identifier, such as "[redacted]", gets a field name of its own. The
    // helper macro is undefined right after, so that it does not reach the files that include this
    // header.
    VESK_INTERNED_NAMES(VESK_DECLARE_NAME)
#undef VESK_DECLARE_NAME
};

// Creates the names; false with a Python error set on failure.
bool init_interned_names();
// The names; valid after a successful `init_interned_names`.
const InternedNames& names();

}  // namespace vesk
