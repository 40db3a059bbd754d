"""Secrets are kept out of encoded values, the same way by both serializers.

Values under names that look secret become the mark; credential shapes in
texts are masked. The native serializers must give the reference's bytes
for every setting, and the meaning of those bytes is checked by decoding the
reference's output on hand-made values.
"""
import msgpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import decode, tracing
from test_serializer_equivalence import HASHABLE, LEAVES, PAIRS, KeyText

from vesk import redaction, serialize, serialize_reference

MARK = redaction.MARK
MAX_TEXT = serialize_reference.MAX_TEXT

SETTINGS = [
    pytest.param(None, id="default"),
    pytest.param(True, id="true"),
    pytest.param(False, id="off"),
    pytest.param(["pin", "ssn"], id="replaced by a list"),
    pytest.param({"extend": ["pin"]}, id="extended"),
    pytest.param({"replace": ["PIN"], "shapes": False}, id="replaced, no shapes"),
    pytest.param({"shapes": False}, id="names only"),
    pytest.param({"replace": [""]}, id="every name"),
]


def encode_both(native, reference, value, setting):
    expected = reference(value, redact=setting)
    encoded = native(value, redact=setting)
    assert encoded == expected, (encoded[:300], expected[:300])
    return decode(encoded)


# ---------------------------------------------------------------- generated values

# Pieces that make up credential shapes, and near misses of them.
SHAPE_PIECES = [
    "://", ":", "@", "/", "?", "#", " ", "\t", "\n", "x", "Y9", "é", "\udcff", "=", ".", "-",
    "bearer", "Bearer ", "BEARER\t", "abearer ", "https://", "postgres://user:", "pa:ss@",
    "-----BEGIN ", "RSA ", "PRIVATE KEY", " BLOCK", "-----", "-----END ", "CERTIFICATE",
    "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", MARK,
    "password", "db_pw", "Token", "max_tokens", "author", "'", '"', ": ", "==", "&", ",", ")", "Basic ", "token ",
    "AKIA", "IOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE", "eyJ", "eyJhbGc", "eyJzdWIi", "_-",
]
SHAPED_TEXTS = st.one_of(
    st.lists(st.sampled_from(SHAPE_PIECES), max_size=14).map("".join),
    # Shapes around the text bound, where the kept part ends.
    st.builds(lambda pad, piece: "z" * pad + piece, st.integers(MAX_TEXT - 40, MAX_TEXT + 2),
              st.sampled_from(["Bearer abcdefghijklmnopqrstuvwxyz0123456789", "http://u:pw@h/",
                               "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"])),
)
NAMES = st.sampled_from(["password", "Passwd", "db_PASSWORD", "user", "x", "AUTHORIZATION", "Cookie",
                         "session_id", "api-key", "ApiKey", "pin", "ssn", "ſecret", "TOKEN", "Ünïcode_token",
                         "name\udcff", "...", "author"])
KEYS = st.one_of(NAMES, HASHABLE, st.sampled_from([b"password", ("token",), 7, KeyText("secret")]))
SHAPED_BYTES = SHAPED_TEXTS.map(lambda text: text.encode("utf-8", "surrogatepass"))
SECRET_LEAVES = st.one_of(LEAVES, SHAPED_TEXTS, SHAPED_BYTES, st.builds(bytearray, SHAPED_BYTES))


def secret_containers(children):
    return st.one_of(
        st.lists(children, max_size=6),
        st.dictionaries(KEYS, children, max_size=8),
        st.dictionaries(NAMES, children, max_size=8),
    )


SECRET_VALUES = st.recursive(SECRET_LEAVES, secret_containers, max_leaves=30)


@pytest.mark.parametrize("native, reference", PAIRS)
@pytest.mark.parametrize("setting", SETTINGS)
@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(value=SECRET_VALUES)
def test_generated_values_are_redacted_identically(native, reference, setting, value):
    encode_both(native, reference, value, setting)


@pytest.mark.parametrize("native, reference", PAIRS)
@settings(max_examples=400, deadline=None)
@given(text=SHAPED_TEXTS)
def test_credential_shapes_are_masked_identically(native, reference, text):
    encode_both(native, reference, text, None)
    encode_both(native, reference, [text, {"k": text}], None)
    data = text.encode("utf-8", "surrogatepass")
    encode_both(native, reference, [data, {"k": data}, data * 200], None)


