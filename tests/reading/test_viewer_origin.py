"""Whom `vesk view` answers, through a real server: only requests addressed to
it (Host, and Origin when given, naming its address or a loopback name), only
with its token, and bad requests get an answer that says so and hides where
the store lives."""
import http.client
import json
import subprocess
import sys
import urllib.parse

import pytest

from trace_programs import make_traces
from viewer_process import running_viewer

PORT = "{port}"  # filled in with the viewer's port


@pytest.fixture(scope="module")
def traces(tmp_path_factory, vesk_env):
    root = tmp_path_factory.mktemp("viewer_origin")
    return make_traces(root, vesk_env), root, vesk_env


@pytest.fixture(scope="module")
def viewer(traces):
    db, root, env = traces
    with running_viewer(db, root, env) as (url, _):
        yield url


def request(url, path, headers):
    """(status, body) of GET `path` sent to the viewer of `url` with exactly these extra headers."""
    port = urllib.parse.urlsplit(url).port
    filled = {name: value.replace(PORT, str(port)) for name, value in headers.items()}
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.putrequest("GET", path, skip_host="Host" in filled)
        for name, value in filled.items():
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def token_of(url):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["token"][0]


GOOD_HOST = {"Host": f"127.0.0.1:{PORT}"}

# (Host and Origin headers, whether the token goes along, expected status)
ADDRESS_CASES = [
    ({"Host": f"127.0.0.1:{PORT}"}, True, 200),
    ({"Host": f"localhost:{PORT}"}, True, 200),
    ({"Host": f"LOCALHOST:{PORT}"}, True, 200),
    ({"Host": f"[::1]:{PORT}"}, True, 200),
    ({"Host": f"evil.example:{PORT}"}, True, 403),
    ({"Host": "evil.example"}, True, 403),
    ({"Host": f"127.0.0.1.evil.example:{PORT}"}, True, 403),
    ({"Host": f"localhost.evil.example:{PORT}"}, True, 403),
    ({"Host": "127.0.0.1:1"}, True, 403),
    ({"Host": f"10.1.2.3:{PORT}"}, True, 403),
    ({"Host": ""}, True, 403),
    ({"Host": f"127.0.0.1:{PORT}x"}, True, 403),
    ({**GOOD_HOST, "Origin": f"http://127.0.0.1:{PORT}"}, True, 200),
    ({**GOOD_HOST, "Origin": f"http://localhost:{PORT}"}, True, 200),
    ({**GOOD_HOST, "Origin": f"http://evil.example:{PORT}"}, True, 403),
    ({**GOOD_HOST, "Origin": "http://evil.example"}, True, 403),
    ({**GOOD_HOST, "Origin": "null"}, True, 403),
    ({**GOOD_HOST, "Origin": f"https://127.0.0.1:{PORT}"}, True, 403),
    ({**GOOD_HOST, "Origin": "http://127.0.0.1:1"}, True, 403),
    # a rebound name with the token still gets nothing: the page never had it, but neither check is enough alone
    ({"Host": f"evil.example:{PORT}", "Origin": f"http://evil.example:{PORT}"}, True, 403),
    ({"Host": f"evil.example:{PORT}", "Origin": f"http://evil.example:{PORT}"}, False, 403),
    (GOOD_HOST, False, 401),
    ({**GOOD_HOST, "X-Vesk-Token": "wrong"}, False, 401),
    ({**GOOD_HOST, "Cookie": "vesk_token=wrong"}, False, 401),
]


@pytest.mark.parametrize("headers, with_token, status", ADDRESS_CASES)
@pytest.mark.parametrize("path", ["/api/traces", "/"])
def test_viewer_answers_only_requests_addressed_to_it_with_its_token(viewer, path, headers, with_token, status):
    sent = dict(headers)
    if with_token:
        sent["Cookie"] = f"vesk_token={token_of(viewer)}"
    answered, body = request(viewer, path, sent)
    assert answered == status
    if status != 200:
        assert b"trc_" not in body and b"<html" not in body


def test_the_printed_url_sets_an_http_only_strict_cookie_that_opens_the_api(viewer):
    port = urllib.parse.urlsplit(viewer).port
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", f"/?token={token_of(viewer)}")
        response = connection.getresponse()
        response.read()
        cookie = response.getheader("Set-Cookie")
    finally:
        connection.close()
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    status, body = request(viewer, "/api/traces", {"Cookie": cookie.split(";")[0]})
    assert status == 200 and len(json.loads(body)) == 5


@pytest.mark.parametrize("path", [
    "/api/traces?limit=1000000000000000000000000000000",
    "/api/traces?limit=" + "9" * 5000,
    "/api/traces?limit=-1",
    "/api/traces?limit=abc",
    "/api/traces?limit=1e3",
    "/api/traces/last/threads/0?offset=99999999999999999999",
    "/api/traces/last/calls/0/children?offset=-5",
])
def test_bad_query_parameters_get_400(viewer, path, traces):
    status, body = request(viewer, path, {"Cookie": f"vesk_token={token_of(viewer)}"})
    assert status == 400
    assert "error" in json.loads(body)


def test_error_messages_do_not_show_where_the_store_lives(viewer, traces):
    db, root, _ = traces
    status, body = request(viewer, "/api/traces/trc_nosuchtrace", {"Cookie": f"vesk_token={token_of(viewer)}"})
    message = json.loads(body)["error"]
    assert status == 404 and "trc_nosuchtrace" in message
    assert str(root) not in message and "/" not in message


def test_without_a_token_on_loopback_the_address_checks_still_hold(traces):
    db, root, env = traces
    with running_viewer(db, root, env, "--no-token") as (url, printed):
        assert "token" not in url and "every user of this machine" in printed
        assert request(url, "/api/traces", GOOD_HOST)[0] == 200
        assert request(url, "/api/traces", {"Host": f"evil.example:{PORT}"})[0] == 403
        assert request(url, "/api/traces", {**GOOD_HOST, "Origin": "http://evil.example"})[0] == 403


def test_a_viewer_on_a_wildcard_address_takes_ip_addresses_but_no_foreign_name(traces):
    db, root, env = traces
    with running_viewer(db, root, env, "--host", "0.0.0.0") as (url, _):
        cookie = {"Cookie": f"vesk_token={token_of(url)}"}
        assert request(url, "/api/traces", {"Host": f"192.0.2.7:{PORT}", **cookie})[0] == 200
        assert request(url, "/api/traces", {"Host": f"evil.example:{PORT}", **cookie})[0] == 403
        assert request(url, "/api/traces", {"Host": f"192.0.2.7:{PORT}"})[0] == 401


def test_no_token_is_refused_off_loopback_and_said_in_help(traces):
    db, root, env = traces
    refused = subprocess.run([sys.executable, "-m", "vesk", "view", "--db", str(db), "--host", "0.0.0.0",
                              "--no-token", "--no-open"], cwd=root, env=env, capture_output=True, text=True,
                             timeout=60)
    assert refused.returncode != 0 and "--no-token needs a loopback --host" in refused.stderr
    shown = subprocess.run([sys.executable, "-m", "vesk", "view", "--help"], cwd=root, env=env,
                           capture_output=True, text=True, timeout=60)
    assert "--no-token" in shown.stdout and "loopback" in " ".join(shown.stdout.split())
