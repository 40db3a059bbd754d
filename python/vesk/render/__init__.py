"""What a person sees of a trace: one module per output, each a thin renderer
of the call-tree model that :mod:`vesk.reader` reads once from the store.

- :mod:`~vesk.render.text`: short text forms of values, arguments, times, durations
- :mod:`~vesk.render.steps`: small named steps over the model (threads by name,
  calls by name with their callers, the time span, calls per function)
- :mod:`~vesk.render.tree`: the terminal tree of ``vesk show``
- :mod:`~vesk.render.trace_list`: the table of ``vesk list``
- :mod:`~vesk.render.run_summary`: what ``vesk run`` prints when its program ends
- :mod:`~vesk.render.chrome`, :mod:`~vesk.render.speedscope`: the files of ``vesk export``,
  from the whole trace
- :mod:`~vesk.render.streamed_calls`, :mod:`~vesk.render.streamed_export`: the same
  files as ``vesk export`` writes them, from the records as they are read, without
  the model
- :mod:`~vesk.render.viewer_data`: the JSON the web viewer asks for
- :mod:`~vesk.render.json_values`: decoded values made fit for JSON

None of them but the streamed export reads the stored document itself. A new
export format is one new module here that provides ``render(trace) -> dict``,
named in ``EXPORT_FORMATS``, and a writer of the same file in
:mod:`~vesk.render.streamed_export`, named in its ``WRITERS``.
"""

EXPORT_FORMATS = {
    "chrome": "vesk.render.chrome",
    "speedscope": "vesk.render.speedscope",
}
