"""Traces of child processes, and runs ended by a termination signal.

Every case runs a real program in a subprocess and reads the SQLite file it
leaves.  A child's trace must never replace its parent's (nor a sibling's),
and everything each process recorded must be stored.
"""
import collections
import json
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import LOOPING_PROGRAM, decode, signal_vesk_run
from vesk import db

TIMEOUT = 240


def stored_documents(database):
    return {trace_id: decode(db.load_trace(database, trace_id)) for trace_id in db.list_trace_ids(database)}


def call_args(document, name):
    """The values of the first argument of each traced call of `name`, all threads."""
    records = [*document["frames_of_interest"], *(r for rs in document["frames"].values() for r in rs)]
    return [r["locals"] for r in records
            if r.get("type") == "frame" and r["co_name"] == name and r["event"] == "call"]


def run(args, cwd, env, timeout=TIMEOUT):
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)


FORK_PROGRAM = textwrap.dedent('''
    import json, os, sys
    from vesk import Profiler, db

    def note(who):
        return who

    profiler = Profiler(db_path=sys.argv[1])
    profiler.start()
    note("before fork")
    pid = os.fork()
    if pid == 0:
        note("in child")
        with open(sys.argv[2], "w") as out:
            json.dump({"trace_id": profiler.trace_id, "meta": db.trace_metadata(profiler.trace_id)}, out)
        os._exit(0)  # no exit handlers: the child's trace is saved all the same
    os.waitpid(pid, 0)
    note("in parent")
    profiler.stop()
    profiler.save()
    print(profiler.trace_id)
''')


def test_a_forked_child_saves_a_trace_of_its_own(tmp_path, vesk_env):
    script = tmp_path / "forking.py"
    script.write_text(FORK_PROGRAM)
    database, child_note = tmp_path / "t.sqlite3", tmp_path / "child.json"
    done = run([str(script), str(database), str(child_note)], tmp_path, vesk_env)
    assert done.returncode == 0, done.stderr
    parent_id = done.stdout.strip()
    child = json.loads(child_note.read_text())
    assert child["trace_id"] != parent_id
    assert child["meta"] == {"parent_trace_id": parent_id}

    documents = stored_documents(database)
    assert set(documents) == {parent_id, child["trace_id"]}
    notes = {trace_id: [c["who"] for c in call_args(doc, "note")] for trace_id, doc in documents.items()}
    assert notes == {parent_id: ["before fork", "in parent"], child["trace_id"]: ["in child"]}


