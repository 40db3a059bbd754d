/*
 * Puts the native index calculations within reach of Python as builtin functions that take packed
 * arrays through the buffer protocol and give back numbers and packed `bytes`. A call goes through
 * a thin wrapper into `guarded`, then into a `_body` function that parses the arguments, takes the
 * buffers, runs the calculation with the interpreter lock released, gives the buffers back and
 * only then looks at the outcome. Failures come out as Python errors: input that does not fit as
 * ValueError, lack of memory as MemoryError. The functions share no state between calls. Structs
 * cross the border as raw memory, so their layout in the index headers is also the format that
 * Python code reads.
 */
#include "lib/viewer_functions.h"

#include "cpython/py_ref.h"
#include "index/call_index.h"
#include "index/chart_blocks.h"
#include "index/function_links.h"
#include "index/function_totals.h"
#include "index/name_search.h"
#include "index/start_order.h"
#include "lib/released_work.h"
#include "lib/whole_items.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace vesk {

namespace {

// The view's parts as Python objects: (kept numbers as u32 bytes, blocks as bytes, earliest, latest).
PyObject* view_result(const index::ChartView& view) {
    // The numbers are copied as they lie in memory, 4 bytes each in native byte order: three kept
    // calls give 12 bytes. An empty view gives empty `bytes`, not None.
    OwnedRef kept = OwnedRef::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(view.kept.data()), static_cast<Py_ssize_t>(view.kept.size() * 4)));
    OwnedRef blocks = OwnedRef::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(view.blocks.data()),
                                  static_cast<Py_ssize_t>(view.blocks.size() * sizeof(index::ChartBlock))));
    // A null here means that the allocation failed and Python's error is already set, so returning
    // null is enough; the owning references drop whichever object was made.
    if (!kept || !blocks) {
        return nullptr;
    }
    // "O" takes references of its own, so the tuple keeps both objects alive after the owning
    // references here let go. With "N" the tuple would take over references that are dropped here
    // as well.
    return Py_BuildValue("(OOdd)", kept.get(), blocks.get(), view.earliest, view.latest);
}

