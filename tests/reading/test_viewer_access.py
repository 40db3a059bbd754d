"""Who can reach `vesk view`, and what it serves: loopback only by default, a
token on every request, and nothing but its assets."""
import http.client
import json
import urllib.parse

import pytest

from trace_programs import make_traces
from viewer_process import running_viewer


@pytest.fixture(scope="module")
def traces(tmp_path_factory, vesk_env):
    root = tmp_path_factory.mktemp("viewer_access")
    return make_traces(root, vesk_env), root, vesk_env


def get(url, path, headers=None):
    """(status, headers, body) of GET `path` on the server of `url`, the path sent exactly as given."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection("127.0.0.1", parts.port, timeout=30)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


@pytest.fixture(scope="module")
def loopback_viewer(traces):
    db, root, env = traces
    with running_viewer(db, root, env) as (url, _):
        yield url


def token_of(url):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["token"][0]


def test_loopback_viewer_listens_on_loopback_only_and_needs_its_token(loopback_viewer):
    url = loopback_viewer
    assert url.startswith("http://127.0.0.1:") and len(token_of(url)) >= 24
    assert get(url, "/api/traces")[0] == 401
    status, _, body = get(url, "/api/traces", {"X-Vesk-Token": token_of(url)})
    assert status == 200 and len(json.loads(body)) == 5
    status, headers, body = get(url, f"/?token={token_of(url)}")
    assert status == 200 and b"<title>vesk viewer</title>" in body
    assert "default-src 'self'" in headers["Content-Security-Policy"]


@pytest.fixture(scope="module")
def exposed_viewer(traces):
    db, root, env = traces
    with running_viewer(db, root, env, "--host", "0.0.0.0") as (url, printed):
        yield url, printed


def test_exposed_viewer_prints_a_token(exposed_viewer):
    url, printed = exposed_viewer
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["token"][0]
    assert len(token) >= 24 and "every request needs the token" in printed


@pytest.mark.parametrize("path, headers", [
    ("/api/traces", {}),
    ("/api/traces?token=wrong", {}),
    ("/api/traces", {"X-Vesk-Token": "wrong"}),
    ("/api/traces", {"Cookie": "vesk_token=wrong"}),
    ("/api/traces/last", {}),
    ("/", {}),
    ("/app.js", {}),
    ("/?token=", {}),
])
def test_exposed_viewer_refuses_requests_without_the_right_token(exposed_viewer, path, headers):
    url, _ = exposed_viewer
    status, _, body = get(url, path, headers)
    assert status == 401
    assert b"trc_" not in body and b"<html" not in body and b"function" not in body


def test_exposed_viewer_serves_with_the_token_and_keeps_it_in_a_cookie(exposed_viewer):
    url, _ = exposed_viewer
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["token"][0]
    status, _, body = get(url, "/api/traces", {"X-Vesk-Token": token})
    assert status == 200 and len(json.loads(body)) == 5
    status, headers, body = get(url, f"/?token={token}")
    assert status == 200 and b"<title>vesk viewer</title>" in body
    cookie = headers["Set-Cookie"]
    assert cookie.startswith(f"vesk_token={token};") and "HttpOnly" in cookie and "SameSite=Strict" in cookie
    status, _, body = get(url, "/app.js", {"Cookie": f"vesk_token={token}"})
    assert status == 200 and b"vesk viewer" in body


@pytest.mark.parametrize("path", [
    "/../server.py",
    "/assets/../server.py",
    "/%2e%2e/%2e%2e/etc/passwd",
    "/app.js/../../api.py",
    "/..%2f..%2fapi.py",
    "//etc/passwd",
    "/etc/passwd",
    "/assets/app.js",
    "/viewer/server.py",
    "/index.html%00.py",
])
def test_viewer_serves_nothing_outside_its_assets(loopback_viewer, path):
    status, _, body = get(loopback_viewer, path, {"X-Vesk-Token": token_of(loopback_viewer)})
    assert status == 404
    assert b"import" not in body and b"root:" not in body
