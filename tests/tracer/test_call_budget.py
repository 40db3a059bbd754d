"""The call budget: past a number of calls per function, a function's calls
are only counted; frames started within the budget are recorded to their end,
a generator's resumptions count against it too, and a "budget" record at the
end of the trace names what was cut."""
import pytest

from conftest import load_functions, records_named

SOURCE = '''
def step(i):
    return helper(i) + 1

def helper(i):
    return i * 2

def loop(n):
    return [step(i) for i in range(n)]

def countdown(n):
    while n:
        yield n
        n -= 1

def drain_generators(count):
    # Each generator is started, suspended and resumed several times.
    return [sum(countdown(3)) for _ in range(count)]

def depth(n):
    return 0 if n == 0 else 1 + depth(n - 1)

def outer(n):
    found = []
    for i in range(n):
        found.append(middle(i))
    return found

def middle(i):
    return leaf(i) if i == 3 else i

def leaf(i):
    return -i

def fails(i):
    raise KeyError(i)

def catch_all(n):
    caught = 0
    for i in range(n):
        try:
            fails(i)
        except KeyError:
            caught += 1
    return caught
'''


@pytest.fixture(scope="module")
def app():
    return load_functions(SOURCE, "/p/app/budget.py")


def budget_records(document):
    return [record for record in document["frames_of_interest"] if record.get("type") == "budget"]


def events(records):
    return [record["event"] for record in records]


def test_calls_past_the_budget_are_counted_not_recorded(trace_call, app):
    result, trace = trace_call(app["loop"], 7, config={"budget": 3})

    assert result == [i * 2 + 1 for i in range(7)]
    assert events(records_named(trace["frames_of_interest"], "step")) == ["call", "return"] * 3
    assert events(records_named(trace["frames_of_interest"], "helper")) == ["call", "return"] * 3
    (budget,) = budget_records(trace)
    assert budget["calls_per_function"] == 3
    assert [(f["qualname"], f["path"], f["calls"]) for f in budget["functions"]] == [
        ("fixture_module.step", "/p/app/budget.py:2", 7),
        ("fixture_module.helper", "/p/app/budget.py:5", 7),
    ]
    assert trace["frames_of_interest"][-1]["type"] == "budget"


@pytest.mark.parametrize("budget", [None, 0, 100])
def test_without_a_cut_every_call_is_recorded_and_no_budget_record(trace_call, app, budget):
    _, trace = trace_call(app["loop"], 7, config={"budget": budget})

    assert events(records_named(trace["frames_of_interest"], "step")) == ["call", "return"] * 7
    assert budget_records(trace) == []


def test_a_generator_resumed_past_the_budget_keeps_its_recorded_runs_and_its_end(trace_call, app):
    result, trace = trace_call(app["drain_generators"], 4, config={"budget": 2})

    assert result == [6] * 4
    records = records_named(trace["frames_of_interest"], "countdown")
    # The first generator: its start and first resumption, then (its third
    # and fourth runs past the budget) its end as one more run. The others
    # start past the budget and are not recorded.
    assert len({record["frame_id"] for record in records}) == 1
    assert events(records) == ["call", "return"] * 3
    assert records[-1]["arg"] is None
    assert records[-2]["timestamp"] <= records[-1]["timestamp"]
    suspensions = [r for r in trace["frames_of_interest"] if r.get("type") == "suspension"]
    assert len(suspensions) == 2
    (budget,) = budget_records(trace)
    # Four generators of four runs each (a start and three resumptions).
    assert [(f["qualname"], f["calls"], f["runs"]) for f in budget["functions"]] == [
        ("fixture_module.countdown", 4, 16)]


def test_a_generator_within_the_budget_keeps_every_resumption(trace_call, app):
    _, trace = trace_call(app["drain_generators"], 2, config={"budget": 8})

    records = records_named(trace["frames_of_interest"], "countdown")
    assert len({record["frame_id"] for record in records}) == 2
    assert events(records) == ["call", "return"] * 8
    assert budget_records(trace) == []


def test_a_recursion_past_the_budget_still_ends_every_recorded_frame(trace_call, app):
    result, trace = trace_call(app["depth"], 6, config={"budget": 2})

    assert result == 6
    records = records_named(trace["frames_of_interest"], "depth")
    assert events(records) == ["call", "call", "return", "return"]
    # The returns are those of the two recorded frames, innermost first.
    assert [r["frame_id"] for r in records[2:]] == [records[1]["frame_id"], records[0]["frame_id"]]
    (budget,) = budget_records(trace)
    assert budget["functions"][0]["calls"] == 7


def test_a_call_below_a_cut_call_belongs_to_the_nearest_recorded_caller(trace_call, app):
    result, trace = trace_call(app["outer"], 4, config={"budget": 2})

    assert result == [0, 1, 2, -3]
    records = trace["frames_of_interest"]
    (outer_call,) = [r for r in records_named(records, "outer") if r["event"] == "call"]
    assert events(records_named(records, "middle")) == ["call", "return"] * 2
    # leaf runs once, inside the fourth (cut) call of middle.
    (leaf_call,) = [r for r in records_named(records, "leaf") if r["event"] == "call"]
    assert leaf_call["user_code_call_site"]["call_frame_id"] == outer_call["frame_id"]


def test_raised_calls_past_the_budget_leave_no_exception_record(trace_call, app):
    result, trace = trace_call(app["catch_all"], 5, config={"budget": 2})

    assert result == 5
    records = trace["frames_of_interest"]
    assert events(records_named(records, "fails")) == ["call", "return"] * 2
    assert len([r for r in records if r.get("type") == "exception"]) == 2
    (budget,) = budget_records(trace)
    assert [(f["qualname"], f["calls"]) for f in budget["functions"]] == [("fixture_module.fails", 5)]
