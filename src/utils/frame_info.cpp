#include "utils/frame_info.h"

#include "cpython/compat.h"
#include "cpython/convert.h"
#include "cpython/frame_internals.h"
#include "cpython/interned.h"
#include "utils/object_text.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <direct.h>
#else
#include <unistd.h>
#endif

namespace vesk {

namespace {

#ifdef _WIN32
constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }
constexpr char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool has_drive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}
#else
constexpr bool is_separator(char c) { return c == '/'; }
#endif

size_t skip_separators(std::string_view path, size_t at) {
    while (at < path.size() && is_separator(path[at])) {
        ++at;
    }
    return at;
}

size_t component_end(std::string_view path, size_t at) {
    while (at < path.size() && !is_separator(path[at])) {
        ++at;
    }
    return at;
}

Result<std::string> working_directory() {
#ifdef _WIN32
    char buffer[4096];
    if (_getcwd(buffer, sizeof buffer) == nullptr) {
        return Error::fault("Current directory is invalid");
    }
    return std::string(buffer);
#else
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) != nullptr) {
        return std::string(buffer);
    }
    if (errno != ERANGE) {
        return Error::fault("Current directory is invalid");
    }
    // Deeper than PATH_MAX: let the C library size the buffer.
    char* long_path = getcwd(nullptr, 0);
    if (long_path == nullptr) {
        return Error::fault("Current directory is invalid");
    }
    std::string path(long_path);
    free(long_path);
    return path;
#endif
}

}  // namespace

std::string_view relative_to_directory(std::string_view file, std::string_view directory) {
    size_t file_at = 0;
    size_t dir_at = 0;
#ifdef _WIN32
    // The drive letter compares without regard to case.
    if (has_drive(directory) != has_drive(file)) {
        return file;
    }
    if (has_drive(directory)) {
        if (lower_ascii(directory[0]) != lower_ascii(file[0])) {
            return file;
        }
        file_at = dir_at = 2;
    }
#endif
    const bool dir_rooted = dir_at < directory.size() && is_separator(directory[dir_at]);
    const bool file_rooted = file_at < file.size() && is_separator(file[file_at]);
    if (dir_rooted != file_rooted) {
        return file;
    }
    while (true) {
        dir_at = skip_separators(directory, dir_at);
        file_at = skip_separators(file, file_at);
        if (dir_at == directory.size()) {
            break;
        }
        const size_t dir_end = component_end(directory, dir_at);
        const size_t file_end = component_end(file, file_at);
        if (directory.substr(dir_at, dir_end - dir_at) != file.substr(file_at, file_end - file_at)) {
            return file;
        }
        dir_at = dir_end;
        file_at = file_end;
    }
    return file.substr(file_at);
}

