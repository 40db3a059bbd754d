"""Frame records of call and return events: their fields, frame identifiers,
call sites, threads, paths, serialisers, and the warnings logged when a record
cannot be made."""
import gc
import logging
import sys
import threading

import msgpack
import pytest

import vesk.serialize
from conftest import decode, load_functions, records_named, tracing
from vesk import _vesk

FRAME_KEYS = [
    "path", "co_name", "qualname", "event", "frame_id", "arg", "locals", "thread",
    "thread_native_id", "timestamp", "type", "user_code_call_site",
]

WARNING_FORMAT = (
    "Unexpected exception in Zorv.\n    co_filename: %s\n    co_name: %s\n"
    "    event: %s\n    frame locals: %s\n"
)

LIBRARY_FILE = "/v/site-packages/lib/mid.py"


def frames(trace, *co_names):
    return records_named(trace["frames_of_interest"], *co_names)


def raw_frames_of_interest(document):
    """The encoded records of "frames_of_interest", byte for byte."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(document)
    for _ in range(unpacker.read_map_header()):
        if unpacker.unpack() != "frames_of_interest":
            unpacker.skip()
            continue
        records = []
        for _ in range(unpacker.read_array_header()):
            start = unpacker.tell()
            unpacker.skip()
            records.append(document[start:unpacker.tell()])
        return records
    raise AssertionError("no frames_of_interest in the document")


def site(frame_id, line):
    return {"call_frame_id": frame_id, "line_number": line}


def assert_paired(records):
    """Every return carries the identifier of the call it ends, innermost first."""
    open_calls = []
    for record in records:
        if record["event"] == "call":
            open_calls.append(record["frame_id"])
        else:
            assert record["frame_id"] == open_calls.pop()
    assert open_calls == []


class Poison:
    """A value that the patched serialiser refuses to encode."""


def holds_poison(value):
    return isinstance(value, Poison) or (
        isinstance(value, dict) and any(isinstance(item, Poison) for item in value.values())
    )


@pytest.fixture
def refuse_poison(monkeypatch):
    """dump_msgpack raises for a Poison argument and for locals holding one."""
    real = vesk.serialize.dump_msgpack

    def dump(value):
        if holds_poison(value):
            raise ValueError("poison cannot be encoded")
        return real(value)

    monkeypatch.setattr(vesk.serialize, "dump_msgpack", dump)


@pytest.fixture
def vesk_warnings():
    """The log records of the "vesk" logger, collected by a handler of our own."""
    collected = []

    class Collect(logging.Handler):
        def emit(self, record):
            collected.append(record)

    logger = logging.getLogger("vesk")
    handler = Collect(logging.DEBUG)
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.WARNING)
    try:
        yield collected
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


# -- the frame record ---------------------------------------------------------

ADD_SOURCE = """\
def add(a, b):
    total = a + b
    return total
"""


def test_one_record_per_event_with_every_field(make_profiler, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    add = load_functions(ADD_SOURCE, str(tmp_path / "app" / "calc.py"))["add"]
    profiler = make_profiler()
    with tracing(profiler) as zorv:
        assert add(2, 3) == 5
    document = zorv.build_trace()
    call, ret = frames(decode(document), "add")

    for record in (call, ret):
        assert list(record) == FRAME_KEYS
        assert record["co_name"] == "add"
        assert record["qualname"] == "fixture_module.add"
        assert record["type"] == "frame"
        assert record["thread"] == threading.current_thread().name
        assert record["thread_native_id"] == threading.get_native_id()
        assert isinstance(record["timestamp"], float)
        assert record["user_code_call_site"] is None
    assert (call["event"], ret["event"]) == ("call", "return")
    assert (call["path"], ret["path"]) == ("app/calc.py:1", "app/calc.py:3")
    assert call["frame_id"] == ret["frame_id"]
    assert call["frame_id"].startswith("frm_") and len(call["frame_id"]) == 30
    assert (call["arg"], ret["arg"]) == (None, 5)
    assert call["locals"] == {"a": 2, "b": 3}
    assert ret["locals"] == {"a": 2, "b": 3, "total": 5}

    raw = raw_frames_of_interest(document)
    assert raw and all(record[0] == 0x8C for record in raw)
    assert [decode(record) for record in raw] == decode(document)["frames_of_interest"]


FACT_SOURCE = """\
def fact(n):
    if n <= 1:
        return 1
    return n * fact(n - 1)
