"""`vesk show ID --depth N` reads only the trace's stored outline down to the outline's depth:
on a table of real traces, on both engines, it prints what the whole call index prints
(the outline's rows taken away), at depths within the outline and below it; a store made
before the outline existed reads as before, and `vesk reindex` writes the outline."""
import contextlib
import io
import re
import shutil
import subprocess
import sys

import pytest

from vesk import db as store
from vesk.cli import main as vesk_main
from vesk.index.building import OUTLINE_DEPTH
from vesk.index.call_outline import load_stored_outline
from vesk.index.reading import load_index
from vesk.store import connections
from vesk.store.location import is_server_url

from conftest import fresh_postgres_database
from trace_programs import FAILING_TEST, REPO, TIMEOUT
from trace_programs import vesk as run_vesk

# Calls nested deeper than the outline, a generator first run four levels down (its caller
# then returns) and resumed from the top, a thread whose calls raise, and asyncio tasks that
# suspend and resume.
NESTED = '''
import asyncio
import threading


def leaf(n):
    return n * 2


def level3(n):
    return [leaf(i) for i in range(n)]


def level2(n):
    return level3(n) + level3(1)


def level1(n):
    return level2(n)


def squares(n):
    for i in range(n):
        yield leaf(i) + sum(level1(1))


def prime(numbers):
    return next(numbers)


def third(numbers):
    return prime(numbers)


def second(numbers):
    return third(numbers)


def first(numbers):
    return second(numbers)


def risky(n):
    if n > 2:
        raise ValueError(f"too big: {n}")
    return level1(n)


def guarded(n):
    try:
        return risky(n)
    except ValueError:
        return -1


def worker(n):
    for i in range(n):
        guarded(i)


async def fetch(n):
    await asyncio.sleep(0)
    level1(n)
    await asyncio.sleep(0)
    return leaf(n)


async def gather_all():
    tasks = [asyncio.create_task(fetch(n), name=f"fetch-{n}") for n in range(3)]
    return await asyncio.gather(*tasks)


def main():
    numbers = squares(5)
    first(numbers)
    total = sum(numbers)
    helper = threading.Thread(target=worker, args=(5,), name="helper")
    helper.start()
    helper.join()
    asyncio.run(gather_all())
    level1(4)
    return total


main()
'''

UNCAUGHT = '''
def parse(text):
    if not text.isdigit():
        raise KeyError(f"not a number: {text!r}")
    return int(text)


def total(texts):
    return sum(parse(text) for text in texts)


total(["1", "2", "x"])
'''

# A loop's calls one level below the roots' callees: 5,000 calls at depth 2 (under the module
# body and main), each with one below it, more than a quarter of the part's calls.
WIDE = '''
def inner(n):
    return n + 1


def leaf(n):
    return inner(n) * 2


def main():
    total = 0
    for i in range(5000):
        total += leaf(i)
    return total


main()
'''

PROGRAMS = {
    "one part": (NESTED, []),
    "wide": (WIDE, []),
    "many parts": (NESTED, ["--memory-limit", "3000"]),
    "uncaught exception": (UNCAUGHT, []),
    "uncaught exception in parts": (UNCAUGHT, ["--memory-limit", "1500"]),
}
DEPTHS = (1, 2, OUTLINE_DEPTH, OUTLINE_DEPTH + 2)


def run_program(url, root, name, env):
    source, options = PROGRAMS[name]
    folder = root / name.replace(" ", "_")
    folder.mkdir()
    (folder / "program.py").write_text(source)
    before = set(trace_ids(url))
    run = run_vesk(["run", "--db", url, *options, "program.py"], folder, env)
    assert run.returncode == (1 if "uncaught" in name else 0), run.stderr
    connections.close_all()
    (new,) = [trace_id for trace_id in trace_ids(url) if trace_id not in before]
    return new


def trace_ids(url):
    stored = is_server_url(url) or __import__("os").path.exists(url)
    return [info.trace_id for info in store.list_traces(url)] if stored else []


def make_all(url, root, env):
    traces = {name: run_program(url, root, name, env) for name in PROGRAMS}
    suite = root / "suite"
    shutil.copytree(REPO / "tests" / "sample_suite", suite, ignore=shutil.ignore_patterns("__pycache__"))
    (suite / "check_failing.py").write_text(FAILING_TEST)
    before = set(trace_ids(url))
    tests = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--vesk", "--vesk-db",
                            url, "check_failing.py"], cwd=suite, env=env, capture_output=True, text=True,
                           timeout=TIMEOUT)
    assert tests.returncode == 1 and "1 failed" in tests.stdout, tests.stdout + tests.stderr
    connections.close_all()
    (traces["failed pytest test"],) = [trace_id for trace_id in trace_ids(url) if trace_id not in before]
    return traces


@contextlib.contextmanager
def store_on(engine, root):
    if engine == "sqlite":
        yield str(root / "traces.sqlite3")
        connections.close_all()
        return
    with fresh_postgres_database() as url:
        yield url


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def traced(request, tmp_path_factory, vesk_env):
    """A store on each engine holding a trace of every program (name -> trace id)."""
    root = tmp_path_factory.mktemp("outline")
    with store_on(request.param, root) as url:
        yield url, make_all(url, root, vesk_env)