namespace {

// Changes of working directory, counted by an audit hook. The hook runs as
// os.chdir starts, and os.chdir lets other threads run while it changes
// directory: until the thread that called it runs Python code again, the
// change may or may not have happened, and the directory is read afresh for
// every record.
std::atomic<uint64_t> directory_changes{1};
std::atomic<unsigned long> thread_changing_directory{0};
bool watching_directory_changes = false;

int count_directory_changes(const char* event, PyObject*, void*) {
    if (std::strcmp(event, "os.chdir") == 0) {
        thread_changing_directory.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
        directory_changes.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

// The working directory as last read, and which count of changes it belongs
// to. Readings that may not last (see above) get a count of their own that
// no later reading matches.
struct WorkingDirectory {
    std::string path;
    uint64_t generation = 0;  // 0: never read
};
WorkingDirectory working_directory_cache;
uint64_t passing_readings = 0;
constexpr uint64_t kPassingReading = uint64_t{1} << 63;

// The current working directory in `working_directory_cache`; returns the
// generation of the text, which stays the same while the directory does.
Result<uint64_t> refresh_working_directory() {
    uint64_t generation = directory_changes.load(std::memory_order_relaxed);
    if (watching_directory_changes) {
        const unsigned long changing = thread_changing_directory.load(std::memory_order_relaxed);
        if (changing != 0) {
            if (changing == PyThread_get_thread_ident()) {
                // This thread called os.chdir and runs again: the change is done.
                thread_changing_directory.store(0, std::memory_order_relaxed);
            } else {
                generation = kPassingReading | ++passing_readings;
            }
        }
    } else {
        generation = kPassingReading | ++passing_readings;
    }
    if (generation == working_directory_cache.generation) {
        return generation;
    }
    auto directory = working_directory();
    if (!directory) {
        working_directory_cache.generation = 0;
        return directory.take_error();
    }
    working_directory_cache.path = directory.take();
    working_directory_cache.generation = generation;
    return generation;
}

// The frame globals' "__name__" (new reference). Code run with globals that
// have none (`exec` with a fresh dict, template engines) is named after its
// code's file name instead. Globals are a dict (the interpreter insists),
// read as one: a subclass's own `__getitem__` is program code.
Result<OwnedRef> frame_module_name(const OwnedRef& globals, PyCodeObject* code) {
    PyObject* found = nullptr;
    if (globals && PyDict_Check(globals.get())) {
        found = PyDict_GetItemWithError(globals.get(), names().dunder_name);
        if (found == nullptr && PyErr_Occurred()) {
            return Error::fetch();
        }
    }
    return OwnedRef::borrow(found != nullptr ? found : code->co_filename);
}

}  // namespace

void watch_working_directory_changes() {
    if (watching_directory_changes) {
        return;
    }
    if (PySys_AddAuditHook(count_directory_changes, nullptr) < 0) {
        PyErr_Clear();  // another audit hook refused it: read the directory for every record
        return;
    }
    watching_directory_changes = true;
}

CodeTextCache::CodeTextCache() : entries_(std::make_unique<std::array<Entry, kSlots>>()) {}

CodeTextCache::~CodeTextCache() { clear(); }

void CodeTextCache::clear() {
    for (Entry& entry : *entries_) {
        OwnedRef code = std::move(entry.code);
        entry = Entry{};
        // `code` is dropped here, when the slot is already empty.
    }
}

Result<CodeTextCache::Texts> CodeTextCache::lookup(PyFrameObject* frame, PyCodeObject* code) {
    auto generation = refresh_working_directory();
    if (!generation) {
        return generation.take_error();
    }
    auto* code_object = reinterpret_cast<PyObject*>(code);
    const auto address = reinterpret_cast<uintptr_t>(code_object);
    Entry* const entry = &(*entries_)[(address >> 4) % kSlots];

    // The module name read last time stands while the globals are the same
    // dict, unchanged since (a dict's version is new at every change, and
    // never given to another dict).
    OwnedRef globals = OwnedRef::steal(PyFrame_GetGlobals(frame));
    const bool globals_are_dict = globals && PyDict_Check(globals.get());
    const uint64_t globals_version = globals_are_dict ? compat::dict_version(globals.get()) : 0;
    const auto globals_address = reinterpret_cast<uintptr_t>(globals.get());
    const bool globals_unchanged = globals_are_dict && entry->code.get() == code_object && entry->module_name &&
                                   entry->globals_address == globals_address &&
                                   entry->globals_version == globals_version;
    Result<OwnedRef> module_name = globals_unchanged ? Result<OwnedRef>(OwnedRef::borrow(entry->module_name.get()))
                                                     : frame_module_name(globals, code);
    if (!module_name) {
        return module_name.take_error();
    }
    PyObject* name = module_name.value().get();

    // Only a module name that is an exact str has a text that cannot change.
    const bool name_is_text = PyUnicode_CheckExact(name);
    std::string qualname;
    const bool qualname_known = entry->code.get() == code_object && name_is_text && entry->module_name.get() == name;
    if (!qualname_known) {
        qualname = object_text(name);  // may run Python code (str() of another object)
        qualname += '.';
        qualname += object_text(code->co_qualname);
    }

    // From here on no Python code runs until the caller has used the texts.
    Texts texts;
    if (entry->code.get() != code_object) {
        auto code_name = guaranteed_text(code->co_name, "A code object's name is a string.");
        if (!code_name) {
            return code_name.take_error();
        }
        texts.released = std::move(entry->code);
        entry->code = OwnedRef::borrow(code_object);
        entry->code_name.assign(code_name.value());
        entry->directory_generation = 0;
        entry->module_name.reset();
    }
    if (entry->directory_generation != generation.value()) {
        auto filename = utf8_view(code->co_filename);
        if (!filename) {
            return filename.take_error();
        }
        entry->relative_file.assign(relative_to_directory(filename.value(), working_directory_cache.path));
        entry->directory_generation = generation.value();
    }
    if (!qualname_known) {
        entry->record_names.clear();
        entry->qualname = std::move(qualname);
        entry->module_name = name_is_text ? module_name.take() : OwnedRef();
    }
    entry->globals_address = globals_address;
    entry->globals_version = globals_version;
    texts.relative_file = entry->relative_file;
    texts.code_name = entry->code_name;
    texts.qualname = entry->qualname;
    texts.record_names = &entry->record_names;
    return texts;
}

Result<ThreadInfo> current_thread_info(bool take_origin) {
    auto threading = import_module(names().module_threading);
    if (!threading) {
        return threading.take_error();
    }
    OwnedRef thread = OwnedRef::steal(PyObject_CallMethodNoArgs(threading.value().get(), names().current_thread));
    if (!thread) {
        return Error::fetch();
    }
    auto name_object = get_attr(thread.get(), names().name);
    if (!name_object) {
        return name_object.take_error();
    }
    auto name = to_text(name_object.value().get());
    if (!name) {
        return name.take_error();
    }
    ThreadInfo info{name.take(), std::nullopt, std::nullopt};
    if (take_origin) {
        info.started_by = take_thread_origin(thread.get());
    }
    OwnedRef native_id = OwnedRef::steal(PyObject_GetAttr(thread.get(), names().native_id));
    if (!native_id) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return Error::fetch();
        }
        PyErr_Clear();
        return info;
    }
    auto converted = to_optional_u64(native_id.get());
    if (!converted) {
        return converted.take_error();
    }
    info.native_id = converted.value();
    return info;
}

Result<std::optional<CallSite>> find_call_site(const CallStack& stack, const std::optional<Identifier>& frame_id) {
    if (!frame_id || stack.empty()) {
        return std::optional<CallSite>();
    }
    const CallStackEntry* caller = nullptr;
    const size_t size = stack.size();
    if (!(stack[size - 1].frame_id == *frame_id)) {
        caller = &stack[size - 1];
    } else if (size >= 2 && !(stack[size - 2].frame_id == *frame_id)) {
        caller = &stack[size - 2];
    }
    if (caller == nullptr) {
        return std::optional<CallSite>();
    }
    PyObject* frame = caller->frame.get();
    if (!Py_IS_TYPE(frame, &PyFrame_Type)) {
        return conversion_error(frame, "a frame");
    }
    const int line = running_line(reinterpret_cast<PyFrameObject*>(frame));
    return std::optional<CallSite>(CallSite{caller->frame_id, static_cast<int32_t>(line)});
}

}  // namespace vesk