MULTIPROCESSING_PROGRAM = textwrap.dedent('''
    import multiprocessing, sys

    def square(n):
        return n * n

    def child_main(n):
        square(n)

    if __name__ == "__main__":
        context = multiprocessing.get_context(sys.argv[1])
        process = context.Process(target=child_main, args=(100,))
        process.start()
        process.join()
        with context.Pool(2) as pool:
            print(sum(pool.map(square, range(10), chunksize=1)))
''')


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_vesk_run_traces_multiprocessing_children(tmp_path, vesk_env, method):
    script = tmp_path / "workers.py"
    script.write_text(MULTIPROCESSING_PROGRAM)
    database = tmp_path / "t.sqlite3"
    done = run(["-m", "vesk", "run", "--db", str(database), str(script), method], tmp_path, vesk_env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "285"

    documents = stored_documents(database)
    squares = {trace_id: call_args(doc, "square") for trace_id, doc in documents.items()}
    # Every call of every child is stored, each child in a trace of its own.
    all_squares = sorted(call["n"] for calls in squares.values() for call in calls)
    assert all_squares == [*range(10), 100]
    child_ids = {trace_id for trace_id, calls in squares.items() if calls}
    assert len(child_ids) >= 2
    main_id = done.stderr.split("vesk: trace ", 1)[1].split()[0]
    assert main_id not in child_ids and main_id in documents
    listed = done.stderr.split("child processes:", 1)[1].split()
    assert child_ids <= set(listed)


CHILD_SCRIPT = "def child_work():\n    return 7\n\nchild_work()\n"
PARENT_SCRIPT = textwrap.dedent('''
    import subprocess, sys
    def parent_work():
        return subprocess.run([sys.executable, sys.argv[1]], check=True).returncode
    parent_work()
''')


@pytest.mark.parametrize("options, child_traced", [([], True), (["--no-children"], False)])
def test_vesk_run_traces_python_subprocesses_unless_told_not_to(tmp_path, vesk_env, options, child_traced):
    (tmp_path / "child.py").write_text(CHILD_SCRIPT)
    (tmp_path / "parent.py").write_text(PARENT_SCRIPT)
    database = tmp_path / "t.sqlite3"
    done = run(["-m", "vesk", "run", *options, "--db", str(database), "parent.py", str(tmp_path / "child.py")],
               tmp_path, vesk_env)
    assert done.returncode == 0, done.stderr
    documents = stored_documents(database)
    by_function = collections.Counter(
        name for doc in documents.values() for name in ("parent_work", "child_work") if call_args(doc, name))
    assert by_function == ({"parent_work": 1, "child_work": 1} if child_traced else {"parent_work": 1})
    assert ("child processes:" in done.stderr) == child_traced
    # The child's sys.path is what it would be untraced.
    assert "child_startup" not in done.stderr


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_vesk_run_saves_the_trace_of_a_program_ended_by_a_signal(tmp_path, vesk_env, signum):
    script = tmp_path / "forever.py"
    script.write_text(LOOPING_PROGRAM)
    database = tmp_path / "t.sqlite3"
    status, stderr = signal_vesk_run(script, database, tmp_path, vesk_env, signum)
    assert status == -signum, stderr
    [document] = stored_documents(database).values()
    assert call_args(document, "step")
    assert "vesk: most called functions" in stderr


# SIGTERM comes to another thread while the main thread waits on a lock that
# nobody releases: the wait is not interrupted, so the handler that saves is
# pending on a main thread that never checks. Untraced, the signal's default
# action ends the process; traced, it must too (a pool's worker waiting on its
# queue's lock when the pool terminates it meets the same, by timing).
MAIN_THREAD_BLOCKED_PROGRAM = textwrap.dedent('''
    import signal, sys, threading, time

    def step(n):
        return n + 1

    def signal_this_thread():
        time.sleep(0.2)
        signal.pthread_kill(threading.get_ident(), signal.SIGTERM)

    step(1)
    held = threading.Lock()
    held.acquire()
    threading.Thread(target=signal_this_thread, daemon=True).start()
    held.acquire()
    sys.exit("the lock was released")
''')


@pytest.mark.skipif(sys.platform != "linux", reason="the main thread is sent the signal again on Linux")
def test_a_termination_signal_ends_a_program_whose_main_thread_is_blocked(tmp_path, vesk_env):
    script = tmp_path / "blocked.py"
    script.write_text(MAIN_THREAD_BLOCKED_PROGRAM)
    database = tmp_path / "t.sqlite3"
    untraced = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=TIMEOUT)
    assert untraced.returncode == -signal.SIGTERM
    done = run(["-m", "vesk", "run", "--db", str(database), str(script)], tmp_path, vesk_env, timeout=60)
    assert done.returncode == -signal.SIGTERM, done.stderr
    [document] = stored_documents(database).values()
    assert [call["n"] for call in call_args(document, "step")] == [1]


SEVEN_CHILDREN = textwrap.dedent('''
    import subprocess, sys, time
    def child_work(n):
        return n
    if len(sys.argv) > 1:
        time.sleep(float(sys.argv[2]))
        child_work(int(sys.argv[1]))
    else:
        children = [subprocess.Popen([sys.executable, __file__, str(n), "0"]) for n in range(7)]
        for child in children:
            child.wait()
        # One more that ends after this program: its trace is stored last of all.
        subprocess.Popen([sys.executable, __file__, "99", "1.5"])
''')


def test_summary_lists_every_child_and_show_last_is_the_runs_own_trace(tmp_path, vesk_env):
    import time

    from vesk import db

    script = tmp_path / "seven.py"
    script.write_text(SEVEN_CHILDREN)
    database = str(tmp_path / "t.sqlite3")
    done = run(["-m", "vesk", "run", "--db", database, str(script)], tmp_path, vesk_env)
    assert done.returncode == 0, done.stderr
    main_id = done.stderr.split("vesk: trace ", 1)[1].split()[0]
    deadline = time.monotonic() + 60
    while len(db.list_traces(database)) < 9 and time.monotonic() < deadline:
        time.sleep(0.2)

    children = [info for info in db.list_traces(database) if info.parent_trace_id == main_id]
    assert len(children) == 8
    waited_for = [info.trace_id for info in children if info.created_at < db.trace_info(database, main_id).created_at]
    listed = done.stderr.split("child processes:", 1)[1].split()
    assert len(waited_for) == 7 and set(waited_for) <= set(listed)
    assert db.list_traces(database, limit=1)[0].parent_trace_id == main_id  # a child is the newest
    shown = run(["-m", "vesk", "show", "last", "--db", database], tmp_path, vesk_env)
    assert shown.stdout.startswith(f"trace {main_id}\n"), shown.stdout[:200]
