"""A traced program behaves as it does untraced: reading a frame's locals
leaves no trace in the frame, and code run with globals that lack
`__name__` is traced like any other."""
import logging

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
