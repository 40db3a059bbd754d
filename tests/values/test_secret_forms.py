"""Secrets in every form a program holds them, through the real tracer (`vesk
run`) into each store engine and out of every reader: none may show, while
values under harmless names that merely look alike stay as they are."""
import json
import subprocess
import sys

import pytest

from conftest import fresh_postgres_database

PROGRAM = r'''
import dataclasses
import os
import sys
from collections import namedtuple


@dataclasses.dataclass
class Creds:
    user: str
    password: str


Login = namedtuple("Login", "user secret")


class Client:
    def __init__(self, api_key):
        self._key = api_key

    def __repr__(self):
        return f"Client(region='eu', api_key={self._key!r})"


class Settings:
    def __init__(self):
        self.values = {}

    def set_password(self, value):
        self.values["p"] = value

    def set_config(self, name, value):
        self.values[name] = value


def update_setting(key, value):
    return len(key) + len(value)


def get_token():
    return "s08-get-token"


def load_api_key():
    return "s09-load-api-key"


def fetch_credentials():
    return ("ada", "s36-fetch-credentials")


def use(opaque):
    return len(opaque)


def login(user, pw):
    return user + "!" if pw else user


def connect(**options):
    return len(options)


def keep(author, tokenizer, max_tokens, authority, session_count, secretary, token_count, num_tokens,
         passenger, compass, public_key, oauth_provider, keypress):
    return author


def main():
    db_pw = os.environ["APP_DB_PW"]
    use(db_pw)
    login("ada", pw="s06-param-pw")
    settings = Settings()
    settings.set_config("api_key", "s07-set-config")
    settings.set_password("s20-set-password")
    update_setting("secret_key", "s39-update-setting")
    token = get_token()
    use(token)
    opaque = load_api_key()
    use(opaque)
    pair = fetch_credentials()
    creds = Creds("ada", "s10-dataclass")
    entry = Login("ada", "s11-namedtuple")
    entries = [Login("bob", "s37-namedtuple-in-list")]
    key_id = "AKIAS12SECRETFORM012"
    blob = "eyJhbGciOiJIUzI1NiJ9.eyJzMTMiOiJqd3QifQ.s13-jwt-signature"
    dsn = "host=db user=ada password=s14-libpq dbname=app"
    message = "retry with token=s15-token-in-text please"
    payload = b"user=ada&password=s16-bytes&x=1"
    mysql_pwd = "s17-mysql-pwd"
    privatekey = "s18-privatekey"
    access_token = "s19-access-token"
    apiKey = "s21-camel-api-key"
    headers = {"X-Api-Key": "s22-header", "Accept": "keep-accept"}
    client = Client("s23-object-attribute")
    environment = {"AWS_SECRET_ACCESS_KEY": "s24-aws-secret", "HOME": "keep-home"}
    note = "Authorization: Bearer s25-bearer"
    cache_url = "redis://:s26-redis@cache:6379/0"
    pem = "-----BEGIN PRIVATE KEY-----\ns27PRIVATEBODY\n-----END PRIVATE KEY-----"
    link = "https://api.example/v1?user=ada&access_token=s28-query"
    document = '{"password": "s29-json", "user": "keep-json-user"}'
    session = "s30-session-cookie"
    csrf_token = "s31-csrf"
    client_secret = "s32-client-secret"
    basic = "Authorization: Basic s33basicCredential"
    pwd = "s34-pwd"
    passphrase = "s35-passphrase"
    connect(password="s38-kwargs", host="keep-host")
    keep("keep-author", "keep-tokenizer", 4096, "keep-authority", 3, "keep-secretary", 17, 18,
         "keep-passenger", "keep-compass", "keep-public-key", "keep-oauth-provider", "keep-keypress")
    return len(sys.argv)


main()
'''

COMMAND_LINE = ["--password", "s01-cli-password", "--api-key=s02-cli-api-key", "--token", "s03-cli-token",
                "--db-url", "postgresql://ada:s04-cli-url@db/app", "--name", "keep-cli-name"]
ENVIRONMENT = {"APP_DB_PW": "s05-env-db-pw"}

