"""Plugins: loading the descriptions at registration, and the plugin records of claimed frames."""
import collections.abc
import json
import logging
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest
import vesk.plugins

from conftest import decode, load_functions, records_named, tracing

TESTS_DIR = Path(__file__).resolve().parents[1]  # where conftest.py lives
VIEWS = "/srv/app/views.py"
SOURCE = """\
def render(value):
    return value * 2

def outer(value):
    result = render(value)
    return result

def render_page(value):
    return value

def numbers():
    yield 1
    yield 2
"""
RENDER_LINE = 2  # the line render runs when it returns
OUTER_CALL_LINE = 5  # the line of outer that calls render

MISSING = object()


def describe(**entries):
    """A description claiming "render" under "/app/"; MISSING drops a key."""
    description = {
        "co_names": ["render"],
        "path_fragment": "/app/",
        "call_type": "render_call",
        "return_type": "render_return",
    }
    description.update(entries)
    return {key: value for key, value in description.items() if value is not MISSING}


@pytest.fixture
def use_plugins(monkeypatch):
    """Makes registration load the given descriptions; returns the configs it was called with."""

    def use(*descriptions):
        received = []

        def load_plugin_data(config):
            received.append(config)
            return list(descriptions)

        monkeypatch.setattr(vesk.plugins, "load_plugin_data", load_plugin_data)
        return received

    return use


@pytest.fixture
def views():
    return load_functions(SOURCE, VIEWS)


def of_types(records, *types):
    return [record for record in records if record["type"] in types]


def vesk_warnings(caplog):
    return [record for record in caplog.records if record.name == "vesk"]


def assert_not_registered(profiler):
    assert sys.getprofile() is None
    assert not hasattr(profiler, "zorv_profiler")


# ---------------------------------------------------------------------------
# Loading: faults of the companion package


def broken_loader(config):
    raise ValueError("plugin list unavailable")


@pytest.mark.parametrize(
    "break_plugins, fault_text, cause",
    [
        (lambda mp: mp.setitem(sys.modules, "vesk.plugins", None), "vesk.plugins should always be importable",
         "vesk.plugins"),
        (lambda mp: mp.delattr(vesk.plugins, "load_plugin_data"), "load_plugin_data should exist",
         "load_plugin_data"),
        (lambda mp: mp.setattr(vesk.plugins, "load_plugin_data", 42), "load_plugin_data should be callable",
         "'int' object is not callable"),
        (lambda mp: mp.setattr(vesk.plugins, "load_plugin_data", broken_loader),
         "load_plugin_data should be callable", "plugin list unavailable"),
        (lambda mp: mp.setattr(vesk.plugins, "load_plugin_data", lambda config: (describe(),)),
         "load_plugin_data should return a list", "'tuple'"),
        (lambda mp: mp.setattr(vesk.plugins, "load_plugin_data", lambda config: None),
         "load_plugin_data should return a list", "'NoneType'"),
    ],
    ids=["not-importable", "no-loader", "loader-not-callable", "loader-raises", "tuple", "none"],
)
def test_companion_package_faults_raise_internal_error(monkeypatch, capfd, make_profiler, break_plugins,
                                                       fault_text, cause):
    break_plugins(monkeypatch)
    profiler = make_profiler()
    with pytest.raises(BaseException) as raised:
        _register(profiler)
    error_type = raised.type
    assert error_type.__name__ == "InternalError"
    assert error_type.__module__ == "vesk._vesk"
    assert not issubclass(error_type, Exception)
    message = str(raised.value)
    assert message.startswith(fault_text + ": ")
    assert cause in message
    assert f"vesk: internal fault: {fault_text}" in capfd.readouterr().err
    assert_not_registered(profiler)


def _register(profiler):
    from vesk import _vesk

    try:
        _vesk.register_profiler(profiler)
    finally:
        # Only reached with a profile hook when registration wrongly succeeded.
        sys.setprofile(None)
        threading.setprofile(None)


