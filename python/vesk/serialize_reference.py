"""Encoding of Python values (call arguments, return values, locals) as MessagePack.

This is the reference implementation, in Python, of the serializers that
``vesk._vesk`` provides natively and ``vesk.serialize`` exposes: both must give
the same bytes for every value, which the tests check on generated values.

The serializers never raise an ``Exception`` (other ``BaseException``s, such as
``KeyboardInterrupt``, pass through, and so does an exception raised by a
signal handler that ran meanwhile: both belong to the traced program): each
returns the bytes of exactly one MessagePack value whatever it is given.  Values that MessagePack cannot hold
directly become bounded text, usually a truncated ``repr``; the repr of an
object (a value of any type but the builtin scalars, str, bytes, bytearray
and the builtin containers) is marked as an object's text, ``<`` + repr +
``>``, unless it already starts with ``<`` and ends with ``>``; an instance
of a subclass of a builtin container that keeps the container's repr gets
the container's bounded text instead, marked likewise.  A ``str``,
``bytes`` or ``bytearray`` longer than ``MAX_TEXT`` keeps its first
``MAX_TEXT`` characters or bytes followed by a mark saying how long it was.

* :func:`dump_msgpack` keeps structure: None, bools, floats, 64-bit ints, str
  and bytes natively; lists, tuples, sets and dicts as arrays and maps, down to
  ``MAX_DEPTH`` levels and ``MAX_ITEMS`` items each.
* :func:`dump_msgpack_lightweight_repr` is the cheap form: scalars natively,
  str truncated, a dict as a map of such values one level deep, anything else
  as bounded text.

Both redact (see :mod:`vesk.redaction`): the value under a str dict key that
names a secret becomes the redaction mark, and every text and bytes value
written has its credential shapes masked.  ``redact`` takes the same forms as the
``"redact"`` setting; by default the default rules apply.
"""

import threading
from itertools import islice
from typing import Iterable

import msgpack

from vesk import object_fields
from vesk.interrupts import reraise_if_from_signal_handler
from vesk.redaction import (
    MARK,
    NO_REDACTION,
    is_sensitive_name,
    mask_credential_shapes,
    mask_credential_shapes_in_bytes,
    rules_from_setting,
)

MAX_DEPTH = 5
"""Nesting levels of containers encoded natively by :func:`dump_msgpack`."""

MAX_ITEMS = 100
"""Items of one container that are encoded; the rest is summarised."""

MAX_TEXT = 1000
"""Characters kept of a repr, and characters or bytes kept of a long str, bytes or bytearray."""

_REPR_ITEMS = 10
_SHORT_STR = 100
_REPR_LEVELS = 3
_INT_MIN = -(1 << 63)
_INT_MAX = (1 << 64) - 1
_MAX_INT_BITS = 3000  # larger ints are summarised: their repr is slow or refused
_NATIVE = frozenset({float, bool, type(None)})
_FAST_LEAVES = _NATIVE | {int}
_CHEAP_LEAVES = frozenset({int, float, bool, type(None)})
_SIZED_LEAVES = frozenset({str, bytes})
_SEQUENCES = frozenset({list, tuple, set, frozenset})
_REPR_LEAVES = frozenset({int, float, bool, type(None)})
# Types whose repr is the value itself, not an object's text (with str,
# bytes, bytearray and the builtin containers, which have texts of their own).
_BUILTIN_REPRS = _REPR_LEAVES | {complex}
_MORE_KEY = "..."
_CONTAINERS = (dict, list, tuple, set, frozenset)
_CONTAINER_REPRS = {container: container.__dict__["__repr__"] for container in _CONTAINERS}
_CLASS_NAME = type.__dict__["__name__"].__get__  # as the native side reads it, past any metaclass
_BRACKETS = {
    list: ("[", "]"),
    tuple: ("(", ")"),
    set: ("{", "}"),
    frozenset: ("frozenset({", "})"),
}


_packers = threading.local()


def _pack(value) -> bytes:
    """Pack plain values with this thread's packer (packers are not thread-safe)."""
    try:
        pack = _packers.pack
    except AttributeError:
        # Text that is not valid UTF-8 (lone surrogates) gets backslash escapes.
        packer = msgpack.Packer(use_bin_type=True, unicode_errors="backslashreplace")
        pack = _packers.pack = packer.pack
    return pack(value)