"""


def test_recursion_gives_each_level_its_own_identifier(trace_call):
    fact = load_functions(FACT_SOURCE, "/p/app/fact.py")["fact"]
    result, trace = trace_call(fact, 3)
    assert result == 6
    records = frames(trace, "fact")
    assert [(r["event"], r["locals"]["n"]) for r in records] == [
        ("call", 3), ("call", 2), ("call", 1), ("return", 1), ("return", 2), ("return", 3),
    ]
    assert_paired(records)
    ids = [r["frame_id"] for r in records[:3]]
    assert len(set(ids)) == 3
    # Each level is called from line 4 of the level above it.
    expected_sites = [None, site(ids[0], 4), site(ids[1], 4)]
    assert [r["user_code_call_site"] for r in records[:3]] == expected_sites
    assert [r["user_code_call_site"] for r in records[3:]] == expected_sites[::-1]
    assert [r["arg"] for r in records[3:]] == [1, 2, 6]


A_SOURCE = """\
def a(middle, b):
    before = 1
    return middle(b)
"""
B_SOURCE = "def b():\n    return 'from b'\n"
MIDDLE_SOURCE = "def middle(function):\n    return function()\n"


def test_call_site_skips_untraced_library_code(trace_call):
    a = load_functions(A_SOURCE, "/p/app/a.py")["a"]
    b = load_functions(B_SOURCE, "/p/app/b.py")["b"]
    middle = load_functions(MIDDLE_SOURCE, LIBRARY_FILE)["middle"]
    result, trace = trace_call(a, middle, b)
    assert result == "from b"
    assert frames(trace, "middle") == []
    a_call, b_call, b_return, a_return = frames(trace, "a", "b")
    assert [(r["co_name"], r["event"]) for r in (a_call, b_call, b_return, a_return)] == [
        ("a", "call"), ("b", "call"), ("b", "return"), ("a", "return"),
    ]
    assert a_call["user_code_call_site"] is None
    assert a_return["user_code_call_site"] is None
    assert b_call["user_code_call_site"] == site(a_call["frame_id"], 3)
    assert b_return["user_code_call_site"] == site(a_call["frame_id"], 3)
    assert b_call["frame_id"] == b_return["frame_id"] != a_call["frame_id"]


GENERATOR_SOURCE = """\
def numbers():
    yield 1
    yield 2

def consume():
    total = 0
    for value in numbers():
        total += value
    return total
"""


def test_a_generator_keeps_one_frame_id_across_its_resumptions(trace_call):
    consume = load_functions(GENERATOR_SOURCE, "/p/app/gen.py")["consume"]
    result, trace = trace_call(consume)
    assert result == 3
    records = frames(trace, "consume", "numbers")
    assert [(r["co_name"], r["event"]) for r in records] == (
        [("consume", "call")] + [("numbers", "call"), ("numbers", "return")] * 3 + [("consume", "return")]
    )
    resumptions = records[1:-1]
    assert len({r["frame_id"] for r in resumptions}) == 1
    assert [r["arg"] for r in resumptions if r["event"] == "return"] == [1, 2, None]
    consume_id = records[0]["frame_id"]
    assert all(r["user_code_call_site"] == site(consume_id, 7) for r in resumptions)
    suspensions = [r for r in trace["frames_of_interest"] if r.get("type") == "suspension"]
    assert [r["frame_id"] for r in suspensions] == [resumptions[0]["frame_id"]] * 2


THREAD_SOURCE = """\
def outer(barrier, rename_to):
    barrier.wait(10)
    return inner(rename_to)

def inner(rename_to):
    rename(rename_to)
    return leaf()

def leaf():
    return 'leaf'
"""


def test_threads_keep_their_own_call_stacks_and_first_names(make_profiler):
    namespace = load_functions(THREAD_SOURCE, "/p/app/threads.py")
    namespace["rename"] = lambda name: setattr(threading.current_thread(), "name", name)
    barrier = threading.Barrier(2)
    native_ids = {}
    results = {}

    def work(name):
        native_ids[name] = threading.get_native_id()
        results[name] = namespace["outer"](barrier, name + "-renamed")

    profiler = make_profiler(config={"threading": True})
    with tracing(profiler) as zorv:
        workers = [threading.Thread(target=work, args=(name,), name=name) for name in ("worker-a", "worker-b")]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(30)
        assert not any(worker.is_alive() for worker in workers)
    trace = decode(zorv.build_trace())

    assert results == {"worker-a": "leaf", "worker-b": "leaf"}
    all_ids = {}
    for name, native_id in native_ids.items():
        records = records_named(trace["frames"][native_id], "outer", "inner", "leaf")
        assert [(r["co_name"], r["event"]) for r in records] == [
            ("outer", "call"), ("inner", "call"), ("leaf", "call"),
            ("leaf", "return"), ("inner", "return"), ("outer", "return"),
        ]
        assert_paired(records)
        assert {r["thread"] for r in records} == {name}
        assert {r["thread_native_id"] for r in records} == {native_id}
        outer_id, inner_id = records[0]["frame_id"], records[1]["frame_id"]
        assert records[1]["user_code_call_site"] == site(outer_id, 3)
        assert records[2]["user_code_call_site"] == site(inner_id, 7)
        all_ids[name] = {r["frame_id"] for r in records}
    assert not all_ids["worker-a"] & all_ids["worker-b"]


MODULE_SOURCE = """\
x = 1
def helper():
    return x
