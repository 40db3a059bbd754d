"""Encoding of Python values (call arguments, return values, locals) as MessagePack.

The tracer calls these functions on every traced call and return, so they are
native (``vesk._vesk``) and never raise an ``Exception``: each returns the bytes
of exactly one MessagePack value whatever it is given.  Values that MessagePack
cannot hold directly become bounded text, usually a truncated ``repr``; an
object's text reads ``<...>`` (a dataclass as ``<Item(name='x', qty=3)>``),
a str is kept as the string it is.

* :func:`dump_msgpack` keeps structure: None, bools, floats, 64-bit ints, str
  and bytes natively; lists, tuples, sets and dicts as arrays and maps, down to
  ``MAX_DEPTH`` levels, ``MAX_ITEMS`` items each and ``MAX_NODES`` in all.
* :func:`dump_msgpack_lightweight_repr` is the cheap form: scalars natively,
  a dict as a map of such values one level deep, anything else as bounded text.

A ``str``, ``bytes`` or ``bytearray`` longer than ``MAX_TEXT`` keeps its first
``MAX_TEXT`` characters or bytes and a mark saying how long it was.

Both redact secrets (see :mod:`vesk.redaction`): by the default rules, or by
``redact=`` (the forms of the ``"redact"`` setting); under the tracer, by the
profiler's setting.

Both give exactly the bytes of the Python reference implementation in
:mod:`vesk.serialize_reference`.  Assigning another function to either name
here replaces it for the tracer too; such a function gets each value as it
is, and nothing is redacted for it.
"""

from vesk._vesk import dump_msgpack, dump_msgpack_lightweight_repr
from vesk.serialize_reference import MAX_DEPTH, MAX_ITEMS, MAX_NODES, MAX_TEXT

__all__ = ["dump_msgpack", "dump_msgpack_lightweight_repr", "MAX_DEPTH", "MAX_ITEMS", "MAX_NODES", "MAX_TEXT"]
