"""The ``calls`` command: the calls of a function across every stored trace
(answered by :mod:`vesk.query` from the call index)."""

from __future__ import annotations

import argparse
import json
import shutil
import sys

from vesk import query
from vesk.cli.common import add_db_argument, example_epilog, fail, parse_command, parse_since, reading
from vesk.render import text
from vesk.store import outcomes

DEFAULT_LIMIT = 50


def add_parser(commands):
    parser = commands.add_parser(
        "calls",
        help="find the calls of a function across every stored trace",
        description="List the calls of the functions PATTERN names, across every stored trace, newest first. "
        "PATTERN is a qualified name, its last dotted parts (Inventory.reserve) or a glob (inventory.*).",
        epilog=example_epilog(
            "vesk calls Inventory.reserve --arg sku=apple",
            "vesk calls 'shop.*' --raised KeyError --test 'tests/test_shop.py::*'",
            "vesk calls parse --slower-than 10ms --count-by test",
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("pattern", metavar="PATTERN")
    add_db_argument(parser)
    parser.add_argument("--arg", action="append", default=[], metavar="NAME=VALUE",
                        help="only calls whose argument NAME reads VALUE (as `vesk show` prints it, "
                        "or a string's own text); may be given more than once")
    parser.add_argument("--returned", metavar="VALUE", help="only calls that returned VALUE")
    parser.add_argument("--raised", nargs="?", const=True, metavar="TYPE",
                        help="only calls that raised (an exception of TYPE, when given)")
    parser.add_argument("--test", metavar="PATTERN", help="only in traces of tests whose id matches (a glob or a part)")
    parser.add_argument("--outcome", choices=outcomes.ALL, help="only in traces with this outcome")
    parser.add_argument("--since", metavar="WHEN", help="only in traces stored since: 30m, 2h, 3d, 1w or a date")
    parser.add_argument("--slower-than", metavar="DURATION", help="only calls that took longer: 500us, 10ms, 2s")
    parser.add_argument("--trace", metavar="ID", help="only in this trace (an id, its unique beginning, or last)")
    parser.add_argument("--count-by", choices=("test", "function", "trace"),
                        help="count the matching calls per test, function or trace instead of listing them")
    parser.add_argument("--limit", type=int, metavar="N", help=f"at most N calls (default: {DEFAULT_LIMIT})")
    parser.add_argument("--all", action="store_true", help="every matching call, however many")
    parser.add_argument("--format", choices=("text", "json"), default="text", help="output format (default: text)")
    parser.add_argument("--width", type=int, metavar="N", help="line width (default: the terminal's)")
    return parser


def main(argv) -> int:
    parser, args = parse_command("calls", add_parser, argv)
    if args.limit is not None and args.limit < 1:
        parser.error("calls: --limit must be 1 or more")
    if args.all and args.limit is not None:
        parser.error("calls: give --limit or --all, not both")
    arguments = {}
    for item in args.arg:
        name, equals, value = item.partition("=")
        if not equals or not name:
            parser.error(f"calls: --arg takes NAME=VALUE, not {item!r}")
        arguments[name] = value
    try:
        since = parse_since(args.since) if args.since else None
        slower_than = query.parse_duration(args.slower_than) if args.slower_than else None
    except ValueError as error:
        return fail("calls", str(error))
    filters = dict(arg=arguments, returned=args.returned, raised=args.raised, test=args.test,
                   outcome=args.outcome, since=since, slower_than=slower_than)
    limit = None if args.all else (args.limit or DEFAULT_LIMIT)
    return reading("calls", args, lambda found: _calls(args, found.db, filters, limit))


def _calls(args, db, filters, limit) -> int:
    if args.trace:
        from vesk import reader

        info = reader.resolve(args.trace, db)
        filters["trace"] = info.trace_id if info is not None else args.trace
    _index_older_traces(db)
    if args.count_by:
        counts = query.count_by(args.count_by, args.pattern, db, **filters)
        if args.format == "json":
            json.dump([{args.count_by: key, "calls": count} for key, count in counts], sys.stdout, indent=1)
            print()
        else:
            for key, count in counts:
                print(f"{count:8d}  {text.printable(key)}")
        return 0 if counts else 1
    found = query.calls(args.pattern, db, limit=limit, **filters)
    if args.format == "json":
        json.dump([call.to_json() for call in found], sys.stdout, indent=1)
        print()
    else:
        width = args.width or shutil.get_terminal_size((120, 24)).columns
        ascii_only = not (sys.stdout.encoding or "").lower().startswith("utf")
        for call in found:
            print(call_row(call, width, ascii_only=ascii_only))
        if not found:
            print(f"vesk calls: no call of {args.pattern!r} matches", file=sys.stderr)
    return 0 if found else 1


def _index_older_traces(db) -> None:
    """Index the traces stored before the call index existed (once per store)."""
    missing = query.unindexed_traces(db)
    if not missing:
        return
    print(f"vesk calls: indexing {len(missing)} trace(s) stored without a call index (once)", file=sys.stderr)
    try:
        query.reindex(db, missing)
    except Exception as error:  # noqa: BLE001 - the indexed traces are still searched
        print(f"vesk calls: could not index them all: {' '.join(str(error).split())}", file=sys.stderr)


def call_row(call: query.FoundCall, width: int, *, ascii_only: bool = False) -> str:
    """One found call: when, which trace (and test), the call with its values, its duration and end."""
    where = f"{text.format_time(call.stored_at)}  {call.trace_id}"
    if call.test_nodeid:
        where += f"  {call.test_nodeid}"
    if call.raised:
        raised_mark = "!! raised" if ascii_only else "✗ raised"
        exception = call.exception_type or ""
        if call.exception_message:
            exception += f": {call.exception_message}"
        ending = f"{raised_mark} {exception}".rstrip()
    else:
        ending = "-> " + text.format_value(call.return_value, 40, ascii_only=ascii_only)
    duration = f"[{text.format_duration(call.duration)}]"
    arguments = call.args if isinstance(call.args, dict) else {}
    shown_args = {name: value for name, value in arguments.items() if name != "self"}
    head = f"{where}  {call.name}("
    room = max(width - len(head) - len(ending) - len(duration) - 4, 10)
    return text.cut(f"{head}{text.format_arguments(shown_args, room, ascii_only=ascii_only)}) {ending}  {duration}",
                    None if width <= 0 else max(width, 40), ascii_only=ascii_only)
