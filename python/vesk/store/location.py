"""Where traces are stored: an SQLite file path or a ``postgresql://`` URL.

Every command finds the store the same way (:func:`find_database`): the
``--db`` option, then the ``VESK_DB`` environment entry, then ``db`` in
``[tool.vesk]`` of the nearest pyproject.toml (or of ``--config FILE``),
then ``.vesk/traces.sqlite3`` in the working directory.

Passwords in a URL never leave this process in the clear: every message shows
the database through :func:`masked`, and error texts go through :func:`scrub`.
"""

from __future__ import annotations

import dataclasses
import os
import re
import urllib.parse
from typing import Optional

SERVER_SCHEMES = ("postgresql://", "postgres://")
MASK = "***"
DB_ENV = "VESK_DB"
DEFAULT_PLACE = os.path.join(".vesk", "traces.sqlite3")
_URL_LIKE = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")


class BadLocation(ValueError):
    """A database that is neither a file path nor a ``postgresql://`` URL."""


def check_location(db) -> None:
    """Raise :class:`BadLocation` for a URL of anything but PostgreSQL (``mysql://...``):
    taken as a file path it would make directories named after its scheme."""
    text = os.fspath(db) if not isinstance(db, str) else db
    if isinstance(text, str) and _URL_LIKE.match(text) and not is_server_url(text):
        raise BadLocation(
            f"{masked_any(text)} is not a trace store: give a file path or a postgresql:// URL"
        )


@dataclasses.dataclass(frozen=True)
class Found:
    """The store a command uses, and where that choice came from (for messages)."""

    db: str
    origin: str
    """E.g. "--db", "VESK_DB", "[tool.vesk] db in /p/pyproject.toml", or "the default: ..."."""
    is_default: bool = False

    def looked(self) -> str:
        """Where it looked, for a message about a store with nothing in it."""
        return f"{masked(self.db)}, found through {self.origin}"


def find_database(db_option=None, settings=None, *, cwd: Optional[str] = None) -> Found:
    """The store to use, normalised: ``db_option`` (``--db``), ``VESK_DB``, ``settings.db``
    (``[tool.vesk]``), else ``.vesk/traces.sqlite3`` in the working directory.

    Raises :class:`BadLocation` for a location that is not a store.
    """
    cwd = cwd or os.getcwd()
    environment = os.environ.get(DB_ENV) or None
    configured = getattr(settings, "db", None)
    if db_option is not None:
        chosen, origin = db_option, "--db"
    elif environment is not None:
        chosen, origin = environment, DB_ENV
    elif configured is not None:
        chosen, origin = configured, f"[tool.vesk] db in {settings.source_file}"
    else:
        searched = getattr(settings, "source_file", None)
        why = f"no --db, {DB_ENV} or db in {searched}" if searched else f"no --db, {DB_ENV} or pyproject.toml with [tool.vesk] db"
        return Found(os.path.join(cwd, DEFAULT_PLACE), f"the default: {why}", is_default=True)
    check_location(chosen)
    if not is_server_url(chosen):
        chosen = os.path.join(cwd, os.fspath(chosen))
    return Found(normalise(chosen), origin)


def masked_any(text: str) -> str:
    """A URL of any scheme with the password of its user part replaced by ***."""
    try:
        parts = urllib.parse.urlsplit(text)
    except ValueError:
        return text
    userinfo, at, hostinfo = parts.netloc.rpartition("@")
    if at and ":" in userinfo:
        netloc = userinfo.split(":", 1)[0] + ":" + MASK + "@" + hostinfo
        return urllib.parse.urlunsplit(parts._replace(netloc=netloc))
    return text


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
