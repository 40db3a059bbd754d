"""Which frames get a frame record: the built-in file-name rules, the attrs caller
rule and the configured include and ignore rules, seen through real traced frames."""
import pytest

from conftest import decode, load_functions, records_named, tracing

TARGET_SOURCE = "def target(tag):\n    return tag\n"

# A helper that hands control to the function it is given; compiled under the
# file names of the calling frames in the attrs caller cases.
CALLER_SOURCE = "def via(function, *args):\n    return function(*args)\n"


def traced_events(document, tag="run"):
    """Events of the `target` frame records whose call carried `tag`, in a decoded document."""
    records = records_named(document["frames_of_interest"], "target")
    return [r["event"] for r in records if r["locals"] == {"tag": tag}]


def traced(trace_call, filename, config, call=None):
    """Whether `target`, compiled under `filename`, gets its call and return records."""
    namespace = load_functions(TARGET_SOURCE, filename)
    result, document = trace_call(call or (lambda f, tag: f(tag)), namespace["target"], "run", config=config)
    assert result == "run"
    events = traced_events(document)
    assert events in ([], ["call", "return"])
    return events == ["call", "return"]


def rules(include=None, ignore=None):
    filters = {}
    if include is not None:
        filters["include_frames"] = include
    if ignore is not None:
        filters["ignore_frames"] = ignore
    return {"filters": filters}


FILENAME_CASES = [
    # user code
    ("/p/app/views.py", {}, True),
    # the standard library and installed packages
    ("/x/lib/python3.11/json/a.py", {}, False),
    ("/opt/mylib/python3/a.py", {}, False),  # "lib/python" has no leading separator
    ("/v/site-packages/p/a.py", {}, False),
    ("/v/sitepackages/p/a.py", {}, True),
    ("/c/msys/x64/lib/a.py", {}, False),
    ("/opt/python/tools/lib/a.py", {}, False),
    ("/opt/lib/tools/python/a.py", {}, False),  # either order
    ("/opt/Python/x/Lib/a.py", {}, False),
    ("/opt/python/a.py", {}, True),  # a python directory alone is not enough
    ("/opt/lib/a.py", {}, True),  # nor a lib directory alone
    ("/opt/python311/lib/a.py", {}, True),  # python311 is not a python directory
    ("/p/src/LIB/PYTHON/x.py", {}, True),  # case-sensitive
    ("/p/src/SITE-PACKAGES/x.py", {}, True),
    # frozen modules
    ("<frozen importlib._bootstrap>", {}, False),
    ("<frozen>", {}, True),
    # the tracer's own package
    ("/p/vesk/db.py", {}, False),
    ("/p/vesk/__init__.py", {}, False),
    ("/p/vesk/filters/x.py", {}, False),
    ("/p/vesk/version.py", {}, False),
    ("/p/vesk/plugins/x.py", {}, True),
    ("/p/vesk/dbx.py", {}, True),
    ("/p/myvesk/db.py", {}, True),
    # code compiled from strings
    ("<string>", {}, False),
    ("/p/app/<string>.py", {}, False),
    ("<strings>", {}, True),
    # pytest's match expressions: the exact text only
    ("<pytest match expression>", {}, False),
    ("<pytest match expression> ", {}, True),
    # attrs generated code: the prefix only
    ("<attrs generated init a.B>", {}, False),
    ("<attrs generated", {}, False),
    ("x<attrs generated init a.B>", {}, True),
    ("<attrs generate", {}, True),
    # include rules override every other rule
    ("/v/site-packages/p/a.py", rules(include=["site-packages/p"]), True),
    ("/x/lib/python3.11/json/a.py", rules(include=["json/"]), True),
    ("<frozen importlib._bootstrap>", rules(include=["importlib"]), True),
    ("/p/vesk/db.py", rules(include=["vesk/db"]), True),
    ("<string>", rules(include=["<string>"]), True),
    ("<pytest match expression>", rules(include=["match"]), True),
    ("<attrs generated init a.B>", rules(include=["a.B"]), True),
    ("/p/app/views.py", rules(include=["app/"], ignore=["app/"]), True),
    ("/p/app/views.py", rules(include=["nothing", "views"], ignore=["views"]), True),
    ("/v/site-packages/p/a.py", rules(include=["other"]), False),
    # an empty include text matches every file
    ("/x/lib/python3.11/json/a.py", rules(include=[""]), True),
    ("<frozen importlib._bootstrap>", rules(include=[""], ignore=[""]), True),
    # ignore rules
    ("/p/app/views.py", rules(ignore=["app/"]), False),
    ("/p/app/views.py", rules(ignore=["other", "views.py"]), False),
    ("/p/app/views.py", rules(ignore=["APP/"]), True),
    ("/p/app/views.py", rules(ignore=["other"]), True),
    ("/p/app/views.py", rules(ignore=[""]), False),
    ("/p/app/views.py", rules(include=["app/"], ignore=[""]), True),
    ("/p/other/views.py", rules(include=["app/"], ignore=[""]), False),
    # configured texts are used as they are
    ("/p/venv/Lib/a.py", {}, True),
    ("/p/venv/Lib/a.py", rules(ignore=["venv/Lib"]), False),
    ("/p/venv\\Lib\\a.py", rules(ignore=["venv/Lib"]), True),
    ("/p/venv\\Lib\\a.py", rules(ignore=["venv\\Lib"]), False),
    ("/v/site-packages/p/a.py", rules(include=["venv/Lib"]), False),
    # an unusable filters value or a missing list means no rules
    ("/p/app/views.py", {"filters": None}, True),
    ("/p/app/views.py", {"filters": {"ignore_frames": ["zzz"]}}, True),
]