y = helper()
"""


def test_module_level_locals_drop_builtins_but_the_module_keeps_them(trace_call):
    code = compile(MODULE_SOURCE, "/p/app/module_level.py", "exec")
    namespace = {"__name__": "module_level"}
    _, trace = trace_call(exec, code, namespace)
    call, ret = frames(trace, "<module>")
    assert call["qualname"] == ret["qualname"] == "module_level.<module>"
    assert call["locals"] == {"__name__": "module_level"}
    assert set(ret["locals"]) == {"__name__", "x", "helper", "y"}
    assert ret["locals"]["y"] == 1
    assert "__builtins__" in namespace
    helper_call = frames(trace, "helper")[0]
    assert helper_call["user_code_call_site"] == site(call["frame_id"], 4)


VARIABLES_SOURCE = """\
import sys

def counter(start):
    count = start
    def bump(step):
        nonlocal count
        count += step
        return count
    return bump

def captured_argument(value):
    def read():
        return value
    return read()

def late_binding(flag):
    if flag:
        late = "set"
    del flag
    return None

class Account:
    def __init__(self, owner):
        self.owner = owner
    def describe(self):
        return super().__repr__() and self.owner

def debugger_style():
    frame = sys._getframe()
    frame.f_locals["added"] = "by hand"
    return frame.f_back is not None

def many_lines(a):
    b = a + 1
    c = (
        b
        + 1
    )
    return c
