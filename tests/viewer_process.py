"""Starting `vesk view` in a subprocess, as a user does, and reading its URL."""
import contextlib
import re
import subprocess
import sys
import time

URL_LINE = re.compile(r"vesk view: open (\S+)")


@contextlib.contextmanager
def running_viewer(db, cwd, env, *options):
    """Yield (url printed at start, its output so far) of `vesk view --db DB --port 0 OPTIONS`."""
    process = subprocess.Popen([sys.executable, "-m", "vesk", "view", "--db", str(db), "--port", "0", *options],
                               cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        printed = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                raise AssertionError(f"vesk view ended: {process.stderr.read()}")
            printed.append(line)
            match = URL_LINE.search(line)
            if match:
                yield match.group(1), "".join(printed)
                return
        raise AssertionError("vesk view printed no URL")
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
