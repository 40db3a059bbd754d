"""Under `vesk run`, the program sees what `python` gives it.

One probe program prints what it can see of how it was started; each row of
the table runs it with `python` and with `vesk run` (a real subprocess each)
and compares everything it printed, its warnings, its exit status and its
output streams.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 120

PROBE = textwrap.dedent("""\
    import json, os, sys, warnings
    warnings.warn("an old way", DeprecationWarning)
    warnings.warn("a user warning")
    print(json.dumps({
        "__file__": __file__,
        "file is absolute": os.path.isabs(__file__),
        "sys.argv": sys.argv,
        "sys.path[0]": sys.path[0],
        "__spec__": None if __spec__ is None else [__spec__.name, __spec__.origin],
        "__name__": __name__,
        "__package__": __package__,
        "sys.orig_argv[1:]": sys.orig_argv[1:],
        # A program that runs something beside itself, as in the report that
        # started this table.
        "beside": subprocess.run([sys.executable, "-c", "import os; print(os.getcwd())"],
                                 cwd=os.path.dirname(__file__), capture_output=True,
                                 text=True).stdout.strip(),
    }, sort_keys=True))
    print("to stderr", file=sys.stderr)
    if len(sys.argv) > 1 and sys.argv[1] == "fail":
        raise SystemExit(4)
""").replace("import json, os, sys, warnings", "import json, os, subprocess, sys, warnings")


@pytest.fixture
def probes(tmp_path):
    """The probe as a script at the top, in a sub-directory, behind a symbolic link, and as
    a module and a package of a package."""
    (tmp_path / "probe.py").write_text(PROBE)
    (tmp_path / "tools").mkdir()
    (tmp_path / "tools" / "probe.py").write_text(PROBE)
    (tmp_path / "links").mkdir()
    os.symlink(tmp_path / "tools" / "probe.py", tmp_path / "links" / "probe.py")
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "__init__.py").write_text("")
    (tmp_path / "pkg" / "mod.py").write_text(PROBE)
    (tmp_path / "pkg" / "__main__.py").write_text(PROBE)
    return tmp_path


def run(args, cwd, env):
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=TIMEOUT)


def program_stderr(stderr):
    """Standard error up to vesk's own summary."""
    lines = stderr.splitlines(keepends=True)
    for index, line in enumerate(lines):
        if line.startswith("vesk: "):
            return "".join(lines[:index])
    return stderr


@pytest.mark.parametrize("program, cwd", [
    (["probe.py", "a", "b"], "."),
    (["./probe.py"], "."),
    (["tools/probe.py", "--flag"], "."),
    (["../probe.py"], "tools"),
    (["links/probe.py"], "."),
    (["probe.py", "fail"], "."),
    (["-m", "pkg.mod", "x"], "."),
    (["-m", "pkg", "y"], "."),
    (["-m", "pkg.mod", "fail"], "."),
], ids=["script", "dot-slash", "sub-directory", "parent", "symlink", "exit-4", "module",
        "package", "module-exit-4"])
def test_program_sees_what_python_gives_it(probes, vesk_env, tmp_path, program, cwd):
    workdir = probes / cwd
    plain = run(program, workdir, vesk_env)
    traced = run(["-m", "vesk", "run", "--db", str(tmp_path / "t.sqlite3"), *program], workdir, vesk_env)

    seen_plain, seen_traced = json.loads(plain.stdout), json.loads(traced.stdout)
    table = {key: (seen_plain[key], seen_traced.get(key)) for key in seen_plain}
    assert {key: pair for key, pair in table.items() if pair[0] != pair[1]} == {}
    assert seen_plain["file is absolute"]
    assert traced.stdout == plain.stdout
    assert (plain.returncode, traced.returncode) == ((4, 4) if "fail" in program else (0, 0))
    # Warnings (with their file names) and the program's own output on stderr.
    assert program_stderr(traced.stderr) == plain.stderr
    assert "DeprecationWarning: an old way" in plain.stderr


@pytest.mark.parametrize("source, status", [
    ("def broken(:\n    pass\n", 1),
    ("import sys\nsys.exit('stopped: bad input')\n", 1),
    ("raise KeyError('missing')\n", 1),
], ids=["syntax-error", "exit-message", "uncaught"])
def test_program_errors_read_as_under_python(tmp_path, vesk_env, source, status):
    (tmp_path / "prog.py").write_text(source)
    plain = run(["prog.py"], tmp_path, vesk_env)
    traced = run(["-m", "vesk", "run", "--db", str(tmp_path / "t.sqlite3"), "prog.py"], tmp_path, vesk_env)
    assert (plain.returncode, traced.returncode) == (status, status)
    assert program_stderr(traced.stderr) == plain.stderr
