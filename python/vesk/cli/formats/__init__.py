"""Export formats of a trace: one module per format, each a renderer of the
:class:`vesk.reader.Trace` model into a JSON-ready dict.

``FORMATS`` maps the format's name to its module, which provides
``render(trace) -> dict``.
"""

FORMATS = {
    "chrome": "vesk.cli.formats.chrome",
    "speedscope": "vesk.cli.formats.speedscope",
}
