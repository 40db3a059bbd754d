"""The call budget under `vesk run` and `pytest --vesk`: a default that keeps
whole-run traces of call-heavy programs practical, the functions cut said in
the summary and by `vesk show`, and counts that start again for each test."""
import textwrap

import pytest

from vesk import db, reader
from test_pytest_plugin import run_pytest
from test_run_command import python, vesk_run

PROGRAM = textwrap.dedent('''
    import sys

    def step(i):
        return i + 1

    def main(n):
        return sum(step(i) for i in range(n))

    print(main(int(sys.argv[1])))
''')


@pytest.fixture
def program(tmp_path):
    path = tmp_path / "prog.py"
    path.write_text(PROGRAM)
    return path


def the_trace(db_path):
    (info,) = db.list_traces(str(db_path))
    return reader.load(info.trace_id, str(db_path))


@pytest.mark.parametrize("options, calls, recorded", [
    (["--budget", "5"], 20, 5),
    ([], 10_050, 10_000),  # the default
])
def test_run_records_the_budget_and_says_what_it_cut(program, tmp_path, vesk_env, options, calls, recorded):
    db_path = tmp_path / "t.sqlite3"
    result = vesk_run(["--db", str(db_path), *options, str(program), str(calls)], tmp_path, vesk_env)

    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(str(sum(range(1, calls + 1))))
    # The generator expression's runs (its start and each resumption) count too.
    runs = calls + 1
    assert (f"vesk: 2 functions recorded only in their first {recorded} calls or generator runs (--budget), of:\n"
            f"       1  __main__.main.<locals>.<genexpr>  ({runs} runs)\n"
            f"  {calls:>6}  __main__.step\n") in result.stderr
    trace = the_trace(db_path)
    assert [(f.qualname, f.calls, f.runs, f.recorded) for f in trace.cut_functions] == [
        ("__main__.main.<locals>.<genexpr>", 1, runs, recorded), ("__main__.step", calls, None, recorded)]
    assert sum(1 for call in trace.calls() if call.name == "__main__.step") == recorded
    (generator,) = [call for call in trace.calls() if call.name.endswith("<genexpr>")]
    # Its recorded runs, and its end as one more: the call ends where it ended.
    assert len(generator.runs) == recorded + 1
    assert generator.end is not None and generator.end >= generator.runs[-2].end
    shown = python(["-m", "vesk", "show", trace.trace_id, "--db", str(db_path), "--depth", "1"], tmp_path,
                   {**vesk_env, "COLUMNS": "300"})
    assert (f"budget: only the first {recorded} calls or generator runs recorded of "
            f"__main__.main.<locals>.<genexpr> (1 call, {runs} runs), __main__.step ({calls} calls)") in shown.stdout


def test_run_with_budget_zero_records_every_call(program, tmp_path, vesk_env):
    db_path = tmp_path / "t.sqlite3"
    result = vesk_run(["--db", str(db_path), "--budget", "0", str(program), "10050"], tmp_path, vesk_env)

    assert result.returncode == 0, result.stderr
    assert "--budget" not in result.stderr
    trace = the_trace(db_path)
    assert trace.cut_functions == []
    assert sum(1 for call in trace.calls() if call.name == "__main__.step") == 10_050


def test_run_refuses_a_negative_budget(program, tmp_path, vesk_env):
    result = vesk_run(["--db", str(tmp_path / "t.sqlite3"), "--budget", "-1", str(program), "3"], tmp_path, vesk_env)

    assert result.returncode == 2
    assert result.stderr == "vesk run: --budget: budget must be 0 or more calls, not -1\n"
    assert not (tmp_path / "t.sqlite3").exists()


SUITE = textwrap.dedent('''
    def step(i):
        return i + 1

    def test_first():
        assert [step(i) for i in range(5)] == [1, 2, 3, 4, 5]

    def test_second():
        assert [step(i) for i in range(4)] == [1, 2, 3, 4]
''')


def test_pytest_counts_the_budget_of_each_test_afresh(tmp_path, vesk_env):
    (tmp_path / "test_suite.py").write_text(SUITE)
    db_path = tmp_path / "t.sqlite3"

    result = run_pytest(["--vesk", f"--vesk-db={db_path}", "--vesk-budget=3", "-p", "no:cacheprovider"],
                        tmp_path, vesk_env)

    assert result.returncode == 0, result.stdout + result.stderr
    cut = {}
    for info in db.list_traces(str(db_path)):
        records = [record for _, record in db.iter_records(str(db_path), info.trace_id)]
        # What the budget cut is told just before the test's trace ends.
        assert [r["type"] for r in records[-2:]] == ["budget", "end_test"]
        assert sum(1 for r in records if r.get("co_name") == "step" and r.get("event") == "call") == 3
        cut[info.test_nodeid] = [(f["qualname"], f["calls"]) for f in records[-2]["functions"]]
    assert cut == {"test_suite.py::test_first": [("test_suite.step", 5)],
                   "test_suite.py::test_second": [("test_suite.step", 4)]}