# Encoded last resort, for when even the bounded text cannot be made.
_UNREPRESENTABLE = _pack("<unrepresentable>")


_DEFAULT_RULES = rules_from_setting(None)


def _rules(redact):
    return _DEFAULT_RULES if redact is None else rules_from_setting(redact)


def _repr_policy(setting):
    """The ``repr`` setting: None or "pure" call only reprs known to be pure, "all" every one."""
    if setting not in (None, "pure", "all"):
        raise ValueError(f"repr must be 'pure' or 'all', not {setting!r}")
    return object_fields.ReprPolicy(setting == "all") if setting is not None else _KEEP_POLICY


class _KeepPolicy:
    def __enter__(self):
        return None

    def __exit__(self, *exc_info):
        return None


_KEEP_POLICY = _KeepPolicy()


def dump_msgpack(value, *, redact=None, repr=None) -> bytes:
    """Encode ``value`` as one MessagePack value, keeping its structure where possible."""
    with _repr_policy(repr):
        return _dump_msgpack(value, redact)


def _dump_msgpack(value, redact) -> bytes:
    rules = _rules(redact)
    # Most values are scalars or locals dicts of scalars: those the packer takes
    # as they are, which is several times faster than the careful walk.
    kind = type(value)
    try:
        if (
            kind in _FAST_LEAVES
            or (kind is bytes and len(value) <= MAX_TEXT and _is_clean_bytes(value, rules))
            or (kind is str and len(value) <= MAX_TEXT and _is_clean_text(value, rules))
            or (kind is dict and len(value) <= MAX_ITEMS and _is_flat(value, rules))
        ):
            return _pack(value)
    except Exception as error:
        # e.g. an int beyond 64 bits: the careful walk turns it into text
        reraise_if_from_signal_handler(error)
    return _pack_or_text(value, rules, lambda: _plain(value, MAX_DEPTH, _Budget(rules)))


def _is_clean_text(text, rules) -> bool:
    """Whether ``text`` holds no credential shape that the rules mask."""
    return not rules.shapes or mask_credential_shapes(text, rules) is text


def _is_clean_bytes(data, rules) -> bool:
    """Whether ``data`` holds no credential shape that the rules mask."""
    return not rules.shapes or mask_credential_shapes_in_bytes(data, rules) is data


def _is_clean_entry(key, item, rules) -> bool:
    """Whether the str ``key`` and its scalar ``item`` are written as they are."""
    if is_sensitive_name(key, rules):
        return False
    kind = type(item)
    return (kind is not str or _is_clean_text(item, rules)) and (kind is not bytes or _is_clean_bytes(item, rules))


def _is_flat_and_short(mapping, rules) -> bool:
    """Whether every key is a str and every value a number, None or a str of at most MAX_TEXT, none redacted."""
    return _all_entries(
        mapping, rules, lambda kind, item: kind in _CHEAP_LEAVES or (kind is str and len(item) <= MAX_TEXT)
    )


def _is_flat(mapping, rules) -> bool:
    """Whether every key is a str and every value a scalar the packer encodes as is, none redacted."""
    return _all_entries(
        mapping, rules, lambda kind, item: kind in _FAST_LEAVES or (kind in _SIZED_LEAVES and len(item) <= MAX_TEXT)
    )


def _all_entries(mapping, rules, plain_value) -> bool:
    """Whether every key is a str, every value passes ``plain_value(type, value)`` and no entry is redacted."""
    for key, item in mapping.items():
        if type(key) is not str or not plain_value(type(item), item) or not _is_clean_entry(key, item, rules):
            return False
    return True


def dump_msgpack_lightweight_repr(value, *, redact=None, repr=None) -> bytes:
    """Encode ``value`` as one MessagePack value, cheaply (see the module docstring)."""
    with _repr_policy(repr):
        return _dump_msgpack_lightweight_repr(value, redact)


