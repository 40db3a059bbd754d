"""`vesk diff` and vesk.diff.compare: two runs of a small shop, traced into a
real store, one of them changed in one place, must part ways exactly there."""
import json
import re
import threading

import pytest

import vesk.cli
from vesk import db as store
from vesk import diff
from vesk.index.reading import NOT_COPIED
from vesk.profiler import Profiler

PRICES = {"apple": 2, "pear": 3, "plum": 5}

# What a run does differently, set before it is traced and emptied after.
planted: dict = {}


class Ledger:
    """Its reprs carry an address, which differs from run to run."""

    def __init__(self):
        self.lines = []

    def add(self, item, amount):
        self.lines.append((item, amount))
        return len(self.lines)


def unit_price(item):
    if planted.get("raise") == item:
        raise LookupError(item)
    return PRICES[item] + planted.get("dearer", {}).get(item, 0)


def line_total(item, quantity):
    return unit_price(item) * quantity


def audit(total):
    return total > 0


def checkout(items):
    ledger = Ledger()
    total = 0
    for item in items:
        quantity = 3 if planted.get("more of") == item else 1
        try:
            amount = line_total(item, quantity)
        except LookupError:
            amount = 0
        ledger.add(item, amount)
        total += amount
    if planted.get("audit"):
        audit(total)
    return total


def square(n):
    return n * n


def tally(count):
    return sum(square(n + planted.get("tally shift", 0)) for n in range(count))


def shop():
    worker = threading.Thread(target=tally, args=(3,))  # named "Thread-N (tally)", N counting up
    worker.start()
    worker.join()
    return checkout(["apple", "pear", "plum"])


def traced_run(db, plant=None, **columns):
    """Trace one run of the shop with ``plant`` changed; its trace id."""
    planted.clear()
    planted.update(plant or {})
    profiler = Profiler({"threading": True}, db_path=db)
    try:
        profiler.start()
        shop()
    finally:
        profiler.stop()
        planted.clear()
    if columns:
        store.set_trace_metadata(profiler.trace_id, **columns)
    profiler.save()
    return profiler.trace_id


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    return str(tmp_path_factory.mktemp("diff") / "traces.sqlite3")


@pytest.fixture(scope="module")
def base(db):
    return traced_run(db)


def test_two_runs_of_the_same_program_do_not_differ(db, base):
    comparison = diff.compare(db, base, traced_run(db))
    assert comparison.same and comparison.first is None and comparison.by_function == {}
    assert comparison.to_json()["same"] is True


MAIN = "MainThread"
CHECKOUT = ["test_trace_diff.shop", "test_trace_diff.checkout"]

# plant -> (kind, thread, path, the two values, the arguments named as differing)
PLANTED_DIVERGENCES = {
    "an argument deep in the tree": (
        {"more of": "pear"}, diff.OTHER_ARGUMENTS, MAIN, CHECKOUT + ["test_trace_diff.line_total"],
        ({"item": "pear", "quantity": 1}, {"item": "pear", "quantity": 3}), ["quantity"],
    ),
    "a return value": (
        {"dearer": {"plum": 1}}, diff.OTHER_RETURN_VALUE, MAIN,
        CHECKOUT + ["test_trace_diff.line_total", "test_trace_diff.unit_price"], (5, 6), None,
    ),
    "a call raising in one run only": (
        {"raise": "pear"}, diff.RAISED_IN_ONE_ONLY, MAIN,
        CHECKOUT + ["test_trace_diff.line_total", "test_trace_diff.unit_price"], None, None,
    ),
    "an extra callee": (
        {"audit": True}, diff.ONLY_IN_B, MAIN, CHECKOUT + ["test_trace_diff.audit"], None, None,
    ),
    "another thread's work": (
        {"tally shift": 1}, diff.OTHER_ARGUMENTS, "Thread-# (tally)",
        ["test_trace_diff.tally", "test_trace_diff.tally.<locals>.<genexpr>", "test_trace_diff.square"], ({"n": 0}, {"n": 1}), ["n"],
    ),
}


@pytest.mark.parametrize("plant, kind, thread, path, values, differing", PLANTED_DIVERGENCES.values(),
                         ids=list(PLANTED_DIVERGENCES))
