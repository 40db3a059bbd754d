"""The ``view`` command: the stored traces in a web browser."""

from __future__ import annotations

import argparse
import sys
import threading
import webbrowser

from vesk import db as store
from vesk.cli.common import add_db_argument, example_epilog, fail, parse_command, reading


def add_parser(commands):
    parser = commands.add_parser(
        "view",
        help="browse the stored traces in a web browser",
        description="Serve a web viewer of the stored traces: the list with its filters, a timeline per "
        "thread, the call tree with its values, and search. It listens on 127.0.0.1 only; listening on "
        "another address (--host) requires the token it prints.",
        epilog=example_epilog("vesk view", "vesk view last --port 8700", "vesk view --host 0.0.0.0 --port 8700"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("trace", nargs="?", metavar="ID|last", help="open this trace first")
    add_db_argument(parser)
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: any free port)")
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        help="address to listen on (default: 127.0.0.1); any other requires the printed token",
    )
    parser.add_argument(
        "--open", action=argparse.BooleanOptionalAction, default=None,
        help="open a browser (default: when run from a terminal)",
    )
    return parser


def main(argv) -> int:
    parser, args = parse_command("view", add_parser, argv)
    return reading("view", args, lambda found: _view(args, found.db))


def _view(args, db) -> int:
    from vesk import reader
    from vesk.viewer.server import ViewerServer

    fragment = ""
    if args.trace:
        info = reader.resolve(args.trace, db)
        fragment = "trace=" + (info.trace_id if info is not None else args.trace)
    try:
        server = ViewerServer(db, host=args.host, port=args.port)
    except OSError as error:
        return fail("view", f"cannot listen on {args.host}:{args.port}: {error.strerror}")
    if fragment:
        # Reading a large trace takes seconds: start while the browser opens.
        threading.Thread(target=_preload, args=(server, fragment[len("trace="):]), daemon=True).start()
    url = server.url_with_token(fragment)
    print(f"vesk view: serving {store.masked(db)}", flush=True)
    if server.token:
        print(f"vesk view: listening on {args.host}: every request needs the token in this URL", flush=True)
    print(f"vesk view: open {url}  (Ctrl-C to stop)", flush=True)
    if args.open if args.open is not None else sys.stdout.isatty():
        webbrowser.open(url)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


def _preload(server, trace_id) -> None:
    try:
        server.cache.get(trace_id)
    except Exception:
        pass  # the page's own request reports what went wrong
