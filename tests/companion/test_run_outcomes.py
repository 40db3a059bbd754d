"""How a program ended, stored with its trace by a real `vesk run` and shown by
every reader: the store's columns, `vesk list --outcome`, `vesk show` and the
summary printed after the run."""
import signal
import sqlite3
import textwrap

import pytest

from conftest import LOOPING_PROGRAM, signal_vesk_run
from trace_programs import vesk
from vesk import db as store

PROGRAM = textwrap.dedent("""\
    import os, signal, sys

    def finish(how):
        if how == "exit-0":
            sys.exit(0)
        if how == "exit-none":
            sys.exit()
        if how == "exit-3":
            sys.exit(3)
        if how == "exit-message":
            sys.exit("stopped: bad input")
        if how == "raise":
            raise ValueError("broken order 7")
        if how == "ctrl-c":
            raise KeyboardInterrupt
        return how

    def main(how):
        return finish(how)

    main(sys.argv[1])
""")

# how the program ends -> (exit status, outcome, detail)
ENDINGS = {
    "end": (0, "ok", None),
    "exit-0": (0, "ok", None),
    "exit-none": (0, "ok", None),
    "exit-3": (3, "failed", "SystemExit(3)"),
    "exit-message": (1, "failed", "SystemExit('stopped: bad input')"),
    "raise": (1, "failed", "ValueError: broken order 7"),
    "ctrl-c": (130, "interrupted", "SIGINT"),
}


def only_info(db):
    [info] = store.list_traces(db)
    return info


@pytest.mark.parametrize("how", list(ENDINGS))
def test_each_ending_is_stored_listed_and_shown(tmp_path, vesk_env, store_db, how):
    status, outcome, detail = ENDINGS[how]
    (tmp_path / "prog.py").write_text(PROGRAM)

    result = vesk(["run", "--db", store_db, "prog.py", how], tmp_path, vesk_env)

    assert result.returncode == status, result.stderr
    info = only_info(store_db)
    assert (info.outcome, info.exit_status, info.outcome_detail) == (outcome, status, detail)
    assert info.duration is not None and info.duration > 0
    # The summary: outcome, duration, calls, raised calls and the commands to open it.
    summary = result.stderr[result.stderr.index(f"vesk: trace {info.trace_id}"):]
    assert f"vesk: outcome {outcome} (exit status {status})" in summary
    assert (f": {detail}" in summary) is (detail is not None)
    raised = 0 if outcome == "ok" else (3 if how in ("raise", "ctrl-c") else 0)
    assert f" calls, {raised} raised" in summary
    assert f"vesk show {info.trace_id}" in summary and f"vesk view {info.trace_id}" in summary
    # Every outcome the list shows, it filters on.
    listed = vesk(["list", "--db", store_db, "--outcome", outcome], tmp_path, vesk_env)
    assert info.trace_id in listed.stdout and outcome in listed.stdout, listed.stderr
    other = "failed" if outcome == "ok" else "ok"
    assert info.trace_id not in vesk(["list", "--db", store_db, "--outcome", other], tmp_path, vesk_env).stdout
    # The tree: a normal end is not a raised program; a failure is.
    shown = vesk(["show", "--db", store_db, "last", "--width", "120"], tmp_path, vesk_env).stdout
    module_row = next(line for line in shown.splitlines() if "module __main__" in line)
    assert f"  outcome: {outcome}" in shown
    if how in ("exit-0", "exit-none", "exit-3", "exit-message"):
        assert f"→ exit {status}" in module_row or f"-> exit {status}" in module_row
        finish_row = next(line for line in shown.splitlines() if "finish(" in line)
        assert "exit" in finish_row and "raised" not in shown
    elif how == "end":
        assert "raised" not in shown and "exit" not in module_row
    else:
        assert "raised" in module_row


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_is_stored_as_interrupted_with_its_name(tmp_path, vesk_env, signum):
    script = tmp_path / "forever.py"
    script.write_text(LOOPING_PROGRAM)
    database = str(tmp_path / "traces.sqlite3")

    status, stderr = signal_vesk_run(script, database, tmp_path, vesk_env, signum, timeout=30)

    assert status == -signum, stderr
    info = only_info(database)
    assert (info.outcome, info.exit_status, info.outcome_detail) == (
        "interrupted", 128 + signum, signal.Signals(signum).name)
    assert f"vesk: outcome interrupted (exit status {128 + signum}): {signal.Signals(signum).name}" in stderr


def test_list_and_show_mark_an_incomplete_trace(tmp_path, vesk_env):
    (tmp_path / "prog.py").write_text(PROGRAM)
    database = str(tmp_path / "traces.sqlite3")
    vesk(["run", "--db", database, "prog.py", "end"], tmp_path, vesk_env)
    with sqlite3.connect(database) as connection:  # as a run killed after a part leaves it
        connection.execute("UPDATE traces SET incomplete = 1")

    listed = vesk(["list", "--db", database], tmp_path, vesk_env).stdout
    shown = vesk(["show", "--db", database, "last"], tmp_path, vesk_env).stdout

    assert "ok, incomplete" in listed
    assert "incomplete: a part of this trace is missing or was not saved" in shown
    from vesk import reader
    from vesk.render import viewer_data

    summary = viewer_data.summary(viewer_data.LoadedTrace(reader.load("last", db=database)))
    assert (summary["incomplete"], summary["outcome"], summary["exit_status"]) == (True, "ok", 0)


def test_quick_start_program_ends_normally(tmp_path, vesk_env):
    """The README's quick start, as written: shop.py ends with sys.exit(0)."""
    import shutil

    from trace_programs import REPO

    shutil.copytree(REPO / "examples", tmp_path / "examples")
    ran = vesk(["run", "examples/shop.py", "alice", "50"], tmp_path, vesk_env)
    shown = vesk(["show", "last"], tmp_path, vesk_env)

    assert ran.returncode == 0, ran.stderr
    assert "vesk: outcome ok (exit status 0)" in ran.stderr
    assert "  outcome: ok (exit status 0)" in shown.stdout
    assert "raised" not in next(line for line in shown.stdout.splitlines() if "module __main__" in line)


def test_list_and_the_viewer_filter_accept_every_outcome(tmp_path, vesk_env):
    import re

    from vesk.store import outcomes
    from trace_programs import REPO

    page = (REPO / "python" / "vesk" / "viewer" / "assets" / "index.html").read_text()
    select = page.split('<select id="filter-outcome"', 1)[1].split("</select>", 1)[0]
    assert [value for value in re.findall(r'value="([^"]*)"', select) if value] == list(outcomes.ALL)
    for outcome in outcomes.ALL:
        result = vesk(["list", "--db", str(tmp_path / "t.sqlite3"), "--outcome", outcome], tmp_path, vesk_env)
        assert result.returncode == 0, result.stderr
    assert set(outcomes.ALL) == {"ok", "failed", "interrupted", "passed", "skipped", "error", "xfailed", "xpassed"}
