/*
 * Lets Python build the call index of a trace one document part at a time, and offers helpers for
 * packed index entries and single documents. add_part gives the document's buffer to the native
 * indexer with the interpreter lock released, then part_result turns what was found into one
 * tuple. The indexer keeps names, texts, threads, tasks and totals from part to part, so parts
 * must be given in order, and once indexing a part has failed the object refuses more. Whatever
 * points into a document must be converted before its buffer is released.
 */
#include "lib/index_functions.h"

#include "cpython/py_ref.h"
#include "index/call_index.h"
#include "index/chart_coverage.h"
#include "index/document_outline.h"
#include "index/entry_planes.h"
#include "lib/held_bytes.h"
#include "lib/released_work.h"
#include "lib/whole_items.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

namespace vesk {

namespace {

// The Python object around one native indexer, which it owns: new_indexer creates the indexer and
// free_indexer deletes it. Once `broken` is set nothing clears it, so add_part refuses from then
// on; totals does not look at it.
struct CallIndexerObject {
    PyObject_HEAD
    index::CallIndexer* indexer;
    bool broken;  // a damaged part was given: later parts cannot be paired
};

// Text from the document: invalid UTF-8 is kept with replacement characters.
PyObject* text(std::string_view value) {
    // This decoding does not fail on bad bytes, but it cannot be undone: two names that differ
    // only in their invalid bytes can look equal in Python, and then only their index tells them
    // apart.
    return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

// NaN stands for a time that is absent and becomes None; passed on as a float it would not even
// equal itself. Zero is a time like any other and stays 0.0.
PyObject* optional_time(double value) {
    if (std::isnan(value)) {
        Py_RETURN_NONE;
    }
    return PyFloat_FromDouble(value);
}

OwnedRef thread_tuple(const index::ThreadEntry& thread) {
    // The None branches make a new reference because steal takes one over in either case. A
    // missing native id gives None, which keeps it distinct from an id of 0. All four items are
    // made before the check; one that failed has already set the Python error.
    OwnedRef native_id = OwnedRef::steal(thread.has_native_id ? PyLong_FromUnsignedLongLong(thread.native_id)
                                                               : Py_NewRef(Py_None));
    OwnedRef name = OwnedRef::steal(thread.has_name ? text(thread.name) : Py_NewRef(Py_None));
    OwnedRef started_at = OwnedRef::steal(optional_time(thread.started_at));
    OwnedRef started_by = OwnedRef::steal(thread.has_started_by ? text(thread.started_by) : Py_NewRef(Py_None));
    if (!native_id || !name || !started_at || !started_by) {
        return OwnedRef();
    }
    return OwnedRef::steal(PyTuple_Pack(4, native_id.get(), name.get(), started_at.get(), started_by.get()));
}

OwnedRef task_tuple(const index::TaskEntry& task) {
    OwnedRef number = OwnedRef::steal(PyLong_FromUnsignedLong(task.number));
    OwnedRef name = OwnedRef::steal(task.has_name ? text(task.name) : Py_NewRef(Py_None));
    OwnedRef thread = OwnedRef::steal(PyLong_FromUnsignedLong(task.thread));
    // This field has no flag of its own as the name has: 0 means that no task created this one, so
    // 0 cannot serve as the number of a creating task.
    OwnedRef created_by =
        OwnedRef::steal(task.created_by != 0 ? PyLong_FromUnsignedLong(task.created_by) : Py_NewRef(Py_None));
    if (!number || !name || !thread || !created_by) {
        return OwnedRef();
    }
    return OwnedRef::steal(PyTuple_Pack(4, number.get(), name.get(), thread.get(), created_by.get()));
}

// A new bytes object of `size` bytes from `data`, copied with the GIL
// released: the index of a large part is tens of megabytes, and the
// program's threads go on meanwhile. No one else sees the object yet.
OwnedRef bytes_copied_freely(const void* data, size_t size) {
    // With a null source Python gives a bytes object whose contents are unset, to be filled in
    // before anyone else sees it. For size 0 it gives its shared empty object, so the copy is
    // skipped and `data` may then be null.
    OwnedRef bytes = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (bytes && size > 0) {
        char* target = PyBytes_AS_STRING(bytes.get());
        Py_BEGIN_ALLOW_THREADS
        std::memcpy(target, data, size);
        Py_END_ALLOW_THREADS
    }
    return bytes;
}

// One level of the part's outline: (entries, values, (number, calls below) pairs as u32s).
// The entries and values are written into their bytes objects with the GIL
// released, as `bytes_copied_freely` copies; no one else sees them yet.
OwnedRef outline_level(const index::PartIndex& part, uint32_t depth) {
    // `depth` must be below part.outline_levels, which the loop in outline_result keeps to. The
    // two bytes objects are sized from level.calls and level.value_bytes, and write_outline_level
    // is given no sizes to check against, so these figures must match exactly what it writes.
    const index::OutlineLevel& level = part.outline[depth];
    OwnedRef entries = OwnedRef::steal(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(level.calls * sizeof(index::IndexEntry))));
    OwnedRef values = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(level.value_bytes)));
    OwnedRef below = bytes_copied_freely(level.below.data(), level.below.size() * sizeof(uint32_t));
    if (!entries || !values || !below) {
        return OwnedRef();
    }
    // A level without calls has nothing to write, and its entries object is Python's shared empty
    // bytes, which must not be written to.
    if (level.calls > 0) {
        auto* entries_at = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(entries.get()));
        auto* values_at = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(values.get()));
        Py_BEGIN_ALLOW_THREADS
        index::write_outline_level(part, depth, entries_at, values_at);
        Py_END_ALLOW_THREADS
    }
    return OwnedRef::steal(PyTuple_Pack(3, entries.get(), values.get(), below.get()));
}