def _dump_msgpack_lightweight_repr(value, redact) -> bytes:
    rules = _rules(redact)
    kind = type(value)
    try:
        if kind in _CHEAP_LEAVES or (kind is str and len(value) <= MAX_TEXT and _is_clean_text(value, rules)):
            return _pack(value)
        if kind is dict and len(value) <= MAX_ITEMS and _is_flat_and_short(value, rules):
            return _pack(value)
    except Exception as error:
        # e.g. an int beyond 64 bits: the general path turns it into text
        reraise_if_from_signal_handler(error)
    return _pack_or_text(
        value, rules, lambda: _cheap_map(value, rules) if isinstance(value, dict) else _cheap(value, rules)
    )


def _pack_or_text(value, rules, plain) -> bytes:
    """Pack what ``plain()`` gives; fall back to the bounded text of ``value``."""
    try:
        return _pack(plain())
    except Exception as error:
        reraise_if_from_signal_handler(error)
    try:
        return _pack(_value_text(value, rules))
    except Exception as error:
        reraise_if_from_signal_handler(error)
        return _UNREPRESENTABLE


MAX_NODES = 1000
"""Containers and items encoded natively by one :func:`dump_msgpack` call.

The per-container limits alone would let shared or self-referencing
containers multiply the work (100 items on each of 5 levels); this budget
bounds the whole value, and containers already being encoded further up are
written as text instead of being entered again."""


class _Budget:
    __slots__ = ("left", "open_ids", "rules")

    def __init__(self, rules):
        self.left = MAX_NODES
        self.open_ids = set()
        self.rules = rules


def _cut_mark(length, unit) -> str:
    """What follows the kept prefix of a value that was cut."""
    return f"...<cut, {length} {unit} in all>"


def _bounded_str(value: str) -> str:
    if len(value) <= MAX_TEXT:
        return value
    return value[:MAX_TEXT] + _cut_mark(len(value), "characters")


def _bounded_bytes(value: bytes) -> bytes:
    if len(value) <= MAX_TEXT:
        return value
    return value[:MAX_TEXT] + _cut_mark(len(value), "bytes").encode()


def _bytes_text(value) -> str:
    """The bounded text of a bytes or bytearray value, made from its prefix only."""
    if len(value) <= MAX_TEXT:
        return _text(value)
    return _text(value[:MAX_TEXT]) + _cut_mark(len(value), "bytes")


def _shaped(text: str, rules) -> str:
    """A text written as a value, with its credential shapes masked when the rules say so."""
    return mask_credential_shapes(text, rules) if rules.shapes else text


def _shaped_bytes(data: bytes, rules) -> bytes:
    return mask_credential_shapes_in_bytes(data, rules) if rules.shapes else data


def _value_text(value, rules) -> str:
    return _shaped(_text(value, rules), rules)


def _plain(value, depth, budget):
    """Convert ``value`` to plain values that the packer encodes without help."""
    kind = type(value)
    if kind in _NATIVE:
        return value
    rules = budget.rules
    if kind is str:
        return _shaped(_bounded_str(value), rules)
    if kind is bytes:
        return _shaped_bytes(_bounded_bytes(value), rules)
    if kind is bytearray:
        return _shaped(_bytes_text(value), rules)
    if kind is int:
        return value if _INT_MIN <= value <= _INT_MAX else _value_text(value, rules)
    is_sequence = kind in _SEQUENCES
    if not is_sequence and not isinstance(value, dict):
        return _value_text(value, rules)
    if depth <= 0 or budget.left <= 0:
        return _value_text(value, rules)
    identity = id(value)
    if identity in budget.open_ids:
        return f"<recursive {kind.__name__}>"
    budget.open_ids.add(identity)
    try:
        return _plain_sequence(value, depth - 1, budget) if is_sequence else _plain_dict(value, depth - 1, budget)
    finally:
        budget.open_ids.discard(identity)


def _plain_sequence(value, depth, budget):
    items = []
    for item in islice(value, MAX_ITEMS):
        budget.left -= 1
        if budget.left < 0:
            break
        items.append(item if type(item) in _NATIVE else _plain(item, depth, budget))
    if len(value) > len(items):
        items.append(f"<{len(value) - len(items)} more items>")
    return items


