/*
 * Decides from a code's file name whether its frame is traced. `should_trace_frame` asks
 * `VerdictCache::lookup`, which on a miss runs `filename_verdict` over the fragment lists; when
 * the name alone cannot decide, the calling frames are checked for the attrs class builder. The
 * caller's include list comes first and overrides every exclusion. Fragments match anywhere in the
 * path, and the fixed lists are shared by the whole process and do not change once built.
 */
#include "filters/frame_filters.h"

#include "cpython/convert.h"

#include <mutex>

namespace vesk {

namespace {

// Fixed fragments for this platform's path separator.
#ifdef _WIN32
#define VESK_SEP "\\"
#else
#define VESK_SEP "/"
#endif

// Fragments are joined from literals with the platform's separator. One with separators on both
// sides matches a whole directory name, so "/vesk/cli/" finds a file in that directory but not
// "/vesk/client.py".
struct FixedFragments {
    SearcherList library{FragmentSearcher("lib" VESK_SEP "python"),
                         FragmentSearcher(VESK_SEP "site-packages" VESK_SEP),
                         FragmentSearcher(VESK_SEP "x64" VESK_SEP "lib" VESK_SEP)};
    SearcherList python_dir{FragmentSearcher(VESK_SEP "python" VESK_SEP), FragmentSearcher(VESK_SEP "Python" VESK_SEP)};
    SearcherList lib_dir{FragmentSearcher(VESK_SEP "lib" VESK_SEP), FragmentSearcher(VESK_SEP "Lib" VESK_SEP)};
    SearcherList own_package{
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "config.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "config_checks.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "db.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "django_schema.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "filters" VESK_SEP),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "generate_tests" VESK_SEP),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "git.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "interrupts.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "__init__.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "__main__.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "cli" VESK_SEP),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "middleware.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "options.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "process_traces.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "profiler.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "reader" VESK_SEP),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "reader.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "serialize_reference.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "redaction.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "render" VESK_SEP),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "settings.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "store" VESK_SEP),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "pytest_plugin.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "serialize.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "utils.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "version.py"),
        FragmentSearcher(VESK_SEP "vesk" VESK_SEP "viewer" VESK_SEP),
    };
    FragmentSearcher frozen{"<frozen "};
    FragmentSearcher string_source{"<string>"};
};

constexpr std::string_view kPytestExpression = "<pytest match expression>";
constexpr std::string_view kAttrsGeneratedPrefix = "<attrs generated";
constexpr std::string_view kAttrsMakeSuffix = "attr" VESK_SEP "_make.py";

// Built once per process, on first use; later callers see the finished lists.
const FixedFragments& fixed_fragments() {
    static std::once_flag once;
    static const FixedFragments* fragments = nullptr;
    // The object is never deleted, so the references handed out stay valid until the process ends.
    std::call_once(once, [] { fragments = new FixedFragments(); });
    return *fragments;
}

Result<std::string_view> filename_text(PyObject* filename) {
    return guaranteed_text(filename, "A filename is a string.");
}

// The file name of a frame's code, as text; the code object keeps its file
// name alive while the frame runs it.
Result<std::string_view> code_filename(PyFrameObject* frame) {
    OwnedRef code = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    return filename_text(reinterpret_cast<PyCodeObject*>(code.get())->co_filename);
}

}  // namespace

bool matches_any_fragment(const SearcherList& searchers, std::string_view filename) {
    for (const FragmentSearcher& searcher : searchers) {
        if (searcher.found_in(filename)) {
            return true;
        }
    }
    return false;
}

// One fragment of the first list is enough; otherwise a Python directory and a lib directory must
// both occur. "/opt/python/lib/x.py" is a library file that way, while "/work/python/app.py" has
// just the first and is not.
bool is_library_frame(std::string_view filename) {
    const FixedFragments& fixed = fixed_fragments();
    if (matches_any_fragment(fixed.library, filename)) {
        return true;
    }
    return matches_any_fragment(fixed.python_dir, filename) && matches_any_fragment(fixed.lib_dir, filename);
}

bool is_frozen_frame(std::string_view filename) { return fixed_fragments().frozen.found_in(filename); }

bool is_own_package_frame(std::string_view filename) {
    return matches_any_fragment(fixed_fragments().own_package, filename);
}

bool is_string_source_frame(std::string_view filename) { return fixed_fragments().string_source.found_in(filename); }

