"""The asyncio task of every call: recorded for coroutines and async generators
by the tracer, inherited by the plain calls under them, read back as
`Call.task` and `Trace.tasks`, and shown by `vesk show` (beside a task's top
call, `--task NAME`, `--tasks`); a program without asyncio traces as before
and is not made to import it. Each program runs under `vesk run`."""
import io
import re
import subprocess
import sys

import pytest

from vesk.reader import load_whole
import vesk
from vesk import db as store
from trace_programs import vesk as run_vesk

PROGRAM = '''
import asyncio
import threading


def label(kind, n):
    return f"{kind}-{n}"


def outside(where):
    return where


async def leaf(n):
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    return label("leaf", n)


async def countdown(n):
    while n:
        await asyncio.sleep(0)
        yield label("count", n)
        n -= 1


async def spawner(n):
    children = [asyncio.create_task(leaf(100 + 10 * n + i), name=f"leaf-{n}-{i}") for i in range(2)]
    await asyncio.sleep(0)
    parts = [await leaf(n)]
    parts += [item async for item in countdown(2)]
    parts += await asyncio.gather(*children)
    return parts


async def failing():
    await asyncio.sleep(0)
    label("failing", 7)
    raise ValueError("task failed")


async def forever():
    label("forever", 8)
    while True:
        await asyncio.sleep(0)


async def handed_over():
    await asyncio.sleep(0)
    return label("handed", 4)


async def adopter(coroutine):
    while True:
        try:
            coroutine.send(None)
        except StopIteration as done:
            return done.value
        await asyncio.sleep(0)


async def main():
    spawners = [asyncio.create_task(spawner(n), name=f"spawner-{n}") for n in range(2)]
    bad = asyncio.create_task(failing(), name="failing")
    stuck = asyncio.create_task(forever(), name="forever")
    label("main", 9)
    results = await asyncio.gather(*spawners)
    try:
        await bad
    except ValueError as error:
        print("caught", error)
    stuck.cancel()
    try:
        await stuck
    except asyncio.CancelledError:
        print("cancelled", stuck.cancelled())
    print(results)
    print(await asyncio.create_task(adopter(started), name="adopter"))


async def manual(n):
    return label("manual", n)


def drive(coroutine):
    try:
        coroutine.send(None)
    except StopIteration as done:
        return done.value


async def in_thread():
    await asyncio.create_task(leaf(7), name="thread-leaf")
    return label("thread", 6)


def run_loop_in_thread():
    print(asyncio.run(in_thread()))


print(outside("before"), drive(manual(5)))
started = handed_over()
started.send(None)  # runs to its first await outside any loop; a task resumes it
asyncio.run(main(), debug=False)
print(outside("after"))
loop_thread = threading.Thread(target=run_loop_in_thread, name="loop-thread")
loop_thread.start()
loop_thread.join()
'''

NO_ASYNCIO = '''
import sys


def double(n):
    return 2 * n


def numbers(n):
    for i in range(n):
        yield double(i)


async def coroutine(n):
    return sum(numbers(n))


def drive(coroutine):
    try:
        coroutine.send(None)
    except StopIteration as done:
        return done.value


print(drive(coroutine(4)), "asyncio" in sys.modules)
'''


def traced(root, env, name, source, *extra):
    (root / f"{name}.py").write_text(source)
    db = root / f"{name}.sqlite3"
    result = run_vesk(["run", "--db", str(db), *extra, f"{name}.py"], root, env)
    assert result.returncode == 0, result.stderr
    untraced = subprocess.run([sys.executable, f"{name}.py"], cwd=root, env=env, capture_output=True, text=True,
                              timeout=120)
    assert untraced.returncode == 0, untraced.stderr
    return load_whole("last", db=str(db)), db, result.stdout, untraced.stdout


@pytest.fixture(scope="module")
def program(tmp_path_factory, vesk_env):
    root = tmp_path_factory.mktemp("tasks")
    return (*traced(root, vesk_env, "tasks", PROGRAM), root, vesk_env)


def calls_of(trace, name, **args):
    return [call for call in trace.calls()
            if call.name == f"__main__.{name}" and all(call.args.get(k) == v for k, v in args.items())]


def test_the_program_prints_what_it_prints_untraced(program):
    _, _, traced_out, untraced_out, _, _ = program
    assert traced_out == untraced_out
    assert "caught task failed" in untraced_out and "cancelled True" in untraced_out


