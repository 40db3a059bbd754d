"""Reading the profiler object and its config at registration: accepted, defaulted and refused forms."""
import pathlib
import sys
import threading

import msgpack
import pytest

import vesk.db
import vesk.plugins
import vesk.serialize
from conftest import NumpyBool, decode, detached, idle_hook, load_functions, records_named
from vesk import _vesk

WAIT = 30  # seconds; only turns a hang into a failure
MISSING = object()  # an attribute value meaning "delete the attribute"


@pytest.fixture
def save_calls(monkeypatch):
    """Replaces the SQLite save with a recorder of its arguments."""
    calls = []
    monkeypatch.setattr(vesk.db, "save_trace_in_sqlite", lambda *args, **kwargs: calls.append((args, kwargs)))
    return calls


@pytest.fixture
def profiler_with(make_profiler):
    """A profiler object with the given attributes set (None included) or, for MISSING, deleted."""

    def build(**attributes):
        profiler = make_profiler()
        for name, value in attributes.items():
            if value is MISSING:
                delattr(profiler, name)
            else:
                setattr(profiler, name, value)
        return profiler

    return build


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class UnprintablePath:
    def __str__(self):
        raise RuntimeError("no text for this path")


class ConfigDict(dict):
    pass


class CollidingKey:
    """Hashes like "filters" and cannot be compared."""

    def __hash__(self):
        return hash("filters")

    def __eq__(self, other):
        raise RuntimeError("cannot compare")


class MainThreadWithoutNativeId:
    pass


class MainThreadWithNativeId:
    def __init__(self, native_id):
        self.native_id = native_id


class MainThreadFailingNativeId:
    @property
    def native_id(self):
        raise LookupError("native id unavailable")


def config_probe(step):
    return step + 1


INTERNAL = "internal error"  # the tracer's own BaseException subclass, not reachable by name


