"""The pure-Python side of vesk: value encoding, plugin lookup, commit reading."""
import shutil
import subprocess
import sys
import textwrap

import msgpack
import pytest

from vesk import git, plugins, serialize

SERIALIZERS = [serialize.dump_msgpack, serialize.dump_msgpack_lightweight_repr]
SERIALIZER_IDS = ["dump_msgpack", "lightweight"]


def only_value(data):
    """The single MessagePack value that `data` holds; fails unless it is exactly one."""
    assert type(data) is bytes
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data)
    values = list(unpacker)
    assert len(values) == 1, values
    assert unpacker.tell() == len(data)
    return values[0]


# ---------------------------------------------------------------- serialize


class ReprRaises:
    def __repr__(self):
        raise RuntimeError("no repr for you")


class ReprNotStr:
    def __repr__(self):
        return 42


class LenRaises(list):
    def __len__(self):
        raise RuntimeError("no len")


class IterRaises(set):
    def __iter__(self):
        raise RuntimeError("no iteration")


class UnprintableKey:
    def __hash__(self):
        return 7

    def __repr__(self):
        raise ValueError("no key repr")


def cyclic_list():
    items = [1, "two"]
    items.append(items)
    return items


def cyclic_dict():
    mapping = {"name": "node"}
    mapping["self"] = mapping
    mapping[("tuple", "key")] = [mapping]
    return mapping


def nested(depth, make):
    root = current = make()
    for _ in range(depth):
        child = make()
        if isinstance(current, list):
            current.append(child)
        else:
            current["k"] = child
        current = child
    return root


AWKWARD = {
    "none": lambda: None,
    "bools": lambda: [True, False],
    "int-2**64": lambda: 1 << 64,
    "int-below-int64": lambda: -(1 << 63) - 1,
    "int-huge": lambda: 10 ** 5000,
    "int-2**100000": lambda: 1 << 100_000,
    "nan": lambda: float("nan"),
    "inf-list": lambda: [float("inf"), float("-inf"), -0.0],
    "lone-surrogates": lambda: "a\ud800b\udfff",
    "surrogate-key": lambda: {"\udcff": "\ud800"},
    "bytes": lambda: b"\x00\xff" * 10,
    "bytearray-large": lambda: bytearray(200_000),
    "cyclic-list": cyclic_list,
    "cyclic-dict": cyclic_dict,
    "non-str-keys": lambda: {1: "a", (1, 2): "b", None: "c", b"k": "d", frozenset(): "e", 2.5: "f"},
    "repr-raises": ReprRaises,
    "repr-not-str": ReprNotStr,
    "repr-raises-inside": lambda: {"x": [ReprRaises(), (ReprNotStr(),)]},
    "unprintable-key": lambda: {UnprintableKey(): 1},
    "len-raises": lambda: LenRaises([1, 2]),
    "iter-raises": lambda: IterRaises({1}),
    "sets": lambda: [{1, 2, 3}, frozenset({"a"}), set()],
    "deep-lists": lambda: nested(50_000, list),
    "deep-dicts": lambda: nested(50_000, dict),
    "huge-list": lambda: list(range(1_000_000)),
    "huge-dict": lambda: {i: str(i) for i in range(100_000)},
    "huge-str": lambda: "x" * 1_000_000,
    "str-subclass": lambda: type("Text", (str,), {})("abc"),
    "int-subclass": lambda: type("Big", (int,), {})(1 << 70),
    "object": object,
    "type": lambda: int,
    "function": lambda: only_value,
}


@pytest.mark.parametrize("dump", SERIALIZERS, ids=SERIALIZER_IDS)
@pytest.mark.parametrize("make", AWKWARD.values(), ids=AWKWARD.keys())
def test_serializers_give_exactly_one_value_for_awkward_input(dump, make):
    value = make()
    decoded = only_value(dump(value))
    assert decoded is None or isinstance(decoded, (bool, int, float, str, bytes, list, dict))


@pytest.mark.parametrize("value", [
    None, True, 0, -1, (1 << 64) - 1, -(1 << 63), 2.5, "", "text ✓", b"\x00raw",
    [], [1, "a", None, [2.0, [b"x"]]],
    {"a": 1, "b": [1, 2, {"c": "d"}], "e": {"f": None, "g": False}},
], ids=repr)
def test_dump_msgpack_keeps_plain_values(value):
    assert only_value(serialize.dump_msgpack(value)) == value