# (what the form is, the secret that must not show)
MUST_MASK = [
    ("--password on the command line", "s01-cli-password"),
    ("--api-key= on the command line", "s02-cli-api-key"),
    ("--token on the command line", "s03-cli-token"),
    ("URL password on the command line", "s04-cli-url"),
    ("db_pw from the environment, passed on", "s05-env-db-pw"),
    ("parameter pw", "s06-param-pw"),
    ("set_config('api_key', value)", "s07-set-config"),
    ("return value of get_token(), passed on", "s08-get-token"),
    ("return value of load_api_key(), passed on", "s09-load-api-key"),
    ("dataclass field", "s10-dataclass"),
    ("namedtuple field", "s11-namedtuple"),
    ("AWS access key id", "AKIAS12SECRETFORM012"),
    ("JSON web token", "eyJzMTMiOiJqd3QifQ"),
    ("libpq password=", "s14-libpq"),
    ("token= inside text", "s15-token-in-text"),
    ("password= in bytes", "s16-bytes"),
    ("local mysql_pwd", "s17-mysql-pwd"),
    ("local privatekey", "s18-privatekey"),
    ("local access_token", "s19-access-token"),
    ("set_password(value)", "s20-set-password"),
    ("local apiKey", "s21-camel-api-key"),
    ("X-Api-Key header", "s22-header"),
    ("object attribute in a repr", "s23-object-attribute"),
    ("AWS_SECRET_ACCESS_KEY in a dict", "s24-aws-secret"),
    ("bearer token in text", "s25-bearer"),
    ("URL password in text", "s26-redis"),
    ("private key block", "s27PRIVATEBODY"),
    ("access_token= in a query string", "s28-query"),
    ("password in JSON text", "s29-json"),
    ("local session", "s30-session-cookie"),
    ("local csrf_token", "s31-csrf"),
    ("local client_secret", "s32-client-secret"),
    ("Authorization: Basic", "s33basicCredential"),
    ("local pwd", "s34-pwd"),
    ("local passphrase", "s35-passphrase"),
    ("return value of fetch_credentials()", "s36-fetch-credentials"),
    ("namedtuple in a list", "s37-namedtuple-in-list"),
    ("password=... as a keyword argument", "s38-kwargs"),
    ("update_setting('secret_key', value)", "s39-update-setting"),
]

# (name, its value, which must show where values are shown in full)
MUST_KEEP = [
    ("author", "keep-author"), ("tokenizer", "keep-tokenizer"), ("max_tokens", 4096),
    ("authority", "keep-authority"), ("session_count", 3), ("secretary", "keep-secretary"),
    ("token_count", 17), ("num_tokens", 18), ("passenger", "keep-passenger"), ("compass", "keep-compass"),
    ("public_key", "keep-public-key"), ("oauth_provider", "keep-oauth-provider"), ("keypress", "keep-keypress"),
]


def readers(db, cwd, env):
    """What each reader gives of the one stored trace: the stored document, `vesk list`, `vesk show`,
    `vesk export` in each format, and the viewer's data."""
    from vesk import db as store
    from vesk.viewer import api

    (trace_id,) = store.list_trace_ids(db)
    seen = {"document": b"".join(store.load_trace(db, trace_id, part=part)
                                 for part in store.stored_parts(db, trace_id))}

    def run(*args):
        done = subprocess.run([sys.executable, "-m", "vesk", *args, "--db", db], cwd=cwd, env=env,
                              capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    seen["list"] = run("list")
    seen["show"] = run("show", "last", "--values")
    for form in ("chrome", "speedscope"):
        out = cwd / f"trace.{form}.json"
        run("export", trace_id, "--format", form, "-o", str(out))
        seen[f"export {form}"] = out.read_bytes()
    loaded = api.TraceCache(db).get(trace_id)
    seen["viewer"] = json.dumps([api.summary(loaded), api.trace_list(db), api.timeline(loaded),
                                 *[api.detail(loaded, index) for index in range(api.call_count(loaded))]]).encode()
    return seen


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def traced(request, tmp_path_factory, vesk_env):
    root = tmp_path_factory.mktemp("secret_forms")
    (root / "program.py").write_text(PROGRAM)

    def run_into(db):
        env = {**vesk_env, **ENVIRONMENT}
        run = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", db, "program.py", *COMMAND_LINE],
                             cwd=root, env=env, capture_output=True, timeout=120)
        assert run.returncode == 0, run.stderr
        seen = readers(db, root, vesk_env)
        if request.param == "sqlite":
            seen["database file"] = b"".join(path.read_bytes() for path in root.glob("traces.sqlite3*"))
        return seen

    if request.param == "sqlite":
        yield run_into(str(root / "traces.sqlite3"))
        return
    with fresh_postgres_database() as url:
        yield run_into(url)


@pytest.mark.parametrize("form, secret", MUST_MASK, ids=[form for form, _ in MUST_MASK])
def test_no_planted_secret_reaches_the_store_or_any_reader(traced, form, secret):
    shown_in = [reader for reader, seen in traced.items() if secret.encode() in seen]
    assert shown_in == [], f"{form}: shown by {shown_in}"


def test_the_program_ran_and_was_traced(traced):
    document = traced["document"]
    assert b"keep-cli-name" in document and b"main" in document and b"keep-accept" in document
    assert b"keep-home" in document and b"keep-json-user" in document and b"keep-host" in document


@pytest.mark.parametrize("name, value", MUST_KEEP, ids=[name for name, _ in MUST_KEEP])
def test_harmless_names_that_look_alike_are_kept(traced, name, value):
    viewer = json.loads(traced["viewer"])
    (detail,) = [item for item in viewer[3:] if item["name"].endswith(".keep")]
    assert detail["arguments"][name] == value
    assert detail["return_value"] == "keep-author"
