"""The ``export`` command: a trace in a format that other viewers load."""

from __future__ import annotations

import argparse
import importlib
import json
import os
import stat

from vesk import db as store
from vesk.cli.common import (
    add_db_argument, example_epilog, fail, parse_command, read_trace, reading, warn_if_incomplete,
)
from vesk.index.summary import read_summary
from vesk.render import EXPORT_FORMATS, streamed_export
from vesk.render.text import counted


def add_parser(commands):
    parser = commands.add_parser(
        "export",
        help="write a trace as Chrome trace JSON or speedscope JSON",
        description="Write a stored trace as Chrome trace event JSON (Perfetto, chrome://tracing) "
        "or as a speedscope evented profile.",
        epilog=example_epilog(
            "vesk export last --format chrome -o trace.json", "vesk export trc_01J... --format speedscope -o app.speedscope.json"
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("trace", metavar="ID|last", help="trace id (or its unique beginning), or 'last'")
    add_db_argument(parser)
    parser.add_argument("--format", choices=sorted(EXPORT_FORMATS), default="chrome", help="output format (default: chrome)")
    parser.add_argument("-o", "--output", metavar="FILE", help="file to write (default: ID.FORMAT.json here)")
    return parser


def main(argv) -> int:
    parser, args = parse_command("export", add_parser, argv)
    return reading("export", args, lambda found: _export(args, found.db))


def _export(args, db) -> int:
    """Stream the trace into the file; a trace whose call index cannot be read is read whole."""
    from vesk import reader

    info = reader.resolve(args.trace, db)
    trace_id = info.trace_id if info is not None else args.trace
    if info is None:
        info = store.trace_info(db, trace_id)
    try:
        summary = read_summary(db, trace_id)
    except KeyError:
        raise LookupError(f"no trace {trace_id} in {store.masked(db)}") from None
    except store.DamagedStoreError:
        return _export_whole(args, read_trace("export", trace_id, db))
    warn_if_incomplete("export", trace_id, info)
    facts = streamed_export.TraceFacts(trace_id, info, summary)
    output = args.output or f"{trace_id}.{args.format}.json"
    try:
        descriptor = owner_only_file(output)
    except OSError as error:
        return fail("export", f"cannot write {output}: {error.strerror}")
    try:
        with open(descriptor, "w", encoding="utf-8") as out:
            calls = streamed_export.export(args.format, out, db, facts)
    except OSError as error:
        _remove_partial(output)
        return fail("export", f"cannot write {output}: {error.strerror}")
    except BaseException:
        _remove_partial(output)  # a trace found damaged half way: no half-written document is left
        raise
    print(f"wrote {output} ({args.format}, {counted(calls, 'call')})")
    return 0


def _export_whole(args, trace) -> int:
    """The export of a trace read whole into memory, for a trace without a readable call index."""
    document = importlib.import_module(EXPORT_FORMATS[args.format]).render(trace)
    output = args.output or f"{trace.trace_id}.{args.format}.json"
    try:
        with open(owner_only_file(output), "w", encoding="utf-8") as out:
            json.dump(document, out, ensure_ascii=False, allow_nan=False)
    except OSError as error:
        return fail("export", f"cannot write {output}: {error.strerror}")
    print(f"wrote {output} ({args.format}, {counted(sum(1 for _ in trace.calls()), 'call')})")
    return 0


def _remove_partial(path: str) -> None:
    try:
        if stat.S_ISREG(os.stat(path).st_mode):
            os.unlink(path)
    except OSError:
        pass


def owner_only_file(path: str) -> int:
    """A descriptor of ``path`` opened for writing from empty, readable by its owner only.

    The trace holds the program's data: a new file is made 0600, and an
    existing regular file is made 0600 before anything is written into it
    (a file that cannot be made so is left as it was). A device or pipe
    (``/dev/stdout``) is written as it is."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        if stat.S_ISREG(os.fstat(descriptor).st_mode):
            os.fchmod(descriptor, 0o600)
            os.ftruncate(descriptor, 0)
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor
