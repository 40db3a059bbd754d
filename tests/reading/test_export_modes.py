"""`vesk export` leaves a file that only its owner reads, whether the file is
new or was there before with looser permissions."""
import json
import os
import stat

import pytest

from trace_programs import make_traces, vesk


@pytest.fixture(scope="module")
def traces(tmp_path_factory, vesk_env):
    root = tmp_path_factory.mktemp("export_modes")
    return make_traces(root, vesk_env), root, vesk_env


# (mode of a file already there, or None for none, its old content)
EXISTING = [
    (None, b""),
    (0o644, b"old"),
    (0o666, b"x" * 100_000),  # longer than the export: nothing of it may stay
    (0o600, b"old"),
    (0o755, b"#!/bin/sh\n"),
]


@pytest.mark.parametrize("form", ["chrome", "speedscope"])
@pytest.mark.parametrize("mode, content", EXISTING)
def test_export_is_owner_only_over_any_existing_file(traces, tmp_path, form, mode, content):
    db, root, env = traces
    out = tmp_path / "trace.json"
    if mode is not None:
        out.write_bytes(content)
        os.chmod(out, mode)
    result = vesk(["export", "last", "--db", str(db), "--format", form, "-o", str(out)], root, env)
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o600
    json.loads(out.read_text())  # the whole file is the new document


def test_export_to_a_pipe_writes_the_document_there(traces):
    db, root, env = traces
    result = vesk(["export", "last", "--db", str(db), "-o", "/dev/stdout"], root, env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("{") and '"traceEvents"' in result.stdout
