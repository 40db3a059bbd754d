"""`vesk list`, `vesk show` and `vesk export`, run as a user runs them, on the
traces of the example shop and of the sample test suite."""
import json
import os
import re
import sqlite3
import sys
from pathlib import Path

import pytest

from trace_programs import make_traces, vesk


@pytest.fixture(scope="module")
def traces(tmp_path_factory, vesk_env):
    root = tmp_path_factory.mktemp("read_commands")
    return make_traces(root, vesk_env), root, vesk_env


def trace_ids(db):
    with sqlite3.connect(db) as connection:
        return [row[0] for row in connection.execute("SELECT trace_id FROM traces ORDER BY rowid")]


def table_rows(output):
    lines = output.strip().splitlines()
    assert lines[0].split()[:3] == ["ID", "TIME", "SOURCE"]
    return lines[1:]


def test_vesk_console_command_and_version(vesk_env, tmp_path):
    script = Path(sys.executable).with_name("vesk")
    result = vesk(["--version"], tmp_path, vesk_env)
    assert result.returncode == 0 and re.fullmatch(r"vesk \d+\.\d+\.\d+\s*", result.stdout)
    import subprocess

    console = subprocess.run([str(script), "--help"], capture_output=True, text=True, timeout=60)
    assert console.returncode == 0
    for command in ("run", "list", "show", "export", "view"):
        assert command in console.stdout


@pytest.mark.parametrize("command", ["run", "list", "show", "export", "view"])
def test_each_command_helps_with_an_example(vesk_env, tmp_path, command):
    result = vesk([command, "--help"], tmp_path, vesk_env)
    assert result.returncode == 0
    assert f"vesk {command}" in result.stdout.split("examples:")[-1]


def test_list_shows_every_trace_newest_first(traces):
    db, root, env = traces
    result = vesk(["list", "--db", str(db)], root, env)
    assert result.returncode == 0, result.stderr
    rows = table_rows(result.stdout)
    assert [row.split()[0] for row in rows] == trace_ids(db)[::-1]
    shop_row = rows[-1]
    assert "vesk run" in shop_row and "shop.py alice 50" in shop_row
    # records and threads: the shop's main thread and its auditor thread
    assert shop_row.split()[-1] == "2"
    failing = next(row for row in rows if "check_failing.py::test_total_stays_small" in row)
    assert "pytest" in failing and " failed " in failing


@pytest.mark.parametrize("options, expected", [
    (["--source", "vesk run"], ["shop.py alice 50"]),
    (["--outcome", "failed"], ["check_failing.py::test_total_stays_small"]),
    (["--test", "*multiply*"], ["check_calc.py::test_multiply"]),
    (["--source", "pytest", "--limit", "2"], ["check_calc.py::test_mean_square", "check_calc.py::test_multiply"]),
    (["--since", "1h", "--source", "vesk run"], ["shop.py alice 50"]),
    (["--since", "2000-01-01", "--outcome", "failed"], ["check_failing.py::test_total_stays_small"]),
])
def test_list_filters(traces, options, expected):
    db, root, env = traces
    result = vesk(["list", "--db", str(db), *options], root, env)
    assert result.returncode == 0, result.stderr
    rows = table_rows(result.stdout)
    assert len(rows) == len(expected)
    for row, text in zip(rows, expected):
        assert text in row


def test_list_of_a_missing_database_says_so(tmp_path, vesk_env):
    result = vesk(["list", "--db", str(tmp_path / "none.sqlite3")], tmp_path, vesk_env)
    assert result.returncode == 0 and "no traces in" in result.stdout
    assert not (tmp_path / "none.sqlite3").exists()


def test_list_refuses_an_unreadable_since(traces):
    db, root, env = traces
    result = vesk(["list", "--db", str(db), "--since", "yesterday-ish"], root, env)
    assert result.returncode == 1 and "cannot read 'yesterday-ish' as a time" in result.stderr