"""


def test_locals_are_the_bound_variables_with_cells_read_through(trace_call):
    functions = load_functions(VARIABLES_SOURCE, "/p/app/variables.py")

    def run():
        bump = functions["counter"](10)
        bump(2)
        functions["captured_argument"]("kept")
        functions["late_binding"](True)
        functions["late_binding"](False)
        functions["Account"]("ann").describe()
        functions["debugger_style"]()
        functions["many_lines"](1)

    _, trace = trace_call(run)
    by_name = lambda name: [(r["event"], r["locals"], r["path"]) for r in frames(trace, name)]
    # A variable that a nested function captures is a cell; its value is recorded.
    (_, counter_call, _), (_, counter_return, _) = by_name("counter")
    assert counter_call == {"start": 10}
    assert sorted(counter_return) == ["bump", "count", "start"]
    assert counter_return["count"] == 10 and "counter.<locals>.bump" in counter_return["bump"]
    # A free variable reads the enclosing frame's cell, as changed by the frame.
    assert [(e, l) for e, l, _ in by_name("bump")] == [
        ("call", {"step": 2, "count": 10}), ("return", {"step": 2, "count": 12})]
    # An argument that is also captured keeps its value, before and after.
    assert [l for _, l, _ in by_name("captured_argument")][0] == {"value": "kept"}
    assert [l for _, l, _ in by_name("read")] == [{"value": "kept"}, {"value": "kept"}]
    # Unbound and deleted variables are absent.
    assert [(e, l) for e, l, _ in by_name("late_binding")] == [
        ("call", {"flag": True}), ("return", {"late": "set"}),
        ("call", {"flag": False}), ("return", {})]
    # super() gives the method a hidden "__class__" cell, as on every version.
    describe = by_name("describe")
    assert set(describe[0][1]) == {"self", "__class__"}
    # A name stored through f_locals by hand is part of the frame's locals.
    returned = [l for e, l, _ in by_name("debugger_style") if e == "return"][0]
    assert returned["added"] == "by hand" and "frame" in returned
    # Lines: the call at the "def" line, the return where it returns.
    lines = VARIABLES_SOURCE.splitlines()
    def_line, return_line = lines.index("def many_lines(a):") + 1, lines.index("    return c") + 1
    assert [p for _, _, p in by_name("many_lines")] == [f"/p/app/variables.py:{def_line}",
                                                        f"/p/app/variables.py:{return_line}"]


PATH_SOURCE = "def where():\n    return 1\n"


@pytest.mark.parametrize(
    "cwd, file, expected",
    [
        ("", "app/views.py", "app/views.py:1"),
        ("app", "app/views.py", "views.py:1"),
        ("ap", "app/views.py", "{root}/app/views.py:1"),  # whole components only
        ("app/views", "app/views.py", "{root}/app/views.py:1"),
        ("other", "app/views.py", "{root}/app/views.py:1"),
    ],
)
def test_path_is_relative_to_the_working_directory(trace_call, tmp_path, monkeypatch, cwd, file, expected):
    (tmp_path / cwd).mkdir(parents=True, exist_ok=True)
    monkeypatch.chdir(tmp_path / cwd)
    where = load_functions(PATH_SOURCE, str(tmp_path / file))["where"]
    _, trace = trace_call(where)
    call, ret = frames(trace, "where")
    assert call["path"] == expected.format(root=tmp_path)
    assert ret["path"] == expected.format(root=tmp_path).replace(":1", ":2")


def test_path_outside_the_working_directory_is_absolute(trace_call, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    where = load_functions(PATH_SOURCE, "/elsewhere/app/views.py")["where"]
    _, trace = trace_call(where)
    assert [r["path"] for r in frames(trace, "where")] == ["/elsewhere/app/views.py:1", "/elsewhere/app/views.py:2"]


def test_path_follows_a_change_of_working_directory(trace_call, tmp_path, monkeypatch):
    (tmp_path / "app").mkdir()
    monkeypatch.chdir(tmp_path)
    where = load_functions(PATH_SOURCE, str(tmp_path / "app" / "views.py"))["where"]

    def run():
        where()
        monkeypatch.chdir(tmp_path / "app")
        where()

    _, trace = trace_call(run)
    assert [r["path"] for r in frames(trace, "where")] == [
        "app/views.py:1", "app/views.py:2", "views.py:1", "views.py:2",
    ]


@pytest.mark.parametrize("lightweight, tag", [(True, "lightweight"), (False, "full"), ("yes", "full")])
def test_serialiser_choice_applies_to_arg_and_locals(trace_call, monkeypatch, lightweight, tag):
    def tagging(name):
        return lambda value: msgpack.packb([name, type(value).__name__])

    monkeypatch.setattr(vesk.serialize, "dump_msgpack", tagging("full"))
    monkeypatch.setattr(vesk.serialize, "dump_msgpack_lightweight_repr", tagging("lightweight"))
    add = load_functions(ADD_SOURCE, "/p/app/calc.py")["add"]
    result, trace = trace_call(add, 1, 2, config={"lightweight_repr": lightweight})
    assert result == 3
    call, ret = frames(trace, "add")
    assert (call["arg"], call["locals"]) == ([tag, "NoneType"], [tag, "dict"])
    assert (ret["arg"], ret["locals"]) == ([tag, "int"], [tag, "dict"])


def test_a_serializer_replaced_while_tracing_is_used_from_the_next_event_on(trace_call, monkeypatch):
    native = vesk.serialize.dump_msgpack
    add = load_functions(ADD_SOURCE, "/p/app/calc.py")["add"]

    def program():
        add(1, 2)  # the native serializer, found once and kept
        monkeypatch.setattr(vesk.serialize, "dump_msgpack", lambda value: msgpack.packb("replaced"))
        add(3, 4)
        monkeypatch.setattr(vesk.serialize, "dump_msgpack", native)
        add(5, 6)

    _, trace = trace_call(program)
    returns = [r for r in frames(trace, "add") if r["event"] == "return"]
    assert [(r["arg"], r["locals"]) for r in returns] == [
        (3, {"a": 1, "b": 2, "total": 3}), ("replaced", "replaced"), (11, {"a": 5, "b": 6, "total": 11}),
    ]


STARTER_SOURCE = """\
def starter(register, profiler, inner):
    register(profiler)
    value = inner()
    return value
