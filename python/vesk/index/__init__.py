"""The call index: every traced call of a stored trace, findable without decoding the trace.

When a part of a trace is saved, the native indexer scans its document and
the store keeps, per part, one fixed-size entry per call (thread, parent,
depth, name, line, start and end, raised with its exception, where its
records lie in the document, hashes and small copies of its arguments and
return value), and per trace and function the totals that queries across
traces start from.  The tables are described in docs/call-index.md.


The modules: ``entries`` (the packed layout), ``building`` (the native
indexer, part by part), ``writing`` (into the store, at each save),
``reading`` (:func:`vesk.index.reading.load_index`, indexing what is not).
"""