"""Which values the tracer keeps out of traces, and how they are masked.

A trace holds the arguments and locals of every traced call, so the
serializers replace secrets before anything is stored:

* by name: the value of a str dict key (a frame's locals are a dict of
  variable and argument names, so these count too) that contains, compared
  case-insensitively, one of the name patterns becomes :data:`MARK`, whatever
  the value is;
* by shape: in every text written as a value, a bearer token, the body of a
  private key block and the password of a URL become :data:`MARK`; the rest
  of the text is kept.

The ``"redact"`` setting chooses the rules (see :func:`rules_from_setting`):

* missing, ``None`` or ``True``: the default name patterns and the shapes;
* ``False``: nothing is redacted;
* a list of patterns: those patterns instead of the defaults, and the shapes;
* a dict with ``"extend"`` (patterns added to the defaults) or ``"replace"``
  (patterns used instead of them), and ``"shapes"`` (``False`` keeps texts as
  they are).
"""

import re
from typing import NamedTuple

MARK = "[redacted]"
"""What a redacted value, or the secret part of a text, is replaced by."""

DEFAULT_PATTERNS = (
    # passwords
    "password",
    "passwd",
    "pwd",  # also mysql_pwd
    "pw",
    "pass$",
    "passphrase",
    "passcode",
    # secrets, tokens and keys
    "secret",
    "secrets",
    "token$",
    "csrftoken",
    "xsrftoken",
    "api_key",
    "apikey",
    "access_key",
    "accesskey",
    "private_key",
    "privatekey",
    "signing_key",
    "encryption_key",
    "auth",
    "authorization",
    "credential",
    "credentials",
    # sessions and cookies
    "session$",
    "session_id",
    "sessionid",
    "session_key",
    "sessionkey",
    "phpsessid",
    "connect_sid",
    "cookie",
    "cookies",
    "csrf",
    "xsrf",
    # addresses of people, as error trackers mask them
    "ip_address",
    "remote_addr",
    "x_forwarded_for",
    "x_real_ip",
)
"""Name patterns redacted by default (see :func:`is_sensitive_name`)."""

SETTER_VERBS = frozenset({
    "set", "put", "store", "save", "update", "write", "add", "assign", "register", "configure",
    "setitem", "setattr", "setdefault", "setenv", "putenv",
})
"""First words of the names of functions that set something (see :func:`secret_arguments`)."""

COMPOUND_LENGTH = 5
"""A one-word pattern at least this long also matches a word that ends with it ("dbpassword")."""

_SETTING_KEYS = frozenset({"extend", "replace", "shapes"})


class RedactionRules(NamedTuple):
    """Rules in the form the serializers use: casefolded patterns and the shapes switch."""

    patterns: tuple
    shapes: bool

    @property
    def active(self) -> bool:
        return bool(self.patterns) or self.shapes


NO_REDACTION = RedactionRules((), False)


def rules_from_setting(setting=None) -> RedactionRules:
    """Turn a ``"redact"`` setting into rules; TypeError or ValueError when it is malformed."""
    if setting is None or setting is True:
        return RedactionRules(_casefolded(DEFAULT_PATTERNS), True)
    if setting is False:
        return NO_REDACTION
    if isinstance(setting, dict):
        return _rules_from_dict(setting)
    return RedactionRules(_casefolded(_pattern_list(setting, "redact")), True)


def setting_from_option(text: str):
    """The setting a ``--redact`` option gives.

    "off" switches redaction off, "default" keeps the defaults, "a,b" uses
    the patterns a and b instead of the defaults and "+a,b" adds them.
    """
    text = text.strip()
    if text.lower() in ("off", "false", "no", "none"):
        return False
    if text.lower() in ("default", "on", "true", "yes"):
        return True
    extend = text.startswith("+")
    patterns = [part.strip() for part in text.lstrip("+").split(",") if part.strip()]
    return {"extend": patterns} if extend else patterns


