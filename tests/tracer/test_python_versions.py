"""The same program gives the same records on every supported interpreter.

The interpreters to compare with come from VESK_OTHER_PYTHONS (paths, joined
with os.pathsep), each with vesk installed; `.ci/run` sets it for the run on
the oldest supported version.  Each interpreter traces the same programs in a
subprocess and prints the records, which are compared after masking what
differs from run to run or from installation to installation.
"""
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
TIMEOUT = 120

OTHER_PYTHONS = [path for path in os.environ.get("VESK_OTHER_PYTHONS", "").split(os.pathsep) if path]

pytestmark = pytest.mark.skipif(
    not OTHER_PYTHONS, reason="no other interpreters given in VESK_OTHER_PYTHONS (.ci/run gives them)"
)

# Generators resumed and closed (inside a try block: from 3.13 closing a
# generator suspended outside one finishes it without running its frame), a coroutine suspended on another, an
# exception raised through two frames and caught, and one passing through a
# generator; a generator collected before it ran, a task cancelled, a task
# raising, an async generator.
SUSPENSIONS = textwrap.dedent(
    """
    import asyncio

    def countdown(n):
        try:
            while n:
                received = yield n
                n -= 1 if received is None else received
        finally:
            n = 0

    def fail(depth):
        if depth == 0:
            raise ValueError("bottom")
        return fail(depth - 1)

    def broken_generator():
        yield 1
        fail(1)

    async def leaf(value):
        await asyncio.sleep(0)
        return value * 2

    async def root():
        first = await leaf(1)
        return first + await leaf(2)

    async def sleeper():
        await asyncio.sleep(10)

    async def failing():
        await asyncio.sleep(0)
        raise KeyError("task")

    async def ticks(n):
        for i in range(n):
            await asyncio.sleep(0)
            yield i

    async def spawner():
        child = asyncio.ensure_future(sleeper())
        await asyncio.sleep(0)
        child.cancel()
        try:
            await child
        except asyncio.CancelledError:
            pass
        try:
            await asyncio.create_task(failing())
        except KeyError:
            pass
        seen = []
        async for i in ticks(2):
            seen.append(i)
        return seen

    def main():
        numbers = countdown(5)
        seen = [next(numbers), numbers.send(2), next(numbers)]
        numbers.close()
        try:
            fail(1)
        except ValueError as error:
            caught = str(error)
        try:
            list(broken_generator())
        except ValueError:
            pass
        unstarted = countdown(3)
        del unstarted
        return seen, caught, asyncio.run(root()), asyncio.run(spawner())

    main()
    """
)

# Traces one program and writes its records to a file, one JSON text per line.
TRACER = textwrap.dedent(
    """
    import json, runpy, sys
    import msgpack
    from vesk import Profiler

    output, program, argv = sys.argv[1], sys.argv[2], sys.argv[2:]
    sys.path.insert(0, __import__("os").path.dirname(program))
    profiler = Profiler({"threading": True}, db_path="unused.sqlite3")
    sys.argv = argv
    profiler.start()
    try:
        runpy.run_path(program, run_name="__main__")
    except SystemExit:
        pass
    finally:
        profiler.stop()
    document = msgpack.unpackb(profiler.build_trace(), raw=False, strict_map_key=False)
    with open(output, "w") as out:
        for records in [document["frames_of_interest"], *document["frames"].values()]:
            for record in records:
                print(json.dumps(record, sort_keys=True, default=repr), file=out)
    """
)

# Differ from run to run, whatever the interpreter.
RUN_KEYS = ("timestamp", "thread_native_id", "started_by_native_id")

MASKS = [
    (re.compile(r"0x[0-9a-f]+"), "0x?"),                                # addresses in reprs
    (re.compile(r" #[0-9a-f]{1,6}\b"), " #?"),                           # short ids in object texts
    (re.compile(r"\b\d{9,}\b"), "N"),                                   # thread idents in reprs
    (re.compile(r"/[^'\"]*?/lib/python3\.\d+/"), "STDLIB/"),            # the interpreter's own files
    (re.compile(r"cpython-3\d+"), "cpython-3x"),                        # cached byte-code names
]

# The start of an object's text made from its fields: "<module.Qualname #1a2b3c ".
FIELDS_TEXT_START = re.compile(r"<(?P<module>[A-Za-z_]\w*)(?:\.[\w.<>]+)? #[0-9a-f]{1,6} ")


