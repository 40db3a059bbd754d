"""The ``diff`` command: where two stored traces first part ways, and every
difference counted per function (see :mod:`vesk.diff`).

Exits 0 when the traces are the same and 1 when they differ, as ``diff``
does; 2 on a usage error or when a trace cannot be read (told in one line),
so that 1 always means "they differ"."""

from __future__ import annotations

import argparse
import json
import sys

from vesk.cli.common import add_db_argument, example_epilog, fail, parse_command, reading
from vesk.render.text import format_value

SAME, DIFFERENT, TROUBLE = 0, 1, 2
VALUE_WIDTH = 200


def add_parser(commands):
    diff = commands.add_parser(
        "diff",
        help="compare two traces call by call",
        description="Compare two stored traces: the first call where they part ways, "
        "then every difference counted per function.  Exits 0 when they are the same, 1 when they differ.",
        epilog=example_epilog("vesk diff trc_01J... last", "vesk diff --test tests/test_shop.py::test_checkout"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    diff.add_argument("a", metavar="A", nargs="?", help="trace id (or its unique beginning), or 'last'")
    diff.add_argument("b", metavar="B", nargs="?", help="the trace to compare with A")
    diff.add_argument("--test", metavar="NODEID",
                      help="compare the last passing run of this test (A) with its last failing one (B)")
    add_db_argument(diff)
    diff.add_argument("--format", choices=("text", "json"), default="text", help="output format (default: text)")
    return diff


def main(argv) -> int:
    parser, args = parse_command("diff", add_parser, argv)
    if args.test is not None and (args.a or args.b):
        parser.error("diff: give either two traces or --test NODEID, not both")
    if args.test is None and not (args.a and args.b):
        parser.error("diff: give two traces (A B) or --test NODEID")
    result = {}

    def work(found):
        result["status"] = _diff(args, found.db)
        return 0

    if reading("diff", args, work) != 0:
        return TROUBLE
    return result["status"]


def _diff(args, db) -> int:
    from vesk import diff

    a_id, b_id = _test_runs(db, args.test) if args.test is not None else (_full_id(db, args.a), _full_id(db, args.b))
    comparison = diff.compare(db, a_id, b_id)
    if args.format == "json":
        print(json.dumps(comparison.to_json(), indent=2, default=repr))
    else:
        sys.stdout.write(describe(comparison))
    return SAME if comparison.same else DIFFERENT


def _full_id(db, name: str) -> str:
    """The full id of the trace that ``name`` (an id, its beginning, or "last") names."""
    from vesk import db as store, reader

    info = reader.resolve(name, db)
    if info is None:  # a full id, taken as it is: make sure it is there
        info = store.trace_info(db, name)
    if info is None:
        raise LookupError(f"no trace {name} in {store.masked(db)}")
    return info.trace_id


def _test_runs(db, nodeid: str) -> tuple:
    """(the last passing trace, the last failing trace) of the test ``nodeid``."""
    from vesk import db as store

    def last(outcome):
        for trace in store.list_traces(db, test=nodeid, outcome=outcome):
            if trace.test_nodeid == nodeid:
                return trace.trace_id
        raise LookupError(f"no {outcome} run of {nodeid} in {store.masked(db)}")

    return last("passed"), last("failed")


def describe(comparison) -> str:
    """The comparison as plain text: the traces, the first divergence, the counts per function."""
    lines = [f"A: {comparison.a}", f"B: {comparison.b}"]
    first = comparison.first
    if first is None:
        lines.append("no difference: the two traces make the same calls with the same values")
        return "\n".join(lines) + "\n"
    lines.append(f"first divergence: {first.kind} in thread {first.thread}")
    lines.append("  at " + " > ".join(first.path))
    lines.extend("  " + line for line in _divergence_details(first))
    lines.append("differences by function:")
    for name, counts in comparison.by_function.items():
        told = ", ".join(f"{kind} {count}" for kind, count in counts.items())
        lines.append(f"  {name}: {told}")
    return "\n".join(lines) + "\n"


def _divergence_details(first) -> list:
    from vesk.diff import ONLY_IN_A, ONLY_IN_B, OTHER_ARGUMENTS, OTHER_RETURN_VALUE

    if first.kind in (ONLY_IN_A, ONLY_IN_B):
        side = "A" if first.kind == ONLY_IN_A else "B"
        calls = "call" if first.branch_size == 1 else "calls"
        return [f"a branch of callees that only {side} makes ({first.branch_size} {calls})"]
    details = []
    if first.kind == OTHER_ARGUMENTS and first.differing_arguments:
        details.append("arguments that differ: " + ", ".join(first.differing_arguments))
    if first.kind in (OTHER_ARGUMENTS, OTHER_RETURN_VALUE):
        details.append(f"A: {_value_text(first.value_a)}")
        details.append(f"B: {_value_text(first.value_b)}")
    else:  # how each call ended, already told in words
        details.append(f"A: {first.value_a}")
        details.append(f"B: {first.value_b}")
    return details


def _value_text(value) -> str:
    from vesk.index.reading import NOT_COPIED

    if value is NOT_COPIED:
        return "(too large: not copied into the index)"
    return format_value(value, VALUE_WIDTH)
