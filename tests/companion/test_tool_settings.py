"""Tracing settings from [tool.vesk] in pyproject.toml, from --config FILE and
from options, as `vesk run` and `pytest --vesk` read them."""
import shutil
import subprocess
import sys

import pytest

from vesk import db as store

from conftest import decode
from trace_programs import REPO, TIMEOUT, vesk


def documents(db):
    return [decode(store.load_trace(str(db), trace_id)) for trace_id in store.list_trace_ids(str(db))]


def frame_records(document):
    records = [*document["frames_of_interest"], *(r for rs in document["frames"].values() for r in rs)]
    return [r for r in records if r["type"] == "frame"]


def files_of(document):
    return {r["path"].rsplit(":", 1)[0] for r in frame_records(document)}


@pytest.fixture
def shop(tmp_path):
    shutil.copytree(REPO / "examples", tmp_path / "shop", ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path / "shop"


def test_run_reads_tool_vesk_from_pyproject_and_options_add_to_it(shop, vesk_env):
    (shop / "pyproject.toml").write_text(
        '[project]\nname = "shop"\n\n[tool.vesk]\ndb = "traces/shop.sqlite3"\nexclude = ["pricing.py"]\nthreads = false\n'
    )
    result = vesk(["run", "shop.py", "alice", "3"], shop, vesk_env)
    assert result.returncode == 0, result.stderr
    (document,) = documents(shop / "traces" / "shop.sqlite3")
    assert files_of(document) == {"shop.py", "inventory.py"}
    assert document["frames"] == {}  # the auditor thread is not traced
    assert not (shop / ".vesk").exists()

    again = vesk(["run", "--exclude", "inventory.py", "shop.py", "alice", "3"], shop, vesk_env)
    assert again.returncode == 0, again.stderr
    assert files_of(documents(shop / "traces" / "shop.sqlite3")[1]) == {"shop.py"}


def test_run_options_light_and_config_file(shop, vesk_env, tmp_path):
    (shop / "nested.py").write_text(
        "def keep(order):\n    return len(order)\n\nkeep({'lines': [{'sku': 'apple', 'qty': 2}]})\n"
    )
    config = tmp_path / "vesk.toml"
    config.write_text('db = "from-config.sqlite3"\ninclude = ["nested.py"]\n')
    full = vesk(["run", "--config", str(config), "nested.py"], shop, vesk_env)
    light = vesk(["run", "--config", str(config), "--light", "nested.py"], shop, vesk_env)
    assert full.returncode == light.returncode == 0, full.stderr + light.stderr
    full_doc, light_doc = documents(tmp_path / "from-config.sqlite3")
    full_arg = next(r for r in frame_records(full_doc) if r["co_name"] == "keep")["locals"]["order"]
    light_arg = next(r for r in frame_records(light_doc) if r["co_name"] == "keep")["locals"]["order"]
    assert full_arg == {"lines": [{"sku": "apple", "qty": 2}]}
    assert isinstance(light_arg, str) and "apple" in light_arg  # the light form keeps nested values as text


@pytest.mark.parametrize("content, message", [
    ('[tool.vesk]\nexclud = ["x"]\n', "unknown vesk setting 'exclud'"),
    ('[tool.vesk]\nexclude = "x"\n', "vesk setting 'exclude' must be a list of strings"),
    ('[tool.vesk]\nthreads = "no"\n', "vesk setting 'threads' must be a bool"),
    ('[tool.vesk]\nbudget = -1\n', "budget must be 0 or more calls, not -1"),
    ("[tool.vesk\n", "is not valid TOML"),
])
def test_run_refuses_wrong_settings_without_running_the_program(shop, vesk_env, content, message):
    (shop / "pyproject.toml").write_text(content)
    result = vesk(["run", "shop.py"], shop, vesk_env)
    assert result.returncode == 2
    assert message in result.stderr and "Traceback" not in result.stderr
    assert "cannot order" not in result.stdout and not (shop / ".vesk").exists()


def test_run_refuses_a_missing_config_file(shop, vesk_env):
    result = vesk(["run", "--config", "absent.toml", "shop.py"], shop, vesk_env)
    assert result.returncode == 2 and "cannot read absent.toml" in result.stderr


def test_pytest_vesk_reads_the_same_settings(tmp_path, vesk_env):
    suite = tmp_path / "suite"
    shutil.copytree(REPO / "tests" / "sample_suite", suite, ignore=shutil.ignore_patterns("__pycache__"))
    (suite / "pyproject.toml").write_text('[tool.vesk]\ndb = "suite.sqlite3"\nexclude = ["/calc.py"]\n')
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "--vesk"], cwd=suite, env=vesk_env,
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stdout + result.stderr
    stored = documents(suite / "suite.sqlite3")
    assert len(stored) == 3
    assert all(files_of(document) == {"check_calc.py"} for document in stored)

    bad = subprocess.run([sys.executable, "-m", "pytest", "-q", "--vesk", "--vesk-config", str(tmp_path / "none.toml")],
                         cwd=suite, env=vesk_env, capture_output=True, text=True, timeout=TIMEOUT)
    assert bad.returncode == 4 and "cannot read" in bad.stderr