def test_show_prints_the_call_tree_with_values_and_raised_calls(traces):
    db, root, env = traces
    shop_id = trace_ids(db)[0]
    result = vesk(["show", shop_id, "--db", str(db), "--width", "250"], root, env)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert out.startswith(f"trace {shop_id}\n") and "command: shop.py alice 50" in out
    assert "Thread MainThread" in out and "Thread auditor" in out
    # Piped: plain text, no colour codes, ASCII tree.
    assert "\033[" not in out and "`- " in out
    assert re.search(r"__main__\.main\(argv=\['shop\.py', 'alice', '50'\]\) -> 0 +\[", out)
    assert re.search(r"pricing\.apply_discount\(amount=4\.0, rate=0\.05\) -> 3\.8", out)
    # reserve raised OutOfStock twice and returned once
    reserves = [line for line in out.splitlines() if "inventory.Inventory.reserve(" in line]
    assert len(reserves) == 3
    assert sum("!! raised" in line for line in reserves) == 2
    # a raised call does not pretend to return None
    assert not any("!! raised" in line and "-> None" in line for line in reserves)
    # nesting: reserve sits under place_order
    lines = out.splitlines()
    first_reserve = lines.index(reserves[0])
    assert "__main__.place_order(" in lines[first_reserve - 1]
    assert lines[first_reserve].index("inventory.") > lines[first_reserve - 1].index("__main__.")


def test_show_last_with_thread_depth_grep_and_no_values(traces):
    db, root, env = traces
    last = vesk(["show", "last", "--db", str(db), "--no-values"], root, env)
    assert "test: check_calc.py::test_mean_square  outcome: passed" in last.stdout
    mean_square = next(line for line in last.stdout.splitlines() if "calc.mean_square" in line)
    assert re.search(r"- calc\.mean_square  \[\d", mean_square) and "(" not in mean_square
    shop_id = trace_ids(db)[0]
    auditor = vesk(["show", shop_id[:20], "--db", str(db), "--thread", "audit*"], root, env)
    assert "Thread auditor" in auditor.stdout and "Thread MainThread" not in auditor.stdout
    shallow = vesk(["show", shop_id, "--db", str(db), "--depth", "2", "--thread", "MainThread"], root, env)
    assert "calls below)" in shallow.stdout and "inventory.Inventory.reserve" not in shallow.stdout
    assert "(1 call below)" in shallow.stdout and "(1 calls" not in shallow.stdout  # module pricing's one call
    found = vesk(["show", shop_id, "--db", str(db), "--grep", "*.price"], root, env)
    names = re.findall(r"(?:-|`) ([\w.<>]+)\(", found.stdout)
    assert "pricing.PriceList.price" in names and "inventory.Inventory.reserve" not in names
    assert "__main__.main" in names  # the callers that lead to a match


def test_show_on_a_terminal_uses_colour_and_unicode(traces):
    import pty
    import subprocess

    db, root, env = traces
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen([sys.executable, "-m", "vesk", "show", trace_ids(db)[0], "--db", str(db)],
                                   cwd=root, env={**env, "TERM": "xterm", "PYTHONIOENCODING": "utf-8"},
                                   stdout=terminal, stderr=subprocess.PIPE)
        os.close(terminal)
        output = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the terminal closes when the command ends
                break
            if not chunk:
                break
            output += chunk
        assert process.wait(timeout=60) == 0
    finally:
        os.close(controller)
    text = output.decode()
    assert "\033[1m" in text and "\033[31m" in text  # names in bold, raised calls in red
    assert "└─ " in text and "✗ raised" in text


def test_show_long_values_are_cut_with_a_marker(traces):
    db, root, env = traces
    result = vesk(["show", trace_ids(db)[0], "--db", str(db), "--width", "80"], root, env)
    assert all(len(line) <= 80 + 40 for line in result.stdout.splitlines())  # indentation may overflow
    assert "..." in result.stdout


def test_show_failing_test_marks_the_raised_call(traces):
    db, root, env = traces
    result = vesk(["show", "last", "--db", str(db)], root, env)  # make sure "last" works; then the failing one
    failing_id = next(
        line.split()[0] for line in table_rows(vesk(["list", "--db", str(db), "--outcome", "failed"], root, env).stdout)
    )
    # A fixed width: values are shortened to the terminal's, which test runners set.
    result = vesk(["show", failing_id, "--db", str(db), "--width", "160"], root, env)
    assert "outcome: failed" in result.stdout
    assert re.search(r"check_failing\.checked_total\(values=\[4, 5, 6\]\) !! raised", result.stdout)


@pytest.mark.parametrize("name", ["trc_00000000000000000000000000", "nothing-like-this"])
def test_show_and_export_of_an_unknown_trace_fail_clearly(traces, name):
    db, root, env = traces
    for command in (["show", name], ["export", name, "--format", "chrome", "-o", str(root / "x.json")]):
        result = vesk([*command, "--db", str(db)], root, env)
        assert result.returncode == 1
        assert f"no trace {name} in" in result.stderr and "Traceback" not in result.stderr