# ---------------------------------------------------------------- what is redacted


@pytest.mark.parametrize(
    "text, shown",
    [
        ("Bearer eyJhbGciOi.J9x-y_z~+/=", f"Bearer {MARK}"),
        ("Authorization: bearer\t abc123", f"Authorization: bearer\t {MARK}"),
        ("cupbearer abcdef", "cupbearer abcdef"),  # not a word of its own
        ("bearer ", "bearer "),
        ("postgresql://app:s3cr3t@db.example:5432/app", f"postgresql://app:{MARK}@db.example:5432/app"),
        ("see https://u:p@ss:w@host/path?q=1 and ftp://anon@host", f"see https://u:{MARK}@host/path?q=1 and ftp://anon@host"),
        ("http://host:8080/a@b", "http://host:8080/a@b"),  # a port, and "@" in the path
        ("redis://:onlypassword@cache", f"redis://:{MARK}@cache"),
        ("-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAAAA\n-----END RSA PRIVATE KEY-----\ntrailer",
         f"-----BEGIN RSA PRIVATE KEY-----{MARK}-----END RSA PRIVATE KEY-----\ntrailer"),
        ("key: -----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn", f"key: -----BEGIN OPENSSH PRIVATE KEY-----{MARK}"),
        ("-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----",
         "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"),
        ("plain text", "plain text"),
    ],
)
def test_credential_shapes_keep_the_text_around_the_secret(text, shown):
    assert redaction.mask_credential_shapes(text) == shown
    for native, reference in [(serialize.dump_msgpack, serialize_reference.dump_msgpack),
                              (serialize.dump_msgpack_lightweight_repr,
                               serialize_reference.dump_msgpack_lightweight_repr)]:
        assert encode_both(native, reference, {"note": text}, None) == {"note": shown}
        assert encode_both(native, reference, {"note": text}, {"shapes": False}) == {"note": text}


class Holder:
    def __init__(self, url):
        self.url = url

    def __repr__(self):
        return f"Holder({self.url!r})"


class Bearer:
    """Shown by object.__repr__: its text reads "Bearer object"."""


def test_names_at_every_encoded_depth_and_layout_kept():
    value = {
        "user": "ada",
        "password": "hunter2",
        "headers": {"Authorization": "Bearer abc", "Accept": "text/html", "X-Api-Key": 12345},
        "nested": [{"config": {"db": {"Session_Token": ["a", "b"], "port": 5432}}}],
        "author": "ada",  # "auth" is part of the word, not a word of the name
        b"password": "bytes key",
        7: "int key",
        "holder": Holder("mysql://root:toor@localhost/db"),
    }
    shown = encode_both(serialize.dump_msgpack, serialize_reference.dump_msgpack, value, None)
    assert shown == {
        "user": "ada",
        "password": MARK,
        "headers": {"Authorization": MARK, "Accept": "text/html", "X-Api-Key": MARK},
        "nested": [{"config": {"db": {"Session_Token": MARK, "port": 5432}}}],
        "author": "ada",
        "b'password'": "bytes key",  # only str keys are names
        "7": "int key",
        # Its repr is program code, not called: its fields are shown, masked.
        "holder": f"<{__name__}.Holder #{id(value['holder']) & 0xFFFFFF:06x} url='mysql://root:{MARK}@localhost/db'>",
    }
    light = encode_both(serialize.dump_msgpack_lightweight_repr, serialize_reference.dump_msgpack_lightweight_repr,
                        value, None)
    assert light["password"] == MARK and light["author"] == light["user"] == "ada"
    assert "abc" not in light["headers"]  # a nested dict is text, but its bearer token is masked
    off = encode_both(serialize.dump_msgpack, serialize_reference.dump_msgpack, value, False)
    assert off["password"] == "hunter2" and off["headers"]["Authorization"] == "Bearer abc"
    assert "toor" in off["holder"]


