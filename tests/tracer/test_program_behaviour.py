"""A traced program behaves as it does untraced: reading a frame's locals
leaves no trace in the frame, and code run with globals that lack
`__name__` is traced like any other."""
import logging
import types

import pytest

from conftest import load_functions, records_named

PROBES_SOURCE = '''\
import builtins
import sys


def import_arguments():
    """What `import` hands to `__import__` (3.11 passes the frame's locals
    dict once something made one, else None)."""
    seen = []
    original = builtins.__import__

    def spy(name, globals=None, locals=None, fromlist=(), level=0):
        seen.append((name, type(locals).__name__, sorted(locals) if isinstance(locals, dict) else None))
        return original(name, globals, locals, fromlist, level)

    def importer(argument):
        import json
        from os import path
        return json, path

    builtins.__import__ = spy
    try:
        importer(1)
    finally:
        builtins.__import__ = original
    return seen


def takes_locals(a):
    b = a + 1
    snapshot = locals()
    b = 10
    return snapshot


def locals_result():
    """A `locals()` result as its caller finds it once the frame has returned."""
    snapshot = takes_locals(1)
    return sorted(snapshot.items(), key=repr)


def keeps_f_locals():
    frame = sys._getframe()
    first = frame.f_locals
    value = 1
    second = frame.f_locals
    value = 2
    return frame, first, second


def f_locals_behaviour():
    """What `frame.f_locals` gives during and after the call."""
    frame, first, second = keeps_f_locals()
    return first is second, sorted(first), sorted(second), sorted(frame.f_locals)


def writes_f_locals():
    value = 1
    sys._getframe().f_locals["value"] = 2
    sys._getframe().f_locals["added"] = 3
    return value, sys._getframe().f_locals.get("added")


def f_locals_writes():
    """Whether writes through `sys._getframe().f_locals` reach the variables."""
    return writes_f_locals()
'''

PROBES = ["import_arguments", "locals_result", "f_locals_behaviour", "f_locals_writes"]


@pytest.mark.parametrize("probe", PROBES)
def test_probe_gives_the_same_plain_and_traced(trace_call, probe):
    plain = load_functions(PROBES_SOURCE, "/p/app/probes.py")[probe]()
    traced_probe = load_functions(PROBES_SOURCE, "/p/app/probes.py")[probe]
    traced = trace_call(traced_probe)
    assert traced.result == plain
    # The probe itself was traced (else the comparison proves nothing).
    assert [r["event"] for r in records_named(traced.records, probe)] == ["call", "return"]


def test_import_gets_no_locals_dict_from_a_traced_function(trace_call):
    probe = load_functions(PROBES_SOURCE, "/p/app/probes.py")["import_arguments"]
    seen, _ = trace_call(probe)
    assert seen == [("json", "NoneType", None), ("os", "NoneType", None)]


CLOSURES_SOURCE = '''\
def outer(a, unused=None):
    b = 2

    def inner(c):
        return a + b + c

    return inner


def run():
    return outer(1)(3)
'''


def test_cells_and_free_variables_are_read_at_call_and_return(trace_call):
    run = load_functions(CLOSURES_SOURCE, "/p/app/closures.py")["run"]
    traced = trace_call(run)
    assert traced.result == 6
    outer_call, outer_return = records_named(traced.records, "outer")
    # At the call, `a` (an argument that is also a cell) holds its value
    # and `b` and `inner` are not bound yet.
    assert outer_call["locals"] == {"a": 1, "unused": None}
    assert set(outer_return["locals"]) == {"a", "b", "inner", "unused"}
    assert outer_return["locals"]["b"] == 2
    inner_call, inner_return = records_named(traced.records, "inner")
    assert inner_call["locals"] == {"c": 3, "a": 1, "b": 2}
    assert inner_return["locals"] == {"c": 3, "a": 1, "b": 2}


TEMPLATE_SOURCE = '''\
def render(items):
    return ", ".join(str(item) for item in items)

result = render([1, 2, 3])
'''


def test_globals_without_a_name_are_traced_under_the_file_name(trace_call, caplog):
    code = compile(TEMPLATE_SOURCE, "/p/app/page.tmpl", "exec")
    namespace = {}  # as template engines and exec with a fresh dict give
    with caplog.at_level(logging.DEBUG, logger="vesk"):
        traced = trace_call(exec, code, namespace)
    assert namespace["result"] == "1, 2, 3"
    assert [r.getMessage() for r in caplog.records if r.name == "vesk"] == []
    render_call, render_return = records_named(traced.records, "render")
    assert render_call["qualname"] == "/p/app/page.tmpl.render"
    assert render_return["arg"] == "1, 2, 3"
    module_call, _ = records_named(traced.records, "<module>")
    assert module_call["qualname"] == "/p/app/page.tmpl.<module>"
    assert "__builtins__" not in module_call["locals"]


WHERE_SOURCE = '''\
def where():
    return __name__
'''


