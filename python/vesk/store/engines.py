"""Connections to the two kinds of store: an SQLite file and a PostgreSQL server.

Both speak the same SQL (written with "?" placeholders) through a small
common surface: :meth:`Database.execute`, :meth:`Database.transaction` and a
few questions about the tables.  A process keeps one connection per
database (see :mod:`vesk.store.connections`).
"""

import contextlib
import os
import sqlite3
import threading
import time
import urllib.parse

from vesk.store import server_connections
from vesk.store.location import masked, scrub

# SQLite: the write-ahead log lets readers go on while a trace is written, and
# with synchronous=NORMAL a commit is not synced to disk: the log is synced
# only when it is copied back into the database (a checkpoint).  A crash of
# the process loses nothing that was committed; a power loss or an OS crash
# may roll back the saves committed since the last checkpoint, but never
# corrupts the file.
# A checkpoint every 4000 pages (16 MiB of log) rather than SQLite's 1000:
# each one syncs the file, which cost a per-test save more than its writes.
# Incremental vacuum (effective on a new file only) lets `vesk prune` give
# freed pages back to the file system without rewriting the whole file.
SQLITE_PRAGMAS = ("PRAGMA auto_vacuum=INCREMENTAL", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                  "PRAGMA wal_autocheckpoint=4000", "PRAGMA foreign_keys=ON")

FILE_MODE = 0o600
DIRECTORY_MODE = 0o700


def _execute_waiting(connection, sql, timeout) -> None:
    """Run ``sql``, trying again while the database is busy, up to ``timeout`` seconds.

    Switching a new database to WAL while another process does the same can
    fail at once with "database is locked", without waiting for the busy
    timeout: that case is waited for here.
    """
    deadline = time.monotonic() + float(timeout)
    pause = 0.005
    while True:
        try:
            connection.execute(sql)
            return
        except sqlite3.OperationalError as error:
            busy = "locked" in str(error) or "busy" in str(error)
            if not busy or time.monotonic() >= deadline:
                raise
        time.sleep(pause)
        pause = min(pause * 2, 0.1)


class StoreUnavailable(Exception):
    """The store cannot be reached or used; the message is safe to print."""


class Database:
    """One open connection; ``lock`` serialises its use by the process's threads."""

    engine = ""
    blob_type = ""

    def __init__(self, db):
        self.db = db
        self.lock = threading.RLock()

    @property
    def shown(self) -> str:
        return masked(self.db)

    def execute(self, sql, params=()):
        raise NotImplementedError

    def transaction(self):
        raise NotImplementedError

    def savepoint(self):
        """Within a transaction: a block whose failure undoes only what the block wrote."""
        raise NotImplementedError

    def set_timeout(self, seconds) -> None:
        raise NotImplementedError

    def table_names(self) -> set:
        raise NotImplementedError

    def column_names(self, table) -> set:
        raise NotImplementedError

    def lock_schema(self) -> None:
        """Keep other processes from creating or upgrading the tables at the same time."""

    def close(self) -> None:
        raise NotImplementedError


class SqliteDatabase(Database):
    engine = "sqlite"
    blob_type = "BLOB"

    def __init__(self, path, *, writable, timeout):
        super().__init__(path)
        self.writable = writable
        self._timeout = None
        if writable:
            _prepare_file(path)
            self.connection = sqlite3.connect(
                path, timeout=float(timeout), isolation_level=None, check_same_thread=False
            )
            for pragma in SQLITE_PRAGMAS:
                _execute_waiting(self.connection, pragma, timeout)
        else:
            uri = "file:" + urllib.parse.quote(path) + "?mode=ro"
            self.connection = sqlite3.connect(
                uri, uri=True, timeout=float(timeout), isolation_level=None,
                check_same_thread=False,
            )
        # A text column holding bytes that are not UTF-8 (a damaged file) is
        # read with replacement characters rather than failing the whole query.
        self.connection.text_factory = _lenient_text
        self._timeout = timeout

    def execute(self, sql, params=()):
        return self.connection.execute(sql, params)

    @contextlib.contextmanager
    def transaction(self):
        # IMMEDIATE takes the write lock at once, so a busy database is waited
        # for (up to the busy timeout) instead of failing half-way.
        self.connection.execute("BEGIN IMMEDIATE")
        try:
            yield self
            self.connection.execute("COMMIT")
        except BaseException:
            self._roll_back()
            raise

    @contextlib.contextmanager
    def savepoint(self):
        self.connection.execute("SAVEPOINT vesk_block")
        try:
            yield self
        except BaseException:
            if self.connection.in_transaction:
                self.connection.execute("ROLLBACK TO vesk_block")
                self.connection.execute("RELEASE vesk_block")
            raise
        self.connection.execute("RELEASE vesk_block")

    def _roll_back(self) -> None:
        """End the failed transaction, if SQLite has not ended it itself.

        After some errors (a full disk, for one) SQLite has rolled back
        already; the error to report is the one that ended the transaction,
        never a failure of this rollback.
        """
        if not self.connection.in_transaction:
            return
        try:
            self.connection.execute("ROLLBACK")
        except sqlite3.Error:
            pass

    def set_timeout(self, seconds) -> None:
        if seconds != self._timeout:
            self.connection.execute(f"PRAGMA busy_timeout = {int(float(seconds) * 1000)}")
            self._timeout = seconds

    def table_names(self) -> set:
        rows = self.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()
        return {row[0] for row in rows}

    def column_names(self, table) -> set:
        return {row[1] for row in self.execute(f"PRAGMA table_info({table})").fetchall()}

    def close(self) -> None:
        self.connection.close()


