"""One connection per process and database, opened lazily and closed at exit.

A forked child never uses, nor closes, a connection it inherited (closing
would end the parent's session on a server, or release its file locks): it
drops them and opens its own when it first needs one.
"""

import atexit
import os
import secrets
import socket
import threading

from vesk.store.engines import PostgresDatabase, SqliteDatabase
from vesk.store.location import is_server_url

_open: dict = {}  # (db, writable) -> Database
_inherited: list = []  # connections of the parent process: kept alive, never used
_registry_lock = threading.Lock()
_process = {"token": secrets.token_hex(8)}


def writer_token() -> str:
    """Names this process in the store: host, pid and a random token fresh after a fork."""
    return f"{socket.gethostname()}/{os.getpid()}/{_process['token']}"


def database(db, *, writable, timeout=60):
    """The process's connection to ``db`` (normalised), or None for a missing SQLite file read.

    A reader is served by the writing connection when this process has one.
    """
    with _registry_lock:
        found = _open.get((db, True)) or (None if writable else _open.get((db, False)))
        if found is None:
            if not writable and not is_server_url(db) and not os.path.isfile(db):
                return None
            found = _connect(db, writable=writable, timeout=timeout)
            _open[(db, writable)] = found
    return found


def existing(db):
    """The writing connection this process has open to ``db``, without opening one."""
    with _registry_lock:
        return _open.get((db, True))


def _connect(db, *, writable, timeout):
    if is_server_url(db):
        return PostgresDatabase(db, writable=writable, timeout=timeout)
    return SqliteDatabase(db, writable=writable, timeout=timeout)


def discard(connection) -> None:
    """Forget (and close) a connection that failed, so that the next use opens a new one."""
    with _registry_lock:
        for key, value in list(_open.items()):
            if value is connection:
                del _open[key]
    try:
        connection.close()
    except Exception:
        pass


def close_all() -> None:
    """Close every connection of this process (run at exit)."""
    with _registry_lock:
        connections = list(_open.values())
        _open.clear()
    for connection in connections:
        try:
            with connection.lock:
                connection.close()
        except Exception:
            pass


def _after_fork_in_child() -> None:
    global _registry_lock
    _registry_lock = threading.Lock()
    _inherited.extend(_open.values())
    _open.clear()
    _process["token"] = secrets.token_hex(8)


atexit.register(close_all)
os.register_at_fork(after_in_child=_after_fork_in_child)
