"""Traces that could not be stored are kept in files, to be loaded into a store later.

A kept trace is one file, readable by its owner only: an 8-byte signature, the
length of a JSON header (4 bytes, big-endian), the header (trace id, the
database it was meant for, the metadata columns, the process that wrote it)
and then the document, byte for byte as the tracer wrote it.
"""

import json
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


def keep_trace(db, trace_id, document, *, fields, writer, created_at) -> str:
    """Write the document to a new file; return its path.

    Tries beside the database, then the working directory.
    """
    header = {
        "trace_id": trace_id,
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
    raise OSError("the trace could not be kept in a file either (" + "; ".join(errors) + ")")


def read_kept_trace(path):
    """Return (header dict, document bytes) of a file written by :func:`keep_trace`."""
    with open(path, "rb") as file:
        signature = file.read(len(SIGNATURE))
        if signature != SIGNATURE:
            raise ValueError(f"{path} is not a trace kept by vesk")
        length = int.from_bytes(file.read(4), "big")
        header = json.loads(file.read(length))
        document = file.read()
    return header, document


def _file_safe(text) -> str:
    return re.sub(r"[^A-Za-z0-9_-]", "_", str(text))[:64] or "trace"