@pytest.mark.parametrize(
    "attributes, plugin_data, expected, fragments",
    [
        # config
        (dict(config=MISSING), None, AttributeError, ["config"]),
        (dict(config=[]), None, TypeError, ["'list'", "dict"]),
        (dict(config=None), None, TypeError, ["'NoneType'", "dict"]),
        (dict(config={CollidingKey(): 1}), None, INTERNAL, []),
        # filters
        (dict(config={"filters": {"include_frames": "src"}}), None, TypeError, ["'str'", "list"]),
        (dict(config={"filters": {"include_frames": ["src", 3]}}), None, TypeError, ["'int'", "string"]),
        (dict(config={"filters": {"include_frames": 5}}), None, TypeError, ["'int'", "sequence"]),
        (dict(config={"filters": {"include_frames": None}}), None, TypeError, ["'NoneType'", "sequence"]),
        (dict(config={"filters": {"ignore_frames": "src"}}), None, TypeError, ["'str'", "list"]),
        (dict(config={"filters": {"ignore_frames": [b"src"]}}), None, TypeError, ["'bytes'", "string"]),
        (dict(config={"filters": {"include_frames": ["a", 3], "ignore_frames": "b"}}), None, TypeError, ["'int'"]),
        # sqlite_busy_timeout
        (dict(config={"sqlite_busy_timeout": None}), None, TypeError, ["NoneType"]),
        (dict(config={"sqlite_busy_timeout": -1}), None, OverflowError, []),
        (dict(config={"sqlite_busy_timeout": 2**64}), None, OverflowError, []),
        (dict(config={"sqlite_busy_timeout": 2.5}), None, TypeError, ["float"]),
        (dict(config={"sqlite_busy_timeout": "60"}), None, TypeError, ["str"]),
        # memory_limit
        (dict(config={"memory_limit": -1}), None, OverflowError, []),
        (dict(config={"memory_limit": 2.5}), None, TypeError, ["float"]),
        (dict(config={"memory_limit": "256MB"}), None, TypeError, ["str"]),
        # budget
        (dict(config={"budget": -1}), None, OverflowError, []),
        (dict(config={"budget": "10k"}), None, TypeError, ["str"]),
        # one_trace_per_test
        (dict(one_trace_per_test=MISSING), None, AttributeError, ["one_trace_per_test"]),
        (dict(one_trace_per_test=0), None, TypeError, ["'int'", "bool"]),
        (dict(one_trace_per_test=None), None, TypeError, ["'NoneType'", "bool"]),
        (dict(one_trace_per_test="yes"), None, TypeError, ["'str'", "bool"]),
        # db_path, trace_id, source
        (dict(db_path=MISSING), None, AttributeError, ["db_path"]),
        (dict(db_path=UnprintablePath()), None, RuntimeError, ["no text for this path"]),
        (dict(trace_id=MISSING), None, AttributeError, ["trace_id"]),
        (dict(trace_id=None), None, TypeError, ["'NoneType'", "string"]),
        (dict(trace_id=b"trc_bytes"), None, TypeError, ["'bytes'", "string"]),
        (dict(source=MISSING), None, AttributeError, ["source"]),
        (dict(source=5), None, TypeError, ["'int'", "string"]),
        # Several faults at once: the first one read wins.
        (dict(config=[], db_path=MISSING), None, TypeError, ["'list'"]),
        (dict(config={"filters": {"include_frames": "x"}, "sqlite_busy_timeout": -1}), None, TypeError, ["list"]),
        (dict(config={"sqlite_busy_timeout": -1}, db_path=MISSING), None, OverflowError, []),
        (dict(db_path=MISSING), (), INTERNAL, ["load_plugin_data should return a list"]),
        (dict(db_path=MISSING), [{"co_names": ["render"]}], KeyError, ["path_fragment"]),
        (dict(db_path=UnprintablePath(), one_trace_per_test=0), None, RuntimeError, []),
        (dict(one_trace_per_test=0, trace_id=None), None, TypeError, ["'int'"]),
        (dict(trace_id=None, source=5), None, TypeError, ["'NoneType'"]),
    ],
)
def test_refused_configuration_installs_nothing(
    attributes, plugin_data, expected, fragments, profiler_with, monkeypatch, idle_hooks
):
    if plugin_data is not None:
        monkeypatch.setattr(vesk.plugins, "load_plugin_data", lambda config: plugin_data)
    profiler = profiler_with(**attributes)
    with pytest.raises(BaseException) as caught:
        _vesk.register_profiler(profiler)
    if expected is INTERNAL:
        assert not isinstance(caught.value, Exception)
        assert type(caught.value).__module__ == "vesk._vesk"
    else:
        assert type(caught.value) is expected
    for fragment in fragments:
        assert fragment in str(caught.value)
    assert sys.getprofile() is idle_hook
    assert threading.getprofile() is idle_hook
    assert not hasattr(profiler, "zorv_profiler")


@pytest.mark.parametrize(
    "config, attributes, expected",
    [
        ({}, {}, {"timeout": 60}),
        ({"sqlite_busy_timeout": 0}, {}, {"timeout": 0}),
        ({"sqlite_busy_timeout": True}, {}, {"timeout": 1}),
        ({"sqlite_busy_timeout": Index(7)}, {}, {"timeout": 7}),
        ({"sqlite_busy_timeout": 2**64 - 1}, {}, {"timeout": 2**64 - 1}),
        (ConfigDict(sqlite_busy_timeout=5), {}, {"timeout": 5}),
        ({}, {"db_path": pathlib.PurePosixPath("data/traces.sqlite3")}, {"db_path": "data/traces.sqlite3"}),
        ({}, {"db_path": None}, {"db_path": "None"}),
        ({}, {"db_path": Text("from __str__")}, {"db_path": "from __str__"}),
        ({}, {"trace_id": type("TraceId", (str,), {})("trc_SUB")}, {"trace_id": "trc_SUB"}),
    ],
    ids=[
        "timeout-default", "timeout-zero", "timeout-true", "timeout-index", "timeout-max", "config-dict-subclass",
        "db-path-object", "db-path-none", "db-path-str", "trace-id-str-subclass",
    ],
)
def test_configured_values_reach_the_save_call(config, attributes, expected, profiler_with, save_calls):
    profiler = profiler_with(config=config, **attributes)
    detached(profiler).save_request_in_db()
    [(args, kwargs)] = save_calls
    received = {"db_path": args[0], "trace_id": args[1], "timeout": kwargs["timeout"]}
    assert received == {"db_path": profiler.db_path, "trace_id": profiler.trace_id, "timeout": 60, **expected}
    assert [type(value) for value in received.values()] == [str, str, int]
    assert decode(kwargs["msgpack"])["trace_id"] == args[1]