"""


def test_return_of_a_frame_whose_call_was_not_seen(make_profiler):
    starter = load_functions(STARTER_SOURCE, "/p/app/starter.py")["starter"]
    inner = load_functions("def inner():\n    return 'inner'\n", "/p/app/inner.py")["inner"]
    profiler = make_profiler()
    try:
        assert starter(_vesk.register_profiler, profiler, inner) == "inner"
    finally:
        sys.setprofile(None)
    trace = decode(profiler.zorv_profiler.build_trace())
    (ret,) = frames(trace, "starter")
    assert ret["event"] == "return"
    assert ret["frame_id"] is None
    assert ret["user_code_call_site"] is None
    assert ret["arg"] == "inner"
    inner_records = frames(trace, "inner")
    assert [r["event"] for r in inner_records] == ["call", "return"]
    assert all(r["user_code_call_site"] is None for r in inner_records)


RAISING_SOURCE = """\
def fails(payload):
    raise KeyError('missing')

def catches(box):
    try:
        fails(*box)
    except KeyError as error:
        return error.args
"""


@pytest.mark.parametrize("poisoned", [False, True])
def test_exception_leaving_a_traced_frame(trace_call, refuse_poison, vesk_warnings, poisoned):
    # The return event of a frame that ends with an exception has no value.
    # When its record fails and a warning is logged meanwhile, the exception
    # in flight still reaches the caller unchanged.
    catches = load_functions(RAISING_SOURCE, "/p/app/raising.py")["catches"]
    payload = Poison() if poisoned else "plain"
    result, trace = trace_call(catches, [payload])
    assert result == ("missing",)
    fails_records = frames(trace, "fails")
    catches_call, catches_return = frames(trace, "catches")
    assert catches_return["arg"] == ["missing"]
    if poisoned:
        assert fails_records == []
        assert [(w.args[1], w.args[2]) for w in vesk_warnings] == [("fails", "call"), ("fails", "return")]
    else:
        assert [(r["event"], r["arg"]) for r in fails_records] == [("call", None), ("return", None)]
        assert all(r["user_code_call_site"] == site(catches_call["frame_id"], 6) for r in fails_records)
        assert vesk_warnings == []


# -- failures while recording --------------------------------------------------

TAKES_SOURCE = """\
def takes(poison):
    return 41 + 1

def makes():
    return Poison()

def clean():
    return 'clean'
"""


def test_failed_record_is_logged_once_per_event(trace_call, refuse_poison, vesk_warnings):
    namespace = load_functions(TAKES_SOURCE, "/p/app/takes.py")
    namespace["Poison"] = Poison
    namespace["poison"] = poison = Poison()
    takes = namespace["takes"]

    def run():
        # No poison among this frame's own locals: only the fixture's frames fail.
        return takes(namespace["poison"]), type(namespace["makes"]()), namespace["clean"]()

    result, trace = trace_call(run)
    assert result == (42, Poison, "clean")

    # Locals holding the poison fail both events of `takes`; the poisoned
    # return value fails only the return of `makes`.
    assert frames(trace, "takes") == []
    assert [r["event"] for r in frames(trace, "makes")] == ["call"]
    assert [r["event"] for r in frames(trace, "clean")] == ["call", "return"]

    assert [(w.args[1], w.args[2]) for w in vesk_warnings] == [
        ("takes", "call"), ("takes", "return"), ("makes", "return"),
    ]
    for warning in vesk_warnings:
        assert warning.name == "vesk"
        assert warning.levelno == logging.WARNING
        assert warning.msg == WARNING_FORMAT
        assert len(warning.args) == 4
        assert warning.args[0] is takes.__code__.co_filename
        exc_type, exc_value, traceback = warning.exc_info
        assert exc_type is ValueError
        assert str(exc_value) == "poison cannot be encoded"
        # The traceback is attached: it ends in the serialiser that raised.
        while traceback.tb_next is not None:
            traceback = traceback.tb_next
        assert traceback.tb_frame.f_code.co_name == "dump"
    # The locals are outlined by name, type and size: no value is shown.
    takes_call = vesk_warnings[0]
    assert takes_call.args[3] == "{poison: Poison}"
    assert takes_call.getMessage() == WARNING_FORMAT % (
        "/p/app/takes.py", "takes", "call", "{poison: Poison}",
    )


def test_module_frame_logged_locals_are_outlined(trace_call, refuse_poison, vesk_warnings):
    code = compile("y = 2\n", "/p/app/poisoned_module.py", "exec")
    namespace = {"__name__": "poisoned_module", "poison": Poison()}
    _, trace = trace_call(exec, code, namespace)
    assert frames(trace, "<module>") == []
    assert [w.args[2] for w in vesk_warnings] == ["call", "return"]
    builtins_size = len(namespace["__builtins__"])
    for warning in vesk_warnings:
        outline = warning.args[3]
        assert outline.startswith("{__name__: str of 15, poison: Poison, __builtins__: dict of ")
        assert f"__builtins__: dict of {builtins_size}" in outline
        assert "poisoned_module" not in outline and "print" not in outline
    assert namespace["y"] == 2


def test_outline_of_a_large_namespace_is_bounded(trace_call, refuse_poison, vesk_warnings):
    code = compile("y = 2\n", "/p/app/poisoned_module.py", "exec")
    namespace = {"__name__": "poisoned_module", "poison": Poison()}
    namespace.update((f"name_{index}", "secret value") for index in range(40))
    trace_call(exec, code, namespace)
    assert [w.args[2] for w in vesk_warnings] == ["call", "return"]
    outline = vesk_warnings[1].args[3]  # at the return, with every name set
    assert "name_17: str of 12" in outline
    assert "name_18" not in outline and "secret value" not in outline
    assert outline.endswith(f", ... {len(namespace) - 20} more}}")


def test_failing_logger_goes_to_the_unraisable_hook(trace_call, refuse_poison, monkeypatch):
    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("the log handler broke")

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    logger = logging.getLogger("vesk")
    handler = Broken()
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.WARNING)
    takes = load_functions(TAKES_SOURCE, "/p/app/takes.py")["takes"]
    try:
        result, trace = trace_call(takes, Poison())
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    assert result == 42
    assert frames(trace, "takes") == []
    assert [type(u.exc_value) for u in unraisable] == [RuntimeError, RuntimeError]
    assert all(str(u.exc_value) == "the log handler broke" for u in unraisable)


DRIFT_SOURCE = """\
def parent(first, first_args, second):
    first(*first_args)
    second()
    return 'parent'

