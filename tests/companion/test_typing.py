"""The package is typed: its own sources check, and code using the reading API
and the native module's stub checks strictly against the installed package."""
import subprocess
import sys
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

USER_CODE = textwrap.dedent("""\
    import vesk
    from vesk import _vesk
    from vesk.reader import Call

    trace = vesk.load("last", db="traces.sqlite3")
    calls: list[Call] = trace.calls()
    seconds: float | None = calls[0].duration
    raised: list[Call] = trace.raised_calls()
    profiler = vesk.Profiler({"threading": True})
    _vesk.register_profiler(profiler)
    document: bytes = profiler.build_trace()
""")

WRONG_CODE = "import vesk\nname: int = vesk.load('last').calls()[0].name\n"


def mypy(args, cwd):
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--config-file",
                           str(REPO / "pyproject.toml"), *args], cwd=cwd, capture_output=True, text=True, timeout=300)


def test_package_sources_check(tmp_path):
    result = mypy([str(REPO / "python" / "vesk")], tmp_path)
    assert result.returncode == 0, result.stdout


def test_installed_package_types_user_code_strictly(tmp_path):
    (tmp_path / "use.py").write_text(USER_CODE)
    (tmp_path / "wrong.py").write_text(WRONG_CODE)
    good = mypy(["--strict", "use.py"], tmp_path)
    assert good.returncode == 0, good.stdout
    bad = mypy(["wrong.py"], tmp_path)
    assert bad.returncode == 1 and 'has type "str", variable has type "int"' in bad.stdout