PyObject* chart_blocks_body(PyObject* args) {
    PyObject* entries = nullptr;
    index::ChartRange range;
    unsigned int from_depth = 0;
    // The formats must match the C types exactly, as the parser writes through untyped pointers:
    // "d" needs a double and "I" an unsigned int. That is why the depth is parsed into a local and
    // assigned to the range afterwards. The name after the colon appears in the parser's error
    // messages.
    if (!PyArg_ParseTuple(args, "OdddddI:_chart_blocks", &entries, &range.from, &range.to, &range.keep_width,
                          &range.gap, &range.gap_per_span, &from_depth)) {
        return nullptr;
    }
    range.from_depth = from_depth;
    Py_buffer buffer;
    if (PyObject_GetBuffer(entries, &buffer, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    // The size is cast to the signed type so that both operands have the same signedness. A length
    // of 0 passes and gives a view over no entries.
    if (buffer.len % static_cast<Py_ssize_t>(sizeof(index::IndexEntry)) != 0) {
        PyBuffer_Release(&buffer);
        PyErr_SetString(PyExc_ValueError, "the entries are not a whole number of index entries");
        return nullptr;
    }
    index::ChartView view;
    // The work runs without the interpreter lock, so it may touch only native data: the buffer's
    // memory, the range and the local result. No Python object may be made or released inside it.
    const ReleasedWork outcome = run_released([&] {
        view = index::chart_view(static_cast<const uint8_t*>(buffer.buf),
                                 static_cast<size_t>(buffer.len) / sizeof(index::IndexEntry), range);
    });
    // Released before the outcome is tested, so that success and failure both pass through this
    // one release. It needs the interpreter lock, which `run_released` has taken back by now.
    PyBuffer_Release(&buffer);
    // `view` is assigned only if the work came to its end. After a failure it still has its
    // initial value, so the outcome has to be tested before it is read.
    if (!released_work_done(outcome, "the index entries do not hold together")) {
        return nullptr;
    }
    return view_result(view);
}

PyObject* merge_chart_blocks_body(PyObject* args) {
    PyObject* blocks_object = nullptr;
    double gap = 0.0;
    if (!PyArg_ParseTuple(args, "Od:_merge_chart_blocks", &blocks_object, &gap)) {
        return nullptr;
    }
    Py_buffer buffer;
    // The callers of `whole_items` return without a release when it gives false, so they rely on
    // it to hold no buffer and to have set the Python error in that case.
    if (!whole_items(blocks_object, buffer, sizeof(index::ChartBlock), "chart blocks")) {
        return nullptr;
    }
    // The blocks are copied into a vector of their own, which the merge can take over by move.
    // Nothing refers to the caller's memory afterwards, so here the buffer can go back before the
    // work starts rather than after it.
    std::vector<index::ChartBlock> blocks(static_cast<size_t>(buffer.len) / sizeof(index::ChartBlock));
    // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
    // even for 0 bytes.
    if (!blocks.empty()) {
        std::memcpy(blocks.data(), buffer.buf, static_cast<size_t>(buffer.len));
    }
    PyBuffer_Release(&buffer);
    std::vector<index::ChartBlock> merged;
    const ReleasedWork outcome = run_released([&] { merged = index::merge_blocks(std::move(blocks), gap); });
    if (!released_work_done(outcome, "the chart blocks do not hold together")) {
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(merged.data()),
                                     static_cast<Py_ssize_t>(merged.size() * sizeof(index::ChartBlock)));
}

PyObject* calls_named_body(PyObject* args) {
    PyObject* entries = nullptr;
    PyObject* wanted_object = nullptr;
    PyObject* ranks_object = nullptr;
    Py_ssize_t limit = 0;
    if (!PyArg_ParseTuple(args, "OOOn:_calls_named", &entries, &wanted_object, &ranks_object, &limit)) {
        return nullptr;
    }
    // Tested while still signed: cast to size_t, a limit of -1 would become the largest possible
    // value. A limit of 0 is accepted.
    if (limit < 0) {
        PyErr_SetString(PyExc_ValueError, "a negative limit");
        return nullptr;
    }
    Py_buffer entries_buffer;
    if (!whole_items(entries, entries_buffer, sizeof(index::IndexEntry), "index entries")) {
        return nullptr;
    }
    Py_buffer wanted;
    // One byte per name index, so any length is a whole number of items and the plain buffer call
    // is enough. From here on, each failing exit has to give back the buffers already taken.
    if (PyObject_GetBuffer(wanted_object, &wanted, PyBUF_SIMPLE) < 0) {
        PyBuffer_Release(&entries_buffer);
        return nullptr;
    }
    Py_buffer ranks;
    if (!whole_items(ranks_object, ranks, sizeof(uint32_t), "thread ranks (u32)")) {
        PyBuffer_Release(&wanted);
        PyBuffer_Release(&entries_buffer);
        return nullptr;
    }
    // The search holds bare pointers into the buffers of `wanted` and `ranks`, which own that
    // memory; they must stay held until the work has ended. The lengths go along as counts of
    // items: 12 bytes of ranks are 3 threads.
    index::NameSearch search;
    search.wanted = static_cast<const uint8_t*>(wanted.buf);
    search.names = static_cast<size_t>(wanted.len);
    search.thread_rank = static_cast<const uint32_t*>(ranks.buf);
    search.threads = static_cast<size_t>(ranks.len) / sizeof(uint32_t);
    search.limit = static_cast<size_t>(limit);
    index::NameSearchResult found;
    const ReleasedWork outcome = run_released([&] {
        found = index::calls_named(static_cast<const uint8_t*>(entries_buffer.buf),
                                   static_cast<size_t>(entries_buffer.len) / sizeof(index::IndexEntry), search);
    });
    PyBuffer_Release(&ranks);
    PyBuffer_Release(&wanted);
    PyBuffer_Release(&entries_buffer);
    if (!released_work_done(outcome, "a call's name or thread is out of range")) {
        return nullptr;
    }
    OwnedRef first = OwnedRef::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(found.first.data()), static_cast<Py_ssize_t>(found.first.size() * 4)));
    if (!first) {
        return nullptr;
    }
    // The total is counted apart from the numbers returned, so a caller can tell when the limit
    // cut the list: 10 matches with a limit of 3 give 10 and 12 bytes.
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(found.total), first.get());
}

