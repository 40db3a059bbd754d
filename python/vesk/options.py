"""The tracing options, each declared once.

One table, :data:`OPTIONS`, names every option of ``vesk run``, of
``pytest --vesk`` and of the ``[tool.vesk]`` table: its setting, what the
settings file holds for it, its command-line forms and its help. The argument
parser of ``vesk run``, the options that the pytest plugin adds and the checks
of a settings file are all made from it, so an option added here exists
everywhere it should.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Callable, Optional


def _redact_setting(text: str) -> Any:
    from vesk.redaction import setting_from_option

    return setting_from_option(text)


KEEP_CHOICES = ("all", "failed")


def _keep_setting(text: str) -> str:
    if text not in KEEP_CHOICES:
        raise ValueError(f"keep must be 'all' or 'failed', not {text!r}")
    return text


def _check_keep(value: Any) -> None:
    _keep_setting(value)


def _meta_pair(text: str) -> Any:
    from vesk.store.ci_metadata import parse_pair

    return parse_pair(text)


def _check_meta(value: Any) -> None:
    from vesk.store.ci_metadata import check_setting

    check_setting(value)


def _check_retention(value: Any) -> None:
    from vesk.store.retention import check_setting

    check_setting(value)


def _repr_setting(value):
    if value not in ("pure", "all"):
        raise ValueError(f"repr must be 'pure' or 'all', not {value!r}")
    return value


def _check_budget(value: Any) -> None:
    if value < 0:
        raise ValueError(f"budget must be 0 or more calls, not {value}")


def _check_memory_limit(value: Any) -> None:
    if value < 1:
        raise ValueError(f"memory limit must be 1 or more bytes, not {value}")


def _check_redact(value: Any) -> None:
    from vesk.redaction import rules_from_setting

    rules_from_setting(value)  # raises TypeError or ValueError naming what is wrong


@dataclasses.dataclass(frozen=True)
class Option:
    setting: str
    """The name of the setting: a field of :class:`vesk.settings.Settings` and the key in
    ``[tool.vesk]``, or, for an option of the commands only, the name they read it by."""
    help: str
    kind: Optional[type] = str
    """What ``[tool.vesk]`` must hold: str, int, bool or list (of strings); None when
    :attr:`check` alone decides."""
    in_file: bool = True
    """Whether ``[tool.vesk]`` may set it."""
    run: Optional[str] = None
    """The option of ``vesk run``; None when it has none."""
    pytest: Optional[str] = None
    """The option of the pytest plugin; None when it has none."""
    pytest_help: Optional[str] = None
    """The pytest option's help, where it says more than :attr:`help`."""
    metavar: Optional[str] = None
    flag_value: Optional[bool] = None
    """For an option given without a value: the value it sets (``--no-threads`` sets threads to False)."""
    from_text: Callable[[str], Any] = str
    """The setting for the text given on the command line; ValueError for a text it cannot be."""
    check: Optional[Callable[[Any], None]] = None
    """A check of the settings file's value beyond its kind; raises TypeError or ValueError."""
    many: bool = False
    """Whether the command-line option may be given several times (always so for a list)."""

    @property
    def is_flag(self) -> bool:
        return self.flag_value is not None

    @property
    def repeatable(self) -> bool:
        return self.kind is list or self.many


OPTIONS: "tuple[Option, ...]" = (
    Option(
        "db",
        "SQLite file or postgresql:// URL for the trace (default: .vesk/traces.sqlite3)",
        run="--db",
        pytest="--vesk-db",
        pytest_help="SQLite file or postgresql:// URL for the traces of --vesk (default: .vesk/traces.sqlite3)",
        metavar="DB",
    ),
    Option(
        "include",
        "trace files whose path holds PATTERN, even where they would not be (repeatable)",
        kind=list,
        run="--include",
        metavar="PATTERN",
    ),
    Option(
        "exclude",
        "never trace files whose path holds PATTERN (repeatable)",
        kind=list,
        run="--exclude",
        metavar="PATTERN",
    ),
    Option(
        "light",
        "cheaper value encoding: short reprs, dicts one level deep",
        kind=bool,
        run="--light",
        flag_value=True,
    ),
    Option(
        "repr",
        "whose __repr__ is called for a value's text: 'pure' (built-in and generated ones; "
        "other objects are shown by their fields) or 'all' (every one, program code included)",
        run="--repr",
        pytest="--vesk-repr",
        metavar="pure|all",
        from_text=_repr_setting,
        check=_repr_setting,
    ),
    Option("threads", "trace only the main thread", kind=bool, run="--no-threads", flag_value=False),
    Option(
        "memory_limit",
        "memory the tracer may hold: records past two fifths of it are saved as the next part of the trace "
        "(default: 256 MiB)",
        kind=int,
        run="--memory-limit",
        pytest="--vesk-memory-limit",
        pytest_help="memory the tracer may hold: a test's records past two fifths of it are saved as the next "
        "part of its trace (default: 256 MiB)",
        metavar="BYTES",
        from_text=int,
        check=_check_memory_limit,
    ),
    Option(
        "budget",
        "record the first CALLS calls of each function in full and only count the rest "
        "(default: 10000; 0 records every call)",
        kind=int,
        run="--budget",
        pytest="--vesk-budget",
        pytest_help="record the first CALLS calls of each function in each test's trace and only "
        "count the rest (default: 10000; 0 records every call)",
        metavar="CALLS",
        from_text=int,
        check=_check_budget,
    ),
    Option(
        "redact",
        "values kept out of the trace: 'off', 'default', name patterns 'a,b' instead of the "
        "defaults, or '+a,b' added to them (default: passwords, tokens, keys, cookies, sessions, ...)",
        kind=None,
        run="--redact",
        pytest="--vesk-redact",
        pytest_help="values kept out of the traces of --vesk: 'off', 'default', name patterns 'a,b' "
        "instead of the defaults, or '+a,b' added to them",
        metavar="RULES",
        from_text=_redact_setting,
        check=_check_redact,
    ),
    Option(
        "keep",
        "which tests' traces are stored: 'all' (the default) or 'failed' (failed tests and "
        "errors only, for large suites)",
        pytest="--vesk-keep",
        metavar="all|failed",
        from_text=_keep_setting,
        check=_check_keep,
    ),
    Option(
        "meta",
        "note KEY=VALUE for the trace's columns: commit, branch, ci_provider, ci_job or host "
        "(repeatable; default: from the CI service's environment and git)",
        kind=None,
        run="--meta",
        pytest="--vesk-meta",
        metavar="KEY=VALUE",
        from_text=_meta_pair,
        check=_check_meta,
        many=True,
    ),
    Option(
        "retention",
        "traces deleted after each run: { older_than = \"30d\", keep_last = 5, keep_failed = true }",
        kind=None,
        check=_check_retention,
    ),
    Option(
        "config",
        "read the defaults from FILE instead of pyproject.toml",
        in_file=False,
        run="--config",
        pytest="--vesk-config",
        pytest_help="read the vesk settings from FILE instead of [tool.vesk] in pyproject.toml",
        metavar="FILE",
    ),
    Option(
        "progress",
        "show the progress of a long save even when standard error is not a terminal",
        kind=bool,
        in_file=False,
        run="--progress",
        pytest="--vesk-progress",
        pytest_help="show the progress of long saves even when the output is not a terminal",
        flag_value=True,
    ),
    Option(
        "children",
        "do not trace child processes that start Python",
        kind=bool,
        in_file=False,
        run="--no-children",
        flag_value=False,
    ),
)