def _rules_from_dict(setting) -> RedactionRules:
    unknown = sorted(str(key) for key in setting if key not in _SETTING_KEYS)
    if unknown:
        raise ValueError(f"redact: unknown key {unknown[0]!r} (expected 'extend', 'replace' or 'shapes')")
    if "extend" in setting and "replace" in setting:
        raise ValueError("redact: give either 'extend' or 'replace', not both")
    shapes = setting.get("shapes", True)
    if type(shapes) is not bool:
        raise TypeError(f"redact: 'shapes' must be a bool, not '{type(shapes).__qualname__}'")
    if "replace" in setting:
        patterns = _pattern_list(setting["replace"], "replace")
    else:
        patterns = DEFAULT_PATTERNS + _pattern_list(setting.get("extend", ()), "extend")
    return RedactionRules(_casefolded(patterns), shapes)


def _pattern_list(value, what) -> tuple:
    if isinstance(value, str) or not isinstance(value, (list, tuple)):
        raise TypeError(f"redact: '{what}' must be a list of name patterns, not '{type(value).__qualname__}'")
    for pattern in value:
        if not isinstance(pattern, str):
            raise TypeError(f"redact: a name pattern must be a str, not '{type(pattern).__qualname__}'")
    return tuple(value)


def _casefolded(patterns) -> tuple:
    # Kept in order, each once.
    return tuple(dict.fromkeys(str(pattern).casefold() for pattern in patterns))


# ---------------------------------------------------------------- names

def _char_kind(char: str) -> str:
    """"u" an ASCII capital, "l" another letter (any non-ASCII character counts
    as one), "d" an ASCII digit, "" a separator."""
    if "A" <= char <= "Z":
        return "u"
    if "a" <= char <= "z" or char >= "\x80":
        return "l"
    if "0" <= char <= "9":
        return "d"
    return ""


def name_words(name: str) -> "list[str]":
    """The words of a name, casefolded: split at every character that is not
    a letter or digit, between letters and digits, and where the case
    changes ("apiKey", "APIKey" and "api_key" give "api", "key")."""
    words = []
    start = None
    kinds = [_char_kind(char) for char in name]
    for at, kind in enumerate(kinds):
        if not kind:
            if start is not None:
                words.append(name[start:at])
                start = None
            continue
        if start is not None:
            before = kinds[at - 1]
            after = kinds[at + 1] if at + 1 < len(kinds) else ""
            if (
                (kind == "d") != (before == "d")
                or (kind == "u" and before == "l")
                or (kind == "u" and before == "u" and after == "l")
            ):
                words.append(name[start:at])
                start = at
        else:
            start = at
    if start is not None:
        words.append(name[start:])
    return [word.casefold() for word in words]


class _Pattern(NamedTuple):
    words: tuple
    at_end: bool  # the pattern ended in "$": its words must end the name

    def matches(self, words: "list[str]") -> bool:
        size = len(self.words)
        first = len(words) - size if self.at_end else 0
        compound = size == 1 and len(self.words[0]) >= COMPOUND_LENGTH
        for start in range(max(first, 0), len(words) - size + 1):
            if compound:
                if words[start].endswith(self.words[0]):
                    return True
            elif tuple(words[start : start + size]) == self.words:
                return True
        return False


def pattern_words(patterns: tuple) -> "tuple[tuple[tuple, bool], ...]":
    """Each pattern as its words and whether it is anchored at the end of a name.
    A pattern without words (``""``) matches every name."""
    return tuple(tuple(_compiled(patterns)))


_compiled_cache: dict = {}


def _compiled(patterns: tuple) -> "tuple[_Pattern, ...]":
    compiled = _compiled_cache.get(patterns)
    if compiled is None:
        compiled = tuple(
            _Pattern(tuple(name_words(pattern[:-1] if pattern.endswith("$") else pattern)), pattern.endswith("$"))
            for pattern in patterns
        )
        _compiled_cache[patterns] = compiled
    return compiled