def shown(url, trace_id, depth, *extra):
    """What `vesk show ID --depth N` prints."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = vesk_main(["show", trace_id, "--db", url, "--depth", str(depth), "--width", "200", *extra])
    assert status == 0
    return out.getvalue()


def sql(url, statement, params=()):
    connection = connections.database(url, writable=True)
    with connection.lock, connection.transaction():
        connection.execute(statement, params)
    connections.close_all()


def outline_parts(url, trace_id):
    """The parts whose outline's top level is stored."""
    connection = connections.database(url, writable=False)
    with connection.lock:
        return [row[0] for row in connection.execute(
            "SELECT DISTINCT part FROM call_outline WHERE trace_id = ? AND depth = 0 ORDER BY part", (trace_id,))]


@pytest.mark.parametrize("name", [*PROGRAMS, "failed pytest test"])
def test_show_prints_from_the_outline_what_the_whole_index_prints(traced, name):
    url, traces = traced
    trace_id = traces[name]
    outline = load_stored_outline(url, trace_id)
    assert outline is not None
    # The outline holds the top levels only.
    depths = {outline.entry(number).depth for number in outline.positions}
    assert depths == set(range(min(OUTLINE_DEPTH, max(depths) + 1)))
    # A depth within it reads its levels above that depth only.
    top = load_stored_outline(url, trace_id, 2)
    assert {top.entry(number).depth for number in top.positions} == {0, 1} & depths
    from_outline = {(depth, values): shown(url, trace_id, depth, values) for depth in DEPTHS
                    for values in ("--values", "--no-values")}

    sql(url, "DELETE FROM call_outline WHERE trace_id = ?", (trace_id,))
    assert load_stored_outline(url, trace_id) is None
    from_index = {(depth, values): shown(url, trace_id, depth, values) for depth in DEPTHS
                  for values in ("--values", "--no-values")}
    assert from_outline == from_index
    assert "calls below" in from_index[(1, "--values")]

    # `vesk reindex` writes it again, and it reads the same.
    assert vesk_main(["reindex", trace_id, "--db", url]) == 0
    connections.close_all()
    assert outline_parts(url, trace_id) == [part for _first, part in load_index(url, trace_id).part_starts]
    assert {(depth, values): shown(url, trace_id, depth, values) for depth in DEPTHS
            for values in ("--values", "--no-values")} == from_index


def test_a_part_whose_top_levels_hold_most_of_its_calls_keeps_fewer_of_them(traced):
    from vesk.render.large_trace import open_large

    url, traces = traced
    trace_id = traces["wide"]
    # Its 5,000 calls of depth 2 would make the outline half the index: two levels are kept.
    outline = load_stored_outline(url, trace_id)
    assert outline.depth == 2
    assert {outline.entry(number).depth for number in outline.positions} == {0, 1}
    assert outline.calls_below == {0: 10001, 1: 10000}
    connection = connections.database(url, writable=False)
    with connection.lock:
        stored_depths = {row[0] for row in connection.execute(
            "SELECT DISTINCT depth FROM call_outline WHERE trace_id = ?", (trace_id,))}
    connections.close_all()
    assert stored_depths == {0, 1}
    # Asked for more levels, `vesk show` reads the whole index (the test above compares the
    # two), and the viewer draws its first screen from the levels kept.
    assert load_stored_outline(url, trace_id, 2).depth == 2
    assert shown(url, trace_id, 3, "--no-values").count("__main__.leaf ") == 5000
    assert open_large(url, trace_id, 1).outline.depth == 2


def test_the_table_covers_what_it_is_meant_to(traced):
    url, traces = traced
    many = shown(url, traces["many parts"], OUTLINE_DEPTH)
    assert len(load_index(url, traces["many parts"]).part_starts) > 5
    assert "Thread helper" in many and "(task fetch-1)" in many and "!! raised" in many
    # The generator's five runs (the later ones from the top, after its caller returned) are
    # counted below the call it first ran under: `third`, `prime` and itself, and in each run
    # a `leaf` and a `level1(1)` with what lies below it (as the helper thread shows it).
    per_level1 = int(re.search(r"level1\(n=1\).*\n.*\((\d+) calls below\)", many).group(1))
    assert "second(numbers=<generator object squares>)" in many
    assert re.search(r"second\(numbers=.*\n.*\((\d+) calls below\)", many).group(1) == str(3 + 5 * (2 + per_level1))
    assert "KeyError" in shown(url, traces["uncaught exception in parts"], 2)
    assert "OverflowError" in shown(url, traces["failed pytest test"], 2)


@pytest.mark.parametrize("engine", ["sqlite", "postgresql"])
def test_a_store_made_before_the_outline_reads_as_before_until_reindexed(engine, tmp_path, vesk_env):
    with store_on(engine, tmp_path) as url:
        trace_id = run_program(url, tmp_path, "many parts", vesk_env)
        expected = {depth: shown(url, trace_id, depth) for depth in DEPTHS}
        sql(url, "DROP TABLE call_outline")
        assert load_stored_outline(url, trace_id) is None
        assert {depth: shown(url, trace_id, depth) for depth in DEPTHS} == expected
        connection = connections.database(url, writable=False)
        with connection.lock:
            assert "call_outline" not in connection.table_names()
        connections.close_all()
        # The traces without an outline are those `vesk reindex` indexes; it makes the table too.
        assert vesk_main(["reindex", "--db", url]) == 0
        connections.close_all()
        assert load_stored_outline(url, trace_id) is not None
        assert {depth: shown(url, trace_id, depth) for depth in DEPTHS} == expected