@pytest.mark.parametrize("value", [
    None, False, 7, -(1 << 63), 1.25, "short text", {"n": 1, "s": "x", "f": 0.5, "none": None},
], ids=repr)
def test_lightweight_repr_keeps_scalars_and_flat_dicts(value):
    assert only_value(serialize.dump_msgpack_lightweight_repr(value)) == value


@pytest.mark.parametrize("dump", SERIALIZERS, ids=SERIALIZER_IDS)
def test_a_flat_dict_with_one_unencodable_value_keeps_the_others(dump):
    # Flat dicts of scalars take a quick path; one value it cannot take must
    # send the whole dict down the careful path, not lose it.
    decoded = only_value(dump({"big": 1 << 70, "n": 3, "s": "x", "none": None}))
    assert decoded == {"big": str(1 << 70), "n": 3, "s": "x", "none": None}


LONG = 2_000_000


@pytest.mark.parametrize("dump, value, expected", [
    (serialize.dump_msgpack, "é" * LONG, "é" * serialize.MAX_TEXT + f"...<cut, {LONG} characters in all>"),
    (serialize.dump_msgpack, b"\x01" * LONG, b"\x01" * serialize.MAX_TEXT + f"...<cut, {LONG} bytes in all>".encode()),
    (serialize.dump_msgpack, bytearray(b"ab" * LONG),
     "bytearray(b'" + "ab" * 494 + "..." + f"...<cut, {2 * LONG} bytes in all>"),
    (serialize.dump_msgpack_lightweight_repr, "é" * LONG, "é" * serialize.MAX_TEXT + f"...<cut, {LONG} characters in all>"),
    (serialize.dump_msgpack_lightweight_repr, b"ab" * LONG,
     "b'" + "ab" * 498 + "ab..." + f"...<cut, {2 * LONG} bytes in all>"),
], ids=["str", "bytes", "bytearray", "lightweight-str", "lightweight-bytes"])
def test_long_text_and_bytes_keep_a_prefix_and_say_how_long_they_were(dump, value, expected):
    # Alone, in a flat dict of locals and in a list: the same bounded form.
    assert only_value(dump(value)) == expected
    assert only_value(dump({"long": value, "n": 1})) == {"long": expected, "n": 1}
    if dump is serialize.dump_msgpack:
        assert only_value(dump([value])) == [expected]


@pytest.mark.parametrize("dump", SERIALIZERS, ids=SERIALIZER_IDS)
def test_text_and_bytes_at_the_bound_are_kept_whole(dump):
    text = "x" * serialize.MAX_TEXT
    assert only_value(dump({"s": text})) == {"s": text}


def test_dump_msgpack_keeps_tuples_and_sets_as_arrays():
    assert only_value(serialize.dump_msgpack((1, ("a", None)))) == [1, ["a", None]]
    assert sorted(only_value(serialize.dump_msgpack({3, 1, 2}))) == [1, 2, 3]


def test_shared_references_do_bounded_work():
    # A container holding itself many times, and an object graph with back
    # references, as locals of traced programs commonly hold.  Each container is
    # small; walking every path through them is not.
    script = textwrap.dedent("""\
        from vesk import serialize
        loop = []
        loop.extend([loop] * 100)
        parent = {"children": []}
        parent["children"].extend(
            {"parent": parent, "siblings": parent["children"]} for _ in range(100))
        wide = [[["w" * 1000] * 10] * 10] * 10
        deep = [[[[[wide] * 10] * 10] * 10] * 10]
        for value in (loop, parent, deep):
            for dump in (serialize.dump_msgpack, serialize.dump_msgpack_lightweight_repr):
                print(dump.__name__, len(dump(value)), flush=True)
    """)
    try:
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("encoding a self-referencing list of 100 items did not finish")
    assert result.returncode == 0, result.stderr
    assert len(result.stdout.splitlines()) == 6


# ---------------------------------------------------------------- plugins

PLUGIN_MODULE = textwrap.dedent("""\
    FIRST = {"co_names": ["render"], "path_fragment": "app/", "call_type": "a", "return_type": "b"}
    PAIR = [
        {"co_names": ["one"], "path_fragment": "", "call_type": "c", "return_type": "d"},
        {"co_names": ["two"], "path_fragment": "", "call_type": "e", "return_type": "f"},
    ]

    class Holder:
        NESTED = {"co_names": [], "path_fragment": "", "call_type": "g", "return_type": "h"}

    def build():
        return {"co_names": ["made"], "path_fragment": "", "call_type": "i", "return_type": "j"}
""")