def is_sensitive_name(name: str, rules: RedactionRules) -> bool:
    """Whether the value under the str key ``name`` is redacted.

    The name is split into words (see :func:`name_words`), and so is each
    pattern; the name is sensitive when the words of a pattern stand in it
    one after another (at its end when the pattern ends in "$"). A one-word
    pattern of at least :data:`COMPOUND_LENGTH` letters also matches a word
    ending with it. So "db_pw", "accessToken" and "DB-PASSWORD" are
    sensitive, and "author", "tokenizer" and "max_tokens" are not."""
    if not rules.patterns:
        return False
    words = name_words(name)
    return any(not pattern.words or pattern.matches(words) for pattern in _compiled(rules.patterns))


def is_setter_name(name: str) -> bool:
    """Whether a function's name says it sets something: its first word is a setter verb."""
    words = name_words(name)
    return bool(words) and words[0] in SETTER_VERBS


# ---------------------------------------------------------------- shapes

_SPACE = " \t\r\n\f\v"

# "-----BEGIN RSA PRIVATE KEY-----" ... "-----END RSA PRIVATE KEY-----": the
# body between the two lines is masked; without an end line, all that follows.
_KEY_LINE = "[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"
_PRIVATE_KEY = re.compile(f"(-----BEGIN {_KEY_LINE})(.*?)(-----END {_KEY_LINE}|\\Z)", re.DOTALL)

# "Bearer <token>" (in any case, as a word of its own): the token is masked.
_BEARER = re.compile(r"(?<![A-Za-z0-9])(bearer[ \t]+)([A-Za-z0-9\-._~+/=]+)", re.IGNORECASE | re.ASCII)

# "scheme://user:password@host": only the password is masked (up to the last
# "@" of the host part, which may hold further "@" and ":").
_URL_PASSWORD = re.compile(f"([A-Za-z0-9+.\\-]://[^:/?#@{_SPACE}]*:)([^/?#{_SPACE}]+)@")

# An AWS access key id ("AKIA" and 16 capitals or digits), as a word of its own.
_AWS_KEY_ID = re.compile(r"(?<![A-Za-z0-9])A(?:KIA|SIA|BIA|CCA)[A-Z0-9]{16}(?![A-Za-z0-9])")

# A JSON web token: a header and a claims part that are base64url JSON
# objects ("eyJ" is '{"' encoded), and a signature, joined by dots.
_JWT = re.compile(r"(?<![A-Za-z0-9_\-])eyJ[A-Za-z0-9_\-]+\.eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*")

# "name=value" and "name: value" where the name is sensitive (libpq strings,
# query strings, reprs of dataclasses and namedtuples, headers, YAML, JSON).
_NAME_CHARS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.")
_QUOTES = "\"'"
_VALUE_ENDS = frozenset(_SPACE + ",;&)]}<>" + _QUOTES)
_SCHEMES = ("bearer", "basic", "digest", "token")
_PAIR_SEPARATOR = re.compile("[=:]")


def _private_key_bodies(text, rules):
    if "-----BEGIN " not in text:
        return []
    return [match.span(2) for match in _PRIVATE_KEY.finditer(text)]


def _bearer_tokens(text, rules):
    return [match.span(2) for match in _BEARER.finditer(text)]


def _url_passwords(text, rules):
    if "://" not in text:
        return []
    return [match.span(2) for match in _URL_PASSWORD.finditer(text)]


def _aws_key_ids(text, rules):
    return [match.span() for match in _AWS_KEY_ID.finditer(text)]


def _json_web_tokens(text, rules):
    if "eyJ" not in text:
        return []
    return [match.span() for match in _JWT.finditer(text)]