@pytest.mark.parametrize("filename, config, expected", FILENAME_CASES)
def test_file_name_rules(trace_call, filename, config, expected):
    assert traced(trace_call, filename, config) is expected


def call_from(trace_call, caller_files, config=None):
    """Traces `target` (a user file) reached through helpers compiled under
    `caller_files`, outermost first; returns whether `target` was traced."""
    helpers = [load_functions(CALLER_SOURCE, name)["via"] for name in caller_files]

    def call(target, tag):
        # helpers[0] calls helpers[1] ... which calls target: no frame in between.
        return helpers[0](*helpers[1:], target, tag)

    return traced(trace_call, "/p/app/user.py", config or {}, call)


@pytest.mark.parametrize(
    "caller_files, expected",
    [
        (["/v/site-packages/attr/_make.py"], False),
        (["/p/attr/_make.py"], False),
        (["/p/xattr/_make.py"], False),  # only the last 13 characters count
        (["/p/attrs/_make.py"], True),
        (["/p/attr/_make.pyc"], True),
        (["/p/attr/make.py"], True),
        (["/p/app/helpers.py"], True),
        # the attrs file further up than the direct caller does not count
        (["/p/attr/_make.py", "/p/app/helpers.py"], True),
        # a caller without a file name sends the check one frame further up
        (["/p/attr/_make.py", ""], False),
        (["/p/app/helpers.py", ""], True),
        (["", ""], True),
        # ... and no further than that
        (["/p/attr/_make.py", "", ""], True),
    ],
)
def test_attrs_caller_rule(trace_call, caller_files, expected):
    assert call_from(trace_call, caller_files) is expected


def test_include_rule_overrides_the_attrs_caller_rule(trace_call):
    assert call_from(trace_call, ["/p/attr/_make.py"], rules(include=["app/user"])) is True
    assert call_from(trace_call, ["/p/attr/_make.py"], rules(include=["attr/_make"])) is False


def test_attrs_caller_rule_is_decided_per_call(make_profiler):
    # The same file is user code when called directly and generated code when
    # called from attrs: a verdict remembered per file must not mix them up.
    target = load_functions(TARGET_SOURCE, "/p/app/user.py")["target"]
    via_attrs = load_functions(CALLER_SOURCE, "/p/attr/_make.py")["via"]
    profiler = make_profiler()
    with tracing(profiler) as zorv:
        target("direct-1")
        via_attrs(target, "from-attrs")
        target("direct-2")
    document = decode(zorv.build_trace())
    assert traced_events(document, "direct-1") == ["call", "return"]
    assert traced_events(document, "from-attrs") == []
    assert traced_events(document, "direct-2") == ["call", "return"]


@pytest.mark.parametrize(
    "filename, rounds",
    [
        ("/p/app/shared.py", [(rules(ignore=["app/shared"]), False), ({}, True), (rules(ignore=["app/"]), False),
                              (rules(include=["shared"], ignore=["app/"]), True)]),
        ("/v/site-packages/p/shared.py", [({}, False), (rules(include=["p/shared"]), True), ({}, False)]),
    ],
    ids=["user-file", "library-file"],
)
def test_verdict_follows_the_rules_of_each_profiler(filename, rounds, make_profiler):
    # One code object, so one file name object, seen by profilers with
    # different rules one after the other.
    target = load_functions(TARGET_SOURCE, filename)["target"]
    for config, traced in rounds:
        with tracing(make_profiler(config=config)) as zorv:
            target("run")
        assert (traced_events(decode(zorv.build_trace())) == ["call", "return"]) is traced, config
