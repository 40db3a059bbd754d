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
    "password",
    "passwd",
    "secret",
    "token",
    "api_key",
    "apikey",
    "api-key",
    "auth",  # also the Authorization header
    "credential",
    "private_key",
    "private-key",
    "session",
    "cookie",  # also the Cookie and Set-Cookie headers
    "csrf",
)
"""Name patterns redacted by default: a name containing one of them, in any case."""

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


def is_sensitive_name(name: str, rules: RedactionRules) -> bool:
    """Whether the value under the str key ``name`` is redacted."""
    if not rules.patterns:
        return False
    folded = name.casefold()
    return any(pattern in folded for pattern in rules.patterns)


# ---------------------------------------------------------------- shapes

_SPACE = " \t\r\n\f\v"

# "-----BEGIN RSA PRIVATE KEY-----" ... "-----END RSA PRIVATE KEY-----": the
# body between the two lines is masked; without an end line, all that follows.
_KEY_LINE = "[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"
_PRIVATE_KEY = re.compile(f"(-----BEGIN {_KEY_LINE})(.*?)(-----END {_KEY_LINE}|\\Z)", re.DOTALL)

# "Bearer <token>" (in any case, as a word of its own): the token is masked.
_BEARER = re.compile(r"(?<![A-Za-z0-9])(bearer[ \t]+)[A-Za-z0-9\-._~+/=]+", re.IGNORECASE | re.ASCII)

# "scheme://user:password@host": only the password is masked (up to the last
# "@" of the host part, which may hold further "@" and ":").
_URL_PASSWORD = re.compile(f"([A-Za-z0-9+.\\-]://[^:/?#@{_SPACE}]*:)[^/?#{_SPACE}]+@")


def mask_credential_shapes(text: str) -> str:
    """``text`` with the secret parts of credential shapes replaced by :data:`MARK`."""
    if "-----BEGIN " in text:
        text = _PRIVATE_KEY.sub(lambda match: match[1] + MARK + match[3], text)
    text = _BEARER.sub(lambda match: match[1] + MARK, text)
    if "://" in text:
        text = _URL_PASSWORD.sub(lambda match: match[1] + MARK + "@", text)
    return text
