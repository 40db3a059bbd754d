"""The native serializers give byte for byte what the Python reference gives.

`vesk.serialize` runs the native code; `vesk.serialize_reference` is the
readable definition of the output. Generated values cover the encodings and
every bound; a table of hand-made values covers what needs Python code to
encode (reprs that raise or lie, containers changed while they are walked,
keys that collide once they are text). Last, what the tracer writes of
objects whose repr is called reads as an object's text, "<...>", and a str
stays a string.
"""
import collections
import dataclasses
import datetime
import decimal
import enum
import io
import re
import sys

import msgpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import decode, records_named, tracing
from vesk import redaction, serialize, serialize_reference

PAIRS = [
    pytest.param(serialize.dump_msgpack, serialize_reference.dump_msgpack, id="dump_msgpack"),
    pytest.param(serialize.dump_msgpack_lightweight_repr, serialize_reference.dump_msgpack_lightweight_repr,
                 id="lightweight"),
]
MAX_TEXT = serialize_reference.MAX_TEXT


def assert_same_encoding(native, reference, value):
    expected = reference(value)
    encoded = native(value)
    assert type(encoded) is bytes
    assert encoded == expected, (encoded[:200], expected[:200])
    unpacker = msgpack.Unpacker(raw=True, strict_map_key=False)
    unpacker.feed(encoded)
    assert len(list(unpacker)) == 1


# ---------------------------------------------------------------- generated values


class ReprRaises:
    def __repr__(self):
        raise RuntimeError("no repr")


class ReprNotStr:
    def __repr__(self):
        return 42


class ReprHuge:
    def __repr__(self):
        return "h" * (3 * MAX_TEXT)


class Text(str):
    pass


class ReprSubclassText:
    def __repr__(self):
        return Text("subclass text \ud800 é")


class Number(int):
    pass


class Plain:
    """Shown by object.__repr__, with its address."""


def plain_class(module, qualname):
    kind = type("Plain", (), {"__module__": module})
    kind.__qualname__ = qualname
    return kind


PLAIN_KINDS = [
    plain_class(5, "NotTextModule"),
    plain_class("builtins", "Builtin"),
    plain_class("app.módulo", "Clase.método"),
    plain_class("app", "Long" * 300),
]


class Colour(enum.IntEnum):
    RED = 1


class Mapping(dict):
    pass


@dataclasses.dataclass
class Item:
    name: str
    qty: int = 3


@dataclasses.dataclass
class Login:
    user: str
    password: str


Pair = collections.namedtuple("Pair", "left right")


class Angled:
    """A repr written in Python that already reads as an object's text."""

    def __init__(self, width):
        self.width = width

    def __repr__(self):
        return "<" + "a" * self.width + ">"


class Items(list):
    pass


class Row(tuple):
    pass


class Tags(frozenset):
    pass


def text_of(char, length):
    return char * length


def edge_ints():
    edges = [0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64,
             -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63, -2**63 - 1,
             2**3000 - 1, 2**3000]
    # Ints past the interpreter's digit limit for str() (built lazily: hypothesis shows its choices).
    beyond_digit_limit = st.sampled_from([1, -1]).map(lambda sign: sign * 10**5000)
    return st.sampled_from(edges) | st.integers() | beyond_digit_limit


def texts():
    # Multi-byte text, lone surrogates, and lengths around the text bound.
    return st.one_of(
        st.text(max_size=40),
        st.text(alphabet=st.characters(min_codepoint=0xd7f0, max_codepoint=0xe010), max_size=8),
        st.builds(text_of, st.sampled_from(["x", "é", "\u20ac", "\U0001f600", "\udcff"]),
                  st.integers(MAX_TEXT - 2, MAX_TEXT + 2)),
        st.builds(Text, st.text(max_size=5)),
    )


def binaries():
    return st.one_of(
        st.binary(max_size=40),
        st.builds(bytes, st.integers(MAX_TEXT - 2, MAX_TEXT + 2)),
        st.builds(bytearray, st.binary(max_size=20)),
        st.builds(bytearray, st.integers(MAX_TEXT - 2, MAX_TEXT + 2)),
    )


