"""Signals reach the traced program as they would untraced.

The interpreter runs a pending signal handler wherever Python code runs next,
also inside the tracer while it encodes values.  Whatever the handler raises
must still reach the program.  Every case runs a real program in a subprocess
that takes 20 signals while it calls a traced function in a loop, and counts
the exceptions it catches; the trace must pair every "call" with its "return".
"""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import LOOPING_PROGRAM, decode, signal_vesk_run
from vesk import db

TIMEOUT = 120
ROUNDS = 20

PROGRAM = textwrap.dedent('''
    import os, signal, sys, time

    MODE, HOW, DB = sys.argv[1], sys.argv[2], sys.argv[3]

    class Timeout(Exception):
        pass

    class RunnerFailure(BaseException):
        pass

    def on_alarm(signum, frame):
        raise Timeout("too slow") if MODE == "timeout" else RunnerFailure("too slow")

    def work(n, payload):
        return {"n": n + 1, "payload": payload}

    def busy(round_):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            work(round_, {"round": round_, "items": [1, 2.5, "three"]})

    def main():
        caught = {"sigint": KeyboardInterrupt, "timeout": Timeout, "failure": RunnerFailure}[MODE]
        if MODE == "sigint":
            # As in an interactive shell, also when the tests run in the background.
            signal.signal(signal.SIGINT, signal.default_int_handler)
        else:
            signal.signal(signal.SIGALRM, on_alarm)
        delivered = 0
        for round_ in range(%(rounds)d):
            try:
                if MODE == "sigint":
                    print("ready", flush=True)
                else:
                    signal.setitimer(signal.ITIMER_REAL, 0.004)
                busy(round_)
            except caught:
                delivered += 1
        print("delivered", delivered, flush=True)

    if HOW == "profiler":
        from vesk import Profiler
        profiler = Profiler(db_path=DB)
        with profiler:
            main()
        profiler.save()
    else:
        main()
''' % {"rounds": ROUNDS})


def run_program(tmp_path, env, mode, how):
    """Runs the program; for "sigint" sends SIGINT each time it says it is ready."""
    script = tmp_path / "looping.py"
    script.write_text(PROGRAM)
    database = tmp_path / "traces.sqlite3"
    prefix = ["-m", "vesk", "run", "--db", str(database)] if how == "vesk run" else []
    process = subprocess.Popen([sys.executable, *prefix, str(script), mode, how, str(database)],
                               cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        lines = []
        for line in process.stdout:
            lines.append(line.strip())
            if line.strip() == "ready":
                time.sleep(0.005)
                process.send_signal(signal.SIGINT)
        process.wait(timeout=TIMEOUT)
    finally:
        process.kill()
    return process.returncode, lines, process.stderr.read(), database


def stored_documents(database):
    return [decode(db.load_trace(database, trace_id)) for trace_id in db.list_trace_ids(database)]


def frame_records(document):
    return [record for records in (document["frames_of_interest"], *document["frames"].values())
            for record in records if record.get("type") == "frame"]


@pytest.mark.parametrize("how", ["profiler", "vesk run"])
@pytest.mark.parametrize("mode", ["sigint", "timeout", "failure"])
def test_every_signal_reaches_the_program(tmp_path, vesk_env, mode, how):
    status, lines, stderr, database = run_program(tmp_path, vesk_env, mode, how)
    assert status == 0, stderr
    assert lines[-1] == f"delivered {ROUNDS}", stderr
    assert "Exception ignored" not in stderr and "Unexpected exception" not in stderr, stderr

    [document] = stored_documents(database)
    records = [r for r in frame_records(document) if r["co_name"] in ("work", "busy")]
    calls = [r["frame_id"] for r in records if r["event"] == "call"]
    # A handler that runs as a call starts raises before the interpreter reports
    # the "call": that frame has only a "return", without an identifier.
    returns = [r["frame_id"] for r in records if r["event"] == "return" and r["frame_id"] is not None]
    assert len(calls) > ROUNDS
    assert sorted(returns) == sorted(calls)


def test_sigint_ends_a_looping_program_under_vesk_run(tmp_path, vesk_env):
    script = tmp_path / "forever.py"
    script.write_text("import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n" + LOOPING_PROGRAM)
    database = tmp_path / "traces.sqlite3"
    status, stderr = signal_vesk_run(script, database, tmp_path, vesk_env, signal.SIGINT, timeout=30)
    assert status == 130, stderr
    [document] = stored_documents(database)
    assert any(r["co_name"] == "step" for r in frame_records(document))


REPR_PROGRAM = textwrap.dedent('''
    import sys
    from vesk import Profiler

    class Stop(BaseException):
        pass

    class Awkward:
        def __repr__(self):
            raise Stop("no repr for you")

    def use(value):
        return 1

    # Only with every repr called does the tracer run the program's own.
    profiler = Profiler({"repr": "all"}, db_path=sys.argv[1])
    with profiler:
        total = sum(use(Awkward()) for _ in range(3))
    profiler.save()
    print("total", total)
''')


def test_a_repr_raising_a_base_exception_stays_out_of_the_program(tmp_path, vesk_env):
    script = tmp_path / "awkward.py"
    script.write_text(REPR_PROGRAM)
    database = tmp_path / "traces.sqlite3"
    done = subprocess.run([sys.executable, str(script), str(database)], cwd=tmp_path, env=vesk_env,
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["total", "3"]
    assert "Exception ignored" not in done.stderr
    [document] = stored_documents(database)
    uses = [r for r in frame_records(document) if r["co_name"] == "use"]
    assert [r["event"] for r in uses] == ["call", "return"] * 3
    # The value could not be encoded, so the locals are recorded as a placeholder.
    assert all(r["locals"] == "<unrepresentable dict>" for r in uses)