def _plain_dict(value, depth, budget):
    result = {}
    taken = 0
    for key, item in islice(dict.items(value), MAX_ITEMS):
        budget.left -= 1
        if budget.left < 0:
            break
        taken += 1
        if type(key) is str and is_sensitive_name(key, budget.rules):
            item = MARK
        elif type(item) not in _NATIVE:
            item = _plain(item, depth, budget)
        result[key if type(key) is str else _text(key)] = item
    # The dict's own count, as the items are the dict's own: a subclass's __len__ is not run.
    if dict.__len__(value) > taken:
        result[_MORE_KEY] = f"<{dict.__len__(value) - taken} more items>"
    return result


def _cheap(value, rules):
    """Convert ``value`` to a scalar: numbers and short text natively, the rest as text."""
    kind = type(value)
    if kind is float or kind is bool or value is None:
        return value
    if kind is int:
        return value if _INT_MIN <= value <= _INT_MAX else _value_text(value, rules)
    if kind is str:
        return _shaped(_bounded_str(value), rules)
    if kind is bytes or kind is bytearray:
        return _shaped(_bytes_text(value), rules)
    return _value_text(value, rules)


def _cheap_map(mapping, rules):
    """Convert a dict to a dict of str keys and :func:`_cheap` values."""
    result = {}
    for key, item in islice(dict.items(mapping), MAX_ITEMS):
        if type(key) is str and is_sensitive_name(key, rules):
            result[key] = MARK
        else:
            result[key if type(key) is str else _text(key)] = _cheap(item, rules)
    if dict.__len__(mapping) > MAX_ITEMS:
        result[_MORE_KEY] = f"<{dict.__len__(mapping) - MAX_ITEMS} more items>"
    return result


def _text(value, rules=NO_REDACTION) -> str:
    """Return a repr of ``value`` of at most about ``MAX_TEXT`` characters; never raises.

    In the text of a dict, the value under a str key that names a secret is the mark.
    """
    try:
        text = _short_repr(value, _REPR_LEVELS, rules)
        if type(text) is not str:
            text = str.__str__(text)
        if len(text) <= MAX_TEXT:
            return text
        # A cut object text still reads as one.
        return text[:MAX_TEXT] + ("...>" if _reads_as_object(text) else "...")
    except Exception as error:
        reraise_if_from_signal_handler(error)
        return _unrepresentable(value)


def _unrepresentable(value) -> str:
    try:
        name = type(value).__qualname__
        if type(name) is not str:
            name = "object"
    except Exception as error:
        reraise_if_from_signal_handler(error)
        name = "object"
    return f"<unrepresentable {name}>"


def _short_repr(value, levels, rules):
    """``repr`` that does bounded work on builtin containers and long strings.

    A container's text stops taking items once it is longer than MAX_TEXT:
    :func:`_text` keeps only that much of it."""
    kind = type(value)
    if kind is str or kind is bytes or kind is bytearray:
        return repr(value) if len(value) <= MAX_TEXT else repr(value[:MAX_TEXT]) + "..."
    if kind is dict:
        return _dict_text(value, levels, rules)
    brackets = _BRACKETS.get(kind)
    if brackets is None or not value:
        if kind is int and value.bit_length() > _MAX_INT_BITS:
            return f"<int of {value.bit_length()} bits>"
        if brackets is not None or kind in _BUILTIN_REPRS:
            return _repr_or_unrepresentable(value)
        container = _kept_container_repr(kind)
        if container is not None:
            return _container_subclass_text(value, container, levels, rules)
        return _object_text(value, levels, rules)
    return _sequence_text(value, kind, brackets, levels, rules)


def _kept_container_repr(kind):
    """The builtin container whose ``__repr__`` the subclass ``kind`` keeps; None if it has none."""
    for container in _CONTAINERS:
        if issubclass(kind, container):
            kept = object_fields.class_attribute(kind, "__repr__") is _CONTAINER_REPRS[container]
            return container if kept else None
    return None


def _container_subclass_text(value, container, levels, rules) -> str:
    """The text of an instance of a subclass that keeps its builtin container's
    repr: that container's bounded text, read through the container's own
    methods (no code of the subclass runs), marked as an object's text."""
    if container is dict:
        return _marked(_dict_text(value, levels, rules))
    if not container.__len__(value):
        return _marked(_repr_or_unrepresentable(value))  # "[]", "()", "Name()": no item is read
    if container is set or container is frozenset:
        brackets = (_CLASS_NAME(type(value)) + "({", "})")
    else:
        brackets = _BRACKETS[container]
    return _marked(_sequence_text(value, container, brackets, levels, rules))


