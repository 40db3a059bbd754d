"""The table that keeps each running frame's state, checked by a small C++
program (tests/native/address_table_test.cpp) against std::unordered_map."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SANITIZE = os.environ.get("VESK_SANITIZE") == "1"


def test_random_assign_find_and_erase_agree_with_a_reference_map(tmp_path):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ is not available")
    program = tmp_path / "address_table_test"
    command = [compiler, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'src'}"]
    if SANITIZE:
        command += ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-g"]
    command += [str(ROOT / "tests" / "native" / "address_table_test.cpp"), "-o", str(program)]
    built = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert built.returncode == 0, f"compilation failed:\n{built.stderr}"
    environment = dict(os.environ)
    environment.pop("LD_PRELOAD", None)  # a preloaded library would come before the sanitizer runtime
    result = subprocess.run([str(program)], capture_output=True, text=True, timeout=300, env=environment)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "1600000 operations agreed"