PyObject* numbered_depth_first_body(PyObject* args) {
    PyObject* entries = nullptr;
    if (!PyArg_ParseTuple(args, "O:_numbered_depth_first", &entries)) {
        return nullptr;
    }
    Py_buffer buffer;
    if (!whole_items(entries, buffer, sizeof(index::IndexEntry), "index entries")) {
        return nullptr;
    }
    // This initial value is also what remains if the work throws. The outcome is therefore tested
    // first, or damaged entries would be reported as an ordinary False.
    bool depth_first = false;
    const ReleasedWork outcome = run_released([&] {
        depth_first = index::numbered_depth_first(static_cast<const uint8_t*>(buffer.buf),
                                                  static_cast<size_t>(buffer.len) / sizeof(index::IndexEntry));
    });
    PyBuffer_Release(&buffer);
    if (!released_work_done(outcome, "a call's parent is out of range")) {
        return nullptr;
    }
    return PyBool_FromLong(depth_first ? 1 : 0);
}

PyObject* start_order_body(PyObject* args) {
    PyObject* entries = nullptr;
    double long_from = 0.0;
    if (!PyArg_ParseTuple(args, "Od:_start_order", &entries, &long_from)) {
        return nullptr;
    }
    Py_buffer buffer;
    if (!whole_items(entries, buffer, sizeof(index::IndexEntry), "index entries")) {
        return nullptr;
    }
    index::StartOrder order;
    const ReleasedWork outcome = run_released([&] {
        order = index::start_order(static_cast<const uint8_t*>(buffer.buf),
                                   static_cast<size_t>(buffer.len) / sizeof(index::IndexEntry), long_from);
    });
    PyBuffer_Release(&buffer);
    if (!released_work_done(outcome, "the index entries do not hold together")) {
        return nullptr;
    }
    // All three conversions are tried before the test. Whichever succeeded are released by their
    // owning references if another one failed.
    OwnedRef positions = OwnedRef::steal(bytes_of(order.short_positions));
    OwnedRef starts = OwnedRef::steal(bytes_of(order.short_starts));
    OwnedRef long_positions = OwnedRef::steal(bytes_of(order.long_positions));
    if (!positions || !starts || !long_positions) {
        return nullptr;
    }
    // The short calls' positions and starts are parallel arrays, item i of one belonging to item i
    // of the other. The positions are u32s and the two times are doubles, the form in which
    // `_chart_blocks_at` takes them.
    return Py_BuildValue("(OOOdd)", positions.get(), starts.get(), long_positions.get(), order.earliest, order.latest);
}

PyObject* chart_blocks_at_body(PyObject* args) {
    PyObject* entries = nullptr;
    PyObject* positions_object = nullptr;
    double earliest = 0.0;
    double latest = 0.0;
    index::ChartRange range;
    unsigned int from_depth = 0;
    if (!PyArg_ParseTuple(args, "OOdddddddI:_chart_blocks_at", &entries, &positions_object, &earliest, &latest,
                          &range.from, &range.to, &range.keep_width, &range.gap, &range.gap_per_span, &from_depth)) {
        return nullptr;
    }
    range.from_depth = from_depth;
    Py_buffer buffer;
    if (!whole_items(entries, buffer, sizeof(index::IndexEntry), "index entries")) {
        return nullptr;
    }
    Py_buffer positions;
    if (!whole_items(positions_object, positions, sizeof(uint32_t), "positions (u32)")) {
        PyBuffer_Release(&buffer);
        return nullptr;
    }
    const size_t count = static_cast<size_t>(buffer.len) / sizeof(index::IndexEntry);
    const auto* at = static_cast<const uint32_t*>(positions.buf);
    const size_t chosen = static_cast<size_t>(positions.len) / sizeof(uint32_t);
    index::ChartView view;
    const ReleasedWork outcome = run_released([&] {
        // The positions come from the caller and are used as indexes into the entries, so they are
        // checked before the first use: with 3 entries, position 2 passes and 3 is refused. The
        // check reads the whole array, which is why it too runs with the lock released.
        if (std::any_of(at, at + chosen, [count](uint32_t position) { return position >= count; })) {
            // `run_released` catches this and keeps only the kind of failure. The text that the
            // Python caller sees is the one given to `released_work_done` below.
            throw std::invalid_argument("a position past the entries");
        }
        view = index::chart_view_at(static_cast<const uint8_t*>(buffer.buf), at, chosen, range, earliest, latest);
    });
    PyBuffer_Release(&positions);
    PyBuffer_Release(&buffer);
    if (!released_work_done(outcome, "a position is past the entries")) {
        return nullptr;
    }
    return view_result(view);
}