bool is_pytest_expression_frame(std::string_view filename) {
    return filename.size() == kPytestExpression.size() && filename == kPytestExpression;
}

bool is_attrs_generated_filename(std::string_view filename) {
    return filename.size() >= kAttrsGeneratedPrefix.size() && filename.starts_with(kAttrsGeneratedPrefix);
}

// Looks at the nearest caller and, only if that caller's file name is empty, at the one beyond it.
// A caller with any other name decides at once: "/x/attr/_make.py" gives true and "app.py" false.
// With no caller the answer is false.
Result<bool> is_called_from_attrs_make(PyFrameObject* frame) {
    // The file names are read while the frames are held, so the views stay valid.
    OwnedRef caller = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
    if (!caller) {
        return false;
    }
    auto caller_file = code_filename(reinterpret_cast<PyFrameObject*>(caller.get()));
    if (!caller_file) {
        return caller_file.take_error();
    }
    if (!caller_file.value().empty()) {
        return caller_file.value().ends_with(kAttrsMakeSuffix);
    }
    OwnedRef outer = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(caller.get()))));
    if (!outer) {
        return false;
    }
    auto outer_file = code_filename(reinterpret_cast<PyFrameObject*>(outer.get()));
    if (!outer_file) {
        return outer_file.take_error();
    }
    return outer_file.value().ends_with(kAttrsMakeSuffix);
}

// Included wins over everything, so a library or this package itself can be traced by naming it.
// `kCallerDecides` means that no list matched, not that the frame is traced.
FilenameVerdict filename_verdict(const SearcherList& include_frames, const SearcherList& ignore_frames,
                                 std::string_view filename) {
    if (matches_any_fragment(include_frames, filename)) {
        return FilenameVerdict::kIncluded;
    }
    const bool excluded = is_library_frame(filename) || is_frozen_frame(filename) ||
                          is_own_package_frame(filename) || is_string_source_frame(filename) ||
                          is_pytest_expression_frame(filename) || is_attrs_generated_filename(filename) ||
                          matches_any_fragment(ignore_frames, filename);
    return excluded ? FilenameVerdict::kExcluded : FilenameVerdict::kCallerDecides;
}

VerdictCache::VerdictCache() : entries_(std::make_unique<std::array<Entry, kSlots>>()) {}

VerdictCache::~VerdictCache() { clear(); }

// A null file name marks a free slot; the old verdict may stay, since it is read only on a match.
void VerdictCache::clear() {
    for (Entry& entry : *entries_) {
        Py_CLEAR(entry.filename);
    }
}

// A hit is the same string object, not equal text, so it costs one pointer comparison and no
// conversion. The entry holds a reference, which keeps the address from being given to another
// string while it is in the slot. The lists are not part of the key: after they change, the cache
// must be cleared or old verdicts come back.
Result<FilenameVerdict> VerdictCache::lookup(PyObject* filename_object, const SearcherList& include_frames,
                                             const SearcherList& ignore_frames) {
    Entry& entry = slot(filename_object);
    if (entry.filename == filename_object) {
        return entry.verdict;
    }
    auto filename = filename_text(filename_object);
    if (!filename) {
        return filename.take_error();
    }
    const FilenameVerdict verdict = filename_verdict(include_frames, ignore_frames, filename.value());
    // The old reference is dropped last, when the entry already holds its new name and verdict. An
    // error above returns before the entry is touched.
    PyObject* previous = entry.filename;
    entry.filename = Py_NewRef(filename_object);
    entry.verdict = verdict;
    Py_XDECREF(previous);  // a str: freeing it runs no Python code
    return verdict;
}

// The frame itself is needed only when the file name leaves the matter open; then a call from the
// attrs builder is not traced and any other is. That check is not cached, as the same file can
// have different callers.
Result<bool> should_trace_frame(VerdictCache& cache, const SearcherList& include_frames,
                                const SearcherList& ignore_frames, PyFrameObject* frame, PyObject* filename_object) {
    auto verdict = cache.lookup(filename_object, include_frames, ignore_frames);
    if (!verdict) {
        return verdict.take_error();
    }
    switch (verdict.value()) {
        case FilenameVerdict::kIncluded:
            return true;
        case FilenameVerdict::kExcluded:
            return false;
        case FilenameVerdict::kCallerDecides:
            break;
    }
    auto from_attrs = is_called_from_attrs_make(frame);
    if (!from_attrs) {
        return from_attrs.take_error();
    }
    return !from_attrs.value();
}

}  // namespace vesk