@pytest.mark.parametrize("name, args, task", [
    ("spawner", {"n": 0}, "spawner-0"),
    ("spawner", {"n": 1}, "spawner-1"),
    ("leaf", {"n": 0}, "spawner-0"),        # awaited in the spawner's own task
    ("leaf", {"n": 1}, "spawner-1"),
    ("leaf", {"n": 100}, "leaf-0-0"),       # tasks created by a task
    ("leaf", {"n": 101}, "leaf-0-1"),
    ("leaf", {"n": 110}, "leaf-1-0"),
    ("leaf", {"n": 111}, "leaf-1-1"),
    ("countdown", {"n": 2}, None),          # an async generator: that of its spawner, checked below
    ("failing", {}, "failing"),
    ("forever", {}, "forever"),
    ("handed_over", {}, "adopter"),         # started outside any loop, resumed by a task
    ("leaf", {"n": 7}, "thread-leaf"),      # a loop in another thread
])
def test_each_coroutine_is_attributed_to_its_task(program, name, args, task):
    trace = program[0]
    found = calls_of(trace, name, **args)
    if name == "countdown":
        assert sorted(call.task for call in found) == ["spawner-0", "spawner-1"]
        found = [call for call in found if call.task == "spawner-0"]
        task = "spawner-0"
    assert len(found) == 1, found
    call = found[0]
    assert call.task == task
    # Suspended and resumed, it stays one call on one task, also when it raised or was cancelled.
    assert call.runs and len(call.runs) >= 2
    assert call.raised == (name in ("failing", "forever"))
    assert all(each.task == task for each in call.walk() if each.name == "__main__.label")


@pytest.mark.parametrize("task, creator", [
    ("spawner-0", "main"),
    ("leaf-1-1", "spawner-1"),
    ("failing", "main"),
    ("forever", "main"),
    ("adopter", "main"),
    ("thread-leaf", "in_thread"),
    ("main", None),
    ("in_thread", None),
])
def test_tasks_of_the_program_name_their_creators(program, task, creator):
    trace = program[0]
    run_by = {name: calls_of(trace, name)[0].task for name in ("main", "in_thread")}
    by_name = {each.name: each for each in trace.tasks}
    assert by_name[run_by.get(task, task)].created_by == run_by.get(creator, creator)


def test_the_main_coroutine_has_a_task_of_its_own(program):
    trace = program[0]
    (main,) = calls_of(trace, "main")
    assert main.task is not None and main.task_number is not None
    others = {call.task_number for call in trace.calls() if call.task_number is not None and call.task != main.task}
    assert main.task_number not in others
    # A plain call under it runs on its task.
    (plain,) = calls_of(trace, "label", kind="main")
    assert plain.parent is main and plain.task == main.task


@pytest.mark.parametrize("kind, n, task", [
    ("leaf", 0, "spawner-0"),
    ("leaf", 111, "leaf-1-1"),
    ("count", 2, "spawner-0"),  # called by an async generator
    ("failing", 7, "failing"),
    ("forever", 8, "forever"),
    ("manual", 5, None),        # a coroutine run by hand, outside any loop
    ("handed", 4, "adopter"),
])
def test_plain_calls_inherit_the_task_of_their_coroutine_caller(program, kind, n, task):
    trace = program[0]
    found = [call for call in calls_of(trace, "label", kind=kind, n=n)]
    if kind == "count":
        found = [call for call in found if call.task == task]
    assert found, (kind, n)
    for call in found:
        assert call.task == task
        assert call.parent is not None and call.parent.task == task


def test_code_outside_any_loop_has_no_task(program):
    trace = program[0]
    for name in ("outside", "manual", "drive", "<module>"):
        found = calls_of(trace, name)
        assert found, name
        assert [call.task for call in found] == [None] * len(found), name
        assert all(call.task_number is None for call in found)


