"""The tracer never goes through the traced program's import machinery.

A program that replaces `builtins.__import__`, and one that puts a finder
first on `sys.meta_path`, run under `vesk run` (their Python children traced
too) and print what their hooks saw: it must be what they see untraced, and
the traces of parent and child must be stored.
"""
import collections
import json
import subprocess
import sys
import textwrap

import pytest

from vesk import db

TIMEOUT = 240

PROGRAM = textwrap.dedent('''
    import builtins, json, subprocess, sys

    HOOK = sys.argv[1]
    seen = []


    def hooked_import(name, globals=None, locals=None, fromlist=(), level=0,
                      original=builtins.__import__):
        # Like the import hooks of test suites: it reads the importer's locals.
        seen.append([name, sorted(locals) if isinstance(locals, dict) else None])
        if name.split(".")[0] in ("vesk", "msgpack", "zstandard"):
            raise ImportError(f"{name}: this program imports no such module")
        return original(name, globals, locals, fromlist, level)


    class RefusingFinder:
        def find_spec(self, name, path=None, target=None):
            seen.append([name, "find_spec"])
            if name.split(".")[0] in ("vesk", "msgpack", "zstandard"):
                raise ImportError(f"{name}: this program imports no such module")
            return None


    def square(value):
        return value * value


    def work(count):
        import colorsys
        from os import path
        return sum(square(value) for value in range(count)), colorsys.__name__, path.sep


    if HOOK == "import":
        builtins.__import__ = hooked_import
    else:
        sys.meta_path.insert(0, RefusingFinder())
    result = work(300)
    child = None
    if len(sys.argv) == 2:
        ran = subprocess.run([sys.executable, sys.argv[0], HOOK, "child"], capture_output=True, text=True)
        child = [ran.returncode, ran.stdout, ran.stderr]
    print(json.dumps({"result": result, "seen": seen, "child": child}))
''')


def run(args, cwd, env):
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=TIMEOUT)


@pytest.mark.parametrize("hook", ["import", "finder"])
@pytest.mark.parametrize("options", [[], ["--memory-limit", "4000"], ["--light"]],
                         ids=["whole", "in-parts", "light"])
def test_import_hooks_see_what_they_see_untraced(tmp_path, vesk_env, hook, options):
    (tmp_path / "program.py").write_text(PROGRAM)
    plain = run(["program.py", hook], tmp_path, vesk_env)
    assert plain.returncode == 0, plain.stderr
    database = tmp_path / "t.sqlite3"
    traced = run(["-m", "vesk", "run", *options, "--db", str(database), "program.py", hook], tmp_path, vesk_env)
    assert traced.returncode == 0, traced.stderr
    assert json.loads(traced.stdout) == json.loads(plain.stdout)
    child_stderr = json.loads(traced.stdout)["child"][2]
    assert "vesk" not in child_stderr

    squares = collections.Counter()
    for trace in db.list_traces(str(database)):
        calls = sum(1 for _, record in db.iter_records(str(database), trace.trace_id)
                    if record.get("co_name") == "square" and record["event"] == "call")
        squares["child" if trace.parent_trace_id else "parent"] += calls
    assert squares == {"parent": 300, "child": 300}
