"""Generators and coroutines read back as one call with its runs, class and
module bodies shown as bodies, threads in the order they started, and calls
whose start or end is missing placed at their own times: through `vesk run`,
`vesk.load`, `vesk show`, the exports and the viewer's data."""
import json
import sys
import threading

import pytest

import vesk
from vesk import reader
from vesk.render import chrome, speedscope, viewer_data
from vesk.render.steps import trace_span
from vesk.store.document import iter_document_records
from conftest import load_functions, tracing
from trace_programs import vesk as run_vesk

PROGRAM = '''
import asyncio
import threading


class Item:
    kind = "fruit"

    def price(self):
        return 2


def countdown(n):
    while n:
        yield n
        n -= 1


async def step(task_number, times):
    for _ in range(times):
        await asyncio.sleep(0)
    return task_number


async def gather_all(tasks, times):
    return sum(await asyncio.gather(*(step(n, times) for n in range(tasks))))


def work():
    return Item().price()


def main():
    later = threading.Thread(target=work, name="second")
    first = threading.Thread(target=work, name="first")
    first.start()
    first.join()
    later.start()
    later.join()
    print(list(countdown(3)), asyncio.run(gather_all(100, 10)))


main()
'''


@pytest.fixture(scope="module")
def program_trace(tmp_path_factory, vesk_env):
    root = tmp_path_factory.mktemp("suspended")
    (root / "tasks.py").write_text(PROGRAM)
    db = root / "traces.sqlite3"
    result = run_vesk(["run", "--db", str(db), "tasks.py"], root, vesk_env)
    assert result.returncode == 0, result.stderr
    return vesk.load("last", db=str(db)), db, root, vesk_env


def named(trace, name):
    return [call for call in trace.calls() if call.name == name]


def test_coroutines_awaited_ten_times_are_one_call_each(program_trace):
    trace = program_trace[0]
    steps = named(trace, "__main__.step")
    assert len(steps) == 100
    for call in steps:
        assert len(call.runs) == 11 and len(call.resumptions) == 10
        assert call.returned and not call.suspended and call.return_value in range(100)
        assert all(run.suspended for run in call.runs[:-1]) and not call.runs[-1].suspended
        assert call.runs[0].start == call.start and call.runs[-1].end == call.end
        assert call.running_time + call.awaited_time == pytest.approx(call.duration)
        assert call.awaited_time > 0
    (gather,) = named(trace, "__main__.gather_all")
    assert gather.return_value == sum(range(100)) and gather.runs


def test_a_generator_is_one_call_with_its_yielded_values(program_trace):
    (countdown,) = named(program_trace[0], "__main__.countdown")
    assert [run.yielded for run in countdown.runs if run.suspended] == [3, 2, 1]
    assert countdown.return_value is None and countdown.returned


def test_class_and_module_bodies_are_shown_as_bodies(program_trace):
    trace = program_trace[0]
    (item,) = named(trace, "__main__.Item")
    assert item.body == "class" and item.label == "class Item body"
    module = trace.threads[0].calls[0]
    assert module.body == "module" and module.label == "module __main__"
    (price_call,) = named(trace, "__main__.Item.price")[:1]
    assert price_call.body is None and price_call.label == "__main__.Item.price"


def test_threads_are_listed_in_the_order_they_started(program_trace):
    trace = program_trace[0]
    assert [thread.name for thread in trace.threads] == ["MainThread", "first", "second"]
    starts = [thread.started_at for thread in trace.threads]
    assert starts == sorted(starts)
    # 3.11 raises no audit event when a thread starts: nothing tells who started it.
    started_by = [None, "MainThread", "MainThread"] if sys.version_info >= (3, 12) else [None, None, None]
    assert [thread.started_by for thread in trace.threads] == started_by


def test_show_prints_bodies_and_joined_coroutines(program_trace):
    trace, db, root, env = program_trace
    result = run_vesk(["show", trace.trace_id, "--db", str(db)], root, env)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "class Item body" in out and "module __main__" in out
    assert "-> <cell" not in out and "Item() -> None" not in out
    assert out.count("__main__.step(") == 100 and "11 runs" in out
    threads = [line.split()[1] for line in out.splitlines() if line.startswith("Thread ")]
    assert threads == ["MainThread", "first", "second"]
    assert out.count(", started by MainThread:") == (2 if sys.version_info >= (3, 12) else 0)


