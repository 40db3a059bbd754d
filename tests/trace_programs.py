"""Real traces for the tests of the read commands, the reader and the viewer:
the example shop run with `vesk run`, and the sample pytest suite, with one
failing test added, run with `pytest --vesk`."""
import shutil
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
TIMEOUT = 120

FAILING_TEST = '''
from calc import add_numbers


def checked_total(values):
    total = 0
    for value in values:
        total = add_numbers(total, value)
    if total > 10:
        raise OverflowError(f"total {total} is over 10")
    return total


def test_total_stays_small():
    assert checked_total([4, 5, 6]) == 15
'''


def vesk(args, cwd, env, timeout=TIMEOUT):
    """Run `python -m vesk ARGS` as a user would; the completed process."""
    return subprocess.run([sys.executable, "-m", "vesk", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


def make_traces(root, env):
    """Run the shop and the suite into root/traces.sqlite3; return the database path.

    Traces, newest first: the three passing tests and the failing one (in
    collection order, so check_calc's come last), then the shop run.
    """
    db = root / "traces.sqlite3"
    shop = root / "shop"
    shutil.copytree(REPO / "examples", shop, ignore=shutil.ignore_patterns("__pycache__"))
    run = vesk(["run", "--db", str(db), "shop.py", "alice", "50"], shop, env)
    assert run.returncode == 0, run.stderr
    suite = root / "suite"
    shutil.copytree(REPO / "tests" / "sample_suite", suite, ignore=shutil.ignore_patterns("__pycache__"))
    (suite / "check_failing.py").write_text(FAILING_TEST)
    tests = subprocess.run([sys.executable, "-m", "pytest", "-q", "--vesk", "--vesk-db", str(db), "check_failing.py",
                            "check_calc.py"], cwd=suite, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert tests.returncode == 1 and "1 failed, 3 passed" in tests.stdout, tests.stdout + tests.stderr
    return db