PyObject* function_links_body(PyObject* args) {
    PyObject* entries = nullptr;
    Py_ssize_t names = 0;
    unsigned int name = 0;
    if (!PyArg_ParseTuple(args, "OnI:_function_links", &entries, &names, &name)) {
        return nullptr;
    }
    // The sign is tested first, which makes the cast of `names` exact. With 5 names the indexes 0
    // to 4 pass, and with 0 names none does. "I" converts without an overflow check, so a name of
    // -1 arrives as 4294967295 and is normally refused here as too large.
    if (names < 0 || static_cast<size_t>(name) >= static_cast<size_t>(names)) {
        PyErr_SetString(PyExc_ValueError, "the name is not one of the trace's");
        return nullptr;
    }
    Py_buffer buffer;
    if (!whole_items(entries, buffer, sizeof(index::IndexEntry), "index entries")) {
        return nullptr;
    }
    index::FunctionLinks links;
    const ReleasedWork outcome = run_released([&] {
        links = index::function_links(static_cast<const uint8_t*>(buffer.buf),
                                      static_cast<size_t>(buffer.len) / sizeof(index::IndexEntry),
                                      static_cast<size_t>(names), name);
    });
    PyBuffer_Release(&buffer);
    if (!released_work_done(outcome, "a call's name or parent is out of range")) {
        return nullptr;
    }
    OwnedRef callers = OwnedRef::steal(bytes_of(links.callers));
    OwnedRef callees = OwnedRef::steal(bytes_of(links.callees));
    if (!callers || !callees) {
        return nullptr;
    }
    // The count of calls is a double like the two times, so Python receives a float for it.
    return Py_BuildValue("(dddOO)", links.calls, links.total, links.untraced, callers.get(), callees.get());
}

PyObject* function_totals_body(PyObject* args) {
    PyObject* entries = nullptr;
    Py_ssize_t names = 0;
    // Two failures share this branch. A failed parse has set its own error, which must not be
    // replaced; a negative count has set none, so the ValueError is added only when no error is
    // pending.
    if (!PyArg_ParseTuple(args, "On:_function_totals", &entries, &names) || names < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "a negative count of names");
        }
        return nullptr;
    }
    Py_buffer buffer;
    if (!whole_items(entries, buffer, sizeof(index::IndexEntry), "index entries")) {
        return nullptr;
    }
    std::vector<index::FunctionTableRow> totals;
    const ReleasedWork outcome = run_released([&] {
        totals = index::function_totals(static_cast<const uint8_t*>(buffer.buf),
                                        static_cast<size_t>(buffer.len) / sizeof(index::IndexEntry),
                                        static_cast<size_t>(names));
    });
    PyBuffer_Release(&buffer);
    if (!released_work_done(outcome, "a call's name or parent is out of range")) {
        return nullptr;
    }
    // The rows are copied whole, one after the other, so a reader finds a function by its name
    // index alone. A change to the row struct changes the size and meaning of these bytes.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(totals.data()),
                                     static_cast<Py_ssize_t>(totals.size() * sizeof(index::FunctionTableRow)));
}

