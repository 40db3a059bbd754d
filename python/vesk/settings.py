"""Tracing settings shared by ``vesk run`` and ``pytest --vesk``.

Defaults come from the ``[tool.vesk]`` table of the nearest ``pyproject.toml``
(the working directory or a parent), or from a file given with ``--config``
(a TOML file holding either a ``[tool.vesk]`` table or the keys themselves).
Options on the command line add to the lists and override the rest::

    [tool.vesk]
    db = ".vesk/traces.sqlite3"   # relative to the file's directory
    include = ["myapp/vendored/"] # path fragments traced even where they would not be
    exclude = ["myapp/generated/"]# path fragments never traced
    light = false                 # cheaper value encoding (short reprs)
    repr = "pure"                 # "all": call every __repr__ (objects are shown by their fields)
    threads = true                # also trace threads the program starts
    memory_limit = 268435456      # bytes the tracer may hold; past 2/5 of it a part is saved
    budget = 10000                # calls per function recorded in full; the rest are counted (0: all)
    redact = { extend = ["pin"] } # or false, or a list of names instead of the defaults
    keep = "all"                  # pytest --vesk: "failed" stores the traces of failed tests only
    meta = { branch = "main" }    # commit, branch, ci_provider, ci_job, host of the traces
    retention = { older_than = "30d", keep_last = 5, keep_failed = true }  # pruned after each run
"""

from __future__ import annotations

import dataclasses
import os
import tomllib
from typing import Optional

from vesk.options import FILE_OPTIONS, file_value_problem

PYPROJECT = "pyproject.toml"


class SettingsError(ValueError):
    """A settings file that cannot be read or holds a wrong key or value."""


@dataclasses.dataclass
class Settings:
    db: Optional[str] = None
    include: list = dataclasses.field(default_factory=list)
    exclude: list = dataclasses.field(default_factory=list)
    light: bool = False
    repr: str = "pure"
    threads: bool = True
    memory_limit: Optional[int] = None
    """Bytes of records held in memory before they are saved as a part; None for the default."""
    budget: Optional[int] = None
    """Calls per function recorded in full; None for the default, 0 for every call."""
    redact: object = None
    """The tracer's "redact" setting (see :mod:`vesk.redaction`); None for the default rules."""
    keep: str = "all"
    """Which tests' traces ``pytest --vesk`` stores: "all" or "failed"."""
    meta: dict = dataclasses.field(default_factory=dict)
    """CI facts given instead of those detected (see :mod:`vesk.store.ci_metadata`)."""
    retention: Optional[dict] = None
    """The rule applied to the store after each run (see :mod:`vesk.store.retention`)."""
    source_file: Optional[str] = None
    """The file the defaults came from, if any."""

    def with_options(self, **options) -> "Settings":
        """These settings with command-line options applied: lists grow, the rest is replaced
        where the option was given (is not None)."""
        changes: dict = {}
        for name, value in options.items():
            current = getattr(self, name)
            if isinstance(current, dict) and isinstance(value, list):  # KEY=VALUE pairs
                changes[name] = {**current, **dict(value)}
            elif isinstance(current, list):
                changes[name] = [*current, *(value or ())]
            elif value is not None:
                changes[name] = value
        return dataclasses.replace(self, **changes)

    def profiler_config(self) -> dict:
        """The tracer's configuration for these settings."""
        config = {
            "filters": {"include_frames": list(self.include), "ignore_frames": list(self.exclude)},
            "threading": bool(self.threads),
            "lightweight_repr": bool(self.light),
            "repr": self.repr,
        }
        if self.redact is not None:
            config["redact"] = self.redact
        return config


# Every key of [tool.vesk] is a field of Settings, and nothing else is.
if {field.name for field in dataclasses.fields(Settings)} - {"source_file"} != set(FILE_OPTIONS):
    raise ImportError("vesk.settings: the fields of Settings differ from the keys of vesk.options.FILE_OPTIONS")


def load_settings(config_file: Optional[str] = None, start: Optional[str] = None) -> Settings:
    """The settings of ``config_file``, or else of the nearest pyproject.toml from ``start`` up.

    Raises SettingsError for a file that cannot be read, or an unknown key or
    a value of the wrong kind in it.
    """
    if config_file is not None:
        table = _read_table(config_file, required=True)
        return _settings_from(table, config_file)
    found = find_pyproject(start or os.getcwd())
    if found is None:
        return Settings()
    return _settings_from(_read_table(found, required=False), found)


def find_pyproject(start: str) -> Optional[str]:
    directory = os.path.abspath(start)
    while True:
        candidate = os.path.join(directory, PYPROJECT)
        if os.path.isfile(candidate):
            return candidate
        parent = os.path.dirname(directory)
        if parent == directory:
            return None
        directory = parent


def _read_table(path: str, *, required: bool) -> dict:
    """The [tool.vesk] table of ``path``; a --config file may also hold the keys at its top."""
    try:
        with open(path, "rb") as file:
            document = tomllib.load(file)
    except OSError as error:
        raise SettingsError(f"cannot read {path}: {error.strerror}") from None
    except tomllib.TOMLDecodeError as error:
        raise SettingsError(f"{path} is not valid TOML: {error}") from None
    table = document.get("tool", {}).get("vesk") if isinstance(document.get("tool"), dict) else None
    if table is None:
        table = document if required and "tool" not in document else {}
    if not isinstance(table, dict):
        raise SettingsError(f"{path}: [tool.vesk] must be a table")
    return table


def _settings_from(table: dict, path: str) -> Settings:
    unknown = sorted(set(table) - set(FILE_OPTIONS))
    if unknown:
        known = ", ".join(FILE_OPTIONS)
        raise SettingsError(f"{path}: unknown vesk setting {unknown[0]!r} (known: {known})")
    for key, value in table.items():
        problem = file_value_problem(key, value)
        if problem is not None:
            raise SettingsError(f"{path}: vesk setting {key!r}{problem}")
    settings = Settings(**table, source_file=path)
    if settings.db is not None and "://" not in settings.db:
        settings.db = os.path.join(os.path.dirname(os.path.abspath(path)), settings.db)
    return settings