def library_fields_left_out(text):
    """An object of the interpreter's own library shown by its fields, with the fields left out.

    Which fields such an object has is up to that version of the library (from
    3.13 a finished Thread keeps a `_handle` in place of `_tstate_lock` and
    `_is_stopped`), and some differ from run to run (a Thread's `_native_id`):
    only its class is compared.
    """
    shown, at = [], 0
    while (start := FIELDS_TEXT_START.search(text, at)) is not None:
        if start.group("module") not in sys.stdlib_module_names:
            shown.append(text[at:start.end()])
            at = start.end()
            continue
        depth, end = 0, start.start()
        while end < len(text):
            depth += {"<": 1, ">": -1}.get(text[end], 0)
            end += 1
            if depth == 0:
                break
        if depth != 0:
            break  # cut short: left as it is
        shown.append(text[at:start.end()] + "...>")
        at = end
    return "".join(shown) + text[at:]


def with_library_fields_left_out(value):
    if isinstance(value, str):
        return library_fields_left_out(value)
    if isinstance(value, list):
        return [with_library_fields_left_out(item) for item in value]
    if isinstance(value, dict):
        return {key: with_library_fields_left_out(item) for key, item in value.items()}
    return value


# From 3.12 the compiler inlines list, dict and set comprehensions into the
# function that holds them: those frames exist on 3.11 only.
INLINED_COMPREHENSIONS = {"<listcomp>", "<dictcomp>", "<setcomp>"}


def traced_records(python, program, *args, cwd):
    output = Path(cwd) / "records.jsonl"
    result = subprocess.run([python, "-c", TRACER, str(output), str(program), *args], cwd=cwd,
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    records = []
    # Frame identifiers differ from run to run; which records share one does
    # not (a generator keeps its identifier across its resumptions): each is
    # replaced by the order of its first appearance.
    frame_numbers = {}
    number = lambda frame_id: frame_id and frame_numbers.setdefault(frame_id, len(frame_numbers))  # noqa: E731
    # A comprehension's frame (3.11 only) stands for the frame it is inlined into.
    inlined_into = {}
    for line in output.read_text().splitlines():
        record = json.loads(line)
        if record.get("co_name") in INLINED_COMPREHENSIONS:
            site = record.get("user_code_call_site")
            inlined_into[record.get("frame_id")] = site.get("call_frame_id") if isinstance(site, dict) else None
            continue
        if record.get("type") == "thread":
            continue  # 3.11 raises no audit event when a thread starts: who started it is not known there
        for key in RUN_KEYS:
            record.pop(key, None)
        if record.get("type") == "exception":
            # Only 3.12 and newer tell a raised call's exception to the tracer.
            for key in ("exception_type", "message", "line"):
                record.pop(key, None)
        if "frame_id" in record:
            record["frame_id"] = number(record["frame_id"])
        site = record.get("user_code_call_site")
        if isinstance(site, dict):
            caller = site.get("call_frame_id")
            site["call_frame_id"] = number(inlined_into.get(caller, caller))
        text = json.dumps(with_library_fields_left_out(record), sort_keys=True)
        for pattern, replacement in MASKS:
            text = pattern.sub(replacement, text)
        records.append(text)
    return records


def interpreter_version(python):
    return subprocess.run([python, "-c", "import sys; print(sys.version.split()[0])"],
                          capture_output=True, text=True, timeout=TIMEOUT, check=True).stdout.strip()


@pytest.fixture(scope="module")
def suspensions_program(tmp_path_factory):
    path = tmp_path_factory.mktemp("programs") / "suspensions.py"
    path.write_text(SUSPENSIONS)
    return path


@pytest.mark.parametrize("other", OTHER_PYTHONS)
@pytest.mark.parametrize("program", [
    "shop",
    "suspensions",
])
def test_records_are_the_same_on_every_interpreter(other, program, suspensions_program, tmp_path):
    assert os.access(other, os.X_OK), f"VESK_OTHER_PYTHONS names {other!r}, which cannot be run"
    target, args = (EXAMPLES / "shop.py", ["bob", "3"]) if program == "shop" else (suspensions_program, [])
    ours = traced_records(sys.executable, target, *args, cwd=tmp_path)
    theirs = traced_records(other, target, *args, cwd=tmp_path)
    assert len(ours) > 20
    assert ours == theirs, f"records differ between {sys.version.split()[0]} and {interpreter_version(other)}"
