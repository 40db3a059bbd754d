"""Readers at the edges a real or hostile trace reaches: a program recursing to its
limit, tens of thousands of returns without their calls, and the viewer reading
one large trace while others are asked for."""
import http.client
import json
import subprocess
import sys
import threading

from vesk import db, reader
from vesk.store import connections
from vesk.viewer import api
from vesk.viewer.server import ViewerServer


def vesk_command(env, cwd, *argv):
    return subprocess.run([sys.executable, "-m", "vesk", *argv], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def test_a_program_recursing_to_its_limit_is_shown_and_exported(tmp_path, vesk_env):
    (tmp_path / "deep.py").write_text(
        "def down(n):\n"
        "    return down(n + 1) + 1\n"
        "try:\n"
        "    down(0)\n"
        "except RecursionError:\n"
        "    pass\n"
    )
    ran = vesk_command(vesk_env, tmp_path, "run", "deep.py")
    assert ran.returncode == 0, ran.stderr

    # Wide enough that the deepest rows keep their names (each level indents by 3).
    shown = vesk_command(vesk_env, tmp_path, "show", "last", "--no-values", "--width", "10000")
    exported = [vesk_command(vesk_env, tmp_path, "export", "last", "--format", name, "-o", f"{name}.json")
                for name in ("chrome", "speedscope")]

    assert shown.returncode == 0 and shown.stderr == ""
    depth = sum(1 for line in shown.stdout.splitlines() if "down" in line)
    assert depth > 900
    for result in exported:
        assert result.returncode == 0, result.stderr
    events = json.loads((tmp_path / "chrome.json").read_text())["traceEvents"]
    assert sum(1 for event in events if event["name"].endswith("down")) == depth


def frame(event, frame_id, time):
    return {"type": "frame", "event": event, "frame_id": frame_id, "co_name": f"f{frame_id}",
            "timestamp": time, "thread_native_id": 1, "thread": "MainThread"}


def test_returns_without_their_calls_pair_with_what_is_open(tmp_path):
    count = 20_000
    records = [frame("call", f"open{n}", float(n)) for n in range(count)]
    records += [frame("return", f"never{n}", float(count + n)) for n in range(count)]
    # Then the even calls return, innermost first: each odd one above is left open.
    records += [frame("return", f"open{n}", float(3 * count - n)) for n in range(count - 2, -1, -2)]

    trace = reader.from_records((1, record) for record in records)

    (thread,) = trace.threads
    calls = trace.calls()
    opened = [call for call in calls if call.frame_id.startswith("open")]
    unmatched = [call for call in calls if call.frame_id.startswith("never")]
    assert len(opened) == count and len(unmatched) == count
    # Each unmatched return became a call that began before tracing, under the innermost open call.
    assert all(call.start is None and call.parent.frame_id == f"open{count - 1}" for call in unmatched)
    # A return closes its call and every call left open inside it.
    assert [call.end for call in opened[::2]] == [float(3 * count - n) for n in range(0, count, 2)]
    assert all(call.end is None for call in opened[1::2])
    assert opened[-1].depth == count - 1 and thread.calls == [opened[0]]


def test_the_viewer_answers_for_other_traces_while_one_is_read(tmp_path, monkeypatch):
    store = str(tmp_path / "traces.sqlite3")
    for trace_id in ("trc_slow", "trc_quick"):
        db.save_trace(store, trace_id, b"\x81\xb2frames_of_interest\x90")
    connections.close_all()
    reading_slow, release_slow, loads = threading.Event(), threading.Event(), []
    real_open = api.open_trace

    def open_trace(db, trace_id, *how):
        loads.append(trace_id)
        if trace_id == "trc_slow":
            reading_slow.set()
            assert release_slow.wait(60)
        return real_open(db, trace_id, *how)

    monkeypatch.setattr(api, "open_trace", open_trace)
    server = ViewerServer(store, "127.0.0.1", 0, require_token=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    answers = {}

    def ask(key, trace_id):
        connection = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=60)
        connection.request("GET", f"/api/traces/{trace_id}")
        response = connection.getresponse()
        answers[key] = (response.status, json.loads(response.read()))
        connection.close()

    try:
        slow = [threading.Thread(target=ask, args=(key, "trc_slow")) for key in ("slow", "slow again")]
        slow[0].start()
        assert reading_slow.wait(60)
        slow[1].start()

        ask("quick", "trc_quick")  # answered while trc_slow is still being read

        assert list(answers) == ["quick"] and answers["quick"][0] == 200
        assert answers["quick"][1]["trace_id"] == "trc_quick"
        release_slow.set()
        for thread in slow:
            thread.join(60)
        assert answers["slow"] == answers["slow again"] and answers["slow"][0] == 200
        assert loads.count("trc_slow") == 1  # the second request waited for the same reading
    finally:
        release_slow.set()
        server.shutdown()
        server.server_close()
