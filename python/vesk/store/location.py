"""Where traces are stored: an SQLite file path or a ``postgresql://`` URL.

Passwords in a URL never leave this process in the clear: every message shows
the database through :func:`masked`, and error texts go through :func:`scrub`.
"""

import os
import urllib.parse

SERVER_SCHEMES = ("postgresql://", "postgres://")
MASK = "***"


def is_server_url(db) -> bool:
    """True when ``db`` names a PostgreSQL server rather than an SQLite file."""
    return isinstance(db, str) and db.lower().startswith(SERVER_SCHEMES)


def normalise(db) -> str:
    """A URL as given; a file path made absolute, so a change of directory keeps the place."""
    if is_server_url(db):
        return db
    return os.path.abspath(os.fspath(db))


def _passwords(db) -> list:
    """The password texts ``db`` carries, as written and percent-decoded."""
    if not is_server_url(db):
        return []
    found = []
    parts = urllib.parse.urlsplit(db)
    userinfo, at, _ = parts.netloc.rpartition("@")
    if at and ":" in userinfo:
        found.append(userinfo.split(":", 1)[1])
    for key, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True):
        if key == "password":
            found.append(urllib.parse.quote(value, safe=""))
            found.append(value)
    expanded: list = []
    for secret in found:
        expanded.extend({secret, urllib.parse.unquote(secret)})
    return sorted({secret for secret in expanded if secret}, key=len, reverse=True)


def masked(db) -> str:
    """``db`` fit to print: a URL's password (in the user part or the query) replaced by ***."""
    if not is_server_url(db):
        return str(db)
    parts = urllib.parse.urlsplit(db)
    netloc = parts.netloc
    userinfo, at, hostinfo = netloc.rpartition("@")
    if at and ":" in userinfo:
        netloc = userinfo.split(":", 1)[0] + ":" + MASK + "@" + hostinfo
    query = parts.query
    if query:
        pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
        query = "&".join(
            f"{key}={MASK if key == 'password' else urllib.parse.quote(value, safe='')}"
            for key, value in pairs
        )
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, query, parts.fragment))


def scrub(text, db) -> str:
    """``text`` (e.g. a driver's error message) with every password of ``db`` masked."""
    text = str(text)
    if is_server_url(db):
        text = text.replace(db, masked(db))
        for secret in _passwords(db):
            text = text.replace(secret, MASK)
    return text