// The part's outline: ([each kept level's (entries, values, below)], each thread's calls so far).
OwnedRef outline_result(const index::PartIndex& part) {
    OwnedRef levels = OwnedRef::steal(PyList_New(0));
    OwnedRef thread_calls = OwnedRef::steal(PyList_New(0));
    if (!levels || !thread_calls) {
        return OwnedRef();
    }
    // Levels are appended from depth 0 on, so a level's place in the list is its depth.
    // PyList_Append takes a reference of its own, which lets each item go at the end of its round.
    for (uint32_t depth = 0; depth < part.outline_levels; ++depth) {
        OwnedRef item = outline_level(part, depth);
        if (!item || PyList_Append(levels.get(), item.get()) < 0) {
            return OwnedRef();
        }
    }
    for (const uint64_t count : part.thread_calls) {
        OwnedRef item = OwnedRef::steal(PyLong_FromUnsignedLongLong(count));
        if (!item || PyList_Append(thread_calls.get(), item.get()) < 0) {
            return OwnedRef();
        }
    }
    return OwnedRef::steal(PyTuple_Pack(2, levels.get(), thread_calls.get()));
}

// The document's outline, as `_document_outline` gives it (defined below, beside it).
OwnedRef outline_result(const index::DocumentOutline& outline);

// Where the part's calls ran, from its entries: (blocks, the calls open at its end).
OwnedRef coverage_result(const index::PartIndex& part, const index::CoverageRequest& request,
                         const std::vector<index::OpenCall>& carried) {
    // The lambda runs without the interpreter lock, so it may touch only native data. The size
    // passed with the byte pointer counts entries, not bytes. `carried` holds the calls left open
    // by the part before, and coverage.open holds those that Python has to give back with the next
    // part.
    index::Coverage coverage;
    const ReleasedWork outcome = run_released([&] {
        coverage = index::chart_coverage(reinterpret_cast<const uint8_t*>(part.entries.data()),
                                         part.entries.size(), request, carried);
    });
    if (!released_work_done(outcome, "the index entries do not hold together")) {
        return OwnedRef();
    }
    OwnedRef blocks = OwnedRef::steal(bytes_of(coverage.blocks));
    OwnedRef open = OwnedRef::steal(bytes_of(coverage.open));
    if (!blocks || !open) {
        return OwnedRef();
    }
    return OwnedRef::steal(PyTuple_Pack(2, blocks.get(), open.get()));
}