def test_trace_tasks_lists_each_task_once_in_the_order_first_seen(program):
    trace = program[0]
    names = [task.name for task in trace.tasks]
    assert len(names) == len(set(names)) == 12
    assert [task.number for task in trace.tasks] == list(range(1, 13))
    assert names.index("spawner-0") < names.index("leaf-0-0") and names.index("spawner-1") < names.index("leaf-1-1")
    in_thread = {by.name for by in trace.tasks if by.thread == "loop-thread"}
    assert "thread-leaf" in in_thread and len(in_thread) == 2  # with the task of asyncio.run there
    (runner,) = calls_of(trace, "in_thread")
    assert runner.task in in_thread and runner.task != "thread-leaf"
    assert [call.task for call in calls_of(trace, "label", kind="thread")] == [runner.task]
    for task in trace.tasks:
        assert task.thread == ("loop-thread" if task.name in in_thread else "MainThread")
        assert task.calls, task.name
        for root in task.calls:
            assert root.task == task.name
            assert root.parent is None or root.parent.task != task.name
        walked = list(task.walk())
        assert walked and all(call.task == task.name for call in walked)
    by_name = {task.name: task for task in trace.tasks}
    assert [root.name for root in by_name["spawner-0"].calls] == ["__main__.spawner"]
    assert {call.name for call in by_name["spawner-0"].walk()} == {
        "__main__.spawner", "__main__.leaf", "__main__.countdown", "__main__.label",
        "__main__.spawner.<locals>.<listcomp>",
    } - ({"__main__.spawner.<locals>.<listcomp>"} if sys.version_info >= (3, 12) else set())


def test_task_records_name_each_task_once_and_follow_a_coroutine_call(program):
    db = program[1]
    trace = program[0]
    records = [record for _, record in store.iter_records(str(db), trace.trace_id)]
    named, created = {}, {}
    per_frame = {}
    for before, record in zip(records, records[1:]):
        if record.get("type") != "task":
            continue
        assert before.get("type") == "frame" and before["event"] == "call"
        assert record["frame_id"] == before["frame_id"]
        per_frame[record["frame_id"]] = per_frame.get(record["frame_id"], 0) + 1
        assert set(record) <= {"type", "frame_id", "task", "name", "created_by"}
        if "created_by" in record:
            assert "name" in record and record["created_by"] < record["task"]
            created[record["task"]] = record["created_by"]
        if "name" in record:
            assert record["task"] not in named
            named[record["task"]] = record["name"]
    assert named == {task.number: task.name for task in trace.tasks}
    assert created == {task.number: task.created_by_number for task in trace.tasks if task.created_by}
    # One record per coroutine: its resumptions stay on the task it started on (or was first resumed on).
    coroutines = [call for call in trace.calls() if call.task_number is not None and call.runs]
    assert set(per_frame.values()) == {1}
    assert {call.frame_id for call in coroutines} <= set(per_frame)


def run_show(program, *args):
    trace, db, _, _, root, env = program
    result = run_vesk(["show", trace.trace_id, "--db", str(db), "--width", "200", "--no-values", *args], root, env)
    return result


def shown(output):
    """(name, task shown beside it or None) per call row of `vesk show`."""
    rows = []
    for line in output.splitlines():
        match = re.search(r"(__main__\.[\w.<>]+|module __main__)(?:\(\))?(?:.*?\(task ([^)]+)\))?", line)
        if match and "Thread" not in line:
            rows.append((match.group(1), match.group(2)))
    return rows


def test_show_names_the_task_beside_its_top_call_only(program):
    result = run_show(program)
    assert result.returncode == 0, result.stderr
    rows = shown(result.stdout)
    beside = [task for _, task in rows if task is not None]
    # One per top call of a task: the coroutine started outside the loop is a second one of "adopter".
    assert sorted(beside) == sorted(task.name for task in program[0].tasks for _ in task.calls)
    assert beside.count("adopter") == 2 and beside.count("spawner-1") == 1
    assert ("__main__.spawner", "spawner-0") in rows and ("__main__.failing", "failing") in rows


@pytest.mark.parametrize("depth", [1, 2, 4])
@pytest.mark.parametrize("saved", ["whole", "in parts"])
def test_show_depth_from_the_index_names_each_tasks_top_call(program, program_in_parts, saved, depth):
    from vesk.render.tree import Style, TreeRenderer

    trace, db, _, _, root, env = program
    if saved == "in parts":
        db, trace = program_in_parts
    result = run_vesk(["show", trace.trace_id, "--db", str(db), "--width", "200", "--no-values", "--depth",
                       str(depth)], root, env)
    assert result.returncode == 0, result.stderr
    whole = io.StringIO()
    TreeRenderer(Style(colour=False, unicode=False), 200, values=False, depth=depth).render(trace, whole)
    assert result.stdout == whole.getvalue()
    beside = [task for _, task in shown(result.stdout) if task is not None]
    assert sorted(beside) == sorted(task.name for task in trace.tasks for top in task.calls if top.depth < depth)
    assert depth == 1 or "spawner-0" in beside