def test_the_planted_divergence_is_the_first_one(db, base, plant, kind, thread, path, values, differing):
    first = diff.compare(db, base, traced_run(db, plant)).first
    assert first is not None
    assert (first.kind, first.path) == (kind, path)
    assert re.sub(r"\d+", "#", first.thread) == thread  # a thread's number counts up from run to run
    if values is not None:
        assert (first.value_a, first.value_b) == values
    assert first.differing_arguments == differing


def test_the_call_that_raised_in_one_run_is_told_by_its_ending(db, base):
    first = diff.compare(db, base, traced_run(db, {"raise": "plum"})).first
    assert first.value_a == "returned" and first.value_b.startswith("raised")


def weigh(parcel):
    return len(parcel)


def test_a_value_too_large_for_the_index_is_said_to_be_not_copied(db, capsys):
    # arguments of more than the index copies (512 bytes of MessagePack) are only hashed
    runs = []
    for filler in "ab":
        profiler = Profiler(db_path=db)
        profiler.start()
        weigh(filler * 2000)
        profiler.stop()
        profiler.save()
        runs.append(profiler.trace_id)
    first = diff.compare(db, *runs).first
    assert (first.kind, first.path) == (diff.OTHER_ARGUMENTS, ["test_trace_diff.weigh"])
    assert first.value_a is NOT_COPIED and first.value_b is NOT_COPIED and first.differing_arguments is None
    assert first.to_json()["a"] == {"not_copied": True}
    status, out, _ = run_diff(capsys, *runs, "--db", db)
    assert status == 1 and "  A: (too large: not copied into the index)" in out.splitlines()


def test_every_difference_is_counted_by_function(db, base):
    comparison = diff.compare(db, base, traced_run(db, {"raise": "pear", "audit": True}))
    assert comparison.by_function == {
        "test_trace_diff.unit_price": {diff.RAISED_IN_ONE_ONLY: 1},
        "test_trace_diff.line_total": {diff.RAISED_IN_ONE_ONLY: 1},
        "test_trace_diff.Ledger.add": {diff.OTHER_ARGUMENTS: 1},
        "test_trace_diff.audit": {diff.ONLY_IN_B: 1},
        "test_trace_diff.checkout": {diff.OTHER_RETURN_VALUE: 1},
        "test_trace_diff.shop": {diff.OTHER_RETURN_VALUE: 1},
    }


def test_a_call_missing_from_b_is_only_in_a(db, base):
    comparison = diff.compare(db, traced_run(db, {"audit": True}), base)
    assert comparison.first.kind == diff.ONLY_IN_A and comparison.first.branch_size == 1
    assert comparison.by_function["test_trace_diff.audit"] == {diff.ONLY_IN_A: 1}


@pytest.mark.parametrize("names_a, names_b, expected", [
    ("abc", "abc", [(0, 0), (1, 1), (2, 2)]),
    ("abc", "axbc", [(0, 0), (None, 1), (1, 2), (2, 3)]),
    ("abxc", "abc", [(0, 0), (1, 1), (2, None), (3, 2)]),
    ("ab", "ba", [(None, 0), (0, 1), (1, None)]),
])
def test_callees_are_aligned_by_name(names_a, names_b, expected):
    assert diff.align(list(names_a), list(names_b)) == expected


def test_an_extra_call_of_the_same_function_is_told_from_a_changed_one():
    # B calls f(9) before the f(1) that both make: f(9) is the extra one
    assert diff.align_calls(["f", "g"], ["f", "f", "g"], [1, 2], [9, 1, 2]) == [(None, 0), (0, 1), (1, 2)]


def test_very_long_callee_lists_are_paired_in_one_pass():
    names_a = ["f"] * 3000 + ["g"]
    names_b = ["h"] + ["f"] * 2999 + ["k", "g"]
    pairs = diff.align(names_a, names_b)
    assert sorted(a for a, _ in pairs if a is not None) == list(range(len(names_a)))
    assert sorted(b for _, b in pairs if b is not None) == list(range(len(names_b)))
    assert all(names_a[a] == names_b[b] for a, b in pairs if a is not None and b is not None)


# ---------------------------------------------------------------- the command