def check_chrome_document(document):
    """The rules of Chrome's trace event format that viewers rely on."""
    events = document["traceEvents"]
    complete = [e for e in events if e["ph"] == "X"]
    assert complete
    for event in events:
        assert {"ph", "name", "pid", "tid"} <= set(event)
    names = {e["tid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    by_thread = {}
    for event in complete:
        assert isinstance(event["ts"], (int, float)) and event["dur"] >= 0 and event["tid"] in names
        by_thread.setdefault(event["tid"], []).append(event)
    # Complete events of one thread nest: each lies within the events still open around it.
    for thread_events in by_thread.values():
        open_ends = []
        for event in sorted(thread_events, key=lambda e: (e["ts"], -e["dur"])):
            while open_ends and event["ts"] >= open_ends[-1]:
                open_ends.pop()
            end = event["ts"] + event["dur"]
            if open_ends:
                assert end <= open_ends[-1] + 1e-3
            open_ends.append(end)
    return names, complete


def test_export_chrome_trace(traces):
    db, root, env = traces
    out = root / "shop.chrome.json"
    result = vesk(["export", trace_ids(db)[0], "--db", str(db), "--format", "chrome", "-o", str(out)], root, env)
    assert result.returncode == 0 and f"wrote {out}" in result.stdout
    document = json.loads(out.read_text())
    names, complete = check_chrome_document(document)
    assert sorted(names.values()) == ["MainThread", "auditor"]
    discount = next(e for e in complete if e["name"] == "pricing.apply_discount")
    assert discount["args"]["arguments"] == {"amount": 4.0, "rate": 0.05} and discount["args"]["return"] == 3.8
    reserves = [e for e in complete if e["name"] == "inventory.Inventory.reserve"]
    assert sorted(bool(e["args"].get("raised")) for e in reserves) == [False, True, True]
    assert all("return" not in e["args"] for e in reserves if e["args"].get("raised"))
    assert os.stat(out).st_mode & 0o077 == 0


def test_export_speedscope_evented_profiles(traces):
    db, root, env = traces
    out = root / "shop.speedscope.json"
    result = vesk(["export", trace_ids(db)[0], "--db", str(db), "--format", "speedscope", "-o", str(out)], root, env)
    assert result.returncode == 0, result.stderr
    document = json.loads(out.read_text())
    assert document["$schema"] == "https://www.speedscope.app/file-format-schema.json"
    frames = document["shared"]["frames"]
    assert len(document["profiles"]) == 2
    for profile in document["profiles"]:
        assert profile["type"] == "evented" and profile["unit"] == "microseconds"
        stack, last_at = [], profile["startValue"]
        for event in profile["events"]:
            assert event["at"] >= last_at and 0 <= event["frame"] < len(frames)
            last_at = event["at"]
            if event["type"] == "O":
                stack.append(event["frame"])
            else:
                assert event["type"] == "C" and stack.pop() == event["frame"]
        assert stack == [] and last_at <= profile["endValue"]
    assert any(f["name"] == "inventory.Inventory.reserve (raised)" for f in frames)


@pytest.mark.parametrize("args, message", [
    (["show", "last", "--depth", "0"], "--depth must be 1 or more"),
    (["list", "--limit", "0"], "--limit must be 1 or more"),
    (["export", "last", "--format", "svg"], "invalid choice: 'svg'"),
    (["list", "--outcome", "broken"], "invalid choice: 'broken'"),
])
def test_usage_errors_are_reported_by_the_command(traces, args, message):
    db, root, env = traces
    result = vesk([*args, "--db", str(db)], root, env)
    assert result.returncode == 2 and message in result.stderr and "Traceback" not in result.stderr


def test_read_commands_never_print_a_database_password(store_db, tmp_path, vesk_env):
    from vesk import db

    db.save_trace_in_sqlite(store_db, "trc_01J0000000000000000000ONE1", timeout=5, msgpack=b"\x80")
    outputs = [vesk(args, tmp_path, vesk_env) for args in (
        ["list", "--db", store_db, "--source", "nothing"],
        ["show", "trc_00000000000000000000000000", "--db", store_db],
        ["show", "zzz", "--db", store_db],
    )]
    assert "no traces in" in outputs[0].stdout and "no trace" in outputs[1].stderr + outputs[2].stderr
    shown = db.masked(store_db)
    for result in outputs:
        assert shown in result.stdout + result.stderr
    if "***" in shown:  # a server URL with a password
        secret = store_db.split("@")[0].rsplit(":", 1)[1]
        for result in outputs:
            assert secret not in result.stdout + result.stderr