@pytest.mark.parametrize("pattern, tasks", [
    ("spawner-0", {"spawner-0"}),
    ("leaf-*", {"leaf-0-0", "leaf-0-1", "leaf-1-0", "leaf-1-1"}),
    ("forever", {"forever"}),
])
def test_show_task_shows_only_the_calls_of_that_task(program, pattern, tasks):
    trace = program[0]
    result = run_show(program, "--task", pattern)
    assert result.returncode == 0, result.stderr
    rows = shown(result.stdout)
    expected = [call for call in trace.calls() if call.task in tasks]
    assert len(rows) == len(expected)
    assert sorted(name for name, _ in rows) == sorted(call.name for call in expected)
    assert {task for _, task in rows if task is not None} == tasks
    assert "module __main__" not in result.stdout


def test_show_task_that_matches_nothing_fails(program):
    result = run_show(program, "--task", "no-such-task")
    assert result.returncode != 0
    assert "no asyncio task matches 'no-such-task'" in result.stderr


def test_show_tasks_lists_the_calls_of_each_task(program):
    trace = program[0]
    result = run_show(program, "--tasks")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()[1:]
    assert len(lines) == len(trace.tasks)
    for line, task in zip(lines, trace.tasks):
        number, name, thread, calls = line.split()[:4]
        assert (int(number), name, thread, int(calls)) == (task.number, task.name, task.thread, len(list(task.walk())))


def test_a_program_without_asyncio_traces_as_before_and_does_not_import_it(tmp_path, vesk_env):
    trace, db, traced_out, untraced_out = traced(tmp_path, vesk_env, "plain", NO_ASYNCIO)
    assert traced_out == untraced_out == "12 False\n"
    assert trace.tasks == []
    assert [call.task for call in trace.calls()] == [None] * len(trace.calls())
    assert {call.name for call in trace.calls()} >= {"__main__.coroutine", "__main__.numbers", "__main__.double"}
    records = [record for _, record in store.iter_records(str(db), trace.trace_id)]
    assert not any(record.get("type") == "task" for record in records)


@pytest.fixture(scope="module")
def program_in_parts(program, tmp_path_factory):
    """The program's trace saved in parts of about 3 kB: (its store, the trace read whole)."""
    _, _, _, _, root, env = program
    parts_db = tmp_path_factory.mktemp("task_parts") / "parts.sqlite3"
    result = run_vesk(["run", "--db", str(parts_db), "--memory-limit", "3000", "tasks.py"], root, env)
    assert result.returncode == 0, result.stderr
    return parts_db, load_whole("last", db=str(parts_db))


def test_a_trace_in_many_parts_names_its_tasks_in_each_part(program, program_in_parts):
    from collections import Counter

    from vesk.store.document import iter_document_records
    from vesk.store.reading import load_trace, stored_parts

    whole = program[0]
    parts_db, split = program_in_parts
    parts = stored_parts(str(parts_db), split.trace_id)
    assert len(parts) > 3
    for part in parts:
        records = [record for _, record in iter_document_records(load_trace(str(parts_db), split.trace_id, part=part))]
        mentioned = {record["task"] for record in records if record.get("type") == "task"}
        named = {record["task"] for record in records if record.get("type") == "task" and "name" in record}
        assert mentioned == named, part
    assert Counter((call.name, call.task) for call in split.calls()) == Counter(
        (call.name, call.task) for call in whole.calls())
    assert [(task.name, task.created_by) for task in split.tasks] == [
        (task.name, task.created_by) for task in whole.tasks]


EAGER = '''
import asyncio


def label(n):
    return n


async def eager(n):
    label(n)
    await asyncio.sleep(0)
    return label(n + 1)


async def main():
    asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
    task = asyncio.create_task(eager(1), name="eager-1")
    label(0)
    print(await task)


asyncio.run(main())
'''


