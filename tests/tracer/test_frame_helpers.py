"""What records read from frames, threads and the clock: identifiers, paths,
qualified names, thread identity and timestamps."""
import json
import os
import random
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
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
STEP_SOURCE = "def step(value):\n    return value\n"


def all_records(document):
    records = list(document["frames_of_interest"])
    for stored in document["frames"].values():
        records.extend(stored)
    return records


def vesk_warnings(caplog):
    return [record for record in caplog.records if record.name == "vesk"]


def identifier_millis(identifier):
    """The ULID time field: the first ten base32 digits after the prefix."""
    millis = 0
    for digit in identifier[4:14]:
        millis = millis * 32 + CROCKFORD.index(digit)
    return millis


def assert_identifier(identifier, prefix, earliest_ms, latest_ms):
    assert isinstance(identifier, str)
    assert len(identifier) == 30, identifier
    assert identifier[:4] == prefix, identifier
    assert set(identifier[4:]) <= set(CROCKFORD), identifier
    assert identifier[4] in "01234567", identifier
    assert earliest_ms <= identifier_millis(identifier) <= latest_ms, identifier


def now_ms():
    return int(time.time() * 1000)


# ---------------------------------------------------------------------------
# Identifiers


def test_frame_ids_are_well_formed_and_unique_across_threads(trace_call):
    namespace = load_functions(STEP_SOURCE, "/srv/app/steps.py")
    threads_count, calls = 8, 250

    def work():
        for value in range(calls):
            namespace["step"](value)

    def run():
        threads = [threading.Thread(target=work, name=f"ids-{index}") for index in range(threads_count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    earliest = now_ms()
    document = trace_call(run, config={"threading": True}).document
    latest = now_ms()

    steps = records_named(all_records(document), "step")
    call_ids = [record["frame_id"] for record in steps if record["event"] == "call"]
    assert len(call_ids) == threads_count * calls
    assert len(set(call_ids)) == len(call_ids)
    for identifier in call_ids:
        assert_identifier(identifier, "frm_", earliest, latest + 1)
    assert {record["thread"] for record in steps} == {f"ids-{index}" for index in range(threads_count)}


def test_frame_ids_pair_up_across_many_interleaved_generators(trace_call):
    """Hundreds of generators suspended at once, resumed and finished in a
    shuffled order, with plain calls in between: each generator keeps one
    identifier across its runs, and every call's return carries its call's."""
    source = textwrap.dedent(
        """
        def counter(limit):
            for value in range(limit):
                yield step(value)

        def step(value):
            return value
        """
    )
    namespace = load_functions(source, "/srv/app/counters.py")
    order = random.Random(7)

    def run():
        generators = [namespace["counter"](3) for _ in range(300)]
        running = list(generators)
        while running:
            generator = order.choice(running)
            if next(generator, None) is None:
                running.remove(generator)

    records = records_named(all_records(trace_call(run).document), "counter", "step")
    counters = [record for record in records if record["co_name"] == "counter"]
    runs_by_id = {}
    for record in counters:
        runs_by_id.setdefault(record["frame_id"], []).append(record["event"])
    # Each generator: four runs (three values, then the end), each a call and a return.
    assert len(runs_by_id) == 300
    assert all(events == ["call", "return"] * 4 for events in runs_by_id.values())
    open_steps = []
    for record in (record for record in records if record["co_name"] == "step"):
        if record["event"] == "call":
            open_steps.append(record["frame_id"])
        else:
            assert record["frame_id"] == open_steps.pop()
    assert not open_steps
    step_ids = [record["frame_id"] for record in records if record["co_name"] == "step" and record["event"] == "call"]
    assert len(set(step_ids)) == len(step_ids) == 900
    assert not set(step_ids) & set(runs_by_id)


def test_trace_ids_made_at_test_start_are_well_formed_and_unique(make_profiler, monkeypatch):
    namespace = load_functions("def begin():\n    pass\n", "/srv/app/tests.py")
    monkeypatch.setattr(vesk.plugins, "load_plugin_data", lambda config: [{
        "co_names": ["begin"], "path_fragment": "/app/", "call_type": "start_test",
        "return_type": "begun", "events": ["call"]}])
    profiler = make_profiler(one_trace_per_test=True)
    trace_ids = []
    earliest = now_ms()
    with tracing(profiler) as traced:
        for _ in range(200):
            namespace["begin"]()
            trace_ids.append(decode(traced.build_trace())["trace_id"])
    latest = now_ms()
    assert len(set(trace_ids)) == len(trace_ids)
    assert profiler.trace_id not in trace_ids
    for identifier in trace_ids:
        assert_identifier(identifier, "trc_", earliest, latest + 1)


# ---------------------------------------------------------------------------
# Paths


@pytest.mark.parametrize(
    "cwd, file, expected",
    [
        ("proj", "proj/app/views.py", "app/views.py"),
        ("proj/app", "proj/app/views.py", "views.py"),
        ("pro", "proj/app/views.py", None),  # a directory whose name is a prefix is no parent
        ("proj/app", "proj/application/views.py", None),
        ("proj", "proj", ""),  # the file name is the working directory itself
        ("proj", "proj//app/views.py", "app/views.py"),
        ("proj", "proj/./app/views.py", "./app/views.py"),
        ("proj", "proj/../proj/app/views.py", "../proj/app/views.py"),
        ("proj/app/deeper", "proj/app/views.py", None),
    ],
    ids=["parent", "same-dir", "name-prefix", "component-prefix", "equal", "double-separator", "dot",
         "dot-dot", "file-above-cwd"],
)
def test_path_is_relative_to_working_directory_by_components(trace_call, monkeypatch, tmp_path, cwd, file,
                                                              expected):
    base = tmp_path.resolve()
    for directory in ("proj/app/deeper", "pro"):
        (base / directory).mkdir(parents=True, exist_ok=True)
    filename = f"{base}/{file}"
    namespace = load_functions(STEP_SOURCE, filename)
    monkeypatch.chdir(base / cwd)
    document = trace_call(lambda: namespace["step"](1)).document
    paths = [record["path"] for record in records_named(document["frames_of_interest"], "step")]
    shown = filename if expected is None else expected
    assert paths == [f"{shown}:1", f"{shown}:2"]


def test_path_from_root_directory_and_relative_file_names(trace_call, monkeypatch, tmp_path):
    absolute = load_functions(STEP_SOURCE, "/srv/app/views.py")
    relative = load_functions(STEP_SOURCE.replace("step", "relative_step"), "app/views.py")
    monkeypatch.chdir("/")

    def run():
        absolute["step"](1)
        relative["relative_step"](1)

    records = trace_call(run).records
    assert [record["path"] for record in records_named(records, "step")] == ["srv/app/views.py:1",
                                                                             "srv/app/views.py:2"]
    # A relative file name is not under an absolute working directory.
    assert [record["path"] for record in records_named(records, "relative_step")] == ["app/views.py:1",
                                                                                      "app/views.py:2"]


def test_path_follows_a_change_of_working_directory(trace_call, monkeypatch, tmp_path):
    base = tmp_path.resolve()
    (base / "proj" / "app").mkdir(parents=True)
    namespace = load_functions(STEP_SOURCE, f"{base}/proj/app/views.py")

    def run():
        monkeypatch.chdir(base / "proj")
        namespace["step"](1)
        monkeypatch.chdir(base / "proj" / "app")
        namespace["step"](2)

    records = trace_call(run).records
    assert [record["path"] for record in records_named(records, "step")] == [
        "app/views.py:1", "app/views.py:2", "views.py:1", "views.py:2"]


@pytest.mark.parametrize("change", ["os.chdir", "os.fchdir"])
def test_a_change_of_directory_in_another_thread_is_seen(trace_call, monkeypatch, tmp_path, change):
    # Another thread changes directory between two traced calls of this thread.
    base = tmp_path.resolve()
    (base / "proj" / "app").mkdir(parents=True)
    namespace = load_functions(STEP_SOURCE, f"{base}/proj/app/views.py")
    monkeypatch.chdir(base / "proj")

    def change_directory():
        if change == "os.chdir":
            os.chdir(base / "proj" / "app")
        else:
            descriptor = os.open(base / "proj" / "app", os.O_RDONLY)
            try:
                os.fchdir(descriptor)
            finally:
                os.close(descriptor)

    def run():
        namespace["step"](1)
        worker = threading.Thread(target=change_directory)
        worker.start()
        worker.join()
        namespace["step"](2)

    records = trace_call(run).records
    assert [record["path"] for record in records_named(records, "step")] == [
        "app/views.py:1", "app/views.py:2", "views.py:1", "views.py:2"]


def test_unreadable_working_directory_turns_tracing_off(tmp_path):
    script = textwrap.dedent(
        """
        import json, os, sys, tempfile
        sys.path.insert(0, sys.argv[1])
        from conftest import ProfilerObject, decode, load_functions
        from vesk import _vesk

        namespace = load_functions("def step(value):\\n    return value\\n", "/srv/app/steps.py")
        gone = tempfile.mkdtemp(dir=sys.argv[2])
        profiler = ProfilerObject()
        _vesk.register_profiler(profiler)
        namespace["step"](1)
        os.chdir(gone)
        os.rmdir(gone)
        namespace["step"](2)
        os.chdir(sys.argv[2])
        namespace["step"](3)
        sys.setprofile(None)
        records = decode(profiler.zorv_profiler.build_trace())["frames_of_interest"]
        print(json.dumps([[r["locals"]["value"], r["event"]] for r in records if r.get("co_name") == "step"]))
        """
    )
    done = subprocess.run([sys.executable, "-c", script, str(TESTS_DIR), str(tmp_path)], capture_output=True,
                          text=True, timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # What was recorded before stays; no path is made up, and later events are ignored.
    assert json.loads(done.stdout) == [[1, "call"], [1, "return"]]
    assert done.stderr.count("vesk: internal fault: Current directory is invalid") == 1


@pytest.mark.parametrize(
    "filename, include",
    [("<string>", ["<string>"]), ("<generated code>", []), ("<stdin>", [])],
)
def test_names_that_are_not_paths_are_kept(trace_call, filename, include):
    namespace = load_functions(STEP_SOURCE, filename)
    records = trace_call(lambda: namespace["step"](1), config={"filters": {"include_frames": include}}).records
    assert [record["path"] for record in records_named(records, "step")] == [f"{filename}:1", f"{filename}:2"]


# ---------------------------------------------------------------------------
# Qualified names

QUALNAME_SOURCE = """\
class Index:
    def get(self):
        return 1

def outer():
    def inner():
        return 2
    return inner()

square = lambda x: x * x
"""


def test_qualified_names_join_module_name_and_code_qualname(trace_call):
    namespace = {"__name__": "app.views"}
    code = compile(QUALNAME_SOURCE, "/srv/app/views.py", "exec")

    def run():
        exec(code, namespace)
        namespace["Index"]().get()
        namespace["outer"]()
        namespace["square"](3)

    records = trace_call(run).records
    names = {record["co_name"]: record["qualname"] for record in records
             if record["type"] == "frame" and record["path"].startswith("/srv/app/views.py")}
    assert names == {
        "<module>": "app.views.<module>",
        "Index": "app.views.Index",
        "get": "app.views.Index.get",
        "outer": "app.views.outer",
        "inner": "app.views.outer.<locals>.inner",
        "<lambda>": "app.views.<lambda>",
    }


def test_one_code_object_run_with_other_globals_takes_their_module_name(trace_call):
    code = compile(STEP_SOURCE, "/srv/app/views.py", "exec")
    first, second = {"__name__": "first.module"}, {"__name__": "second.module"}
    exec(code, first)
    exec(code, second)
    shared_code = first["step"].__code__
    assert second["step"].__code__ is shared_code

    def run():
        first["step"](1)
        second["step"](2)
        first["step"](3)

    records = records_named(trace_call(run).records, "step")
    assert [record["qualname"] for record in records] == [
        "first.module.step"] * 2 + ["second.module.step"] * 2 + ["first.module.step"] * 2


class Unprintable:
    def __str__(self):
        raise ValueError("no text for this name")


@pytest.mark.parametrize(
    "module_name, expected",
    [
        ("renamed.module", "renamed.module.step"),
        (42, "42.step"),
        ("app\udcffviews", "app\ufffd\ufffd\ufffdviews.step"),
        ("", ".step"),
    ],
    ids=["str", "int", "lone-surrogate", "empty"],
)
def test_module_name_comes_from_the_frame_globals(trace_call, module_name, expected):
    namespace = load_functions(STEP_SOURCE, "/srv/app/views.py")

    def run():
        namespace["step"](1)
        namespace["__name__"] = module_name
        namespace["step"](2)

    records = trace_call(run).records
    assert [record["qualname"] for record in records_named(records, "step")] == [
        "fixture_module.step", "fixture_module.step", expected, expected]


def test_unprintable_module_name_goes_to_the_unraisable_hook(trace_call, monkeypatch):
    namespace = load_functions(STEP_SOURCE, "/srv/app/views.py")
    name = Unprintable()
    namespace["__name__"] = name
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)

    records = trace_call(lambda: namespace["step"](1)).records
    assert [record["qualname"] for record in records_named(records, "step")] == [
        "<unprintable Unprintable object>.step"] * 2
    assert len(unraisable) == 2
    for report in unraisable:
        assert report.object is name
        assert report.exc_type is ValueError
        assert str(report.exc_value) == "no text for this name"


def test_missing_module_name_falls_back_to_the_file_name(trace_call, caplog):
    namespace = {}
    exec(compile(STEP_SOURCE, "/srv/app/views.py", "exec"), namespace)

    records = trace_call(lambda: namespace["step"](1)).records
    assert [(r["event"], r["qualname"]) for r in records_named(records, "step")] == [
        ("call", "/srv/app/views.py.step"), ("return", "/srv/app/views.py.step")]
    assert vesk_warnings(caplog) == []


# ---------------------------------------------------------------------------
# Threads and time


def run_in_thread(target, name):
    failures = []

    def guarded():
        try:
            target()
        except BaseException as error:  # surfaced in the test thread
            failures.append(error)

    thread = threading.Thread(target=guarded, name=name)
    thread.start()
    thread.join(timeout=60)
    assert not thread.is_alive()
    assert failures == []
    return thread


def test_records_carry_thread_name_and_native_id(trace_call):
    namespace = load_functions(STEP_SOURCE, "/srv/app/steps.py")
    native_ids = []

    def work():
        native_ids.append(threading.get_native_id())
        namespace["step"](1)

    document = trace_call(lambda: run_in_thread(work, "worker-7"),
                          config={"threading": True}).document
    steps = records_named(all_records(document), "step")
    assert [(r["thread"], r["thread_native_id"]) for r in steps] == [("worker-7", native_ids[0])] * 2
    # Records of a thread other than the main one are kept under its native id.
    assert records_named(document["frames"][native_ids[0]], "step") == steps


def test_renamed_thread_keeps_its_first_name_in_frame_records(trace_call, monkeypatch):
    namespace = load_functions(STEP_SOURCE, "/srv/app/steps.py")
    monkeypatch.setattr(vesk.plugins, "load_plugin_data", lambda config: [{
        "co_names": ["step"], "path_fragment": "/app/", "call_type": "step_call", "return_type": "step_return",
        "events": ["call"]}])

    def work():
        namespace["step"](1)
        threading.current_thread().name = "renamed"
        namespace["step"](2)

    document = trace_call(lambda: run_in_thread(work, "first"), config={"threading": True}).document
    records = all_records(document)
    assert {record["thread"] for record in records_named(records, "step")} == {"first"}
    # A plugin record asks for the thread's name when it is made.
    assert [record["thread"] for record in records if record["type"] == "step_call"] == ["first", "renamed"]


def test_thread_without_native_id(trace_call):
    namespace = load_functions(STEP_SOURCE, "/srv/app/steps.py")
    # The thread's code before its first traced call runs from an untraced library file.
    library = load_functions(
        "def start(step):\n"
        "    import threading\n"
        "    threading.current_thread()._native_id = None\n"
        "    step(1)\n",
        "/srv/venv/lib/python3.11/site-packages/helper.py")

    def run():
        thread = threading.Thread(target=library["start"], args=(namespace["step"],), name="no-native-id")
        thread.start()
        thread.join(timeout=60)
        assert not thread.is_alive()

    document = trace_call(run, config={"threading": True}).document
    steps = records_named(document["frames_of_interest"], "step")
    assert [(r["thread"], r["thread_native_id"]) for r in steps] == [("no-native-id", None)] * 2
    assert not any(records_named(stored, "step") for stored in document["frames"].values())


def test_timestamps_are_wall_clock_seconds(trace_call):
    namespace = load_functions(STEP_SOURCE, "/srv/app/steps.py")
    before = time.time()
    document = trace_call(lambda: namespace["step"](1)).document
    after = time.time()
    call, ret = records_named(document["frames_of_interest"], "step")
    for record in (call, ret):
        assert isinstance(record["timestamp"], float)
        assert before - 0.001 <= record["timestamp"] <= after + 0.001
    assert call["timestamp"] <= ret["timestamp"]
    assert before - 0.001 <= document["timestamp"] <= call["timestamp"]
