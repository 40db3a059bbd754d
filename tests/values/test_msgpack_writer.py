"""The native MessagePack writer, checked byte for byte by a small C++ program.

tests/native/msgpack_writer_test.cpp is built against src/utils/msgpack_writer.h
and the test's own value tree (tests/native/msg_value.*) alone (no Python
involved). Its own checks hold hand-written expected bytes; its
"--dump" output is compared here with what the msgpack package encodes for the
same values, as a second, independent reference.
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

import msgpack
import pytest

ROOT = Path(__file__).resolve().parents[2]
SOURCES = [ROOT / "tests" / "native" / "msgpack_writer_test.cpp", ROOT / "tests" / "native" / "msg_value.cpp"]
SANITIZE = os.environ.get("VESK_SANITIZE") == "1"


def program_environment():
    environment = dict(os.environ)
    if SANITIZE:
        # A preloaded library would come before the sanitizer runtime.
        environment.pop("LD_PRELOAD", None)
    return environment


@pytest.fixture(scope="module")
def writer_program(tmp_path_factory):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ is not available")
    program = tmp_path_factory.mktemp("msgpack_writer") / "msgpack_writer_test"
    command = [compiler, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'src'}"]
    if SANITIZE:
        command += ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-g"]
    command += [str(source) for source in SOURCES] + ["-o", str(program)]
    built = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert built.returncode == 0, f"compilation failed:\n{built.stderr}"
    return program


def run(program, *arguments):
    return subprocess.run([str(program), *arguments], capture_output=True, text=True, timeout=300,
                          env=program_environment())


def test_every_size_boundary_is_written_byte_for_byte(writer_program):
    result = run(writer_program)
    assert result.returncode == 0, result.stdout + result.stderr
    summary = re.search(r"^(\d+) passed, (\d+) failed$", result.stdout, re.MULTILINE)
    assert summary, result.stdout
    assert int(summary.group(1)) > 0
    assert summary.group(2) == "0"
    assert "FAIL" not in result.stdout


def filled(length):
    return "x" * length


def reference_values():
    """The values that `--dump` writes, as the msgpack package sees them."""
    values = {}
    for value in (0, 127, 128, 255, 256, 65535, 65536, 4294967295, 4294967296, 2**64 - 1):
        values[f"uint_{value}"] = value
    for value in (-1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63):
        values[f"int_{value}"] = value
    for length in (0, 31, 32, 255, 256, 65535, 65536):
        values[f"str_{length}"] = filled(length)
    for length in (0, 255, 256, 65535, 65536):
        values[f"bin_{length}"] = b"\xab" * length
    for length in (0, 1, 2, 3, 4, 8, 16, 17, 255, 256, 65536):
        values[f"ext_{length}"] = msgpack.ExtType(7, b"\x11" * length)
    values["float64_1.5"] = 1.5
    values["float64_-1e300"] = -1e300
    values["nil"] = None
    values["true"] = True
    values["false"] = False
    for count in (15, 16, 65536):
        values[f"array_{count}"] = [1] * count
        values[f"map_{count}"] = {index: None for index in range(count)}
    values["call_site"] = {"call_frame_id": "frm_01", "line_number": 42}
    return values


def test_encodings_agree_with_the_msgpack_package(writer_program):
    result = run(writer_program, "--dump")
    assert result.returncode == 0, result.stderr
    written = {}
    for line in result.stdout.splitlines():
        name, _, encoded = line.partition(" ")
        written[name] = bytes.fromhex(encoded)

    expected = reference_values()
    assert set(written) == set(expected) | {"float32_1.5"}
    for name, value in expected.items():
        assert written[name] == msgpack.packb(value, use_bin_type=True), name
        assert msgpack.unpackb(written[name], raw=False, strict_map_key=False) == value, name
    assert written["float32_1.5"] == msgpack.packb(1.5, use_single_float=True)