@pytest.mark.parametrize("native, reference", PAIRS)
def test_repr_texts_are_masked_also_on_the_quick_path(native, reference):
    value = {"plain": Bearer(), "items": [Bearer()]}
    shown = encode_both(native, reference, value, None)
    assert "Bearer object" not in str(shown) and "Bearer " + MARK in str(shown)


@pytest.mark.parametrize("native, reference", PAIRS)
def test_long_texts_are_masked_before_the_cut_mark(native, reference):
    text = "x" * (MAX_TEXT - 20) + " Bearer " + "t" * 50
    shown = encode_both(native, reference, text, None)
    assert shown.startswith("x" * (MAX_TEXT - 20) + " Bearer " + MARK)
    assert shown.endswith(f"<cut, {len(text)} characters in all>") and "t" * 5 not in shown


# ---------------------------------------------------------------- the setting


@pytest.mark.parametrize(
    "setting, patterns, shapes",
    [
        (None, redaction.DEFAULT_PATTERNS, True),
        (False, (), False),
        (["PIN", "pin", "Kontonummer"], ("pin", "kontonummer"), True),
        ({"extend": ["ssn"]}, (*redaction.DEFAULT_PATTERNS, "ssn"), True),
        ({"replace": [], "shapes": False}, (), False),
    ],
)
def test_settings_become_rules(setting, patterns, shapes):
    assert redaction.rules_from_setting(setting) == (patterns, shapes)


@pytest.mark.parametrize(
    "setting, error",
    [
        ("password", TypeError),
        (["password", 3], TypeError),
        ({"extend": "pin"}, TypeError),
        ({"shapes": "no"}, TypeError),
        ({"extend": ["a"], "replace": ["b"]}, ValueError),
        ({"add": ["a"]}, ValueError),
        (7, TypeError),
    ],
)
def test_malformed_settings_are_refused_everywhere(setting, error, make_profiler):
    with pytest.raises(error, match="redact"):
        redaction.rules_from_setting(setting)
    with pytest.raises(error, match="redact"):
        serialize.dump_msgpack({}, redact=setting)
    with pytest.raises(error, match="redact"):
        tracing(make_profiler(config={"redact": setting})).__enter__()


@pytest.mark.parametrize(
    "option, setting",
    [("off", False), ("default", True), ("pin,ssn", ["pin", "ssn"]), ("+pin, ssn", {"extend": ["pin", "ssn"]})],
)
def test_command_line_option_forms(option, setting):
    assert redaction.setting_from_option(option) == setting


def test_the_profiler_setting_reaches_the_records(make_profiler):
    def handle(password, pin, note):
        return {"pin": pin, "kept": note}

    configs = {"default": {}, "extended": {"redact": {"extend": ["pin"]}}, "off": {"redact": False}}
    shown = {}
    for name, config in configs.items():
        with tracing(make_profiler(config=config)) as native:
            handle("hunter2", 1234, "https://u:pw@host")
        records = [r for r in decode(native.build_trace())["frames_of_interest"] if r["co_name"] == "handle"]
        shown[name] = records
    call, ret = shown["default"]
    assert call["locals"] == {"password": MARK, "pin": 1234, "note": f"https://u:{MARK}@host"}
    assert ret["arg"] == {"pin": 1234, "kept": f"https://u:{MARK}@host"}
    call, ret = shown["extended"]
    assert call["locals"]["pin"] == MARK and ret["arg"]["pin"] == MARK
    call, ret = shown["off"]
    assert call["locals"] == {"password": "hunter2", "pin": 1234, "note": "https://u:pw@host"}


# ---------------------------------------------------------------- through the real tracer

PROGRAM = '''
def connect(url, password, options):
    dsn = url
    return len(dsn) + len(password) + len(options)


def handle(request):
    headers = request["headers"]
    note = "Authorization: Bearer sk-live-4f9a8b7c6d5e"
    key_pem = "-----BEGIN RSA PRIVATE KEY-----\\nMIIEsecretkeybody0042\\n-----END RSA PRIVATE KEY-----"
    visible = "kept-value-17"
    pin = "pin-0951"
    return connect("postgresql://app:pg-pass-9931@db.internal/app", "hunter2-arg",
                   {"client_secret": "cs-8812", "region": "kept-region-3"})


handle({"headers": {"Authorization": "Bearer hdr-token-5521", "Accept": "kept-accept-type"},
        "session": {"id": "sess-7788"}, "user": "kept-user-ada"})
'''
SECRETS = [b"sk-live-4f9a8b7c6d5e", b"MIIEsecretkeybody0042", b"pg-pass-9931", b"hunter2-arg", b"cs-8812",
           b"hdr-token-5521", b"sess-7788"]