LEAVES = st.one_of(
    st.none(),
    st.booleans(),
    edge_ints(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([float("nan"), float("inf"), -0.0]),
    texts(),
    binaries(),
    st.sampled_from([Number(5), Number(2**70), Colour.RED, 1j, range(3), Item("x"), Pair(1, "two"),
                     datetime.datetime(2024, 1, 1), decimal.Decimal("1.5")]),
    st.builds(ReprRaises), st.builds(ReprNotStr), st.builds(ReprHuge), st.builds(ReprSubclassText),
    st.builds(Plain), st.sampled_from(PLAIN_KINDS).map(lambda kind: kind()),
    st.sampled_from([int, object, print, sys]),
)

HASHABLE = st.one_of(
    st.none(), st.booleans(), edge_ints(), st.floats(allow_nan=False), texts(), st.binary(max_size=8),
    st.sampled_from(["...", "1", "None", "True", "<x>", "Item(name='x', qty=3)", Pair(1, "two"), 1j]),
    st.builds(ReprRaises), st.builds(ReprNotStr),
)


def containers(children):
    keys = st.one_of(HASHABLE, st.tuples(HASHABLE, HASHABLE), st.frozensets(HASHABLE, max_size=3))
    return st.one_of(
        st.lists(children, max_size=12),
        st.lists(children, max_size=12).map(tuple),
        st.lists(children, max_size=12).map(Items),
        st.lists(children, max_size=12).map(Row),
        st.frozensets(HASHABLE, max_size=12).map(Tags),
        st.frozensets(HASHABLE, max_size=12),
        st.sets(HASHABLE, max_size=12),
        st.dictionaries(keys, children, max_size=12),
        st.dictionaries(st.text(max_size=4), children, max_size=12).map(Mapping),
        # At and past the item bounds (100 natively, 10 in text).
        st.builds(lambda n, item: [item] * n, st.integers(98, 102), children),
        st.builds(lambda n, item: {f"k{i}": item for i in range(n)}, st.integers(98, 102), children),
        st.builds(lambda n: set(range(n)), st.sampled_from([9, 10, 11, 101])),
    )


VALUES = st.recursive(LEAVES, containers, max_leaves=60)


def share_and_loop(value, data):
    """Makes some containers of `value` hold themselves or share an inner container."""
    if isinstance(value, list) and value and data.draw(st.booleans()):
        value.append(value)
        value.insert(0, value[-1])
    if isinstance(value, dict) and data.draw(st.booleans()):
        value["self"] = value
        value[("again",)] = [value, value]
    return value


@pytest.mark.parametrize("native, reference", PAIRS)
@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(data=st.data())
def test_generated_values_encode_identically(native, reference, data):
    value = share_and_loop(data.draw(VALUES), data)
    assert_same_encoding(native, reference, value)


@pytest.mark.parametrize("native, reference", PAIRS)
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(depth=st.integers(1, 8), width=st.integers(1, 40), leaf=LEAVES)
def test_nesting_and_node_budget_encode_identically(native, reference, depth, width, leaf):
    # Wide and deep trees run into the depth bound and the node budget.
    value = leaf
    for level in range(depth):
        value = [value] * width if level % 2 else {f"k{i}": value for i in range(width)}
    assert_same_encoding(native, reference, value)


# ---------------------------------------------------------------- hand-made values


class Grows:
    """Its repr adds to the container it was put in."""

    def __init__(self, container):
        self.container = container

    def __repr__(self):
        if isinstance(self.container, dict):
            self.container[len(self.container) + 1000] = "added"
        elif isinstance(self.container, set):
            self.container.add(object())
        else:
            self.container.append("added")
        return "grows"


def growing(container):
    container_of = container
    item = Grows(container_of)
    if isinstance(container_of, dict):
        container_of[0] = item
        container_of[1] = "after"
    elif isinstance(container_of, set):
        container_of.update({item, "after"})
    else:
        container_of.extend([item, "after"])
    return container_of


class Shrinks(dict):
    def __len__(self):
        raise RuntimeError("no len")


class ClaimsDict:
    __class__ = dict

    def __repr__(self):
        return "claims to be a dict"


class WeirdQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 42
        if name == "__name__":
            raise LookupError("no name")
        return super().__getattribute__(name)


class Weird(metaclass=WeirdQualname):
    def __repr__(self):
        raise ValueError("no repr")


class WeirdMapping(dict, metaclass=WeirdQualname):
    pass


def weird_loop():
    mapping = WeirdMapping(a=1)
    mapping["self"] = mapping
    return mapping


class KeyText:
    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __repr__(self):
        return self.text


def self_loop_list():
    items = [1, "two"]
    items.append(items)
    return items


def shared_graph():
    parent = {"children": []}
    parent["children"].extend({"parent": parent, "siblings": parent["children"]} for _ in range(100))
    return parent


def without_short_ids(encoded):
    """An encoding with the short ids in the texts of objects ("#1a2b3c") masked."""
    return re.sub(rb" #[0-9a-f]{6}", b" #~~~~~~", encoded)


HAND_MADE = {
    "list grows while walked": lambda: growing([]),
    "dict grows while walked": lambda: growing({}),
    "set grows while walked": lambda: growing(set()),
    "list grows inside a dict": lambda: {"outer": growing([])},
    "text form of a growing list": lambda: [[[[[growing([])]]]]],
    "dict subclass whose len raises": lambda: {"inner": Shrinks(a=1)},
    "object claiming to be a dict": ClaimsDict,
    "type whose qualname is not text": Weird,
    "loop in a type without a name": weird_loop,
    "keys equal once text": lambda: {1: "int", "1": "str", KeyText("1"): "object"},
    "more-items key collides": lambda: {"...": "mine", **{f"k{i}": i for i in range(150)}},
    "converted key equals more-items key": lambda: {KeyText("..."): 1, **{i: i for i in range(120)}},
    "self-referencing list": self_loop_list,
    "shared graph": shared_graph,
    "list holding itself 100 times": lambda: (lambda loop: (loop.extend([loop] * 100), loop)[1])([]),
    "huge int in a small list": lambda: [10**5000],
    "huge int as a key": lambda: {10**5000: 1, 2**3001: 2},
    "long str in a flat dict": lambda: {"s": "y" * (MAX_TEXT + 5), "n": 1},
    "long bytes in a list": lambda: [b"\x00\xff" * MAX_TEXT],
    "large bytearray": lambda: bytearray(200_000),
    "bytearray in a tuple key": lambda: {(1, "a"): bytearray(b"x" * 1500)},
    "deep lists": lambda: (lambda root: root)(__import__("functools").reduce(lambda inner, _: [inner], range(50), [])),
    "one-item tuples": lambda: ((((("deep",),),),),),
    "tuple of one non-leaf": lambda: ({"a": [1, 2, 3] * 5},),
    "empty containers": lambda: [[], (), set(), frozenset(), {}, bytearray()],
    "small-leaf containers in text": lambda: [[[[[{"a": 1, 2: None}, (1.5, "x"), {3}, frozenset({"f"})]]]]],
    "text that passes the bound mid-way": lambda: [[[[[[["z" * 300] * 10] * 10, {"k" * 500: "v" * 600}]]]]],
    "item past the bound that cannot be shown": lambda: [[[[[["a" * 1200, 10**5000]]]]]],
    "objects in a container's text": lambda: [[[[[[Item("x"), Pair(1, 2), Colour.RED, decimal.Decimal("1.5")]]]]]],
    "objects as keys": lambda: {Pair(1, 2): "pair", Colour.RED: "enum", datetime.date(2024, 1, 1): "date"},
    "object text cut": lambda: [Item("x" * 2 * MAX_TEXT), Angled(2 * MAX_TEXT), Angled(MAX_TEXT - 2)],
    "secret in a generated repr": lambda: [Login("ada", "hunter2-x"), {"user": Login("bob", "pw-9")}],
}


@pytest.mark.parametrize("native, reference", PAIRS)
@pytest.mark.parametrize("make", HAND_MADE.values(), ids=HAND_MADE.keys())
@pytest.mark.parametrize("repr_setting", [None, "all"])
def test_hand_made_values_encode_identically(native, reference, make, repr_setting):
    if repr_setting is None:
        # No repr written in Python runs, so the value stays as it is: both
        # serializers get the same one (a fresh set of objects hashed by id
        # could be walked in another order).
        value = make()
        assert native(value) == reference(value)
        return
    # Reprs that change the value while it is encoded run: each serializer
    # gets a fresh one, so the short ids of objects shown by their fields differ.
    expected = reference(make(), repr=repr_setting)
    assert without_short_ids(native(make(), repr=repr_setting)) == without_short_ids(expected)


@pytest.mark.parametrize("native, reference", PAIRS)
@pytest.mark.parametrize("repr_setting", [None, "all"])
def test_objects_of_classes_defined_in_c_encode_identically(native, reference, repr_setting):
    """Instances of C classes whose repr is object's: named with a module
    ("_io.BytesIO") or without ("list_iterator", what a generator expression
    holds in its locals), alone, in containers and in a container's text."""
    value = [iter([1]), iter(range(3)), iter({}), iter(()), io.BytesIO(), {"it": iter("ab")}, (iter(set()),),
             [[[[[[iter([1]), io.BytesIO()]]]]]]]
    options = {} if repr_setting is None else {"repr": repr_setting}
    encoded = native(value, **options)
    assert encoded == reference(value, **options)
    assert b"<list_iterator object at 0x" in encoded and b"<_io.BytesIO object at 0x" in encoded


class Interrupts:
    def __init__(self, error):
        self.error = error

    def __repr__(self):
        raise self.error


@pytest.mark.parametrize("native, reference", PAIRS)
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize("place", ["alone", "in a list", "as a dict key", "as a dict value"])
def test_exceptions_that_are_not_errors_pass_through(native, reference, error, place):
    def make():
        item = Interrupts(error)
        return {"alone": item, "in a list": [1, item], "as a dict key": {item: 1},
                "as a dict value": {"a": item}}[place]

    # With every repr called (by default that repr is not called at all).
    with pytest.raises(error):
        reference(make(), repr="all")
    with pytest.raises(error):
        native(make(), repr="all")


@pytest.mark.parametrize("native, reference", PAIRS)
def test_encoding_leaves_reference_counts_unchanged(native, reference):
    values = [object(), "text", 2**70, ReprRaises(), [1, "a"], {"k": [None]}, bytearray(3000)]
    holder = {"self": values[0], "items": values}
    before = [sys.getrefcount(value) for value in values]
    for _ in range(2000):
        native(holder)
        native(values)
    assert [sys.getrefcount(value) for value in values] == before



@pytest.mark.parametrize("native, reference", PAIRS)
@pytest.mark.parametrize("redact", [None, {"shapes": False}])
def test_plain_object_text_follows_its_class_as_it_changes(native, reference, redact):
    """The text "<module.Qualname object at 0x...>" is worked out once per class
    and kept while the class stays the same: a class given another module, name
    or repr between two encodings must show its new form."""
    kind = type("Account", (), {"__module__": "app.models"})
    item = kind()
    steps = [
        ("app.models", "Account"),
        ("app.billing", "Account"),          # __module__ reassigned
        ("app.billing", "Ledger.Account"),   # __qualname__ reassigned
        ("builtins", "Ledger.Account"),      # no longer the plain form
        ("https://user:pw@host/x", "Account"),  # a credential shape in the module name
        ("app.models", "Account"),
    ]
    for module, qualname in steps:
        kind.__module__ = module
        kind.__qualname__ = qualname
        for value in (item, [item, {"who": item}]):
            assert native(value, redact=redact) == reference(value, redact=redact), (module, qualname)
    kind.__repr__ = lambda self: "custom"
    assert native(item, redact=redact, repr="all") == reference(item, redact=redact, repr="all")
    assert msgpack.unpackb(native(item, repr="all")) == "<custom>"
    # By default a repr written in Python is not called: the fields are shown.
    item.balance = 12
    assert native(item, redact=redact) == reference(item, redact=redact)
    assert msgpack.unpackb(native(item)) == f"<app.models.Account #{id(item) & 0xFFFFFF:06x} balance=12>"


# ---------------------------------------------------------------- subclasses of builtin containers


def shared_items(depth):
    """Items holding the same Items twice at every level: its full repr is 2**depth items long."""
    items = Items()
    for _ in range(depth):
        items = Items([items, items])
    return items


def bounded_shared_items_text(levels=3):
    """What a text keeps of shared_items: three levels, each marked as an object's."""
    if levels == 0:
        return "<[...]>"
    inner = bounded_shared_items_text(levels - 1)
    return f"<[{inner}, {inner}]>"


class Refuses:
    """Its methods that read items raise: a text read through them cannot be made."""

    calls = 0

    def _refuse(self, *args):
        Refuses.calls += 1
        raise RuntimeError("a method of the subclass was called")

    __iter__ = __len__ = __bool__ = __getitem__ = __contains__ = _refuse
    items = keys = values = _refuse


class RefusingList(Refuses, list):
    pass


class RefusingSet(Refuses, set):
    pass


class RefusingDict(Refuses, dict):
    pass


class Reversed(list):
    """A repr written in Python: not the list's own, so the object's fields are shown."""

    def __repr__(self):
        return repr(self[::-1])


FIRST_TEN = "0, 1, 2, 3, 4, 5, 6, 7, 8, 9"

# (the value, the text kept of it: a str, or made from the value)
CONTAINER_SUBCLASS_TEXTS = [
    pytest.param(lambda: shared_items(20), bounded_shared_items_text(), id="list sharing its sublists"),
    pytest.param(lambda: Items(range(10_000)), f"<[{FIRST_TEN}, ...]>", id="long list"),
    pytest.param(lambda: Row(range(50)), f"<({FIRST_TEN}, ...)>", id="tuple"),
    pytest.param(lambda: Row([Items("ab")]), "<(<['a', 'b']>,)>", id="tuple of one"),
    pytest.param(lambda: Tags(range(50)), f"<Tags({{{FIRST_TEN}, ...}})>", id="frozenset"),
    pytest.param(lambda: Mapping({i: i for i in range(50)}), "<{" + ", ".join(f"{i}: {i}" for i in range(10)) + ", ...}>",
                 id="dict"),
    pytest.param(lambda: RefusingList(range(50)), f"<[{FIRST_TEN}, ...]>", id="list whose methods raise"),
    pytest.param(lambda: RefusingSet(range(50)), f"<RefusingSet({{{FIRST_TEN}, ...}})>", id="set whose methods raise"),
    pytest.param(lambda: RefusingDict(a=1, b=[2]), "<{'a': 1, 'b': [2]}>", id="dict whose methods raise"),
    pytest.param(lambda: RefusingSet(), "<RefusingSet()>", id="empty set whose methods raise"),
    pytest.param(lambda: Pair(1, "two"), "<Pair(left=1, right='two')>", id="namedtuple, its own repr"),
    pytest.param(lambda: Reversed([1, 2]), lambda value: f"<{__name__}.Reversed #{id(value) & 0xFFFFFF:06x}>",
                 id="repr written in Python"),
]


@pytest.mark.parametrize("make, expected", CONTAINER_SUBCLASS_TEXTS)
def test_container_subclass_text_is_bounded_and_reads_as_an_object(make, expected):
    """A subclass that keeps its container's repr is shown, where it is text,
    by that container's bounded text marked as an object's, read from the
    container's storage: no method of the subclass runs."""
    value = make()
    if callable(expected):
        expected = expected(value)
    Refuses.calls = 0
    # Where each serializer makes the value's own text: past the depth bound,
    # and as a value of a flat dict in the light form.
    for native, reference, holder, text_in in [
        (serialize.dump_msgpack, serialize_reference.dump_msgpack, [[[[[value]]]]],
         lambda decoded: decoded[0][0][0][0][0]),
        (serialize.dump_msgpack_lightweight_repr, serialize_reference.dump_msgpack_lightweight_repr, {"v": value},
         lambda decoded: decoded["v"]),
    ]:
        encoded = native(holder)
        assert text_in(msgpack.unpackb(encoded, strict_map_key=False)) == expected
        assert encoded == reference(holder)
    assert Refuses.calls == 0


@pytest.mark.parametrize("form", ["shipped", "light"])
def test_a_dict_subclass_walked_as_a_map_runs_none_of_its_methods(form):
    """Within the bounds a dict subclass is written as a map, its items and
    count read from the dict's storage: its own `__len__` is never asked."""
    native, reference = {
        "shipped": (serialize.dump_msgpack, serialize_reference.dump_msgpack),
        "light": (serialize.dump_msgpack_lightweight_repr, serialize_reference.dump_msgpack_lightweight_repr),
    }[form]
    Refuses.calls = 0
    value = RefusingDict({f"k{i}": i for i in range(120)})
    encoded = native(value)
    decoded = msgpack.unpackb(encoded, strict_map_key=False)
    assert Refuses.calls == 0
    assert encoded == reference(value)
    kept = {key: item for key, item in decoded.items() if key.startswith("k")}
    assert kept == {f"k{i}": i for i in range(len(kept))} and 0 < len(kept) < 120
    assert f"<{120 - len(kept)} more items>" in decoded.values()


# ---------------------------------------------------------------- object texts through the tracer


class Labelled:
    """A repr written in Python: called only with every repr called."""

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return f"Labelled({self.label!r})"


def marked(value):
    return f"<{value!r}>"


def take(value):
    return value


# (the value passed, the text the tracer must keep of it made from that value, the "repr" setting)
OBJECT_TEXTS = [
    pytest.param(lambda: Item("x"), marked, None, id="dataclass"),
    pytest.param(lambda: Pair(1, "two"), marked, None, id="namedtuple"),
    pytest.param(lambda: Colour.RED, repr, None, id="enum, already <...>"),
    pytest.param(lambda: datetime.datetime(2024, 1, 1), marked, None, id="datetime"),
    pytest.param(lambda: decimal.Decimal("1.5"), marked, None, id="Decimal"),
    pytest.param(lambda: Item("x" * 2 * MAX_TEXT), lambda item: marked(item)[:MAX_TEXT] + "...>", None,
                 id="long dataclass, cut"),
    pytest.param(lambda: "Item(name='x')", str, None, id="string that reads like a repr"),
    pytest.param(lambda: Login("ada", "hunter2-x"), lambda login: marked(Login(login.user, redaction.MARK)), None,
                 id="secret field masked"),
    pytest.param(lambda: Labelled("a"), marked, "all", id="repr written in Python, every repr called"),
    pytest.param(lambda: shared_items(20), lambda items: bounded_shared_items_text(), None,
                 id="list subclass sharing its sublists, bounded"),
]


@pytest.mark.parametrize("make, expected, repr_setting", OBJECT_TEXTS)
@pytest.mark.parametrize("light", [False, True], ids=["full", "light"])
def test_objects_whose_repr_is_called_read_as_objects(make_profiler, make, expected, repr_setting, light):
    config = {"lightweight_repr": light, **({"repr": repr_setting} if repr_setting else {})}
    value = make()
    with tracing(make_profiler(config=config)) as native:
        take(value)
    call, returned = records_named(decode(native.build_trace())["frames_of_interest"], "take")
    assert call["locals"]["value"] == expected(value)
    assert returned["arg"] == expected(value)