# ---------------------------------------------------------------------------
# Loading: bad descriptions are ordinary errors, and no partial table survives


def build_context_raises(config):
    raise RuntimeError("context unavailable")


def failing_names():
    yield "render"
    raise LookupError("no more names")


@pytest.mark.parametrize(
    "descriptions, error_type, text",
    [
        ([describe(co_names=MISSING)], KeyError, "co_names"),
        ([describe(path_fragment=MISSING)], KeyError, "path_fragment"),
        ([describe(path_fragment=MISSING, call_type=MISSING)], KeyError, "path_fragment"),
        ([describe(call_type=MISSING)], KeyError, "call_type"),
        ([describe(return_type=MISSING)], KeyError, "return_type"),
        ([describe(path_fragment=None)], TypeError, "'NoneType' object cannot be converted to a string"),
        ([describe(call_type=3)], TypeError, "'int' object cannot be converted to a string"),
        ([describe(subtype=None)], TypeError, "'NoneType' object cannot be converted to a string"),
        ([describe(events="call")], TypeError, "a 'str' cannot be taken as a list"),
        ([describe(events=5)], TypeError, "'int' object cannot be converted to a sequence"),
        ([describe(events={"call"})], TypeError, "'set' object cannot be converted to a sequence"),
        ([describe(events=["call", 3])], TypeError, "'int' object cannot be converted to a string"),
        ([describe(build_context=lambda config: [])], TypeError, "'list' object cannot be converted to a dict"),
        ([describe(build_context=build_context_raises)], RuntimeError, "context unavailable"),
        # "build_context" runs before "co_names" is iterated.
        ([describe(co_names=None, build_context=build_context_raises)], RuntimeError, "context unavailable"),
        ([describe(co_names=None)], TypeError, "not iterable"),
        ([describe(co_names=["render", 7])], TypeError, "'int' object cannot be converted to a string"),
        ([describe(co_names=failing_names())], LookupError, "no more names"),
        ([["render"]], TypeError, "'list' object cannot be converted to a dict"),
        # A valid description ahead of a bad one does not leave a partial table.
        ([describe(), describe(co_names=["outer"], return_type=MISSING)], KeyError, "return_type"),
    ],
    ids=[
        "no-co_names", "no-path_fragment", "path_fragment-read-first", "no-call_type", "no-return_type",
        "path_fragment-none", "call_type-int", "subtype-none", "events-str", "events-int", "events-set",
        "events-item-int",
        "context-list", "context-raises", "context-before-names", "co_names-none", "co_names-int",
        "co_names-iterator-raises", "description-list", "valid-then-bad",
    ],
)
def test_bad_description_makes_registration_fail(use_plugins, make_profiler, descriptions, error_type, text):
    use_plugins(*descriptions)
    profiler = make_profiler()
    with pytest.raises(Exception) as raised:
        _register(profiler)
    assert raised.type is error_type
    assert text in str(raised.value)
    assert_not_registered(profiler)


def test_loader_and_context_builder_get_the_config_object(use_plugins, make_profiler, trace_call):
    built_from = []

    def build_context(config):
        built_from.append(config)
        return {}

    received = use_plugins(describe(build_context=build_context))
    profiler = make_profiler(config={"plugins": ["unused"], "sqlite_busy_timeout": 5})
    trace_call(lambda: None, profiler=profiler)
    assert len(received) == 1 and received[0] is profiler.config
    assert len(built_from) == 1 and built_from[0] is profiler.config


@pytest.mark.parametrize(
    "descriptions",
    [[], [{"co_names": []}], [{"co_names": ()}, {"co_names": [], "path_fragment": None, "events": "call"}]],
    ids=["no-descriptions", "empty-co_names", "empty-co_names-other-keys-unread"],
)
def test_descriptions_without_code_names_load_and_claim_nothing(use_plugins, trace_call, views, descriptions):
    use_plugins(*descriptions)
    records = trace_call(lambda: views["render"](1)).records
    assert [record["event"] for record in records_named(records, "render")] == ["call", "return"]
    assert [record for record in records if record["type"] != "frame"] == []


