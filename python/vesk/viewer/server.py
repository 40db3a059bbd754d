"""The viewer's web server: the page and its assets, and a small JSON API.

It serves exactly the files listed in :data:`ASSETS`, read from the package,
and never a path taken from the request. Every request must pass two checks,
page and API alike:

* its ``Host`` header, and its ``Origin`` header when it has one, name the
  address the viewer listens on or a loopback name (``localhost``,
  ``127.0.0.1``, ``[::1]``), with the viewer's port; anything else gets 403,
  so a page of another site whose name was rebound to this address reads
  nothing;
* it carries the token, given in the URL printed at start (then kept in an
  ``HttpOnly; SameSite=Strict`` cookie) or in an ``X-Vesk-Token`` header, so
  other users of the machine read nothing either. Only a viewer on a loopback
  address may be started without a token.
"""

from __future__ import annotations

import hmac
import http.server
import ipaddress
import json
import secrets
import socket
import os
import urllib.parse
from importlib import resources
from typing import Callable, Optional

from vesk.db import DamagedStoreError, StoreUnavailable
from vesk.viewer import api

ASSETS = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/chart.js": ("chart.js", "text/javascript; charset=utf-8"),
    "/functions.js": ("functions.js", "text/javascript; charset=utf-8"),
    "/diff.js": ("diff.js", "text/javascript; charset=utf-8"),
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


LOOPBACK_NAMES = frozenset({"localhost", "127.0.0.1", "::1"})

MAX_COUNT = 1_000_000
"""The largest ``limit`` or ``offset`` a request may give."""


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def is_wildcard(host: str) -> bool:
    try:
        return ipaddress.ip_address(host.strip("[]")).is_unspecified
    except ValueError:
        return False


def split_host(value: str) -> "tuple[str, Optional[int]]":
    """The name and port of a ``Host`` header value ("name:port", "[v6]:port", "name");
    ValueError when it is malformed."""
    if value.startswith("["):
        name, bracket, rest = value[1:].partition("]")
        if not bracket or (rest and not rest.startswith(":")):
            raise ValueError(value)
        port_text = rest[1:] if rest else None
    else:
        name, colon, port_text = value.partition(":")
        port_text = port_text if colon else None
    if port_text is not None and not (port_text.isascii() and port_text.isdigit() and len(port_text) <= 5):
        raise ValueError(value)
    return name.lower().rstrip("."), None if port_text is None else int(port_text)


def read_asset(name: str) -> bytes:
    return resources.files("vesk.viewer").joinpath("assets", name).read_bytes()


