"""The Python-visible surface of vesk._vesk: functions, the profiler type, registration and hooks."""
import inspect
import subprocess
import sys
import textwrap
import threading

import pytest

import vesk.db
import vesk.plugins
import vesk.serialize
from conftest import NumpyBool, ProfilerObject, decode, idle_hook, records_named, thread_hook, tracing
from vesk import _vesk

WAIT = 30  # seconds; only turns a hang into a failure


def detached(profiler):
    """Registers `profiler`, puts back the hooks that were installed before, returns its VeskProfiler."""
    previous, previous_for_threads = sys.getprofile(), threading.getprofile()
    _vesk.register_profiler(profiler)
    sys.setprofile(previous)
    threading.setprofile(previous_for_threads)
    return profiler.zorv_profiler


def assert_untouched(profiler=None):
    assert sys.getprofile() is idle_hook
    assert threading.getprofile() is idle_hook
    if profiler is not None:
        assert not hasattr(profiler, "zorv_profiler")


# Traced workload, in user code.

def worker_leaf(n):
    return n * 3


def worker_body():
    return worker_leaf(2)


def after_noop():
    return "quiet"


class Worker(threading.Thread):
    def run(self):
        worker_body()


class NonCallableProfiler:
    def __init__(self):
        self.config = {"threading": True}
        self.db_path = "unused.sqlite3"
        self.one_trace_per_test = False
        self.trace_id = "trc_01J0000000000000000000TEST"
        self.source = "tests"


class SlottedProfiler:
    """Callable, but refuses every attribute it does not declare, "zorv_profiler" included."""

    __slots__ = ("config", "db_path", "one_trace_per_test", "trace_id", "source")
    __init__ = NonCallableProfiler.__init__

    def __call__(self, *args):
        return None


@pytest.fixture
def save_recorder(monkeypatch):
    calls = []
    monkeypatch.setattr(vesk.db, "save_trace_in_sqlite", lambda *args, **kwargs: calls.append((args, kwargs)))
    return calls


def test_module_exposes_the_registration_functions_and_the_serializers():
    assert _vesk.__all__ == ["register_noop_profiler", "register_profiler"]
    assert _vesk.__doc__ == ""
    # The serializers are public through vesk.serialize, not through __all__.
    assert [name for name in dir(_vesk) if not name.startswith("_")] == [
        "dump_msgpack", "dump_msgpack_lightweight_repr", *_vesk.__all__]
    assert vesk.serialize.dump_msgpack is _vesk.dump_msgpack
    assert vesk.serialize.dump_msgpack_lightweight_repr is _vesk.dump_msgpack_lightweight_repr
    assert not hasattr(_vesk, "VeskProfiler")


@pytest.mark.parametrize(
    "name, text_signature, parameters",
    [
        ("register_profiler", "(profiler)", ["profiler"]),
        ("register_noop_profiler", "()", []),
        ("build_trace", "($self)", []),
        ("save_request_in_db", "($self)", []),
        ("register_threading_profiler", "($self, _frame, _event, _arg)", ["_frame", "_event", "_arg"]),
    ],
)
def test_signatures_come_from_the_method_docs(name, text_signature, parameters, make_profiler):
    owner = _vesk if hasattr(_vesk, name) else detached(make_profiler())
    function = getattr(owner, name)
    assert function.__text_signature__ == text_signature
    assert function.__doc__ is None  # nothing follows the signature
    assert list(inspect.signature(function).parameters) == parameters


@pytest.mark.parametrize(
    "construct",
    [
        lambda kind: kind(),
        lambda kind: kind(ProfilerObject()),
        lambda kind: kind.__new__(kind),
    ],
    ids=["no-arguments", "profiler-object", "dunder-new"],
)
def test_profiler_type_has_no_constructor(construct, make_profiler):
    kind = type(detached(make_profiler()))
    assert (kind.__module__, kind.__name__, kind.__qualname__) == ("vesk._vesk", "VeskProfiler", "VeskProfiler")
    assert kind.__bases__ == (object,)
    with pytest.raises(TypeError, match="^No constructor defined$"):
        construct(kind)


def test_profiler_type_refuses_the_generic_allocator(make_profiler):
    kind = type(detached(make_profiler()))
    with pytest.raises(TypeError):
        object.__new__(kind)


