// The viewer's native help for traces of many calls: the calls of a time
// range as the calls wide enough to draw and merged blocks of the rest (see
// index/chart_blocks.h) and per-function totals (index/function_totals.h).
#pragma once

#include <Python.h>

namespace vesk {

// `_chart_blocks(entries, from, to, keep_width, gap, gap_per_span, from_depth)`.
extern PyMethodDef chart_blocks_def;

// `_merge_chart_blocks(blocks, gap)`: blocks of several parts as one view.
extern PyMethodDef merge_chart_blocks_def;

// `_calls_named(entries, wanted, thread_ranks, limit)`: a name search's count and first calls.
extern PyMethodDef calls_named_def;

// `_numbered_depth_first(entries)`: whether the listing order is thread, then number.
extern PyMethodDef numbered_depth_first_def;

// `_start_order(entries, long_from)`: the calls by start, for ranges of the chart.
extern PyMethodDef start_order_def;

// `_chart_blocks_at(entries, positions, earliest, latest, ...)`: `_chart_blocks` over chosen entries.
extern PyMethodDef chart_blocks_at_def;

// `_function_links(entries, names, name)`: one function's callers and callees.
extern PyMethodDef function_links_def;

// `_function_totals(entries, names)`: per function, its calls, raised calls, total and self time.
extern PyMethodDef function_totals_def;

}  // namespace vesk