@pytest.fixture
def plugin_module(tmp_path, monkeypatch):
    (tmp_path / "sample_vesk_plugins.py").write_text(PLUGIN_MODULE)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "sample_vesk_plugins", raising=False)
    import sample_vesk_plugins

    return sample_vesk_plugins


@pytest.mark.parametrize("config", [{}, {"plugins": []}, {"plugins": None}], ids=repr)
def test_no_plugins_configured_gives_an_empty_list(config):
    assert plugins.load_plugin_data(config) == []


def test_plugin_names_resolve_to_descriptions_in_order(plugin_module):
    config = {"plugins": [
        "sample_vesk_plugins.FIRST",
        "sample_vesk_plugins:PAIR",
        "sample_vesk_plugins:Holder.NESTED",
        "sample_vesk_plugins.build",
        "vesk.pytest_plugin.TEST_MARKERS",
    ]}

    loaded = plugins.load_plugin_data(config)

    from vesk.pytest_plugin import TEST_MARKERS

    assert loaded == [plugin_module.FIRST, *plugin_module.PAIR, plugin_module.Holder.NESTED,
                      plugin_module.build(), TEST_MARKERS]
    assert loaded[0] is plugin_module.FIRST


@pytest.mark.parametrize("name, error", [
    ("no_such_module_for_vesk.NAME", ImportError),
    ("sample_vesk_plugins.MISSING", AttributeError),
    ("sample_vesk_plugins:Holder.MISSING", AttributeError),
    ("no_dots_at_all", ImportError),
])
def test_bad_plugin_names_raise(plugin_module, name, error):
    with pytest.raises(error, match="plugin"):
        plugins.load_plugin_data({"plugins": ["sample_vesk_plugins.FIRST", name]})


# ---------------------------------------------------------------- git


@pytest.fixture
def git_repo(tmp_path):
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    repo = tmp_path / "repo"
    repo.mkdir()

    def run(*args, cwd=repo):
        return subprocess.run(
            ["git", "-c", "user.name=t", "-c", "user.email=t@example.com", *args], cwd=cwd,
            capture_output=True, text=True, check=True, timeout=60,
        ).stdout.strip()

    run("init", "-q")
    (repo / "file.txt").write_text("one\n")
    run("add", "file.txt")
    run("commit", "-q", "-m", "one")
    (repo / "sub" / "deeper").mkdir(parents=True)
    return repo, run


def test_commit_sha_is_read_from_the_repository_of_the_directory(git_repo, tmp_path):
    repo, run = git_repo
    head = run("rev-parse", "HEAD")
    assert git.read_commit_sha(str(repo)) == head
    assert git.read_commit_sha(str(repo / "sub" / "deeper")) == head

    # Refs packed away into packed-refs.
    run("pack-refs", "--all")
    assert git.read_commit_sha(str(repo)) == head

    # A detached HEAD at a newer commit.
    run("commit", "-q", "--allow-empty", "-m", "two")
    second = run("rev-parse", "HEAD")
    run("checkout", "-q", "--detach", "HEAD")
    assert git.read_commit_sha(str(repo)) == second != head

    # A linked worktree on a branch of its own (".git" is a file there).
    worktree = tmp_path / "worktree"
    run("worktree", "add", "-q", "-b", "side", str(worktree), head)
    run("commit", "-q", "--allow-empty", "-m", "side", cwd=worktree)
    side = run("rev-parse", "HEAD", cwd=worktree)
    assert (worktree / ".git").is_file()
    assert git.read_commit_sha(str(worktree)) == side
    assert side not in (head, second)


def test_commit_sha_is_none_without_a_commit(tmp_path):
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    outside = subprocess.run(["git", "rev-parse", "--git-dir"], cwd=tmp_path,
                             capture_output=True, timeout=60)
    if outside.returncode == 0:
        pytest.skip("the temporary directory lies inside a git repository")
    assert git.read_commit_sha(str(tmp_path)) is None

    subprocess.run(["git", "init", "-q", "fresh"], cwd=tmp_path, check=True, timeout=60)
    assert git.read_commit_sha(str(tmp_path / "fresh")) is None


def test_commit_sha_constant_is_read_from_the_working_directory(git_repo):
    repo, run = git_repo
    result = subprocess.run(
        [sys.executable, "-c", "import vesk.git; print(vesk.git.COMMIT_SHA)"],
        cwd=repo / "sub", capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == run("rev-parse", "HEAD")
