"""Traces that could not be stored are kept in files, to be loaded into a store later.

A kept trace is one file, readable by its owner only: an 8-byte signature, the
length of a JSON header (4 bytes, big-endian), the header (trace id, part
number, the database it was meant for, the metadata columns, the process that
wrote it) and then the document, byte for byte as the tracer wrote it.

A kept file is outside input when it is imported: its header is checked
field by field, and the database it names is only shown, never opened.
"""

import json
import math
import os
import re
import time

from vesk.store.engines import FILE_MODE
from vesk.store.location import is_server_url, masked

SIGNATURE = b"VESKTRC1"
SUFFIX = ".vesktrace"


def kept_trace_directory(db) -> str:
    """Beside the database file; in ``.vesk`` of the working directory for a server."""
    if is_server_url(db):
        return os.path.join(os.getcwd(), ".vesk")
    return os.path.dirname(db)


def keep_trace(db, trace_id, document, *, fields, writer, created_at, part=None) -> str:
    """Write the document to a new file; return its path.

    Tries beside the database, then the working directory.  A file that
    could not be written whole is removed.
    """
    header = {
        "trace_id": trace_id,
        "part": part,
        "db": masked(db),
        "fields": fields,
        "writer": writer,
        "created_at": created_at,
    }
    encoded = json.dumps(header, sort_keys=True).encode()
    name = f"unsaved-{_file_safe(trace_id)}-{os.getpid()}-{time.time_ns()}{SUFFIX}"
    errors = []
    for directory in dict.fromkeys([kept_trace_directory(db), os.getcwd()]):
        path = os.path.join(directory, name)
        try:
            os.makedirs(directory, mode=0o700, exist_ok=True)
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, FILE_MODE)
        except OSError as error:
            errors.append(f"{directory}: {error.strerror or error}")
            continue
        try:
            with os.fdopen(descriptor, "wb") as file:
                file.write(SIGNATURE)
                file.write(len(encoded).to_bytes(4, "big"))
                file.write(encoded)
                file.write(memoryview(document))
                file.flush()
                os.fsync(file.fileno())
            return path
        except OSError as error:
            errors.append(f"{directory}: {error.strerror or error}")
            _remove(path)  # a part of a document is worth nothing
    raise OSError("the trace could not be kept in a file either (" + "; ".join(errors) + ")")


def _remove(path) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


LARGEST_HEADER = 1024 * 1024
# The header's fields: the columns a kept trace may set, with the types they take.
_TEXT_FIELDS = ("source", "command_line", "test_nodeid", "outcome", "parent_trace_id", "original_trace_id")
_NUMBER_FIELDS = ("duration",)
_FLAG_FIELDS = ("incomplete",)


def read_kept_header(path) -> dict:
    """The checked header of a kept file; ValueError says what is wrong with it."""
    with open(path, "rb") as file:
        return _read_header(file, path)


def read_kept_trace(path):
    """Return (header dict, document bytes) of a file written by :func:`keep_trace`.

    The header is checked (ValueError says what is wrong); the document is
    returned as it is.
    """
    with open(path, "rb") as file:
        header = _read_header(file, path)
        document = file.read()
    return header, document


def _read_header(file, path) -> dict:
    signature = file.read(len(SIGNATURE))
    if signature != SIGNATURE:
        raise ValueError(f"{path}: it is not a trace kept by vesk")
    length = int.from_bytes(file.read(4), "big")
    if length > LARGEST_HEADER:
        raise ValueError(f"{path}: its header claims {length} bytes; a kept trace's is far smaller")
    encoded = file.read(length)
    try:
        header = json.loads(encoded)
    except (ValueError, RecursionError):
        raise ValueError(f"{path}: its header is not JSON (the file is damaged)") from None
    problem = _header_problem(header)
    if problem:
        raise ValueError(f"{path}: {problem}")
    return header


def _header_problem(header):
    """What is wrong with a kept file's header, or None."""
    if not isinstance(header, dict):
        return "its header is not a JSON object"
    trace_id = header.get("trace_id")
    if not isinstance(trace_id, str) or not trace_id or len(trace_id) > 256:
        return "its header names no trace id"
    part = header.get("part")
    if part is not None and (type(part) is not int or part < 1):
        return f"its part number {part!r} is not a number from 1 up"
    created_at = header.get("created_at")
    if created_at is not None and not _is_number(created_at):
        return f"its created_at {created_at!r} is not a time"
    if header.get("writer") is not None and not isinstance(header["writer"], str):
        return "its writer is not text"
    fields = header.get("fields") or {}
    if not isinstance(fields, dict):
        return "its fields are not a JSON object"
    for key, value in fields.items():
        if key in _TEXT_FIELDS:
            fits = value is None or isinstance(value, str)
        elif key in _NUMBER_FIELDS:
            fits = value is None or _is_number(value)
        elif key in _FLAG_FIELDS:
            fits = isinstance(value, bool)
        else:
            fits = True  # not a column: never read
        if not fits:
            return f"its field {key} has a value of the wrong type"
    return None


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _file_safe(text) -> str:
    return re.sub(r"[^A-Za-z0-9_-]", "_", str(text))[:64] or "trace"