@pytest.mark.skipif(sys.version_info < (3, 12), reason="eager tasks come with 3.12")
def test_an_eager_task_started_inside_its_creator_is_a_task_of_its_own(tmp_path, vesk_env):
    trace, db, traced_out, untraced_out = traced(tmp_path, vesk_env, "eager", EAGER)
    assert traced_out == untraced_out == "2\n"
    (main,) = calls_of(trace, "main")
    (started,) = calls_of(trace, "eager")
    # It starts in main's stack, on its own task, and stays there when the loop resumes it. A
    # task factory's task is named after its first step (create_task calls set_name then): the
    # trace has the name it had then.
    assert started.parent is main and started.task is not None and started.task_number != main.task_number
    assert re.fullmatch(r"Task-\d+", started.task)
    assert [call.task for call in calls_of(trace, "label")] == [call.parent.task for call in calls_of(trace, "label")]
    assert sorted(call.task for call in calls_of(trace, "label")) == sorted([main.task, started.task, started.task])
    by_name = {task.name: task for task in trace.tasks}
    assert by_name[started.task].calls == [started]
    # Its task record comes before create_task returns: its creator is not told, rather than told wrong.
    assert by_name[started.task].created_by is None and by_name[main.task].created_by is None
    result = run_vesk(["show", trace.trace_id, "--db", str(db), "--no-values", "--task", main.task], tmp_path, vesk_env)
    assert result.returncode == 0, result.stderr
    assert "__main__.main" in result.stdout and "__main__.eager" not in result.stdout


CREATORS = '''
import asyncio
import threading


async def child(n):
    await asyncio.sleep(0)
    return n


def spawn_from_plain(n):
    return asyncio.create_task(child(n), name=f"plain-{n}")


async def parent():
    return await asyncio.create_task(child(1), name="kid")


async def grandparent():
    return await asyncio.create_task(parent(), name="parent")


async def grouped():
    async with asyncio.TaskGroup() as group:
        group.create_task(child(2), name="group-a")
        group.create_task(child(3), name="group-b")


async def gathered():
    return await asyncio.gather(child(4), child(5))


async def failing():
    await asyncio.sleep(0)
    raise ValueError("failed")


async def forever():
    while True:
        await asyncio.sleep(0)


async def made_by_failing():
    await asyncio.create_task(failing(), name="failing")


async def main():
    print(await asyncio.create_task(grandparent(), name="grandparent"))
    print(await spawn_from_plain(6))
    await asyncio.create_task(grouped(), name="grouped")
    print(await asyncio.create_task(gathered(), name="gathered"))
    bad = asyncio.create_task(made_by_failing(), name="made-by-failing")
    stuck = asyncio.create_task(forever(), name="forever")
    try:
        await bad
    except ValueError as error:
        print("caught", error)
    stuck.cancel()
    try:
        await stuck
    except asyncio.CancelledError:
        print("cancelled", stuck.cancelled())
    print(await asyncio.create_task(child(7), name="after-failures"))


async def in_thread():
    return await asyncio.create_task(child(8), name="thread-child")


asyncio.run(main())
loop_thread = threading.Thread(target=lambda: print(asyncio.run(in_thread())), name="loop-thread")
loop_thread.start()
loop_thread.join()
'''

MAIN, THREAD_MAIN = "<main>", "<thread main>"  # the tasks of asyncio.run, named Task-N


@pytest.fixture(scope="module")
def creators(tmp_path_factory, vesk_env):
    root = tmp_path_factory.mktemp("creators")
    trace, db, traced_out, untraced_out = traced(root, vesk_env, "creators", CREATORS)
    assert traced_out == untraced_out
    (main,) = calls_of(trace, "main")
    (thread_main,) = calls_of(trace, "in_thread")
    (gathered,) = calls_of(trace, "gathered")
    aliases = {main.task: MAIN, thread_main.task: THREAD_MAIN}
    for n in (4, 5):
        (gathered_child,) = calls_of(trace, "child", n=n)
        assert gathered_child.parent is None or gathered_child.parent.task != gathered.task
        aliases[gathered_child.task] = f"gathered-{n}"
    return trace, db, root, vesk_env, aliases