def _lenient_text(data) -> str:
    return data.decode("utf-8", "replace")


def _prepare_file(path) -> None:
    """Create the database's directory and an empty file readable by its owner only.

    SQLite gives its -wal and -shm files the database file's permissions.
    """
    directory = os.path.dirname(path)
    if os.path.isfile(directory):
        raise StoreUnavailable(f"cannot create the database {path}: {directory} is a file")
    os.makedirs(directory, mode=DIRECTORY_MODE, exist_ok=True)
    try:
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, FILE_MODE)
    except FileExistsError:
        return
    os.close(descriptor)


class PostgresDatabase(Database):
    engine = "postgresql"
    blob_type = "BYTEA"
    # Any fixed number: the key of the advisory lock held while the tables are made.
    SCHEMA_LOCK_KEY = 0x7665736B

    def __init__(self, url, *, writable, timeout):
        super().__init__(url)
        self.writable = writable
        try:
            import psycopg
        except ImportError as error:
            raise StoreUnavailable(
                f"{masked(url)}: PostgreSQL stores need the 'psycopg' package "
                "(pip install 'vesk[postgres]')"
            ) from error
        conninfo, self.pooled = server_connections.split_pooler_flag(url)
        # libpq takes 0 as "wait forever"; a configured 0 means "do not wait".
        connect_timeout = max(2, int(timeout)) if timeout else 2
        # Behind a pooler the next statement may run on another server session:
        # no prepared statements, no session settings.
        prepare = {"prepare_threshold": None} if self.pooled else {}
        try:
            self.connection = server_connections.connect_with_retry(
                lambda: psycopg.connect(conninfo, autocommit=True, connect_timeout=connect_timeout,
                                        application_name="vesk", **prepare),
                timeout,
            )
        except psycopg.Error as error:
            raise StoreUnavailable(f"cannot connect to {masked(url)}: {scrub(error, url)}") from None
        self._timeout = None
        self._lock_timeout_ms = None
        self.set_timeout(timeout)

    def execute(self, sql, params=()):
        return self.connection.execute(sql.replace("?", "%s"), params)

    @contextlib.contextmanager
    def transaction(self):
        with self.connection.transaction():
            if self.pooled:
                self.connection.execute(f"SET LOCAL lock_timeout = {self._lock_timeout_ms}")
            yield self

    def savepoint(self):
        # Within a transaction psycopg's nested transaction is a savepoint.
        return self.connection.transaction()

    def set_timeout(self, seconds) -> None:
        if seconds != self._timeout:
            milliseconds = int(float(seconds) * 1000)
            # 0 would mean "no limit" to the server; the nearest it has to "do not wait" is 1 ms.
            self._lock_timeout_ms = max(milliseconds, 1)
            if not self.pooled:
                self.connection.execute(f"SET lock_timeout = {self._lock_timeout_ms}")
            self._timeout = seconds

    def table_names(self) -> set:
        rows = self.execute(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()"
        ).fetchall()
        return {row[0] for row in rows}

    def column_names(self, table) -> set:
        rows = self.execute(
            "SELECT column_name FROM information_schema.columns"
            " WHERE table_schema = current_schema() AND table_name = ?", (table,)
        ).fetchall()
        return {row[0] for row in rows}

    def lock_schema(self) -> None:
        self.execute("SELECT pg_advisory_xact_lock(?)", (self.SCHEMA_LOCK_KEY,))

    def is_broken(self) -> bool:
        return self.connection.closed or self.connection.broken

    def close(self) -> None:
        self.connection.close()