// Runs `body`, turning a C++ exception into a Python one.
PyObject* guarded(PyObject* (*body)(PyObject*), PyObject* args) {
    // Catches what is thrown outside `run_released`, such as a failed allocation of the vector in
    // `merge_chart_blocks_body`. An exception must not unwind into the interpreter's C code.
    // bad_alloc derives from std::exception, so its handler has to come first to give MemoryError
    // rather than RuntimeError.
    try {
        return body(args);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

// The wrappers give the bodies the signature that a method table entry needs. The unnamed first
// argument is the object the function is bound to, which the bodies have no use for.
PyObject* merge_chart_blocks(PyObject*, PyObject* args) { return guarded(merge_chart_blocks_body, args); }

PyObject* function_totals(PyObject*, PyObject* args) { return guarded(function_totals_body, args); }


PyObject* calls_named(PyObject*, PyObject* args) { return guarded(calls_named_body, args); }

PyObject* function_links(PyObject*, PyObject* args) { return guarded(function_links_body, args); }

PyObject* start_order(PyObject*, PyObject* args) { return guarded(start_order_body, args); }

PyObject* chart_blocks_at(PyObject*, PyObject* args) { return guarded(chart_blocks_at_body, args); }

PyObject* numbered_depth_first(PyObject*, PyObject* args) { return guarded(numbered_depth_first_body, args); }

PyObject* chart_blocks(PyObject*, PyObject* args) { return guarded(chart_blocks_body, args); }

}  // namespace

// With METH_VARARGS alone the arguments are positional only and arrive as one tuple, as
// PyArg_ParseTuple expects. The first line of the text, up to the "--" line, is split off by
// Python as the signature, so it has to start with the function's name and keep that form.
PyMethodDef chart_blocks_def = {
    "_chart_blocks", chart_blocks, METH_VARARGS,
    "_chart_blocks(entries, from, to, keep_width, gap, gap_per_span, from_depth)\n--\n\n"
    "The calls of packed index entries of depth from_depth on that overlap [from, to]: (the numbers of those at "
    "least keep_width long as u32s, the others merged per thread and depth into blocks of 32 bytes (thread u32, "
    "depth u32, start f64, end f64, calls u32, unused u32) where closer than gap seconds or gap_per_span of the "
    "entries' span, the entries' earliest time, their latest)."};

// The input has the same layout as the blocks in the result of `_chart_blocks`, so results for
// several parts can be joined as plain `bytes` and passed in.
PyMethodDef merge_chart_blocks_def = {
    "_merge_chart_blocks", merge_chart_blocks, METH_VARARGS,
    "_merge_chart_blocks(blocks, gap)\n--\n\nChart blocks (as _chart_blocks gives them, of several parts) sorted by "
    "thread, depth and start, those closer than gap seconds merged."};

PyMethodDef calls_named_def = {
    "_calls_named", calls_named, METH_VARARGS,
    "_calls_named(entries, wanted, thread_ranks, limit)\n--\n\nThe calls of packed index entries (in number "
    "order) whose name index i has wanted[i] non-zero: (how many, the first limit of them as u32 numbers, thread "
    "by thread in the order of thread_ranks (u32 per thread index), each thread's in number order)."};

PyMethodDef numbered_depth_first_def = {
    "_numbered_depth_first", numbered_depth_first, METH_VARARGS,
    "_numbered_depth_first(entries)\n--\n\nWhether packed index entries (in number order) are numbered depth first "
    "within each thread: every call started in the trace, and no generator or coroutine that suspended has callees."};

PyMethodDef start_order_def = {
    "_start_order", start_order, METH_VARARGS,
    "_start_order(entries, long_from)\n--\n\nPacked index entries ordered for ranges of the chart: (the positions "
    "of the calls shorter than long_from seconds sorted by start as u32s, their starts as f64s, the positions of "
    "the others and of those without a start or an end as u32s, the entries' earliest time, their latest)."};

// The argument order must follow the parse format in `chart_blocks_at_body`. Seven doubles stand
// in a row there, so two swapped ones would be accepted without an error.
PyMethodDef chart_blocks_at_def = {
    "_chart_blocks_at", chart_blocks_at, METH_VARARGS,
    "_chart_blocks_at(entries, positions, earliest, latest, from, to, keep_width, gap, gap_per_span, from_depth)\n"
    "--\n\nAs _chart_blocks, over the entries at positions (u32s) only, the whole entries' earliest and latest "
    "time given."};

// The extra pair at the end makes the callers one longer than the names: for 3 names there are 4
// pairs of 16 bytes, 64 in all, and the last pair counts the calls made from a thread's top.
PyMethodDef function_links_def = {
    "_function_links", function_links, METH_VARARGS,
    "_function_links(entries, names, name)\n--\n\nThe callers and callees of the function of name index name over a "
    "whole trace's packed index entries: (its calls, their time, the time of it not in traced callees, per name "
    "index the calls from it and their time as two f64s (one more at the end: from a thread's top), per name index "
    "the calls it made and their time likewise)."};

PyMethodDef function_totals_def = {
    "_function_totals", function_totals, METH_VARARGS,
    "_function_totals(entries, names)\n--\n\nPer name index of a whole trace's packed index entries: (calls, raised, "
    "total seconds with a recursive function counted once per outermost call, self seconds) as four f64s."};

}  // namespace vesk
