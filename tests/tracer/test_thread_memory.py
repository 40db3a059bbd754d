"""Tracer memory stays bounded in a long-running process.

A process that starts thread after thread must not keep any tracer state of
the threads that ended.  Measured by resident memory in a fresh subprocess,
with the records drained now and then as a long-running service would.
"""
import subprocess
import sys
import textwrap

TIMEOUT = 300

PROGRAM = textwrap.dedent('''
    import sys, threading
    from vesk import Profiler

    def rss_kib():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

    def task(n):
        return n * 2

    def short_thread(n):
        task(n)

    total, first = int(sys.argv[1]), int(sys.argv[2])
    profiler = Profiler({"threading": True}, db_path=sys.argv[3])
    profiler.start()
    measured = {}
    for n in range(1, total + 1):
        thread = threading.Thread(target=short_thread, args=(n,))
        thread.start()
        thread.join()
        if n % 1000 == 0:
            profiler.build_trace()  # a service drains its records now and then
        if n in (first, total):
            measured[n] = rss_kib()
    profiler.stop()
    print(measured[first], measured[total])
''')


def test_ended_threads_leave_no_tracer_state(tmp_path, vesk_env):
    script = tmp_path / "threads.py"
    script.write_text(PROGRAM)
    env = dict(vesk_env)
    if "ASAN_OPTIONS" in env:
        # The sanitizer holds freed memory back (its quarantine) so that a
        # use after free is caught; without that, RSS shows what is kept.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    done = subprocess.run([sys.executable, str(script), "25000", "5000", str(tmp_path / "t.sqlite3")],
                          env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    after_first, after_all = map(int, done.stdout.split())
    # Kept state of 20,000 ended threads would take more than 20 MB; what
    # remains is the allocator settling.
    assert after_all - after_first < 8 * 1024, (after_first, after_all)
