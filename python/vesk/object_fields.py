"""The text of an object whose ``__repr__`` the program wrote: its fields, read directly.

A user-written ``__repr__`` is program code, which may change state (consume
an iterator, count a loop) or take long; the tracer does not call it unless
told to (``repr = "all"``).  Such an object is shown as
``<module.Qualname #1a2b3c name=value, ...>``: its type, the last six hex
digits of its id, and the fields of its ``__dict__`` and slots, each shown as
an item of a container is (bounded, redacted by name).

Reprs known to be pure are still called: those of builtin and extension
types, and those that dataclasses, namedtuple, enum and attrs generate.
The native serializers ask :func:`is_pure_repr` once per class.
"""

import collections
import dataclasses
import enum
import reprlib
import threading
from itertools import islice
from types import BuiltinFunctionType, FunctionType, GetSetDescriptorType, MemberDescriptorType
from types import MethodDescriptorType, WrapperDescriptorType

FIELDS_SHOWN = 10
"""Fields of one object shown in its text; the rest is summarised as "..."."""

_C_REPRS = (WrapperDescriptorType, MethodDescriptorType, BuiltinFunctionType)
_GENERATED_IN = frozenset({collections.__file__, enum.__file__})
# Recursion guards of dataclasses (3.11, 3.12) and reprlib (3.13) wrap the
# function they guard: that one decides.
_GUARDS_IN = frozenset({dataclasses.__file__, reprlib.__file__})
# A class's own attributes, read past any metaclass.
_CLASS_DICT = type.__dict__["__dict__"].__get__
_CLASS_MRO = type.__dict__["__mro__"].__get__
_CLASS_NAME = type.__dict__["__name__"].__get__
_CLASS_QUALNAME = type.__dict__["__qualname__"].__get__

_policy = threading.local()


def calls_every_repr() -> bool:
    """Whether the serializers running on this thread call every ``__repr__``."""
    return getattr(_policy, "every", False)


class ReprPolicy:
    """Sets for a block whether this thread's serializers call every ``__repr__``."""

    def __init__(self, every: bool):
        self.every = every

    def __enter__(self):
        self.before = calls_every_repr()
        _policy.every = self.every

    def __exit__(self, *exc_info):
        _policy.every = self.before


def class_attribute(kind, name):
    """``name`` as the classes of ``kind``'s MRO hold it, without descriptors run; None if absent."""
    for klass in _CLASS_MRO(kind):
        found = _CLASS_DICT(klass).get(name)
        if found is not None:
            return found
    return None


def is_pure_repr(kind) -> bool:
    """Whether the ``__repr__`` of ``kind``'s instances is one known to run no program code."""
    method = class_attribute(kind, "__repr__")
    if type(method) in _C_REPRS:
        return True
    return type(method) is FunctionType and _is_generated(method)


def _is_generated(function) -> bool:
    filename = function.__code__.co_filename
    if filename in _GUARDS_IN:
        wrapped = function.__dict__.get("__wrapped__")
        return type(wrapped) is FunctionType and _is_generated(wrapped)
    if filename in _GENERATED_IN or filename.startswith("<attrs generated"):
        return True
    return filename == "<string>" and function.__qualname__.endswith("__create_fn__.<locals>.__repr__")


def fields(value, limit):
    """Up to ``limit`` ``(name, value)`` pairs of ``value``'s ``__dict__`` and slots, read directly."""
    kind = type(value)
    found = []
    descriptor = class_attribute(kind, "__dict__")
    if type(descriptor) is GetSetDescriptorType:
        instance_dict = descriptor.__get__(value, kind)
        if type(instance_dict) is dict:
            found.extend(islice(((name, item) for name, item in instance_dict.items() if type(name) is str), limit))
    for klass in _CLASS_MRO(kind):
        if len(found) >= limit:
            break
        slots = _CLASS_DICT(klass).get("__slots__")
        for name in (slots,) if type(slots) is str else slots if type(slots) in (tuple, list) else ():
            if type(name) is not str or name in ("__dict__", "__weakref__"):
                continue
            member = _CLASS_DICT(klass).get(_mangled(name, klass))
            if type(member) is MemberDescriptorType and len(found) < limit:
                try:
                    found.append((name, member.__get__(value, kind)))
                except AttributeError:  # not set
                    pass
    return found


def _mangled(name, klass):
    if name.startswith("__") and not name.endswith("__"):
        return "_" + _CLASS_NAME(klass).lstrip("_") + name
    return name


def fields_text(value, levels, item_text, name_is_secret, mark_text) -> str:
    """``<module.Qualname #1a2b3c name=value, ...>``; ``item_text(item, levels)`` shows a field."""
    kind = type(value)
    module = _CLASS_DICT(kind).get("__module__")
    qualname = _CLASS_QUALNAME(kind)
    head = f"<{module}.{qualname}" if type(module) is str else f"<{qualname}"
    head += f" #{id(value) & 0xFFFFFF:06x}"
    if levels <= 0:
        return head + " ...>"
    shown = fields(value, FIELDS_SHOWN + 1)
    parts = [f"{name}={mark_text if name_is_secret(name) else item_text(item, levels)}"
             for name, item in shown[:FIELDS_SHOWN]]
    if len(shown) > FIELDS_SHOWN:
        parts.append("...")
    return head + (" " + ", ".join(parts) if parts else "") + ">"