class ViewerServer(http.server.ThreadingHTTPServer):
    """Serves the viewer for the traces of ``db``."""

    daemon_threads = True

    def __init__(self, db: str, host: str = "127.0.0.1", port: int = 0, token: Optional[str] = None,
                 require_token: bool = True, large_from: int = api.LARGE_TRACE_CALLS):
        if not require_token and not is_loopback(host):
            raise ValueError(f"a viewer on {host} needs its token: only a loopback address may go without")
        if ":" in host:
            self.address_family = socket.AF_INET6
        self.db = db
        self.cache = api.TraceCache(db, large_from)
        # Other users of the machine reach a loopback address too: they must
        # prove that they were given the URL.
        self.token = (token or secrets.token_urlsafe(24)) if require_token else None
        super().__init__((host, port), ViewerRequestHandler)
        self.host_names = self.accepted_host_names(host)

    @staticmethod
    def accepted_host_names(host: str) -> Optional[frozenset]:
        """The names a request's Host may give: the listening address and the
        loopback names; None (any IP address, no other name) on a wildcard address."""
        if is_wildcard(host):
            return None
        return LOOPBACK_NAMES | {host.strip("[]").lower()}

    def names_this_server(self, name: str, port: Optional[int]) -> bool:
        """Whether a Host or Origin naming ``name`` and ``port`` means this viewer.

        A DNS name other than "localhost" is never accepted: a page of another
        site can point its own name at this address (DNS rebinding)."""
        if port is not None and port != self.server_address[1]:
            return False
        if self.host_names is not None:
            return name in self.host_names
        if name == "localhost":
            return True
        try:
            ipaddress.ip_address(name)
        except ValueError:
            return False
        return True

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
        if not self.addressed_to_this_server():
            self.send_text(403, "This viewer answers only requests addressed to it.\n")
            return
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

    def addressed_to_this_server(self) -> bool:
        """Whether the Host names this viewer and the Origin, when given, is this viewer's own page."""
        hosts = self.headers.get_all("Host") or []
        if len(hosts) != 1:
            return False
        try:
            name, port = split_host(hosts[0].strip())
        except ValueError:
            return False
        if not self.server.names_this_server(name.strip("[]"), port):
            return False
        origins = self.headers.get_all("Origin") or []
        if not origins:
            return True
        if len(origins) != 1:
            return False
        origin = urllib.parse.urlsplit(origins[0].strip())
        try:
            origin_port = origin.port
        except ValueError:
            return False
        return (
            origin.scheme == "http"
            and origin.hostname is not None
            and self.server.names_this_server(origin.hostname.lower().rstrip("."), origin_port or 80)
        )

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
            answer = handler()
            if isinstance(answer, bytes):
                self.send(200, answer, "application/octet-stream")
            else:
                self.send_json(200, answer)
        except LookupError as error:
            self.send_json(404, {"error": self.shown_error(error.args[0] if error.args else "not found")})
        except ValueError as error:
            self.send_json(400, {"error": self.shown_error(error)})
        except DamagedStoreError as error:
            # The request was understood; what it names cannot be read as stored.
            self.send_json(422, {"error": self.shown_error(error)})
        except StoreUnavailable as error:
            self.send_json(503, {"error": self.shown_error(error)})
        except Exception as error:  # noqa: BLE001 - an answer, never a dropped connection
            self.send_json(500, {"error": self.shown_error(f"cannot answer: {type(error).__name__}")})

    def shown_error(self, message: object) -> str:
        """An error message without the store's location on this machine."""
        text = str(message)
        db = str(self.server.db)
        if "://" not in db:
            for path in {db, os.path.abspath(db), os.path.realpath(db)}:
                text = text.replace(path, os.path.basename(path))
        return text

    def route(self, parts: list, query: dict) -> Optional[Callable[[], object]]:
        """The function that answers the API path ``parts``, or None."""
        db = self.server.db
        if parts == ["traces"]:
            limit = _count(query, "limit")
            limit = api.LIST_PAGE if limit is None else limit
            if not 1 <= limit <= api.LIST_PAGE_MOST:
                raise ValueError(f"limit must be between 1 and {api.LIST_PAGE_MOST}")
            return lambda: api.trace_list(
                db, source=query.get("source"), test=query.get("test"), outcome=query.get("outcome"), limit=limit,
                branch=query.get("branch"), commit=query.get("commit"), before=query.get("before"),
            )
        if parts == ["calls"]:
            return lambda: api.store_search(db, query)
        if parts == ["diff"]:
            return lambda: api.diff(db, query.get("a", ""), query.get("b", ""))
        if len(parts) < 2 or parts[0] != "traces":
            return None
        loaded = lambda: self.server.cache.get(parts[1])  # noqa: E731
        offset = _count(query, "offset") or 0
        rest = parts[2:]
        if rest == []:
            return lambda: api.summary(loaded())
        if rest == ["search"]:
            regex = query.get("regex") == "1"
            if query.get("in") == "values":
                return lambda: api.value_search(loaded(), query.get("q", ""), regex)
            return lambda: api.search(loaded(), query.get("q", ""), regex)
        if rest == ["timeline"]:
            return lambda: api.timeline(loaded())
        if rest == ["chart"]:
            if "from" in query or "to" in query or "px" in query:
                start, end, pixels = _seconds(query, "from"), _seconds(query, "to"), _count(query, "px") or 0
                return lambda: api.chart_range(loaded(), start, end, pixels)
            return lambda: api.chart(loaded())
        if rest == ["status"]:
            return lambda: api.status(loaded())
        if rest == ["functions"]:
            return lambda: api.functions(loaded())
        if len(rest) == 2 and rest[0] == "functions":
            return lambda: api.function_links(loaded(), rest[1])
        if len(rest) == 2 and rest[0] == "threads":
            return lambda: api.roots(loaded(), _index(rest[1], api.thread_count(loaded())), offset)
        if len(rest) in (2, 3) and rest[0] == "calls":
            if len(rest) == 3 and rest[2] not in ("children", "row"):
                return None
            call = lambda: _index(rest[1], api.call_count(loaded()))  # noqa: E731
            if rest[2:] == ["children"]:
                return lambda: api.children(loaded(), call(), offset)
            if rest[2:] == ["row"]:
                return lambda: api.row(loaded(), call())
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


def _count(query: dict, name: str) -> Optional[int]:
    """The whole number of the query parameter ``name`` (None when absent); ValueError when it is not one."""
    text = query.get(name)
    if not text:
        return None
    if not (text.isascii() and text.isdigit()) or len(text) > 7 or int(text) > MAX_COUNT:
        raise ValueError(f"{name} must be a whole number from 0 to {MAX_COUNT}")
    return int(text)


def _seconds(query: dict, name: str) -> float:
    """The finite number of seconds of the query parameter ``name``; ValueError when it is not one."""
    try:
        value = float(query.get(name, ""))
    except ValueError:
        raise ValueError(f"{name} must be a number of seconds") from None
    if value != value or value in (float("inf"), float("-inf")):
        raise ValueError(f"{name} must be a number of seconds")
    return value


def _index(text: str, size: int) -> int:
    try:
        index = int(text)
    except ValueError:
        raise LookupError(f"no item {text!r}") from None
    if not 0 <= index < size:
        raise LookupError(f"no item {index}")
    return index
