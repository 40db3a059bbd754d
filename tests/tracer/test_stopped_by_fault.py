"""A trace cut short by an internal fault says so: in its document, on the
profiler, and in the warning of its save; the readers still read it."""
import json
import subprocess
import sys
import textwrap
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parents[1]

# Runs a traced function, optionally making the working directory unreadable
# in between (a fault of the profile hook: it switches tracing off), saves the
# trace through the companion and prints what each reader makes of it.
SCRIPT = textwrap.dedent(
    """
    import json, logging, os, sys, tempfile
    sys.path.insert(0, sys.argv[1])
    import msgpack
    from conftest import load_functions
    import vesk
    from vesk.store import document, reading

    warnings = []
    class Keep(logging.Handler):
        def emit(self, record):
            warnings.append(record.getMessage())
    logging.getLogger("vesk").addHandler(Keep())

    break_directory = sys.argv[3] == "fault"
    namespace = load_functions("def step(value):\\n    return value\\n", "/srv/app/steps.py")
    db = os.path.join(sys.argv[2], "traces.sqlite3")
    profiler = vesk.Profiler(db_path=db)
    profiler.start()
    namespace["step"](1)
    if break_directory:
        gone = tempfile.mkdtemp(dir=sys.argv[2])
        os.chdir(gone)
        os.rmdir(gone)
    namespace["step"](2)
    os.chdir(sys.argv[2])
    namespace["step"](3)
    profiler.stop()
    profiler.save()

    stored = reading.load_trace(db, profiler.trace_id)
    decoded = msgpack.unpackb(stored, strict_map_key=False, raw=False)
    trace = vesk.load(profiler.trace_id, db=db)
    print(json.dumps({
        "attribute": profiler.stopped_by_fault,
        "keys": list(decoded),
        "document_fault": decoded.get("stopped_by_fault"),
        "summary_records": document.summarise(stored)["records"],
        "calls": [call.args.get("value") for call in trace.calls()],
        "warnings": warnings,
    }))
    """
)


def run(tmp_path, mode):
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(TESTS_DIR), str(tmp_path), mode],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


DOCUMENT_KEYS = ["command_line_args", "current_commit_sha", "frames", "frames_of_interest", "main_thread_id",
                 "meta", "timestamp", "trace_id"]


def test_a_fault_is_named_in_the_document_on_the_profiler_and_in_the_save_warning(tmp_path):
    seen = run(tmp_path, "fault")
    fault = seen["attribute"]
    assert fault is not None and fault.startswith("Current directory is invalid")
    # The fault's entry comes last, after the eight every document has.
    assert seen["keys"] == DOCUMENT_KEYS + ["stopped_by_fault"]
    assert seen["document_fault"] == fault
    # Only the call before the fault was recorded, and every reader still reads it.
    assert seen["summary_records"] == 2
    assert seen["calls"] == [1]
    assert len(seen["warnings"]) == 1
    assert "incomplete" in seen["warnings"][0] and fault in seen["warnings"][0]


def test_a_trace_without_a_fault_has_no_such_entry(tmp_path):
    seen = run(tmp_path, "clean")
    assert seen["attribute"] is None
    assert seen["keys"] == DOCUMENT_KEYS
    assert seen["document_fault"] is None
    assert seen["calls"] == [1, 2, 3]
    assert seen["warnings"] == []