def test_a_function_is_named_after_the_module_it_runs_in_at_each_call(trace_call):
    code = compile(WHERE_SOURCE, "/p/app/where.py", "exec")
    first = {"__name__": "first"}
    exec(code, first)
    second = {"__name__": "second"}
    second_where = types.FunctionType(first["where"].__code__, second)

    def program():
        first["where"]()
        second_where()  # the same code, other globals
        first["__name__"] = "renamed"
        first["where"]()
        first["where"]()

    traced = trace_call(program)
    calls = [r["qualname"] for r in records_named(traced.records, "where") if r["event"] == "call"]
    assert calls == ["first.where", "second.where", "renamed.where", "renamed.where"]


SIDE_EFFECTS_SOURCE = '''\
class LoopObject:
    """As a template engine's loop: its repr counts what is left, consuming it."""

    def __init__(self, items):
        self.iterator = iter(items)
        self.index = 0

    def __repr__(self):
        return f"<Loop {len(list(self.iterator))} left>"


class TokenStream:
    """As a parser's token stream: its repr drains the generator behind it."""

    __slots__ = ("words", "position")

    def __init__(self, text):
        self.words = (word for word in text.split())
        self.position = 0

    def __repr__(self):
        return " ".join(self.words)


class RaisingRepr:
    def __init__(self):
        self.state = "ok"

    def __repr__(self):
        raise RuntimeError("no repr here")


class SlowRepr:
    calls = 0

    def __init__(self, depth):
        self.child = SlowRepr(depth - 1) if depth else None

    def __repr__(self):
        type(self).calls += 1
        return f"Slow({self.child!r})"


def walk(loop, stream, raising, slow):
    return [item for item in loop.iterator], [word for word in stream.words], raising.state, slow.child is not None


def run():
    return walk(LoopObject([1, 2, 3]), TokenStream("a b c"), RaisingRepr(), SlowRepr(30)), SlowRepr.calls
'''


@pytest.mark.parametrize("light", [False, True], ids=["full", "light"])
def test_reprs_written_in_python_are_not_called(trace_call, light):
    plain = load_functions(SIDE_EFFECTS_SOURCE, "/p/app/side_effects.py")["run"]()
    assert plain == (([1, 2, 3], ["a", "b", "c"], "ok", True), 0)
    run = load_functions(SIDE_EFFECTS_SOURCE, "/p/app/side_effects.py")["run"]
    traced = trace_call(run, config={"lightweight_repr": light})
    assert traced.result == plain
    walk_call, _ = records_named(traced.records, "walk")
    shown = walk_call["locals"]
    # Each shown by type, short id and fields.
    assert shown["loop"].startswith("<fixture_module.LoopObject #")
    assert "index=0" in shown["loop"] and "iterator=<list_iterator object at" in shown["loop"]
    assert shown["stream"].startswith("<fixture_module.TokenStream #")
    assert "words=<generator object" in shown["stream"] and "position=0" in shown["stream"]
    assert shown["raising"].endswith(" state='ok'>")
    assert shown["slow"].startswith("<fixture_module.SlowRepr #") and "child=<fixture_module.SlowRepr #" in shown["slow"]
    assert len(shown["slow"]) < 400  # bounded like every other text


def test_repr_all_calls_every_repr(trace_call):
    run = load_functions(SIDE_EFFECTS_SOURCE, "/p/app/side_effects.py")["run"]
    traced = trace_call(run, config={"repr": "all"})
    # The loop object's repr consumed the iterator, as asked.
    (loop_items, tokens, state, has_child), calls = traced.result
    assert loop_items == [] and tokens == [] and calls > 0
    walk_call, _ = records_named(traced.records, "walk")
    # (First at the return of its __init__, which left nothing for later.)
    assert walk_call["locals"]["loop"] == "<Loop 0 left>"
    assert walk_call["locals"]["raising"] == "<unrepresentable RaisingRepr>"


PURE_REPRS_SOURCE = '''\
import collections
import dataclasses
import enum


@dataclasses.dataclass
class Point:
    x: int
    y: int


Pair = collections.namedtuple("Pair", "left right")


class Colour(enum.Enum):
    RED = 1


def show(point, pair, colour):
    return point, pair, colour
'''


def test_generated_reprs_are_still_called(trace_call):
    namespace = load_functions(PURE_REPRS_SOURCE, "/p/app/pure.py")
    traced = trace_call(namespace["show"], namespace["Point"](1, 2), namespace["Pair"](3, 4), namespace["Colour"].RED)
    show_call, _ = records_named(traced.records, "show")
    assert show_call["locals"]["point"] == "<Point(x=1, y=2)>"
    assert show_call["locals"]["pair"] == [3, 4] or show_call["locals"]["pair"] == "<Pair(left=3, right=4)>"
    assert show_call["locals"]["colour"] == "<Colour.RED: 1>"