FILE_OPTIONS = {option.setting: option for option in OPTIONS if option.in_file}
"""The keys of ``[tool.vesk]``."""
RUN_OPTIONS = {option.run: option for option in OPTIONS if option.run}
"""``vesk run``'s own options, by their command-line name."""


def add_run_arguments(parser) -> None:
    """Add the options of ``vesk run`` to its argparse ``parser``."""
    for option in OPTIONS:
        if option.run is None:
            continue
        if option.is_flag:
            parser.add_argument(option.run, action="store_true", help=option.help)
        else:
            parser.add_argument(
                option.run,
                metavar=option.metavar,
                action="append" if option.repeatable else "store",
                type=int if option.kind is int else None,
                help=option.help,
            )


def run_usage(program: str) -> str:
    """The usage line of ``vesk run``."""
    parts = ["vesk run [-h]"]
    for option in OPTIONS:
        if option.run is not None:
            parts.append(f"[{option.run}]" if option.is_flag else f"[{option.run} {option.metavar}]")
    return " ".join([*parts, program])


def add_pytest_options(group) -> None:
    """Add the options of ``pytest --vesk`` (all but ``--vesk`` itself) to the plugin's option ``group``."""
    for option in OPTIONS:
        if option.pytest is None:
            continue
        help_text = option.pytest_help or option.help
        if option.is_flag:
            group.addoption(option.pytest, action="store_true", default=False, help=help_text)
        elif option.repeatable:
            group.addoption(option.pytest, metavar=option.metavar, action="append", default=None,
                            help=help_text)
        else:
            group.addoption(
                option.pytest,
                metavar=option.metavar,
                type=int if option.kind is int else None,
                default=None,
                help=help_text,
            )


def pytest_values(getoption) -> dict:
    """The settings that the pytest options give, by setting name: None for an option not given.

    ``getoption`` is pytest's ``config.getoption``.
    """
    values: dict = {}
    for option in OPTIONS:
        if option.pytest is None:
            continue
        value = getoption(option.pytest.lstrip("-").replace("-", "_"))
        if value is not None and option.repeatable:
            value = [option.from_text(item) for item in value]
        elif value is not None and not option.is_flag and option.kind is not int:
            value = option.from_text(value)
        values[option.setting] = value
    return values


def given_value_problem(given: dict, command_line_name: Callable[[Option], Optional[str]]) -> Optional[str]:
    """Why a value given on the command line cannot be its setting ("--budget: ..."), for the first
    such value; None when they all can. ``command_line_name`` tells the option's name there."""
    for option in OPTIONS:
        value = given.get(option.setting)
        if value is None or option.check is None or option.repeatable or option.is_flag:
            continue
        try:
            option.check(value)
        except (TypeError, ValueError) as error:
            return f"{command_line_name(option)}: {error}"
    return None


def empty_run_values() -> dict:
    """The settings of ``vesk run`` before its options are read: lists empty, the rest None."""
    return {option.setting: [] if option.repeatable else None for option in OPTIONS if option.run}


def file_value_problem(key: str, value: Any) -> Optional[str]:
    """Why ``value`` cannot be the ``[tool.vesk]`` setting ``key`` (" must be ..." or ": ..."); None when it can."""
    option = FILE_OPTIONS[key]
    kind = option.kind
    if kind is not None:
        wrong_kind = (
            not isinstance(value, kind)
            or isinstance(value, bool) is not (kind is bool)
            or (isinstance(value, list) and not all(isinstance(item, str) for item in value))
        )
        if wrong_kind:
            return " must be a list of strings" if kind is list else f" must be a {kind.__name__}"
    if option.check is not None:
        try:
            option.check(value)
        except (TypeError, ValueError) as error:
            return f": {error}"
    return None