@pytest.mark.parametrize("kind", ["chrome", "speedscope"])
def test_exports_place_each_run_of_a_coroutine(program_trace, kind):
    trace, db, root, env = program_trace
    out = root / f"export.{kind}.json"
    result = run_vesk(["export", trace.trace_id, "--db", str(db), "--format", kind, "-o", str(out)], root, env)
    assert result.returncode == 0, result.stderr
    document = json.loads(out.read_text())
    if kind == "chrome":
        steps = [e for e in document["traceEvents"] if e.get("name") == "__main__.step"]
        assert len(steps) == 1100 and all(e["dur"] >= 0 for e in steps)
        assert any(e.get("name") == "class Item body" for e in document["traceEvents"])
    else:
        names = [frame["name"] for frame in document["shared"]["frames"]]
        assert "class Item body" in names and "module __main__" in names
        for profile in document["profiles"]:
            depth = 0
            for event in profile["events"]:
                depth += 1 if event["type"] == "O" else -1
                assert depth >= 0
            assert depth == 0


def test_viewer_data_gives_runs_and_awaited_time(program_trace):
    loaded = viewer_data.LoadedTrace(program_trace[0])
    step = next(call for call in loaded.calls if call.name == "__main__.step")
    detail = viewer_data.detail(loaded, step.index)
    assert detail["runs"] == 11 and len(detail["resumptions"]) == 11
    assert detail["awaited"] > 0 and detail["running"] > 0
    item = next(call for call in loaded.calls if call.name == "__main__.Item")
    assert viewer_data.node(loaded, item)["name"] == "class Item body"
    summary = viewer_data.summary(loaded)
    assert [thread["name"] for thread in summary["threads"]] == ["MainThread", "first", "second"]


# A thread that outlives the traced stretch: its call has no return, and the
# return of a call that began before tracing has no call.
OUTLIVING = '''
import threading

def blocked(started, release):
    started.set()
    release.wait(10)
    return "released"

def waiter(started, release):
    return blocked(started, release)
'''


def test_calls_cut_by_the_trace_are_placed_at_their_own_times(make_profiler):
    functions = load_functions(OUTLIVING, "/p/app/outliving.py")
    started, release = threading.Event(), threading.Event()
    with tracing(make_profiler(config={"threading": True})) as zorv:
        worker = threading.Thread(target=functions["waiter"], args=(started, release), name="worker")
        worker.start()
        started.wait(10)
        calls_only = zorv.build_trace()  # the worker is blocked inside its calls
        release.set()
        worker.join(10)
        returns_only = zorv.build_trace()
    cut = reader.from_records(iter_document_records(calls_only))
    (waiter,) = [call for call in cut.calls() if call.name == "fixture_module.waiter"]
    assert not waiter.returned and waiter.children[0].start >= waiter.start
    lone = reader.from_records(iter_document_records(returns_only))
    worker_thread = next(thread for thread in lone.threads if thread.name == "worker")
    returns = list(worker_thread.walk())
    assert {call.name for call in returns} == {"fixture_module.waiter", "fixture_module.blocked"}
    for call in returns:
        assert not call.started_in_trace and call.start is None and call.end is not None
        assert call.shown_start is not None and call.shown_start <= call.end
    first, _ = trace_span(lone)
    for event in chrome.render(lone)["traceEvents"]:
        if event.get("ph") == "X" and event["name"] in ("fixture_module.waiter", "fixture_module.blocked"):
            call = next(c for c in returns if c.name == event["name"])
            # placed where it was recorded, not at the trace's first instant
            assert event["ts"] == pytest.approx((call.shown_start - first) * 1e6, abs=1)
            assert event["ts"] + event["dur"] == pytest.approx((call.end - first) * 1e6, abs=1)
    for profile in speedscope.render(lone)["profiles"]:
        assert all(event["at"] >= 0 for event in profile["events"])