// The part's entries in their stored form (byte planes), in their own memory.
OwnedRef stored_entries_result(index::PartIndex& part) {
    std::vector<uint8_t> scratch;
    // The entries are rearranged in their own memory, so after this step part.entries can no
    // longer be read as entries. The vector is then moved into the Python result, which spares a
    // second copy of it.
    const ReleasedWork outcome = run_released([&] {
        index::entries_to_planes_in_place(reinterpret_cast<uint8_t*>(part.entries.data()), part.entries.size(),
                                          sizeof(index::IndexEntry), scratch);
    });
    if (!released_work_done(outcome, "the index entries do not hold together")) {
        return OwnedRef();
    }
    return held_bytes_view(std::move(part.entries));
}

// (stored entries, values, new names, new texts, threads, calls so far,
// facts, records about the whole trace, tasks, the part's outline,
// `document_outline`, its chart coverage).
OwnedRef part_result(const index::CallIndexer& indexer, index::PartIndex& part, const OwnedRef& document_outline,
                     const index::CoverageRequest& coverage_request,
                     const std::vector<index::OpenCall>& carried) {
    // The outline's levels and the coverage come from the entries, before they become planes.
    OwnedRef outline = outline_result(part);
    if (!outline) {
        return OwnedRef();
    }
    OwnedRef coverage = coverage_result(part, coverage_request, carried);
    if (!coverage) {
        return OwnedRef();
    }
    // Entries and values are moved out of `part` here, so neither may be read from it further
    // down. Names, texts, threads and tasks are read from the indexer, which keeps them for the
    // parts to come.
    OwnedRef entries = stored_entries_result(part);
    OwnedRef values = held_bytes_view(std::move(part.values));
    const auto& all_names = indexer.names();
    OwnedRef names = OwnedRef::steal(PyList_New(0));
    OwnedRef texts = OwnedRef::steal(PyList_New(0));
    OwnedRef threads = OwnedRef::steal(PyList_New(0));
    if (!entries || !values || !names || !texts || !threads) {
        return OwnedRef();
    }
    // The indexer's list covers the whole trace, but only what this part added is sent. With
    // first_new_name at 5 and 7 names known, names 5 and 6 go out; a reader that appends them to
    // those it has finds each name at its index.
    for (size_t i = part.first_new_name; i < all_names.size(); ++i) {
        OwnedRef name = OwnedRef::steal(text(all_names[i].first));
        OwnedRef file = OwnedRef::steal(text(all_names[i].second));
        // PyTuple_Pack must not be given a null, so a failed decoding makes the pair null instead,
        // and the check below returns with the error already set.
        OwnedRef pair = OwnedRef::steal(name && file ? PyTuple_Pack(2, name.get(), file.get()) : nullptr);
        if (!pair || PyList_Append(names.get(), pair.get()) < 0) {
            return OwnedRef();
        }
    }
    const auto& all_texts = indexer.texts();
    for (size_t i = part.first_new_text; i < all_texts.size(); ++i) {
        OwnedRef item = OwnedRef::steal(text(all_texts[i]));
        if (!item || PyList_Append(texts.get(), item.get()) < 0) {
            return OwnedRef();
        }
    }
    // Unlike names and texts, the threads, and the tasks after them, are sent whole with each
    // part, so a reader must replace its earlier list and not append to it.
    for (const auto& thread : indexer.threads()) {
        OwnedRef item = thread_tuple(thread);
        if (!item || PyList_Append(threads.get(), item.get()) < 0) {
            return OwnedRef();
        }
    }
    OwnedRef tasks = OwnedRef::steal(PyList_New(0));
    if (!tasks) {
        return OwnedRef();
    }
    for (const auto& task : indexer.tasks()) {
        OwnedRef item = task_tuple(task);
        if (!item || PyList_Append(tasks.get(), item.get()) < 0) {
            return OwnedRef();
        }
    }
    OwnedRef calls = OwnedRef::steal(PyLong_FromUnsignedLong(indexer.call_count()));
    OwnedRef facts = OwnedRef::steal(PyDict_New());
    OwnedRef records = OwnedRef::steal(PyList_New(0));
    if (!calls || !facts || !records) {
        return OwnedRef();
    }
    // The values go out as undecoded bytes. PyDict_SetItemString takes its own reference to the
    // value, so `bytes` can drop its own at the end of each round.
    for (const auto& [key, value] : part.facts) {
        OwnedRef bytes = OwnedRef::steal(
            PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
        if (!bytes || PyDict_SetItemString(facts.get(), key.c_str(), bytes.get()) < 0) {
            return OwnedRef();
        }
    }
    for (const auto& record : part.trace_records) {
        OwnedRef bytes = OwnedRef::steal(
            PyBytes_FromStringAndSize(record.data(), static_cast<Py_ssize_t>(record.size())));
        if (!bytes || PyList_Append(records.get(), bytes.get()) < 0) {
            return OwnedRef();
        }
    }
    // Python receives these items by position, so their order is part of what add_part promises,
    // and its doc text lists them in the same order. A change here has to be made there and in the
    // callers too.
    return OwnedRef::steal(PyTuple_Pack(12, entries.get(), values.get(), names.get(), texts.get(), threads.get(),
                                        calls.get(), facts.get(), records.get(), tasks.get(), outline.get(),
                                        document_outline.get(), coverage.get()));
}

PyObject* add_part_body(CallIndexerObject* self, PyObject* document, unsigned long part,
                        const index::CoverageRequest& coverage_request,
                        const std::vector<index::OpenCall>& carried) {
    // This check comes before the buffer is taken, so there is nothing to release on this way out.
    if (self->broken) {
        PyErr_SetString(PyExc_ValueError, "an earlier part could not be indexed");
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(document, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    index::PartIndex result;
    std::string problem;
    bool ok = false;
    const size_t calls_before = self->indexer->call_count();
    // The view keeps the document's memory in place while other threads run. Nothing releases it
    // automatically, so each return between here and PyBuffer_Release has to do so itself.
    const ReleasedWork outcome = run_released([&] {
        ok = self->indexer->add_part(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len),
                                     static_cast<uint32_t>(part), result, problem);
    });
    if (!released_work_done(outcome, "the document cannot be indexed")) {
        PyBuffer_Release(&view);
        self->broken = true;  // the indexer may be half way through the part
        return nullptr;
    }
    // Two failures are told apart: above, the work did not run to its end; here it did, but the
    // indexer turned the document down and left its reason in `problem`. Both mark the object as
    // broken, since what was already taken in from the part cannot be undone here.
    if (!ok) {
        PyBuffer_Release(&view);
        self->broken = true;
        PyErr_Format(PyExc_ValueError, "the document cannot be indexed: %s", problem.c_str());
        return nullptr;
    }
    // The document's outline points into the buffer: it is made before the buffer is let go.
    OwnedRef document_outline;
    // A document without an outline gives None, so that a null document_outline can only mean that
    // the conversion failed.
    if (result.has_document_outline) {
        document_outline = outline_result(result.document_outline);
    } else {
        document_outline = OwnedRef::borrow(Py_None);
    }
    PyBuffer_Release(&view);
    if (!document_outline) {
        return nullptr;
    }
    // The caller's request is constant, so a copy gets the count. With 1000 calls known before the
    // part and 1250 after it, new_calls is 250, and only the first 250 entries count as calls of
    // this part.
    index::CoverageRequest request = coverage_request;
    request.new_calls = self->indexer->call_count() - calls_before;  // the first entries are the part's own calls
    // The document's memory may be gone by now, so whatever part_result reads from `result` must
    // not point into it. release hands the caller the finished tuple, or null with the Python
    // error set.
    return part_result(*self->indexer, result, document_outline, request, carried).release();
}

// The calls open at the end of the part before, as its coverage gave them.
bool read_open_calls(PyObject* object, std::vector<index::OpenCall>& calls) {
    Py_buffer buffer;
    // On success the buffer is open and has to be released below. The records are copied out so
    // that they outlive it, and memcpy works even where the bytes are not aligned for OpenCall.
    // Empty bytes mean that no call was open.
    if (!whole_items(object, buffer, sizeof(index::OpenCall), "open calls")) {
        return false;
    }
    calls.resize(static_cast<size_t>(buffer.len) / sizeof(index::OpenCall));
    if (!calls.empty()) {
        std::memcpy(calls.data(), buffer.buf, static_cast<size_t>(buffer.len));
    }
    PyBuffer_Release(&buffer);
    return true;
}

PyObject* add_part(PyObject* self, PyObject* args) {
    PyObject* document;
    unsigned long part;
    PyObject* carried_object = nullptr;
    unsigned int from_depth = 0;
    index::CoverageRequest coverage_request;
    if (!PyArg_ParseTuple(args, "OkOId:add_part", &document, &part, &carried_object, &from_depth,
                          &coverage_request.gap_per_span)) {
        return nullptr;
    }
    coverage_request.from_depth = from_depth;
    // The k format does not check for overflow, so the range is checked here, before the number is
    // cut to 32 bits for the indexer. Where unsigned long has 64 bits, 4294967296 is refused, and
    // so is -1, which wraps to the largest value.
    if (part == 0 || part > UINT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "parts are numbered from 1");
        return nullptr;
    }
    // C++ exceptions must not pass into Python's C code, so they become Python errors here.
    // bad_alloc is caught first because it is itself a std::exception and would otherwise end up
    // as a RuntimeError.
    try {
        std::vector<index::OpenCall> carried;
        if (!read_open_calls(carried_object, carried)) {
            return nullptr;
        }
        return add_part_body(reinterpret_cast<CallIndexerObject*>(self), document, part, coverage_request,
                             carried);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

PyObject* totals(PyObject* self, PyObject*) {
    const auto& all = reinterpret_cast<CallIndexerObject*>(self)->indexer->totals();
    OwnedRef list = OwnedRef::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    for (size_t i = 0; i < all.size(); ++i) {
        // The filter's words are copied as raw memory, so Python gets them in this machine's byte
        // order and has to read them that way.
        OwnedRef filter = OwnedRef::steal(PyBytes_FromStringAndSize(
            reinterpret_cast<const char*>(all[i].arguments.words), sizeof(all[i].arguments.words)));
        if (!filter) {
            return nullptr;
        }
        // "N" takes the filter's reference.
        OwnedRef item = OwnedRef::steal(Py_BuildValue("(nKKdN)", static_cast<Py_ssize_t>(i), all[i].calls,
                                                      all[i].raised, all[i].total_time, filter.release()));
        if (!item || PyList_Append(list.get(), item.get()) < 0) {
            return nullptr;
        }
    }
    return list.release();
}

PyObject* new_indexer(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Positional arguments make PyArg_ParseTuple set its own error, while keyword arguments alone
    // leave none. The message is set only in the second case, so that it does not replace the
    // first error.
    if (!PyArg_ParseTuple(args, ":CallIndexer") || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "CallIndexer() takes no arguments");
        return nullptr;
    }
    // tp_alloc gives zeroed memory, so `indexer` is null until it is set. If the native indexer
    // cannot be allocated, the early return drops the new object, and free_indexer then deletes a
    // null pointer, which does nothing.
    OwnedRef self = OwnedRef::steal(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    auto* object = reinterpret_cast<CallIndexerObject*>(self.get());
    object->indexer = new (std::nothrow) index::CallIndexer();
    object->broken = false;
    if (object->indexer == nullptr) {
        return PyErr_NoMemory();
    }
    return self.release();
}

void free_indexer(PyObject* self) {
    auto* object = reinterpret_cast<CallIndexerObject*>(self);
    delete object->indexer;
    object->indexer = nullptr;
    // The type is read before tp_free, since the object's memory is gone afterwards. Each instance
    // of a type made from a spec holds a reference to that type, which is given back last because
    // tp_free is still reached through it.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Python takes the first line of each text, up to the "--", as the method's signature, so that
// layout must be kept. The row of nulls ends the table.
PyMethodDef indexer_methods[] = {
    {"add_part", add_part, METH_VARARGS,
     "add_part(document, part, open_calls, from_depth, gap_per_span)\n--\n\nIndex the next part of the trace: "
     "(entries as stored (see _entry_planes), values, new names, new texts, threads, calls so far, the document's "
     "facts, its records about the whole trace, tasks so far, the part's outline, the document's outline as "
     "_document_outline gives it, or None, and where its calls ran: (per thread and depth from from_depth on, blocks "
     "of 32 bytes as _chart_blocks gives them, gaps shorter than gap_per_span of the entries' span merged, a "
     "block's calls counting the part's own calls only; the calls open at the part's end, to give as open_calls "
     "for the next part). open_calls: those the part before gave; the ones this part has no copy of run to its "
     "end)."},
    {"totals", totals, METH_NOARGS,
     "totals()\n--\n\nPer name index: (name index, calls, raised, total seconds, argument filter) so far."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot indexer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(new_indexer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(free_indexer)},
    {Py_tp_methods, indexer_methods},
    {Py_tp_doc, const_cast<char*>("The call index of one trace, built part by part.")},
    {0, nullptr},
};

PyType_Spec indexer_spec = {
    "vesk._vesk.CallIndexer", sizeof(CallIndexerObject), 0, Py_TPFLAGS_DEFAULT, indexer_slots,
};

// The calls of each call's subtree, itself included, as native u32s: a
// parent's number is always below its children's, so one backward pass adds
// each call to its parent.
PyObject* subtree_sizes(PyObject*, PyObject* entries) {
    Py_buffer view;
    if (PyObject_GetBuffer(entries, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    // The division drops a last entry that is not whole, so the result has one u32 for each
    // complete entry.
    const size_t count = static_cast<size_t>(view.len) / sizeof(index::IndexEntry);
    OwnedRef result = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * 4)));
    if (!result) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    auto* sizes = reinterpret_cast<uint32_t*>(PyBytes_AS_STRING(result.get()));
    const auto* bytes = static_cast<const uint8_t*>(view.buf);
    for (size_t i = 0; i < count; ++i) {
        sizes[i] = 1;
    }
    bool damaged = false;
    // Going backwards, sizes[i] is complete when it is passed on, as all children of i come after
    // it. With parents 0, 1, 1, 2 the sizes start at 1 each; call 3 makes sizes[1] 2, call 2 makes
    // sizes[0] 2 and call 1 makes it 4, which gives 4, 2, 1, 1.
    for (size_t i = count; i-- > 0;) {
        uint32_t parent;
        // Parents are numbered from 1, with 0 for a root, so the parent's place in the array is
        // parent - 1. memcpy is used because the buffer may start at an address that is not
        // aligned for a uint32_t.
        std::memcpy(&parent, bytes + i * sizeof(index::IndexEntry) + offsetof(index::IndexEntry, parent), 4);
        if (parent == 0) {
            continue;
        }
        // This check also keeps the addition below within the array. A call that names itself as
        // its parent is refused too.
        if (parent - 1 >= i) {
            damaged = true;  // a parent after its child: not an index this vesk wrote
            break;
        }
        sizes[parent - 1] += sizes[i];
    }
    PyBuffer_Release(&view);
    if (damaged) {
        PyErr_SetString(PyExc_ValueError, "a call's parent comes after it");
        return nullptr;
    }
    return result.release();
}

// Every call's children, grouped by parent as native u32s: (starts, members),
// where the calls of group g (0: the roots, p + 1: the children of call p) are
// members[starts[g]:starts[g + 1]], in number order. One counting pass.
PyObject* call_children(PyObject*, PyObject* entries) {
    Py_buffer view;
    if (PyObject_GetBuffer(entries, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    const size_t count = static_cast<size_t>(view.len) / sizeof(index::IndexEntry);
    // There are count + 1 groups, the roots and one for each call, and one more slot holds the end
    // of the last group. Without entries, starts is two zeros and members is empty.
    OwnedRef starts = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>((count + 2) * 4)));
    OwnedRef members = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * 4)));
    if (!starts || !members) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    auto* first = reinterpret_cast<uint32_t*>(PyBytes_AS_STRING(starts.get()));
    auto* placed = reinterpret_cast<uint32_t*>(PyBytes_AS_STRING(members.get()));
    const auto* bytes = static_cast<const uint8_t*>(view.buf);
    // The stored parent is already the group number: 0 for a root and p + 1 for a child of call p.
    const auto parent_of = [bytes](size_t i) {
        uint32_t parent;
        std::memcpy(&parent, bytes + i * sizeof(index::IndexEntry) + offsetof(index::IndexEntry, parent), 4);
        return parent;
    };
    std::memset(first, 0, (count + 2) * 4);
    bool damaged = false;
    // Each count goes one slot past its group, so that the running sum below turns counts into
    // starts. After the check the parent is at most i, so parent + 1 is at most count and stays
    // within the table.
    for (size_t i = 0; i < count; ++i) {
        const uint32_t parent = parent_of(i);
        if (parent != 0 && parent - 1 >= i) {
            damaged = true;  // a parent after its child: not an index this vesk wrote
            break;
        }
        ++first[parent + 1];
    }
    if (!damaged) {
        // With parents 0, 1, 1, 0 the counts are 0, 2, 2, 0, 0, 0 and the sums 0, 2, 4, 4, 4, 4:
        // the roots begin at 0 and the children of call 0 at 2.
        for (size_t g = 1; g < count + 2; ++g) {
            first[g] += first[g - 1];
        }
        // first[g] is now where group g begins; it is moved on as members are placed,
        // which leaves it where group g + 1 begins, and is put back after.
        for (size_t i = 0; i < count; ++i) {
            // Taking the calls in rising order is what puts each group in number order. In the
            // example, calls 0, 1, 2 and 3 go to places 0, 2, 3 and 1, so members is 0, 3, 1, 2.
            placed[first[parent_of(i)]++] = static_cast<uint32_t>(i);
        }
        // The loop runs from the top down so that each start is read before it is overwritten. In
        // the example 2, 4, 4, 4, 4, 4 becomes 0, 2, 4, 4, 4, 4 once slot 0 is cleared.
        for (size_t g = count + 1; g > 0; --g) {
            first[g] = first[g - 1];
        }
        first[0] = 0;
    }
    PyBuffer_Release(&view);
    if (damaged) {
        PyErr_SetString(PyExc_ValueError, "a call's parent comes after it");
        return nullptr;
    }
    return PyTuple_Pack(2, starts.get(), members.get());
}

// `present` alone decides between None and bytes, so a value that is there but empty comes out as
// empty bytes and not as None.
PyObject* optional_bytes(std::string_view value, bool present) {
    if (!present) {
        Py_RETURN_NONE;
    }
    return PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

OwnedRef outline_result(const index::DocumentOutline& outline) {
    OwnedRef lists = OwnedRef::steal(PyList_New(0));
    OwnedRef entries = OwnedRef::steal(PyList_New(0));
    if (!lists || !entries) {
        return OwnedRef();
    }
    for (const auto& list : outline.lists) {
        // A list without records has no first or last one, so both become None while its count is
        // 0. The main list has None in place of a thread key.
        const bool any = list.count > 0;
        // "N" takes each new reference, also when building the tuple fails.
        OwnedRef item = OwnedRef::steal(Py_BuildValue(
            "(ONkNN)", list.is_main ? Py_True : Py_False, optional_bytes(list.thread_key, !list.is_main),
            static_cast<unsigned long>(list.count), optional_bytes(list.first, any), optional_bytes(list.last, any)));
        if (!item || PyList_Append(lists.get(), item.get()) < 0) {
            return OwnedRef();
        }
    }
    for (const auto& [key, value] : outline.entries) {
        // Unlike `text`, this decodes strictly: a key that is not valid UTF-8 raises an error and
        // ends the conversion.
        OwnedRef name = OwnedRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        OwnedRef bytes = OwnedRef::steal(optional_bytes(value, true));
        OwnedRef item = OwnedRef::steal(name && bytes ? PyTuple_Pack(2, name.get(), bytes.get()) : nullptr);
        if (!item || PyList_Append(entries.get(), item.get()) < 0) {
            return OwnedRef();
        }
    }
    return OwnedRef::steal(PyTuple_Pack(2, lists.get(), entries.get()));
}

PyObject* document_outline_body(PyObject* document) {
    Py_buffer view;
    if (PyObject_GetBuffer(document, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    index::DocumentOutline outline;
    std::string problem;
    bool ok;
    Py_BEGIN_ALLOW_THREADS
    ok = index::outline_document(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len), outline,
                                 problem);
    Py_END_ALLOW_THREADS
    if (!ok) {
        PyBuffer_Release(&view);
        PyErr_Format(PyExc_ValueError, "not a whole trace document: %s", problem.c_str());
        return nullptr;
    }
    // The spans point into the buffer: the result is made before it is let go.
    OwnedRef result = outline_result(outline);
    PyBuffer_Release(&view);
    return result.release();
}

// Packed entries turned into their stored planes (`to_planes`) or back: a
// new bytes object of the same size, made with the interpreter lock released.
PyObject* transposed_entries(PyObject* entries, bool to_planes) {
    Py_buffer view;
    // Planes take exactly as many bytes as the entries they are made from, so one length check and
    // one result size serve both directions.
    if (!whole_items(entries, view, sizeof(index::IndexEntry), "index entries")) {
        return nullptr;
    }
    OwnedRef result = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, view.len));
    if (!result) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    const auto* from = static_cast<const uint8_t*>(view.buf);
    auto* to = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result.get()));
    const size_t count = static_cast<size_t>(view.len) / sizeof(index::IndexEntry);
    const ReleasedWork outcome = run_released([&] {
        if (to_planes) {
            index::entries_to_planes(from, count, sizeof(index::IndexEntry), to);
        } else {
            index::planes_to_entries(from, count, sizeof(index::IndexEntry), to);
        }
    });
    // The source is let go only after the work has read it, and before the outcome is checked, so
    // both ways out have released it.
    PyBuffer_Release(&view);
    if (!released_work_done(outcome, "the index entries do not hold together")) {
        return nullptr;
    }
    return result.release();
}