@pytest.mark.parametrize(
    "call",
    [
        lambda vp: _vesk.register_profiler(),
        lambda vp: _vesk.register_profiler(ProfilerObject(), ProfilerObject()),
        lambda vp: _vesk.register_profiler(ProfilerObject(), extra=1),
        lambda vp: _vesk.register_profiler(target=ProfilerObject()),
        lambda vp: _vesk.register_noop_profiler(None),
        lambda vp: vp.build_trace(None),
        lambda vp: vp.save_request_in_db(None),
        lambda vp: vp.register_threading_profiler(None, "call"),
        lambda vp: vp.register_threading_profiler(None, "call", None, None),
        lambda vp: vp.register_threading_profiler(None, "call", _arg=None, _extra=None),
        lambda vp: type(vp).build_trace(ProfilerObject()),
        lambda vp: type(vp).register_threading_profiler(ProfilerObject(), None, "call", None),
    ],
    ids=[
        "register-missing", "register-extra", "register-unexpected-keyword", "register-wrong-keyword",
        "noop-extra", "build-extra", "save-extra", "threading-missing", "threading-extra",
        "threading-unexpected-keyword", "build-foreign-self", "threading-foreign-self",
    ],
)
def test_argument_errors_change_nothing(call, make_profiler, save_recorder, idle_hooks):
    vp = detached(make_profiler())
    with pytest.raises(TypeError):
        call(vp)
    assert_untouched()
    assert save_recorder == []


@pytest.mark.parametrize("candidate", [42, "profiler", NonCallableProfiler()], ids=["int", "str", "attributes"])
def test_non_callable_profiler_is_refused_and_nothing_changes(candidate, idle_hooks):
    with pytest.raises(TypeError, match="^profiler object is not callable$"):
        _vesk.register_profiler(candidate)
    assert_untouched()
    assert not hasattr(candidate, "zorv_profiler")


def test_profiler_object_refusing_attributes_gets_no_hook(idle_hooks):
    profiler = SlottedProfiler()
    with pytest.raises(AttributeError):
        _vesk.register_profiler(profiler)
    assert_untouched(profiler)


def test_profiler_is_accepted_by_keyword(make_profiler):
    profiler = make_profiler()
    try:
        assert _vesk.register_profiler(profiler=profiler) is None
        assert thread_hook() is profiler.zorv_profiler
    finally:
        sys.setprofile(None)


def test_second_config_read_failing_keeps_the_hook(make_profiler, idle_hooks):
    class SecondReadFails(ProfilerObject):
        reads = 0

        @property
        def config(self):
            self.reads += 1
            if self.reads > 1:
                raise LookupError("config is gone")
            return {"threading": True}

        @config.setter
        def config(self, value):
            pass

    profiler = SecondReadFails()
    try:
        with pytest.raises(LookupError, match="config is gone"):
            _vesk.register_profiler(profiler)
        assert thread_hook() is profiler.zorv_profiler
        assert threading.getprofile() is idle_hook
    finally:
        sys.setprofile(idle_hook)


def test_internal_error_is_a_base_exception_outside_the_module(make_profiler, monkeypatch, capfd, idle_hooks):
    monkeypatch.setattr(vesk.plugins, "load_plugin_data", lambda config: ())
    profiler = make_profiler()
    with pytest.raises(BaseException) as caught:
        _vesk.register_profiler(profiler)
    error = caught.value
    assert not isinstance(error, Exception)
    assert type(error).__module__ == "vesk._vesk"
    assert not hasattr(_vesk, type(error).__name__)
    assert str(error).startswith("load_plugin_data should return a list: ")
    assert "'tuple'" in str(error)
    assert "vesk: internal fault: load_plugin_data should return a list" in capfd.readouterr().err
    assert_untouched(profiler)