@pytest.mark.parametrize("task, creator", [
    (MAIN, None),                         # asyncio.run's task: created outside any task
    ("grandparent", MAIN),
    ("parent", "grandparent"),            # created by tasks created by tasks
    ("kid", "parent"),
    ("plain-6", MAIN),                    # by a plain function called on the task
    ("grouped", MAIN),
    ("group-a", "grouped"),               # TaskGroup.create_task
    ("group-b", "grouped"),
    ("gathered-4", "gathered"),           # gather's tasks for its coroutines
    ("gathered-5", "gathered"),
    ("made-by-failing", MAIN),
    ("failing", "made-by-failing"),       # a raising task, and a task whose child raised
    ("forever", MAIN),                    # a cancelled task
    ("after-failures", MAIN),
    (THREAD_MAIN, None),                  # a loop in another thread
    ("thread-child", THREAD_MAIN),
])
def test_each_task_names_the_task_that_created_it(creators, task, creator):
    trace, _, _, _, aliases = creators
    tasks = {aliases.get(each.name, each.name): each for each in trace.tasks}
    assert len(tasks) == len(trace.tasks) == 17
    found = tasks[task]
    named = aliases.get(found.created_by, found.created_by)
    assert named == creator
    if creator is None:
        assert found.created_by_number is None
    else:
        assert tasks[creator].number == found.created_by_number < found.number
        assert tasks[creator].thread == found.thread


def test_the_index_gives_each_task_the_readers_creator(creators):
    from vesk.index.outline import load_outline
    from vesk.index.reading import load_index

    trace, db, _, _, _ = creators
    index = load_index(str(db), trace.trace_id, store=False)
    assert [(number, name, creator) for number, name, _thread, creator in index.tasks] == [
        (task.number, task.name, task.created_by_number) for task in trace.tasks]
    # The outline that `vesk show --depth` reads from the index names them as the reader does.
    outline = load_outline(trace.trace_id, str(db), depth=2)
    assert [(task.number, task.name, task.created_by, task.created_by_number) for task in outline.tasks] == [
        (task.number, task.name, task.created_by, task.created_by_number) for task in trace.tasks]


def test_show_tasks_names_each_tasks_creator(creators):
    trace, db, root, env, _ = creators
    result = run_vesk(["show", trace.trace_id, "--db", str(db), "--tasks"], root, env)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()[1:]
    assert len(lines) == len(trace.tasks)
    for line, task in zip(lines, trace.tasks):
        assert line.split()[:2] == [str(task.number), task.name]
        told = re.search(r"created by (\S+)$", line)
        assert (told.group(1) if told else None) == task.created_by, line


REPLACED = '''
import asyncio
import asyncio.base_events

made = []
original = asyncio.base_events.BaseEventLoop.create_task


def counting_create_task(self, coro, **kwargs):
    made.append("base")
    return original(self, coro, **kwargs)


asyncio.base_events.BaseEventLoop.create_task = counting_create_task


class OwnLoop(asyncio.SelectorEventLoop):
    def create_task(self, coro, *, name=None, context=None):
        made.append("own")
        return asyncio.Task(coro, loop=self, name=name, context=context)


async def child(n):
    await asyncio.sleep(0)
    return n


async def parent(n):
    return await asyncio.create_task(child(n), name=f"child-{n}")


async def main(n):
    return await asyncio.create_task(parent(n), name=f"parent-{n}")


print(asyncio.run(main(1)))
with asyncio.Runner(loop_factory=OwnLoop) as runner:
    print(runner.run(main(2)))
print(made)
'''


def test_a_replaced_create_task_and_a_loop_of_its_own_run_as_untraced(tmp_path, vesk_env):
    trace, _, traced_out, untraced_out = traced(tmp_path, vesk_env, "replaced", REPLACED)
    assert traced_out == untraced_out
    made = traced_out.splitlines()[-1]  # asyncio.run makes more tasks as it ends, as many on each version
    assert made.startswith("['base', 'base', 'base'") and made.endswith("'own', 'own', 'own']")
    by_name = {task.name: task for task in trace.tasks}
    assert {"parent-1", "child-1", "parent-2", "child-2"} <= set(by_name)
    # The replacement calls the method it replaced: its tasks' creators are told. The loop of
    # its own makes its tasks without it: they have none, never a wrong one.
    (main_1,) = calls_of(trace, "main", n=1)
    assert by_name["parent-1"].created_by == main_1.task and by_name["child-1"].created_by == "parent-1"
    assert by_name["parent-2"].created_by is None and by_name["child-2"].created_by is None
