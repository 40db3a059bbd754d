"""Command line interface: ``vesk COMMAND`` and ``python -m vesk COMMAND``.

Each command lives in a module of its own in this package, which provides
``add_parser(commands)`` (registering its sub-parser on the ``commands``
sub-parsers object) and ``main(argv)`` (running the command on its own
arguments, returning the exit status).  This module only builds the top-level
parser and dispatches to the command named first.
"""

import argparse
import importlib
import os
import sys

from vesk.version import __version__

# Command name -> module under vesk.cli that implements it.
COMMANDS = {
    "run": "vesk.cli.run",
    "list": "vesk.cli.list_traces",
    "show": "vesk.cli.show",
    "export": "vesk.cli.export",
    "view": "vesk.cli.view",
    "import": "vesk.cli.import_kept",
    "prune": "vesk.cli.prune",
    "calls": "vesk.cli.calls",
    "diff": "vesk.cli.diff",
    "reindex": "vesk.cli.reindex",
}


def _command_module(name):
    return importlib.import_module(COMMANDS[name])


def build_parser() -> argparse.ArgumentParser:
    """Return the top-level parser, with one sub-parser per command."""
    parser = argparse.ArgumentParser(
        prog="vesk",
        description="vesk, a function-level tracer: run a program under it, then read its trace.",
        epilog="examples:\n  vesk run app.py\n  vesk list\n  vesk show last\n  vesk view\n\n"
        "`vesk COMMAND --help` tells more about each command.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"vesk {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name in COMMANDS:
        _command_module(name).add_parser(commands)
    return parser


def main(argv=None) -> int:
    """Run the command line ``argv`` (default: ``sys.argv[1:]``); return the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] and argv[0] in COMMANDS:
        try:
            return _command_module(argv[0]).main(argv[1:])
        except BrokenPipeError:
            # The reader of our output went away (e.g. `vesk show last | head`).
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
    build_parser().parse_args(argv)  # prints help or the usage error
    return 2