def fails_on_call(poison):
    del poison
    return 'call failed'

def fails_on_return():
    poison = Poison()
    return 'return failed'

def sibling():
    return 'sibling'
"""


@pytest.mark.parametrize(
    "failing, poisoned_args, failed_event",
    [("fails_on_call", True, "call"), ("fails_on_return", False, "return")],
)
def test_failed_record_leaves_the_call_stack_consistent(
        trace_call, refuse_poison, vesk_warnings, failing, poisoned_args, failed_event):
    namespace = load_functions(DRIFT_SOURCE, "/p/app/drift.py")
    namespace["Poison"] = Poison
    parent, sibling = namespace["parent"], namespace["sibling"]
    first_args = (Poison(),) if poisoned_args else ()
    result, trace = trace_call(parent, namespace[failing], first_args, sibling)
    assert result == "parent"
    assert [(w.args[1], w.args[2]) for w in vesk_warnings] == [(failing, failed_event)]

    parent_call, parent_return = frames(trace, "parent")
    parent_id = parent_call["frame_id"]
    assert parent_return["frame_id"] == parent_id
    assert parent_return["user_code_call_site"] is None
    # The sibling called after the failed frame is called from `parent`, line 3.
    sibling_records = frames(trace, "sibling")
    assert [r["event"] for r in sibling_records] == ["call", "return"]
    assert all(r["user_code_call_site"] == site(parent_id, 3) for r in sibling_records)

    (survivor,) = frames(trace, failing)
    assert survivor["event"] != failed_event
    assert survivor["user_code_call_site"] == site(parent_id, 2)
    # The identifier given at the failed call stays for its return.
    assert survivor["frame_id"].startswith("frm_")
    assert survivor["frame_id"] not in (parent_id, sibling_records[0]["frame_id"])


KEEP_SOURCE = "def keep(value):\n    return value\n"


@pytest.mark.parametrize("poisoned", [False, True])
def test_values_seen_by_the_profiler_are_released(make_profiler, refuse_poison, monkeypatch, poisoned):
    # Arguments, locals, return values, frames and reported exceptions all
    # pass through the profiler; none of them may stay referenced.
    logger = logging.getLogger("vesk")
    monkeypatch.setattr(logger, "handlers", [logging.NullHandler()])
    monkeypatch.setattr(logger, "propagate", False)
    keep = load_functions(KEEP_SOURCE, "/p/app/keep.py")["keep"]
    value = Poison() if poisoned else object()
    before = sys.getrefcount(value)
    profiler = make_profiler()
    with tracing(profiler) as zorv:
        for _ in range(200):
            keep(value)
    records = frames(decode(zorv.build_trace()), "keep")
    assert {r["event"] for r in records} == (set() if poisoned else {"call", "return"})
    del zorv, profiler
    gc.collect()
    assert sys.getrefcount(value) == before
