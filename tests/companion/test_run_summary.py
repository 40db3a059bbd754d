"""`vesk run`'s summary comes from what the tracer counted while it recorded;
it says exactly what reading the stored trace back into call trees says."""
import subprocess
import sys
import textwrap

import pytest

from vesk import db
from test_run_command import vesk_run

PROGRAMS = {
    "ends": """
        def work(n):
            return [square(i) for i in range(n)]

        def square(i):
            return i * i

        work(5)
    """,
    "raises": """
        def lookup(table, key):
            return table[key]

        def main():
            try:
                lookup({}, "a")
            except KeyError:
                pass
            lookup({}, "FREE")

        main()
    """,
    "exits deep": """
        import sys

        def leave(code):
            sys.exit(code)

        def main():
            [abs(i) for i in range(3)]
            leave(3)

        main()
    """,
    "exits 0 with threads": """
        import sys
        import threading

        def count(n):
            return sum(step(i) for i in range(n))

        def step(i):
            return i

        workers = [threading.Thread(target=count, args=(4,), name=f"worker-{i}") for i in range(3)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        sys.exit(0)
    """,
}


def summary_lines(text):
    """The summary's lines (after the program's own output); the commands shown may name
    the store differently, everything else must agree."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("vesk: trace "))
    return [line for line in lines[start:] if "open it with" not in line]


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_the_summary_says_what_the_stored_trace_says(name, tmp_path, vesk_env):
    (tmp_path / "prog.py").write_text(textwrap.dedent(PROGRAMS[name]))
    store = tmp_path / "t.sqlite3"

    run = vesk_run(["--db", str(store), "prog.py"], tmp_path, vesk_env)

    (info,) = db.list_traces(str(store))
    from_store = subprocess.run(
        [sys.executable, "-c", "import sys; from vesk.cli.run import print_summary; "
         "print_summary(sys.argv[1], sys.argv[2], out=sys.stdout)", str(store), info.trace_id],
        cwd=tmp_path, env=vesk_env, capture_output=True, text=True, timeout=120)
    assert from_store.returncode == 0, from_store.stderr
    counted = summary_lines(run.stderr)
    assert any(" calls, " in line for line in counted), run.stderr
    assert counted == summary_lines(from_store.stdout)