def test_str_co_names_give_one_processor_per_character(use_plugins, trace_call):
    namespace = load_functions(
        "def r():\n    pass\ndef e():\n    pass\ndef n():\n    pass\ndef d():\n    pass\n", VIEWS)
    use_plugins(describe(co_names="render", events=["call"],
                         process=lambda frame, event, arg, context: {"claimed": frame.f_code.co_name}))

    def run():
        for name in "rend":
            namespace[name]()

    records = trace_call(run).records
    assert [record["claimed"] for record in of_types(records, "render_call")] == ["r", "r", "e", "e", "n", "d"]


def test_list_and_description_subclasses_are_accepted(use_plugins, trace_call, views, monkeypatch):
    class Descriptions(list):
        pass

    class Description(dict):
        pass

    monkeypatch.setattr(vesk.plugins, "load_plugin_data", lambda config: Descriptions([Description(describe())]))
    records = trace_call(lambda: views["render"](1)).records
    assert [record["type"] for record in of_types(records, "render_call", "render_return")] == [
        "render_call", "render_return"]


def test_description_list_changed_while_loading(tmp_path):
    """A build_context that empties or extends the list: loading walks no further than either length allows."""
    script = textwrap.dedent(
        """
        import json, sys
        sys.path.insert(0, sys.argv[1])
        from conftest import ProfilerObject, decode, load_functions
        import vesk.plugins
        from vesk import _vesk

        namespace = load_functions("def render():\\n    pass\\ndef outer():\\n    pass\\n", "/srv/app/views.py")
        results = {}
        for mode in ("clear", "extend"):
            descriptions = []

            def build_context(config, descriptions=descriptions, mode=mode):
                if mode == "clear":
                    descriptions.clear()
                else:
                    descriptions.append(dict(base, co_names=["outer"], call_type="late"))
                return {}

            base = {"path_fragment": "/app/", "call_type": "early", "return_type": "ret"}
            descriptions.extend([dict(base, co_names=["render"], build_context=build_context),
                                 dict(base, co_names=["outer"], call_type="second")])
            vesk.plugins.load_plugin_data = lambda config, descriptions=descriptions: descriptions
            profiler = ProfilerObject()
            _vesk.register_profiler(profiler)
            namespace["render"]()
            namespace["outer"]()
            sys.setprofile(None)
            records = decode(profiler.zorv_profiler.build_trace())["frames_of_interest"]
            results[mode] = [r["type"] for r in records if r["type"] in ("early", "second", "late")]
        print(json.dumps(results))
        """
    )
    done = subprocess.run([sys.executable, "-c", script, str(TESTS_DIR)], capture_output=True, text=True,
                          timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    # Emptied: the walk stops after the first description.
    assert results["clear"] == ["early"]
    # Extended: the appended description lies beyond the length the walk began with.
    assert results["extend"] == ["early", "second"]


# ---------------------------------------------------------------------------
# Processing: which frames a processor claims


@pytest.mark.parametrize(
    "function, filename, description, claimed",
    [
        ("render", VIEWS, describe(), True),
        ("render", VIEWS, describe(path_fragment="app/views"), True),
        ("render", VIEWS, describe(path_fragment=""), True),
        ("render", VIEWS, describe(path_fragment="/App/"), False),
        ("render", VIEWS, describe(path_fragment="/srv/app/views.py/"), False),
        ("render", "/srv/other/views.py", describe(), False),
        ("render_page", VIEWS, describe(), False),
        ("render_page", VIEWS, describe(co_names=["render", "render_page"]), True),
        ("render", VIEWS, describe(co_names=["Render"]), False),
    ],
    ids=["name-and-fragment", "fragment-with-slash", "empty-fragment", "fragment-case", "fragment-longer",
         "other-file", "name-prefix", "second-name", "name-case"],
)
def test_processor_claims_by_exact_name_and_path_fragment(use_plugins, trace_call, function, filename,
                                                           description, claimed):
    namespace = load_functions(SOURCE, filename)
    use_plugins(description)
    records = trace_call(lambda: namespace[function](1)).records
    plugin_types = [record["type"] for record in of_types(records, "render_call", "render_return")]
    assert plugin_types == (["render_call", "render_return"] if claimed else [])
    assert [record["event"] for record in records_named(records, function)] == ["call", "return"]


def raise_value_error(frame, event, arg, context):
    raise ValueError("cannot decide")


@pytest.mark.parametrize(
    "call, claimed, warning",
    [
        (lambda frame, event, arg, context: True, True, None),
        (lambda frame, event, arg, context: False, False, None),
        (lambda frame, event, arg, context: 1, False, (TypeError, "'int' object cannot be converted to a bool")),
        (lambda frame, event, arg, context: None, False,
         (TypeError, "'NoneType' object cannot be converted to a bool")),
        (raise_value_error, False, (ValueError, "cannot decide")),
        (1, False, (TypeError, "'int' object is not callable")),
    ],
    ids=["true", "false", "one", "none", "raises", "not-callable"],
)
def test_call_result_decides_the_claim(use_plugins, trace_call, views, caplog, call, claimed, warning):
    use_plugins(describe(call=call))
    records = trace_call(lambda: views["render"](1)).records
    plugin_types = [record["type"] for record in of_types(records, "render_call", "render_return")]
    assert plugin_types == (["render_call", "render_return"] if claimed else [])
    # The frame's own records are made whatever the plugin does.
    assert [record["event"] for record in records_named(records, "render")] == ["call", "return"]
    warnings = vesk_warnings(caplog)
    if warning is None:
        assert warnings == []
        return
    error_type, text = warning
    assert [(w.args[0], w.args[1], w.args[2]) for w in warnings] == [(VIEWS, "render", "call"),
                                                                      (VIEWS, "render", "return")]
    for logged in warnings:
        assert logged.levelno == logging.WARNING
        assert logged.msg.startswith("Unexpected exception in Zorv.\n")
        assert logged.args[3] == "{value: int}"  # the locals outlined: names and types, no values
        assert isinstance(logged.exc_info[1], error_type)
        assert text in str(logged.exc_info[1])


def test_failing_processor_does_not_stop_the_next_one(use_plugins, trace_call, views, caplog):
    use_plugins(describe(call=raise_value_error),
                describe(call_type="second_call", return_type="second_return"))
    records = trace_call(lambda: views["render"](1)).records
    render_records = [r for r in records if r["type"] in ("second_call", "second_return")
                      or (r["type"] == "frame" and r["co_name"] == "render")]
    assert [(r["type"], r.get("event")) for r in render_records] == [
        ("second_call", None), ("frame", "call"), ("frame", "return"), ("second_return", None)]
    assert len(vesk_warnings(caplog)) == 2


@pytest.mark.parametrize(
    "events, produced",
    [
        (MISSING, ["render_call", "render_return"]),
        (None, ["render_call", "render_return"]),
        (["call"], ["render_call"]),
        (("return",), ["render_return"]),
        ([], []),
        (["Call", "RETURN"], []),
    ],
    ids=["absent", "none", "call-only", "return-tuple", "empty", "case-differs"],
)
def test_events_limit_records_but_call_always_runs(use_plugins, trace_call, views, events, produced):
    asked = []

    def call(frame, event, arg, context):
        asked.append(event)
        return True

    use_plugins(describe(events=events, call=call))
    records = trace_call(lambda: views["render"](1)).records
    assert [record["type"] for record in of_types(records, "render_call", "render_return")] == produced
    assert asked == ["call", "return"]


# ---------------------------------------------------------------------------
# Processing: the plugin record


def test_record_entries_and_their_order(use_plugins, trace_call, views):
    use_plugins(describe(subtype="template",
                         process=lambda frame, event, arg, context: {"seen_arg": arg, "seen_event": event}))
    before = time.time()
    records = trace_call(lambda: views["outer"](3)).records
    after = time.time()

    call, ret = of_types(records, "render_call", "render_return")
    fixed = ["frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type", "subtype"]
    assert list(call) == fixed + ["seen_arg", "seen_event"]
    assert list(ret) == fixed + ["seen_arg", "seen_event"]
    for record in (call, ret):
        assert record["thread"] == threading.current_thread().name
        assert record["thread_native_id"] == threading.get_native_id()
        assert isinstance(record["timestamp"], float)
        assert before - 0.001 <= record["timestamp"] <= after + 0.001
        assert record["subtype"] == "template"
    assert call["timestamp"] <= ret["timestamp"]
    assert (call["seen_arg"], call["seen_event"]) == (None, "call")
    assert (ret["seen_arg"], ret["seen_event"]) == (6, "return")

    outer = records_named(records, "outer")[0]
    render = records_named(records, "render")[0]
    # On "call" the enclosing traced frame is outer, at the line calling render.
    assert call["user_code_call_site"] == {"call_frame_id": outer["frame_id"], "line_number": OUTER_CALL_LINE}
    assert list(call["user_code_call_site"]) == ["call_frame_id", "line_number"]
    # On "return" the stack still holds render itself on top.
    assert ret["user_code_call_site"] == {"call_frame_id": render["frame_id"], "line_number": RENDER_LINE}


def test_record_without_subtype_or_process_has_fixed_entries_only(use_plugins, trace_call, views):
    use_plugins(describe())
    records = trace_call(lambda: views["render"](1)).records
    call, ret = of_types(records, "render_call", "render_return")
    fixed = ["frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type"]
    assert list(call) == fixed and list(ret) == fixed
    # render is called from this test's own (traced) frame.
    assert call["user_code_call_site"]["call_frame_id"].startswith("frm_")


def test_plugin_frame_id_pairs_call_and_return(use_plugins, trace_call, views):
    use_plugins(describe(), describe(call_type="second_call", return_type="second_return"))
    records = trace_call(lambda: views["render"](1)).records
    order = [r for r in records if r["type"] != "frame" or r["co_name"] == "render"]
    assert [(r["type"], r.get("event")) for r in order] == [
        ("render_call", None), ("second_call", None), ("frame", "call"),
        ("frame", "return"), ("second_return", None), ("render_return", None)]
    first_call, second_call, frame_call, frame_return, second_return, first_return = order
    assert first_call["frame_id"] == first_return["frame_id"]
    assert second_call["frame_id"] == second_return["frame_id"]
    assert len({first_call["frame_id"], second_call["frame_id"], frame_call["frame_id"]}) == 3
    assert frame_call["frame_id"] == frame_return["frame_id"]


def test_each_resumption_of_a_generator_gets_a_new_plugin_frame_id(use_plugins, trace_call, views):
    use_plugins(describe(co_names=["numbers"], call_type="step", return_type="yielded"))
    records = trace_call(lambda: list(views["numbers"]())).records
    steps = of_types(records, "step", "yielded")
    assert [record["type"] for record in steps] == ["step", "yielded"] * 3
    call_ids = [record["frame_id"] for record in steps[0::2]]
    return_ids = [record["frame_id"] for record in steps[1::2]]
    assert call_ids == return_ids
    assert len(set(call_ids)) == 3


def test_return_without_recorded_call_gets_an_unremembered_id(use_plugins, trace_call, views):
    # Claimed only on "return": no identifier was stored at "call".
    use_plugins(describe(call=lambda frame, event, arg, context: event == "return"))

    def run():
        views["render"](1)
        views["render"](2)

    records = trace_call(run).records
    returns = of_types(records, "render_return")
    assert len(returns) == 2
    ids = [record["frame_id"] for record in returns]
    assert all(len(frame_id) == 30 and frame_id.startswith("frm_") for frame_id in ids)
    assert ids[0] != ids[1]


class Extra(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, **entries):
        self._entries = entries

    def __getitem__(self, key):
        return self._entries[key]

    def __iter__(self):
        return iter(self._entries)

    def __len__(self):
        return len(self._entries)


FIXED_ORDER = ["frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type"]


@pytest.mark.parametrize(
    "result, expected_keys, expected_entries",
    [
        ({"extra": 1}, FIXED_ORDER + ["extra"], {"extra": 1, "type": "render_call"}),
        (Extra(extra=[1, 2], more="m"), FIXED_ORDER + ["extra", "more"], {"extra": [1, 2], "more": "m"}),
        ({"type": "rendered", "note": "n"}, FIXED_ORDER + ["note"], {"type": "rendered"}),
        ({"frame_id": "mine", "thread": "t"}, FIXED_ORDER, {"frame_id": "mine", "thread": "t"}),
        ({}, FIXED_ORDER, {"type": "render_call"}),
    ],
    ids=["dict", "mapping", "type-replaced", "fixed-replaced", "empty"],
)
def test_process_result_is_merged_into_the_record(use_plugins, trace_call, views, caplog, result,
                                                  expected_keys, expected_entries):
    use_plugins(describe(events=["call"], process=lambda frame, event, arg, context: result))
    records = trace_call(lambda: views["render"](1)).records
    expected_type = expected_entries.get("type", "render_call")
    (record,) = of_types(records, expected_type)
    assert list(record) == expected_keys
    for key, value in expected_entries.items():
        assert record[key] == value
    assert vesk_warnings(caplog) == []


class BrokenMapping(Extra):
    def __getitem__(self, key):
        raise RuntimeError("unreadable entry")


def raise_lookup_error(frame, event, arg, context):
    raise LookupError("nothing to add")


@pytest.mark.parametrize(
    "process, error_type, text",
    [
        (lambda frame, event, arg, context: [("extra", 1)], TypeError,
         "'list' object cannot be converted to a mapping"),
        (lambda frame, event, arg, context: None, TypeError, "'NoneType' object cannot be converted to a mapping"),
        (lambda frame, event, arg, context: {"type": 5}, TypeError, "'int' object cannot be converted to a string"),
        (lambda frame, event, arg, context: BrokenMapping(extra=1), RuntimeError, "unreadable entry"),
        (raise_lookup_error, LookupError, "nothing to add"),
        ("not callable", TypeError, "'str' object is not callable"),
    ],
    ids=["list-of-pairs", "none", "int-type", "mapping-fails", "raises", "not-callable"],
)
def test_failing_process_is_reported_and_makes_no_record(use_plugins, trace_call, views, caplog, process,
                                                         error_type, text):
    use_plugins(describe(events=["call"], process=process),
                describe(events=["call"], call_type="second_call"))
    records = trace_call(lambda: views["render"](1)).records
    assert [r["type"] for r in records if r["type"] != "frame"] == ["second_call"]
    assert [record["event"] for record in records_named(records, "render")] == ["call", "return"]
    (warning,) = vesk_warnings(caplog)
    assert warning.args[:3] == (VIEWS, "render", "call")
    assert isinstance(warning.exc_info[1], error_type)
    assert text in str(warning.exc_info[1])


def test_record_type_set_by_process_drives_test_markers(use_plugins, make_profiler, views):
    """The type after the merge is the one the record store sees."""
    use_plugins(describe(events=["call"], process=lambda frame, event, arg, context: {"type": "start_test"}))
    profiler = make_profiler(one_trace_per_test=True)

    def run():
        views["outer"](1)

    with tracing(profiler) as traced:
        run()
    document = decode(traced.build_trace())
    assert document["trace_id"] != profiler.trace_id
    assert document["trace_id"].startswith("trc_") and len(document["trace_id"]) == 30
    # Everything before the marker was thrown away; the marker opens the new trace.
    records = document["frames_of_interest"]
    assert records[0]["type"] == "start_test"
    assert [r["co_name"] for r in records if r["type"] == "frame"][:1] == ["render"]
    assert records_named(records, "outer")[-1]["event"] == "return"
    assert not [r for r in records_named(records, "outer") if r["event"] == "call"]


def test_frames_rejected_by_filters_still_get_plugin_records(use_plugins, trace_call):
    library = load_functions(SOURCE, "/srv/venv/lib/python3.11/site-packages/pkg/render.py")
    use_plugins(describe(path_fragment="/pkg/"))
    records = trace_call(lambda: library["render"](1)).records
    assert [record["type"] for record in of_types(records, "render_call", "render_return")] == [
        "render_call", "render_return"]
    assert records_named(records, "render") == []


def test_context_is_shared_across_events_and_code_names(use_plugins, trace_call, views):
    context = {"count": 0}
    seen = []

    def call(frame, event, arg, given):
        seen.append(given)
        return True

    def process(frame, event, arg, given):
        seen.append(given)
        given["count"] = given.get("count", 0) + 1
        return {"count": given["count"]}

    use_plugins(describe(co_names=["render", "outer"], call=call, process=process,
                         build_context=lambda config: context),
                describe(call_type="other_call", return_type="other_return", call=call, process=process))
    records = trace_call(lambda: views["outer"](2)).records

    counted = of_types(records, "render_call", "render_return")
    assert [record["count"] for record in counted] == [1, 2, 3, 4]
    own = [given for given in seen if given is context]
    fresh = [given for given in seen if given is not context]
    assert len(own) == 8
    # The description without build_context gets one dict of its own, the same on every call.
    assert len(fresh) == 4 and all(given is fresh[0] for given in fresh)
    assert [record["count"] for record in of_types(records, "other_call", "other_return")] == [1, 2]


def test_plugin_records_use_the_lightweight_serializer_when_configured(use_plugins, trace_call, views,
                                                                      monkeypatch):
    import vesk.serialize

    full, light = vesk.serialize.dump_msgpack, vesk.serialize.dump_msgpack_lightweight_repr
    used = []

    def recording(kind, dump):
        def record(value):
            if isinstance(value, dict) and value.get("type") in ("render_call", "render_return"):
                used.append((kind, value["type"]))
            return dump(value)

        return record

    monkeypatch.setattr(vesk.serialize, "dump_msgpack", recording("full", full))
    monkeypatch.setattr(vesk.serialize, "dump_msgpack_lightweight_repr", recording("light", light))
    use_plugins(describe())
    records = trace_call(lambda: views["render"](1), config={"lightweight_repr": True}).records
    assert used == [("light", "render_call"), ("light", "render_return")]
    assert [r["type"] for r in of_types(records, "render_call", "render_return")] == ["render_call",
                                                                                      "render_return"]


# ---------------------------------------------------------------------------
# Threads: plugin code that lets other threads run


DEADLOCK_SCRIPT = textwrap.dedent(
    """
    import json, os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    from conftest import ProfilerObject, decode, load_functions
    import vesk.plugins
    from vesk import _vesk

    OUT = sys.argv[2]
    THREADS, CALLS = 4, 40

    def claim(frame, event, arg, context):
        time.sleep(0.001)
        return True

    def process(frame, event, arg, context):
        name = threading.current_thread().name
        with open(os.path.join(OUT, name), "a") as out:
            out.write(f"{event} {frame.f_locals['value']}\\n")
        return {"value": frame.f_locals["value"], "by": name}

    vesk.plugins.load_plugin_data = lambda config: [{
        "co_names": ["render"], "path_fragment": "/app/", "call_type": "render_call",
        "return_type": "render_return", "call": claim, "process": process}]
    namespace = load_functions("def render(value):\\n    return value\\n", "/srv/app/views.py")

    def work():
        for value in range(CALLS):
            namespace["render"](value)

    profiler = ProfilerObject(config={"threading": True})
    _vesk.register_profiler(profiler)
    threads = [threading.Thread(target=work, name=f"worker-{index}") for index in range(THREADS)]
    for thread in threads:
        thread.start()
    work()
    for thread in threads:
        thread.join()
    sys.setprofile(None)
    threading.setprofile(None)
    document = decode(profiler.zorv_profiler.build_trace())
    records = list(document["frames_of_interest"])
    for stored in document["frames"].values():
        records.extend(stored)
    plugin = [[r["type"], r["thread"], r["by"], r["value"]] for r in records if r["type"] != "frame"]
    frames = [[r["event"], r["thread"], r["locals"]["value"]] for r in records
              if r["type"] == "frame" and r["co_name"] == "render"]
    print(json.dumps({"plugin": plugin, "frames": frames, "calls": CALLS,
                      "threads": ["MainThread"] + [t.name for t in threads]}))
    """
)


def test_threads_running_plugin_code_do_not_deadlock(tmp_path):
    try:
        done = subprocess.run([sys.executable, "-c", DEADLOCK_SCRIPT, str(TESTS_DIR), str(tmp_path)],
                              capture_output=True, text=True, timeout=180, cwd=tmp_path)
    except subprocess.TimeoutExpired:
        pytest.fail("threads running plugin code did not finish: deadlock")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    values = range(result["calls"])
    expected_plugin = sorted([kind, thread, thread, value] for thread in result["threads"] for value in values
                             for kind in ("render_call", "render_return"))
    assert sorted(result["plugin"]) == expected_plugin
    expected_frames = sorted([event, thread, value] for thread in result["threads"] for value in values
                             for event in ("call", "return"))
    assert sorted(result["frames"]) == expected_frames
    for thread in result["threads"]:
        lines = (tmp_path / thread).read_text().splitlines()
        assert sorted(lines) == sorted(f"{event} {value}" for value in values for event in ("call", "return"))


FORK_SCRIPT = textwrap.dedent(
    """
    import os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    from conftest import ProfilerObject, decode, load_functions
    import vesk.plugins
    from vesk import _vesk

    inside, leave = threading.Event(), threading.Event()

    def claim(frame, event, arg, context):
        # The worker stays inside plugin code, holding the plugin table, while the main thread forks.
        if threading.current_thread().name == "holder" and event == "call":
            inside.set()
            leave.wait(30)
        return True

    vesk.plugins.load_plugin_data = lambda config: [{
        "co_names": ["render"], "path_fragment": "/app/", "call_type": "render_call",
        "return_type": "render_return", "call": claim}]
    render = load_functions("def render(value):\\n    return value\\n", "/srv/app/views.py")["render"]

    profiler = ProfilerObject(config={"threading": True})
    _vesk.register_profiler(profiler)
    holder = threading.Thread(target=render, args=("holder",), name="holder")
    holder.start()
    assert inside.wait(30)
    child = os.fork()
    if child == 0:
        render("child")
        sys.setprofile(None)
        records = decode(profiler.zorv_profiler.build_trace())["frames_of_interest"]
        made = [(r["type"], r["locals"]["value"] if r["type"] == "frame" else None) for r in records
                if r["type"] == "frame" and r["co_name"] == "render" or r["type"].startswith("render_")]
        os._exit(0 if made == [("render_call", None), ("frame", "child"), ("frame", "child"),
                                 ("render_return", None)] else 3)
    leave.set()
    holder.join()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            sys.exit(os.waitstatus_to_exitcode(status))
        time.sleep(0.05)
    os.kill(child, 9)
    sys.exit("the forked child hung on the plugin table taken before the fork")
    """
)


def test_forked_child_is_not_blocked_by_a_holder_left_in_the_parent(tmp_path):
    try:
        done = subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(TESTS_DIR)],
                              capture_output=True, text=True, timeout=180, cwd=tmp_path)
    except subprocess.TimeoutExpired:
        pytest.fail("the forked child hung")
    assert done.returncode == 0, done.stderr