@pytest.mark.parametrize("source", ["web", type("Source", (str,), {})("cli"), ""])
def test_source_reaches_the_document(source, profiler_with):
    vp = detached(profiler_with(source=source))
    assert decode(vp.build_trace())["meta"]["source"] == str(source)


def probe_records(profiler, value):
    """Registers `profiler`, traces one call of config_probe(value), returns its records."""
    _vesk.register_profiler(profiler)
    try:
        config_probe(value)
    finally:
        sys.setprofile(None)
    return records_named(decode(profiler.zorv_profiler.build_trace())["frames_of_interest"], "config_probe")


@pytest.mark.parametrize("flag", [False, True, NumpyBool(True)], ids=["false", "true", "numpy-bool"])
def test_one_trace_per_test_accepts_bools(flag, profiler_with):
    records = probe_records(profiler_with(one_trace_per_test=flag), 3)
    assert [r["event"] for r in records] == ["call", "return"]  # no test markers: nothing is cut


def test_one_trace_per_test_reports_a_failing_truth_value(profiler_with, idle_hooks):
    class Broken(NumpyBool):
        def __bool__(self):
            raise ValueError("ambiguous truth value")

    profiler = profiler_with(one_trace_per_test=type("numpy.bool_", (Broken,), {})(True))
    with pytest.raises(ValueError, match="ambiguous truth value"):
        _vesk.register_profiler(profiler)
    assert sys.getprofile() is idle_hook


@pytest.mark.parametrize(
    "main_thread, expected",
    [
        (None, "real"),
        (MainThreadWithNativeId(None), None),
        (MainThreadWithoutNativeId(), None),
        (MainThreadWithNativeId(Index(4242)), 4242),
    ],
    ids=["real", "native-id-none", "no-native-id", "native-id-index"],
)
def test_main_thread_id_is_read_at_registration(main_thread, expected, profiler_with, monkeypatch):
    if expected == "real":
        expected = threading.main_thread().native_id
    with monkeypatch.context() as patch:
        if main_thread is not None:
            patch.setattr(threading, "main_thread", lambda: main_thread)
        vp = detached(profiler_with())
    assert decode(vp.build_trace())["main_thread_id"] == expected


@pytest.mark.parametrize(
    "main_thread, expected",
    [(MainThreadFailingNativeId(), LookupError), (MainThreadWithNativeId("7"), TypeError)],
    ids=["native-id-raises", "native-id-str"],
)
def test_unreadable_main_thread_id_is_refused(main_thread, expected, profiler_with, monkeypatch, idle_hooks):
    monkeypatch.setattr(threading, "main_thread", lambda: main_thread)
    profiler = profiler_with()
    with pytest.raises(expected):
        _vesk.register_profiler(profiler)
    assert sys.getprofile() is idle_hook
    assert not hasattr(profiler, "zorv_profiler")


@pytest.fixture
def user_and_library_functions(tmp_path):
    """One function in a user file and one in a file that looks installed."""
    user = load_functions("def user_view():\n    return 1\n", str(tmp_path / "zq_user" / "views.py"))
    library = load_functions(
        "def library_helper():\n    return 2\n", str(tmp_path / "zq_env" / "site-packages" / "zq_pkg" / "mod.py")
    )
    return user["user_view"], library["library_helper"]


