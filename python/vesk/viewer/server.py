"""The viewer's web server: the page and its assets, and a small JSON API.

It serves exactly the files listed in :data:`ASSETS`, read from the package,
and never a path taken from the request. Bound to a loopback address it asks
for nothing more; bound elsewhere it requires a token, given in the URL it
prints at start (then kept in a cookie) or in an ``X-Vesk-Token`` header, on
every request, page and API alike.
"""

from __future__ import annotations

import hmac
import http.server
import ipaddress
import json
import secrets
import socket
import urllib.parse
from importlib import resources
from typing import Callable, Optional

from vesk.viewer import api

ASSETS = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/style.css": ("style.css", "text/css; charset=utf-8"),
}

TOKEN_COOKIE = "vesk_token"
TOKEN_HEADER = "X-Vesk-Token"
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def read_asset(name: str) -> bytes:
    return resources.files("vesk.viewer").joinpath("assets", name).read_bytes()


class ViewerServer(http.server.ThreadingHTTPServer):
    """Serves the viewer for the traces of ``db``."""

    daemon_threads = True

    def __init__(self, db: str, host: str = "127.0.0.1", port: int = 0, token: Optional[str] = None):
        if ":" in host:
            self.address_family = socket.AF_INET6
        self.db = db
        self.cache = api.TraceCache(db)
        # Anyone who can reach a non-loopback address must prove who sent them.
        self.token = token if token is not None else (None if is_loopback(host) else secrets.token_urlsafe(24))
        super().__init__((host, port), ViewerRequestHandler)

    @property
    def url(self) -> str:
        host, port = str(self.server_address[0]), self.server_address[1]
        shown = f"[{host}]" if ":" in host else host
        return f"http://{shown}:{port}/"

    def url_with_token(self, fragment: str = "") -> str:
        query = f"?token={self.token}" if self.token else ""
        return self.url + query + (f"#{fragment}" if fragment else "")


class ViewerRequestHandler(http.server.BaseHTTPRequestHandler):
    server: ViewerServer
    server_version = "vesk-viewer"
    sys_version = ""

    def do_GET(self) -> None:  # noqa: N802 (the name http.server calls)
        url = urllib.parse.urlsplit(self.path)
        query = {key: values[-1] for key, values in urllib.parse.parse_qs(url.query).items()}
        if not self.authorised(query):
            self.send_text(401, "This viewer needs its token: open the URL that `vesk view` printed.\n")
            return
        if url.path.startswith("/api/"):
            self.serve_api(url.path, query)
        elif url.path in ASSETS:
            self.serve_asset(url.path, set_cookie="token" in query)
        else:
            self.send_text(404, "Not found.\n")

    def do_HEAD(self) -> None:  # noqa: N802
        self.send_text(405, "Use GET.\n")

    do_POST = do_PUT = do_DELETE = do_HEAD

    def authorised(self, query: dict) -> bool:
        expected = self.server.token
        if expected is None:
            return True
        offered = [query.get("token"), self.headers.get(TOKEN_HEADER), self.cookie(TOKEN_COOKIE)]
        return any(
            value is not None and hmac.compare_digest(value.encode(), expected.encode()) for value in offered
        )

    def cookie(self, name: str) -> Optional[str]:
        for part in (self.headers.get("Cookie") or "").split(";"):
            key, _, value = part.strip().partition("=")
            if key == name:
                return value
        return None

    def serve_asset(self, path: str, set_cookie: bool) -> None:
        name, content_type = ASSETS[path]
        body = read_asset(name)
        headers = {}
        if set_cookie and self.server.token:
            headers["Set-Cookie"] = f"{TOKEN_COOKIE}={self.server.token}; HttpOnly; SameSite=Strict; Path=/"
        self.send(200, body, content_type, headers)

    def serve_api(self, path: str, query: dict) -> None:
        parts = [urllib.parse.unquote(part) for part in path.split("/")[2:]]
        try:
            handler = self.route(parts, query)
            if handler is None:
                self.send_json(404, {"error": "no such API"})
                return
            self.send_json(200, handler())
        except LookupError as error:
            self.send_json(404, {"error": str(error.args[0]) if error.args else "not found"})
        except ValueError as error:
            self.send_json(400, {"error": str(error)})

    def route(self, parts: list, query: dict) -> Optional[Callable[[], object]]:
        """The function that answers the API path ``parts``, or None."""
        db = self.server.db
        if parts == ["traces"]:
            limit = int(query["limit"]) if query.get("limit") else api.LIST_PAGE
            if not 1 <= limit <= api.LIST_PAGE_MOST:
                raise ValueError(f"limit must be between 1 and {api.LIST_PAGE_MOST}")
            return lambda: api.trace_list(
                db, source=query.get("source"), test=query.get("test"), outcome=query.get("outcome"), limit=limit,
                branch=query.get("branch"), commit=query.get("commit"), before=query.get("before"),
            )
        if len(parts) < 2 or parts[0] != "traces":
            return None
        loaded = lambda: self.server.cache.get(parts[1])  # noqa: E731
        offset = int(query.get("offset") or 0)
        rest = parts[2:]
        if rest == []:
            return lambda: api.summary(loaded())
        if rest == ["search"]:
            return lambda: api.search(loaded(), query.get("q", ""))
        if rest == ["timeline"]:
            return lambda: api.timeline(loaded())
        if len(rest) == 2 and rest[0] == "threads":
            return lambda: api.roots(loaded(), _index(rest[1], len(loaded().trace.threads)), offset)
        if len(rest) in (2, 3) and rest[0] == "calls":
            if len(rest) == 3 and rest[2] != "children":
                return None
            call = lambda: _index(rest[1], len(loaded().calls))  # noqa: E731
            if len(rest) == 3:
                return lambda: api.children(loaded(), call(), offset)
            return lambda: api.detail(loaded(), call())
        return None

    def send_json(self, status: int, value: object) -> None:
        body = json.dumps(value, ensure_ascii=False, allow_nan=False).encode()
        self.send(status, body, "application/json; charset=utf-8")

    def send_text(self, status: int, text: str) -> None:
        self.send(status, text.encode(), "text/plain; charset=utf-8")

    def send(self, status: int, body: bytes, content_type: str, headers: Optional[dict] = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in {**SECURITY_HEADERS, **(headers or {})}.items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def log_message(self, format: str, *args) -> None:  # noqa: A002
        pass  # the terminal stays for the URL and errors


def _index(text: str, size: int) -> int:
    try:
        index = int(text)
    except ValueError:
        raise LookupError(f"no item {text!r}") from None
    if not 0 <= index < size:
        raise LookupError(f"no item {index}")
    return index
