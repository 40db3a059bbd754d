#include "utils/frame_info.h"

#include "utils/convert.h"
#include "utils/interned.h"

#include <cerrno>
#include <climits>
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

Result<std::string> frame_path(PyFrameObject* frame) {
    OwnedRef code = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    auto filename = utf8_view(reinterpret_cast<PyCodeObject*>(code.get())->co_filename);
    if (!filename) {
        return filename.take_error();
    }
    const int line = PyFrame_GetLineNumber(frame);
    if (line < 0) {
        return Error::python(PyExc_TypeError, "a frame without a line number cannot be located");
    }
    auto directory = working_directory();
    if (!directory) {
        return directory.take_error();
    }
    std::string path(relative_to_directory(filename.value(), directory.value()));
    path += ':';
    path += std::to_string(line);
    return path;
}

Result<std::string> frame_qualname(PyFrameObject* frame) {
    OwnedRef code = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    OwnedRef globals = OwnedRef::steal(PyFrame_GetGlobals(frame));
    OwnedRef module_name = OwnedRef::steal(PyObject_GetItem(globals.get(), names().dunder_name));
    if (!module_name) {
        return Error::fetch();
    }
    std::string qualname = object_text(module_name.get());
    qualname += '.';
    qualname += object_text(reinterpret_cast<PyCodeObject*>(code.get())->co_qualname);
    return qualname;
}

Result<ThreadInfo> current_thread_info() {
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
    ThreadInfo info{name.take(), std::nullopt};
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
    const int line = PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame));
    return std::optional<CallSite>(CallSite{caller->frame_id, static_cast<int32_t>(line)});
}

}  // namespace vesk