PyObject* entry_planes(PyObject*, PyObject* entries) {
    return transposed_entries(entries, true);
}

PyObject* entry_rows(PyObject*, PyObject* planes) {
    return transposed_entries(planes, false);
}

PyObject* document_outline(PyObject*, PyObject* document) {
    try {
        return document_outline_body(document);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

}  // namespace

// This definition and those after it stand outside the unnamed namespace so that other files can
// register them. A Python function object keeps a pointer to its definition, so they must last as
// long as the functions do.
PyMethodDef subtree_sizes_def = {
    "_subtree_sizes", subtree_sizes, METH_O,
    "_subtree_sizes(entries)\n--\n\nPer call of packed index entries, the calls of its subtree (u32s)."};

PyMethodDef call_children_def = {
    "_call_children", call_children, METH_O,
    "_call_children(entries)\n--\n\nEvery call's children grouped by parent (u32s): (starts, members); group 0 "
    "holds the roots, group p + 1 the children of call p, each in number order."};

PyMethodDef document_outline_def = {
    "_document_outline", document_outline, METH_O,
    "_document_outline(document)\n--\n\nThe lists of records of a trace document, each as (is_main, thread key's "
    "MessagePack or None, count, first record, last record), and its small entries as (key, value's MessagePack)."};

PyMethodDef entry_planes_def = {
    "_entry_planes", entry_planes, METH_O,
    "_entry_planes(entries)\n--\n\nPacked index entries as they are stored: in blocks of "
    "_ENTRY_PLANE_BLOCK entries, each block's first bytes, then its second bytes, and so on."};

PyMethodDef entry_rows_def = {
    "_entry_rows", entry_rows, METH_O,
    "_entry_rows(planes)\n--\n\nThe packed index entries of their stored planes (see _entry_planes)."};

bool add_call_indexer_type(PyObject* module) {
    // PyModule_AddObjectRef takes a reference of its own, so the one held here is dropped on
    // return and the module keeps the type alive. The block size is published so that Python can
    // split stored planes by the same number. The chain stops at the first step that fails, with
    // its Python error set.
    OwnedRef type = OwnedRef::steal(PyType_FromSpec(&indexer_spec));
    return type && PyModule_AddObjectRef(module, "_CallIndexer", type.get()) == 0 &&
           PyModule_AddIntConstant(module, "_ENTRY_PLANE_BLOCK", static_cast<long>(index::kPlaneBlockEntries)) == 0;
}

}  // namespace vesk
