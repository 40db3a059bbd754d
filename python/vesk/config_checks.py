"""Checks of what a user configures, made before it reaches the native tracer.

A mistake in the configuration is the user's: it is reported as a
``TypeError``, ``ValueError`` or ``ImportError`` that names the setting, what
it got and what is accepted, rather than as a fault of the tracer.
"""

import os
import sqlite3
from contextlib import closing

# Configuration key -> what it accepts, for messages.
ACCEPTED = {
    "filters": 'a dict with "include_frames" and/or "ignore_frames", each a list of path fragments',
    "sqlite_busy_timeout": "a whole number of seconds (0 or more)",
    "threading": "True or False",
    "lightweight_repr": "True or False",
    "repr": "'pure' or 'all'",
    "plugins": "a list of dotted paths such as 'package.module.NAME'",
    "memory_limit": "a whole number of bytes (1 or more), or None for no limit",
    "budget": "a whole number of calls per function (0 or more; 0 for no budget), or None for no budget",
    "redact": "True, False, a list of name patterns, or a dict with 'extend' or 'replace' and 'shapes'",
}
FILTER_KEYS = ("include_frames", "ignore_frames")
_MAX_TIMEOUT = (1 << 64) - 1


def check_config(config) -> dict:
    """Return ``config`` as a dict after checking every key and value."""
    if config is None:
        return {}
    if not isinstance(config, dict):
        raise TypeError(f"config must be a dict, got {_describe(config)}")
    for key, value in config.items():
        if key in _BENCHMARK_CHECKS:
            _BENCHMARK_CHECKS[key](value)
            continue
        if key not in ACCEPTED:
            known = ", ".join(repr(name) for name in ACCEPTED)
            raise ValueError(f"unknown config key {key!r}; the accepted keys are {known}")
        _CHECKS[key](value)
    return dict(config)


def check_plugins_importable(config) -> None:
    """Import every plugin module that ``config["plugins"]`` names and find the named object."""
    from vesk.plugins import resolve_plugin

    for path in config.get("plugins") or ():
        try:
            resolve_plugin(path)
        except (ImportError, AttributeError) as error:
            raise ImportError(f"config['plugins']: cannot import plugin {path!r}: {error}", name=path) from error


def check_database_writable(db_path) -> None:
    """Raise an ``OSError`` (or ``sqlite3.DatabaseError``) saying why traces cannot be stored at ``db_path``.

    Nothing is created for a file: the directory and the file are made by the
    first save.  A PostgreSQL server is connected to and its tables made, so
    that a wrong URL or an unreachable server is told before the program runs;
    a URL of any other kind is refused.
    """
    from vesk.store.location import check_location, is_server_url

    check_location(db_path)
    if is_server_url(db_path):
        from vesk.store.saving import open_for_writing

        open_for_writing(db_path, timeout=10)
        return
    path = os.path.abspath(os.fspath(db_path))
    if os.path.isdir(path):
        raise IsADirectoryError(f"cannot store traces in {path}: it is a directory, not a database file")
    ancestor = os.path.dirname(path)
    while not os.path.exists(ancestor):
        ancestor = os.path.dirname(ancestor)
    if not os.path.isdir(ancestor):
        raise NotADirectoryError(f"cannot store traces in {path}: {ancestor} is a file, not a directory")
    if not os.path.exists(path):
        if not os.access(ancestor, os.W_OK | os.X_OK):
            raise PermissionError(f"cannot store traces in {path}: {ancestor} is not writable")
        return
    if not os.access(path, os.W_OK):
        raise PermissionError(f"cannot store traces in {path}: the file is not writable")
    try:
        with closing(sqlite3.connect(path, timeout=1)) as connection:
            connection.execute("PRAGMA schema_version").fetchone()
    except sqlite3.DatabaseError as error:
        raise sqlite3.DatabaseError(f"cannot store traces in {path}: {error}") from error


def _describe(value) -> str:
    text = repr(value)
    if len(text) > 60:
        text = text[:57] + "..."
    return f"{text} ({type(value).__name__})"


def _wrong(key, value, error=TypeError):
    return error(f"config[{key!r}] must be {ACCEPTED[key]}, got {_describe(value)}")


def _check_repr(value):
    if value not in ("pure", "all"):
        raise _wrong("repr", value)


def _check_bool(key):
    def check(value):
        if type(value) is not bool and type(value).__name__ not in ("bool_", "numpy.bool_"):
            raise _wrong(key, value)

    return check


def _check_texts(label, value):
    if isinstance(value, (str, bytes)) or not isinstance(value, (list, tuple)):
        raise TypeError(f"{label} must be a list of texts, got {_describe(value)}")
    for item in value:
        if not isinstance(item, str):
            raise TypeError(f"{label} must be a list of texts, got an item {_describe(item)}")


def _check_filters(value):
    if value is None:
        return
    if not isinstance(value, dict):
        raise _wrong("filters", value)
    for key, fragments in value.items():
        if key not in FILTER_KEYS:
            raise ValueError(
                f"unknown key {key!r} in config['filters']; the accepted keys are 'include_frames', 'ignore_frames'"
            )
        _check_texts(f"config['filters'][{key!r}]", fragments)


def _check_timeout(value):
    if type(value) is not int:
        raise _wrong("sqlite_busy_timeout", value)
    if not 0 <= value <= _MAX_TIMEOUT:
        raise _wrong("sqlite_busy_timeout", value, ValueError)


def _check_optional_count(key, least):
    """A whole number from ``least`` on, or None."""

    def check(value):
        if value is None:
            return
        if type(value) is not int:
            raise _wrong(key, value)
        if not least <= value <= _MAX_TIMEOUT:
            raise _wrong(key, value, ValueError)

    return check


def _check_redact(value):
    from vesk.redaction import rules_from_setting

    rules_from_setting(value)  # raises TypeError or ValueError naming what is wrong


def _check_plugins(value):
    if value is None:
        return
    if isinstance(value, (str, bytes)) or not isinstance(value, (list, tuple)):
        raise _wrong("plugins", value)
    for item in value:
        if not isinstance(item, str) or not item:
            raise TypeError(f"config['plugins'] must be {ACCEPTED['plugins']}, got an item {_describe(item)}")


_CHECKS = {
    "filters": _check_filters,
    "sqlite_busy_timeout": _check_timeout,
    "threading": _check_bool("threading"),
    "lightweight_repr": _check_bool("lightweight_repr"),
    "repr": _check_repr,
    "plugins": _check_plugins,
    "memory_limit": _check_optional_count("memory_limit", 1),
    "budget": _check_optional_count("budget", 0),
    "redact": _check_redact,
}

# Keys for measuring the tracer, left out of the messages: "_without_values"
# writes nil for every value, so that a benchmark sees the event path alone.
_BENCHMARK_CHECKS = {
    "_without_values": _check_bool("_without_values"),
}