def _named_values(text, rules):
    """The values of "name=value" and "name: value" pairs whose name is sensitive."""
    spans = []
    if not rules.patterns:
        return spans
    length = len(text)
    for found in _PAIR_SEPARATOR.finditer(text):
        at = found.start()
        char = text[at]
        following = text[at + 1 : at + 2]
        if (char == "=" and following == "=") or (char == ":" and text[at + 1 : at + 3] == "//"):
            continue
        name_end = at
        while name_end > 0 and text[name_end - 1] in " \t":
            name_end -= 1
        if name_end > 0 and text[name_end - 1] in _QUOTES:
            name_end -= 1
        name_start = name_end
        while name_start > 0 and text[name_start - 1] in _NAME_CHARS:
            name_start -= 1
        if name_start == name_end or not is_sensitive_name(text[name_start:name_end], rules):
            continue
        start = at + 1
        while start < length and text[start] in " \t":
            start += 1
        if start < length and text[start] in _QUOTES:
            end = text.find(text[start], start + 1)
            start += 1
            end = length if end < 0 else end
        else:
            start = _after_scheme(text, start)
            end = start
            while end < length and text[end] not in _VALUE_ENDS:
                end += 1
        if end > start:
            spans.append((start, end))
    return spans


def _after_scheme(text, start):
    """Where the credentials start in a value such as "Basic dXNlcjpw": after the scheme word and its blanks."""
    for scheme in _SCHEMES:
        end = start + len(scheme)
        if text[start:end].lower() == scheme and end < len(text) and text[end] in " \t":
            while end < len(text) and text[end] in " \t":
                end += 1
            return end
    return start


_FINDERS = (_private_key_bodies, _bearer_tokens, _url_passwords, _aws_key_ids, _json_web_tokens, _named_values)


def credential_spans(text: str, rules: RedactionRules) -> "list[tuple[int, int]]":
    """Where the secret parts of credential shapes lie in ``text``: sorted,
    and spans that overlap or touch are joined."""
    spans = sorted(span for find in _FINDERS for span in find(text, rules))
    joined: "list[list[int]]" = []
    for start, end in spans:
        if joined and start <= joined[-1][1]:
            joined[-1][1] = max(joined[-1][1], end)
        else:
            joined.append([start, end])
    return [(start, end) for start, end in joined]


def mask_credential_shapes(text: str, rules: "RedactionRules | None" = None) -> str:
    """``text`` with the secret parts of credential shapes replaced by :data:`MARK`.

    The shapes: a private key block's body, a bearer token, a URL's password,
    an AWS access key id, a JSON web token, and the value of a "name=value" or
    "name: value" pair whose name is sensitive by the rules' patterns (the
    default rules when none are given)."""
    if rules is None:
        rules = _DEFAULT_RULES
    spans = credential_spans(text, rules)
    if not spans:
        return text
    pieces = []
    kept_from = 0
    for start, end in spans:
        pieces.append(text[kept_from:start])
        pieces.append(MARK)
        kept_from = end
    pieces.append(text[kept_from:])
    return "".join(pieces)


def mask_credential_shapes_in_bytes(data: bytes, rules: "RedactionRules | None" = None) -> bytes:
    """The same for bytes, read as Latin-1 text (every shape is ASCII)."""
    text = data.decode("latin-1")
    masked = mask_credential_shapes(text, rules)
    return data if masked is text else masked.encode("latin-1")


# ---------------------------------------------------------------- command lines

def masked_command_line(args, setting=None):
    """A program's command line (a list of str) with its secrets masked: the
    value of an option whose name is sensitive ("--password x",
    "--api-key=x"), and the credential shapes of every argument (a URL's
    password, "password=x", ...). ``setting`` is the "redact" setting.

    Anything but a list or tuple, and items that are not str, are given back
    as they are, for the caller to refuse."""
    if isinstance(args, str) or not isinstance(args, (list, tuple)):
        return args
    rules = rules_from_setting(setting)
    masked = list(args)
    value_is_secret = False
    for at, arg in enumerate(masked):
        if type(arg) is not str:
            value_is_secret = False
            continue
        is_option = arg.startswith("-") and len(arg) > 1
        if value_is_secret and not is_option:
            masked[at] = MARK
            value_is_secret = False
            continue
        value_is_secret = False
        if is_option and rules.patterns:
            name, equals, _ = arg.partition("=")
            if is_sensitive_name(name, rules):
                if equals:
                    masked[at] = name + "=" + MARK
                else:
                    value_is_secret = True
                continue
        if rules.shapes:
            masked[at] = mask_credential_shapes(arg, rules)
    return masked


_DEFAULT_RULES = rules_from_setting(None)