@pytest.fixture(scope="module")
def command_store(tmp_path_factory):
    """A store of its own (so that "last" is known): a run, the same again, and a changed one last."""
    db = str(tmp_path_factory.mktemp("diff_command") / "traces.sqlite3")
    first, again = traced_run(db), traced_run(db)
    changed = traced_run(db, {"dearer": {"apple": 4}})
    return db, first, again, changed


def run_diff(capsys, *args):
    status = vesk.cli.main(["diff", *args])
    out, err = capsys.readouterr()
    return status, out, err


def test_diff_exits_0_for_the_same_and_1_for_different_traces(command_store, capsys):
    db, first, again, changed = command_store
    status, out, _ = run_diff(capsys, first, again[:-4], "--db", db)
    assert status == 0 and "no difference" in out
    status, out, _ = run_diff(capsys, first, "last", "--db", db)
    assert status == 1
    assert out.splitlines()[2:] == [
        "first divergence: other return value in thread MainThread",
        "  at test_trace_diff.shop > test_trace_diff.checkout > test_trace_diff.line_total"
        " > test_trace_diff.unit_price",
        "  A: 2",
        "  B: 6",
        "differences by function:",
        "  test_trace_diff.unit_price: other return value 1",
        "  test_trace_diff.line_total: other return value 1",
        "  test_trace_diff.Ledger.add: other arguments 1",
        "  test_trace_diff.checkout: other return value 1",
        "  test_trace_diff.shop: other return value 1",
    ]


def test_diff_as_json(command_store, capsys):
    db, first, _, changed = command_store
    status, out, _ = run_diff(capsys, first, changed, "--db", db, "--format", "json")
    document = json.loads(out)
    assert status == 1 and (document["a"], document["b"], document["same"]) == (first, changed, False)
    assert document["first"]["kind"] == diff.OTHER_RETURN_VALUE
    assert (document["first"]["a"], document["first"]["b"]) == (2, 6)
    assert document["by_function"]["test_trace_diff.shop"] == {diff.OTHER_RETURN_VALUE: 1}


@pytest.mark.parametrize("name", ["trc_00000000000000000000000000", "trc_nothing_like_it"])
def test_a_missing_trace_is_one_error_line(command_store, capsys, name):
    db, first, _, _ = command_store
    status, out, err = run_diff(capsys, first, name, "--db", db)
    assert status == 2 and out == ""
    assert err.startswith(f"vesk diff: no trace {name} in") and err.count("\n") == 1


@pytest.mark.parametrize("args", [["only_one"], [], ["a", "b", "--test", "t.py::t"]])
def test_usage_errors_exit_2(command_store, capsys, args):
    with pytest.raises(SystemExit) as stopped:
        vesk.cli.main(["diff", *args, "--db", command_store[0]])
    assert stopped.value.code == 2
    assert "error: diff: give" in capsys.readouterr().err


NODEID = "tests/test_shop.py::test_checkout"


@pytest.fixture(scope="module")
def test_runs(tmp_path_factory):
    """Stored runs of one test: passing, then failing with a dearer pear, then passing again; and a
    failing run of another test whose id begins with that one's."""
    db = str(tmp_path_factory.mktemp("diff_test_runs") / "traces.sqlite3")
    traced_run(db, test_nodeid=NODEID, outcome="passed")
    failing = traced_run(db, {"dearer": {"pear": 1}}, test_nodeid=NODEID, outcome="failed")
    passing = traced_run(db, test_nodeid=NODEID, outcome="passed")
    traced_run(db, {"raise": "plum"}, test_nodeid=NODEID + "_twice", outcome="failed")
    return db, passing, failing


def test_diff_of_a_test_compares_its_last_passing_and_last_failing_runs(test_runs, capsys):
    db, passing, failing = test_runs
    status, out, _ = run_diff(capsys, "--test", NODEID, "--db", db, "--format", "json")
    document = json.loads(out)
    assert status == 1 and (document["a"], document["b"]) == (passing, failing)
    assert document["first"]["path"][-1] == "test_trace_diff.unit_price"
    assert (document["first"]["a"], document["first"]["b"]) == (3, 4)


def test_diff_of_a_test_without_a_passing_run_says_so(test_runs, capsys):
    db = test_runs[0]
    status, out, err = run_diff(capsys, "--test", NODEID + "_twice", "--db", db)
    assert status == 2 and out == ""
    assert err == f"vesk diff: no passed run of {NODEID}_twice in {db}\n"