KEPT = [b"kept-value-17", b"kept-region-3", b"kept-accept-type", b"kept-user-ada", b"postgresql://app:",
        b"@db.internal/app", b"-----BEGIN RSA PRIVATE KEY-----", b"Authorization: Bearer ", b"pin-0951"]


def assert_redacted(stored, *, secrets=SECRETS, kept=KEPT):
    for secret in secrets:
        assert secret not in stored, secret
    for value in kept:
        assert value in stored, value


@pytest.mark.parametrize("lightweight", [False, True])
def test_no_secret_reaches_the_trace_document(make_profiler, lightweight):
    with tracing(make_profiler(config={"lightweight_repr": lightweight})) as native:
        exec(compile(PROGRAM, "/srv/app/handlers.py", "exec"), {"__name__": "handlers"})
    document = native.build_trace()
    assert b"handle" in document and b"connect" in document
    assert_redacted(document)


def stored_bytes(db_path):
    """The raw bytes of the database file and of any journal beside it."""
    return b"".join(path.read_bytes() for path in sorted(db_path.parent.glob(db_path.name + "*")))


def what_readers_see(db_path, cwd, env):
    """The stored document's bytes, and what show, export and the viewer's data give of it."""
    import json
    import subprocess
    import sys

    from vesk import db
    from vesk.viewer import api

    (trace_id,) = db.list_trace_ids(str(db_path))
    document = b"".join(db.load_trace(str(db_path), trace_id, part=part)
                        for part in db.stored_parts(str(db_path), trace_id))
    show = subprocess.run([sys.executable, "-m", "vesk", "show", "last", "--db", str(db_path), "--values"],
                          cwd=cwd, env=env, capture_output=True, timeout=120)
    assert show.returncode == 0, show.stderr
    exported = cwd / "trace.json"
    export = subprocess.run([sys.executable, "-m", "vesk", "export", trace_id, "--db", str(db_path),
                             "--format", "chrome", "-o", str(exported)], cwd=cwd, env=env, capture_output=True,
                            timeout=120)
    assert export.returncode == 0, export.stderr
    loaded = api.TraceCache(str(db_path)).get(trace_id)
    viewer = json.dumps([api.detail(loaded, index) for index in range(api.call_count(loaded))]).encode()
    return {"document": document, "show": show.stdout, "export": exported.read_bytes(), "viewer": viewer}


@pytest.mark.parametrize(
    "options, secrets, kept",
    [
        ([], SECRETS, KEPT),
        (["--redact", "+pin"], SECRETS, [value for value in KEPT if value != b"pin-0951"]),
        (["--redact=off"], [], SECRETS + KEPT),
    ],
    ids=["default", "extended", "off"],
)
def test_no_secret_reaches_the_store_or_the_readers(tmp_path, vesk_env, options, secrets, kept):
    import subprocess
    import sys

    (tmp_path / "program.py").write_text(PROGRAM)
    db_path = tmp_path / "traces.sqlite3"
    run = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", str(db_path), *options, "program.py"],
                         cwd=tmp_path, env=vesk_env, capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr
    # Stored documents are compressed: the raw file can only show that no
    # secret is there in the clear; the readers show what is kept.
    for secret in secrets:
        assert secret not in stored_bytes(db_path), secret
    seen_by = what_readers_see(db_path, tmp_path, vesk_env)
    for reader, seen in seen_by.items():
        if reader in ("document", "viewer"):  # show and export cut long values
            assert b"kept-user-ada" in seen, reader
        if reader == "document":
            assert_redacted(seen, secrets=secrets, kept=kept)
        else:
            for secret in secrets:
                assert secret not in seen, (reader, secret)
    if "+pin" in options:
        assert b"pin-0951" not in seen_by["document"]