@pytest.mark.parametrize("flag", [True, NumpyBool(True)], ids=["bool", "numpy-bool"])
def test_threads_started_after_registration_are_traced(flag, make_profiler):
    release = threading.Event()
    early = threading.Thread(target=lambda: (release.wait(WAIT), worker_body()), name="early")
    early.start()
    profiler = make_profiler(config={"threading": flag})
    try:
        with tracing(profiler) as vp:
            assert threading.getprofile() == vp.register_threading_profiler
            worker = Worker(name="late-worker")
            worker.start()
            release.set()
            worker.join(WAIT)
            early.join(WAIT)
    finally:
        release.set()
    assert not worker.is_alive() and not early.is_alive()
    document = decode(vp.build_trace())
    assert list(document["frames"]) == [worker.native_id]
    records = document["frames"][worker.native_id]
    # The "call" of the subclass's own run() reached the tracer through
    # register_threading_profiler: it is recorded like any other event.
    run_and_below = records_named(records, "run", "worker_body", "worker_leaf")
    assert [(r["co_name"], r["event"]) for r in run_and_below] == [
        ("run", "call"),
        ("worker_body", "call"),
        ("worker_leaf", "call"),
        ("worker_leaf", "return"),
        ("worker_body", "return"),
        ("run", "return"),
    ]
    run_call, body_call, run_return = run_and_below[0], run_and_below[1], run_and_below[-1]
    assert run_call["frame_id"] is not None and run_return["frame_id"] == run_call["frame_id"]
    assert body_call["user_code_call_site"]["call_frame_id"] == run_call["frame_id"]
    assert {(r["thread"], r["thread_native_id"]) for r in records} == {("late-worker", worker.native_id)}
    assert records_named(document["frames_of_interest"], "worker_body", "worker_leaf") == []


@pytest.mark.parametrize(
    "config",
    [{}, {"threading": False}, {"threading": 1}, {"threading": "yes"}, {"threading": None}],
    ids=["absent", "false", "one", "yes", "none"],
)
def test_threads_are_not_followed_without_a_true_flag(config, make_profiler, idle_hooks):
    profiler = make_profiler(config=config)
    try:
        _vesk.register_profiler(profiler)
        assert threading.getprofile() is idle_hook  # threading.setprofile was not called
        worker = Worker(name="unfollowed")
        worker.start()
        worker.join(WAIT)
    finally:
        sys.setprofile(idle_hook)
    assert not worker.is_alive()
    document = decode(profiler.zorv_profiler.build_trace())
    assert document["frames"] == {}
    assert records_named(document["frames_of_interest"], "worker_body", "worker_leaf") == []


def test_register_threading_profiler_takes_keywords_and_hooks_the_calling_thread(make_profiler):
    vp = detached(make_profiler())
    seen = {}

    def manual():
        try:
            seen["result"] = vp.register_threading_profiler(_frame=None, _event="call", _arg=None)
            seen["hook"] = thread_hook()
            worker_body()
        finally:
            sys.setprofile(None)

    thread = threading.Thread(target=manual, name="manual-hook")
    thread.start()
    thread.join(WAIT)
    assert not thread.is_alive()
    assert seen["result"] is None
    assert seen["hook"] is vp
    records = records_named(decode(vp.build_trace())["frames_of_interest"], "worker_body")
    assert [(r["event"], r["thread"]) for r in records] == [("call", "manual-hook"), ("return", "manual-hook")]


def test_noop_profiler_replaces_the_tracing_hook_and_records_nothing(make_profiler):
    profiler = make_profiler(config={"threading": True})
    with tracing(profiler) as vp:
        worker_body()
        assert _vesk.register_noop_profiler() is None
        assert thread_hook() is None
        assert threading.getprofile() == vp.register_threading_profiler  # not touched
        after_noop()
    records = decode(vp.build_trace())["frames_of_interest"]
    assert [r["event"] for r in records_named(records, "worker_body")] == ["call", "return"]
    assert records_named(records, "after_noop") == []


def test_sub_interpreters_are_refused():
    pytest.importorskip("_xxsubinterpreters")
    script = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import vesk._vesk

        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import vesk._vesk")
        except interpreters.RunFailedError as error:
            print("refused:", error)
        else:
            print("imported")
        print("main:", vesk._vesk.__all__)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 0, result.stderr
    assert "refused:" in result.stdout and "ImportError" in result.stdout, result.stdout
    # From 3.12 the interpreter itself refuses a module that does not declare
    # support for sub-interpreters, before the module's own check runs.
    assert "sub-interpreter" in result.stdout or "does not support loading in subinterpreters" in result.stdout
    assert "main: ['register_noop_profiler', 'register_profiler']" in result.stdout