@pytest.mark.parametrize(
    "config, traced",
    [
        ({}, {"user_view"}),
        ({"filters": None}, {"user_view"}),
        ({"filters": {}}, {"user_view"}),
        ({"filters": {"include_frames": [], "ignore_frames": []}}, {"user_view"}),
        ({"filters": ["zq_env"]}, {"user_view"}),
        ({"filters": "zq_env"}, {"user_view"}),
        ({"filters": {"include_frames": ["zq_env"]}}, {"user_view", "library_helper"}),
        ({"filters": {"include_frames": ("zq_pkg",)}}, {"user_view", "library_helper"}),
        ({"filters": {"include_frames": [""]}}, {"user_view", "library_helper"}),
        ({"filters": {"ignore_frames": ("zq_user",)}}, set()),
        ({"filters": {"ignore_frames": ["nothing-matches", "zq_user"]}}, set()),
        (ConfigDict(filters={"include_frames": ["zq_env"]}), {"user_view", "library_helper"}),
    ],
    ids=[
        "absent", "none", "empty", "empty-lists", "list", "str", "include-list", "include-tuple",
        "include-empty-text", "ignore-tuple", "ignore-second-rule", "config-dict-subclass",
    ],
)
def test_filters_config(config, traced, user_and_library_functions, profiler_with):
    user_view, library_helper = user_and_library_functions
    profiler = profiler_with(config=config)
    _vesk.register_profiler(profiler)
    try:
        user_view()
        library_helper()
    finally:
        sys.setprofile(None)
    records = records_named(decode(profiler.zorv_profiler.build_trace())["frames_of_interest"],
                            "user_view", "library_helper")
    assert {r["co_name"] for r in records} == traced


@pytest.fixture
def marked_serializers(monkeypatch):
    """Serializers whose output tells which of the two was used."""
    monkeypatch.setattr(vesk.serialize, "dump_msgpack", lambda value: msgpack.packb("full"))
    monkeypatch.setattr(vesk.serialize, "dump_msgpack_lightweight_repr", lambda value: msgpack.packb("light"))


@pytest.mark.parametrize(
    "config, expected",
    [
        ({}, "full"),
        ({"lightweight_repr": False}, "full"),
        ({"lightweight_repr": True}, "light"),
        ({"lightweight_repr": NumpyBool(True)}, "light"),
        ({"lightweight_repr": NumpyBool(False)}, "full"),
        ({"lightweight_repr": 1}, "full"),
        ({"lightweight_repr": "yes"}, "full"),
        ({"lightweight_repr": None}, "full"),
    ],
    ids=["absent", "false", "true", "numpy-true", "numpy-false", "one", "yes", "none"],
)
def test_lightweight_repr_flag_selects_the_serializer(config, expected, profiler_with, marked_serializers):
    records = probe_records(profiler_with(config=config), 1)
    assert [(r["event"], r["arg"], r["locals"]) for r in records] == [
        ("call", expected, expected),
        ("return", expected, expected),
    ]


@pytest.mark.parametrize(
    "config, kept_apart",
    [
        ({}, False),
        ({"threading": False}, False),
        ({"threading": True}, True),
        ({"threading": NumpyBool(True)}, True),
        ({"threading": 1}, False),
        ({"threading": "yes"}, False),
        ({"threading": None}, False),
    ],
    ids=["absent", "false", "true", "numpy-true", "one", "yes", "none"],
)
def test_threading_flag_keeps_other_threads_apart(config, kept_apart, profiler_with):
    vp = detached(profiler_with(config=config))

    def hooked_thread():
        vp.register_threading_profiler(None, "call", None)
        try:
            config_probe(2)
        finally:
            sys.setprofile(None)

    thread = threading.Thread(target=hooked_thread)
    thread.start()
    thread.join(WAIT)
    assert not thread.is_alive()
    document = decode(vp.build_trace())
    in_frames = records_named(document["frames"].get(thread.native_id, []), "config_probe")
    in_main_list = records_named(document["frames_of_interest"], "config_probe")
    assert [r["event"] for r in (in_frames if kept_apart else in_main_list)] == ["call", "return"]
    assert (in_main_list if kept_apart else in_frames) == []
    assert {r["thread_native_id"] for r in in_frames + in_main_list} == {thread.native_id}
