// The call index as the native class `vesk._vesk._CallIndexer`, which the
// companion's store uses to index each part of a trace as it is saved.
#pragma once

#include <Python.h>

namespace vesk {

// Adds the class to the module (kept out of `__all__`).
bool add_call_indexer_type(PyObject* module);

// `_subtree_sizes(entries)`: the size of every call's subtree.
extern PyMethodDef subtree_sizes_def;

// `_call_children(entries)`: every call's children, grouped by parent.
extern PyMethodDef call_children_def;

// `_entry_planes(entries)` and `_entry_rows(planes)`: packed entries to
// their stored form and back.
extern PyMethodDef entry_planes_def;
extern PyMethodDef entry_rows_def;

// `_document_outline(document)`: what the store's columns are filled from.
extern PyMethodDef document_outline_def;

}  // namespace vesk