def _dict_text(value, levels, rules) -> str:
    """The text of a dict, or of an instance of a dict subclass."""
    size = dict.__len__(value)
    if not size:
        return "{}"
    if levels <= 0:
        return "{...}"
    # Only an exact container's repr is called (see _sequence_text).
    if (
        type(value) is dict
        and size <= _REPR_ITEMS
        and _all_small_leaves(value)
        and _all_small_leaves(value.values())
        and not any(type(key) is str and is_sensitive_name(key, rules) for key in value)
    ):
        return repr(value)
    parts = _parts_within_text_bound(
        (_short_repr(key, levels - 1, rules) + ": " + _dict_item_repr(key, item, levels, rules)
         for key, item in islice(dict.items(value), _REPR_ITEMS)),
        len("{"),
    )
    if dict.__len__(value) > _REPR_ITEMS:
        parts.append("...")
    return "{" + ", ".join(parts) + "}"


def _sequence_text(value, container, brackets, levels, rules) -> str:
    """The text of a non-empty list, tuple, set or frozenset, or of an instance
    of a subclass of ``container``, one of those."""
    opening, closing = brackets
    if levels <= 0:
        return opening + "..." + closing
    # Only an exact container's repr is called: a set subclass's would iterate
    # it through the subclass's __iter__.
    if type(value) is container and len(value) <= _REPR_ITEMS and _all_small_leaves(value):
        return repr(value)
    parts = _parts_within_text_bound(
        (repr(item) if type(item) in _REPR_LEAVES else _short_repr(item, levels - 1, rules)
         for item in islice(container.__iter__(value), _REPR_ITEMS)),
        len(opening),
    )
    size = container.__len__(value)
    if size > _REPR_ITEMS:
        parts.append("...")
    elif container is tuple and size == 1:
        return "(" + parts[0] + ",)"
    return opening + ", ".join(parts) + closing


def _repr_or_unrepresentable(value) -> str:
    try:
        return repr(value)
    except Exception as error:
        reraise_if_from_signal_handler(error)
        return _unrepresentable(value)


def _object_text(value, levels, rules) -> str:
    """The text of a value of any type but the builtin ones: its fields when its
    ``__repr__`` is one the program wrote (and not every repr is called), else
    its repr marked as an object's text."""
    if not (object_fields.calls_every_repr() or object_fields.is_pure_repr(type(value))):
        return object_fields.fields_text(
            value, levels,
            lambda item, levels: repr(item) if type(item) in _REPR_LEAVES else _short_repr(item, levels - 1, rules),
            lambda name: is_sensitive_name(name, rules), repr(MARK),
        )
    return _marked(_repr_or_unrepresentable(value))


def _marked(text: str) -> str:
    """``text`` marked as an object's text: ``<`` + text + ``>``, unless it already reads so."""
    return text if _reads_as_object(text) else "<" + text + ">"


def _reads_as_object(text: str) -> bool:
    """Whether ``text`` reads as an object's text: ``<...>``."""
    return str.startswith(text, "<") and str.endswith(text, ">")


def _parts_within_text_bound(parts: Iterable[str], length: int) -> "list[str]":
    """The parts, made one by one, until the text joining them with ", " after
    ``length`` characters passes what _text keeps: the rest would be cut anyway."""
    kept: "list[str]" = []
    for part in parts:
        length += len(part) + (2 if kept else 0)
        kept.append(part)
        if length > MAX_TEXT:
            break
    return kept


def _dict_item_repr(key, item, levels, rules) -> str:
    if type(key) is str and is_sensitive_name(key, rules):
        return repr(MARK)
    return repr(item) if type(item) in _REPR_LEAVES else _short_repr(item, levels - 1, rules)


def _all_small_leaves(items) -> bool:
    """Whether every item is a number, None or a short str: cheap for the builtin repr."""
    for item in items:
        kind = type(item)
        if kind not in _REPR_LEAVES and (kind is not str or len(item) > _SHORT_STR):
            return False
    return True
