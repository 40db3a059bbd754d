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
        description="Serve a web viewer of the stored traces: the list with its filters, a zoomable flame "
        "chart of every call, per-function totals with callers and callees, the call tree with its values, "
        "search in the trace and across the store, and two runs of a test compared. It listens on 127.0.0.1 unless --host says "
        "otherwise, and every request needs the token in the URL it prints and opens (the page keeps it in "
        "a cookie), so other users of this machine read nothing. It answers only requests addressed to "
        "the address it listens on or to a loopback name, so pages of other sites read nothing either.",
        epilog=example_epilog("vesk view", "vesk view last --port 8700", "vesk view --host 0.0.0.0 --port 8700"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("trace", nargs="?", metavar="ID|last", help="open this trace first")
    add_db_argument(parser)
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: any free port)")
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        help="address to listen on (default: 127.0.0.1)",
    )
    parser.add_argument(
        "--no-token", action="store_true",
        help="serve without a token: only with a loopback --host, and then every user of this machine "
        "can read the traces",
    )
    parser.add_argument(
        "--large-trace-calls", type=int, default=None, metavar="N",
        help="open traces of at least N calls from their outline, their whole index read in the background, "
        "the chart sent by ranges (default: 2000000)",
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
    from vesk.viewer.server import ViewerServer, is_loopback

    if args.no_token and not is_loopback(args.host):
        return fail("view", f"--no-token needs a loopback --host (127.0.0.1, ::1 or localhost), not {args.host}")
    fragment = ""
    if args.trace:
        info = reader.resolve(args.trace, db)
        fragment = "trace=" + (info.trace_id if info is not None else args.trace)
    try:
        large = {} if args.large_trace_calls is None else {"large_from": max(args.large_trace_calls, 0)}
        server = ViewerServer(db, host=args.host, port=args.port, require_token=not args.no_token, **large)
    except OSError as error:
        return fail("view", f"cannot listen on {args.host}:{args.port}: {error.strerror}")
    if fragment:
        # Reading a large trace takes seconds: start while the browser opens.
        threading.Thread(target=_preload, args=(server, fragment[len("trace="):]), daemon=True).start()
    url = server.url_with_token(fragment)
    print(f"vesk view: serving {store.masked(db)}", flush=True)
    if server.token:
        print(f"vesk view: listening on {args.host}: every request needs the token in this URL", flush=True)
    else:
        print(f"vesk view: listening on {args.host} without a token: every user of this machine can read "
              "these traces", flush=True)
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
