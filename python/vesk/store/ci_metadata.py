"""Where a trace was made: commit, branch, CI provider and job, host.

Worked out once per process from the environment variables that the common
CI services set, then from the git directory of the working directory, and
overridden by ``[tool.vesk] meta`` and ``--vesk-meta KEY=VALUE`` /
``vesk run --meta KEY=VALUE``.  They fill the columns ``commit_sha``,
``branch``, ``ci_provider``, ``ci_job`` and ``host`` of every trace this
process stores.
"""

from __future__ import annotations

import os
import socket
from typing import Optional

from vesk import git

KEYS = ("commit", "branch", "ci_provider", "ci_job", "host")
COLUMN_OF_KEY = {"commit": "commit_sha", "branch": "branch", "ci_provider": "ci_provider",
                 "ci_job": "ci_job", "host": "host"}
_LONGEST_VALUE = 500

# (provider, variable that marks it, commit, branch (first set wins), job (first set wins))
PROVIDERS = (
    ("github-actions", "GITHUB_ACTIONS", "GITHUB_SHA", ("GITHUB_HEAD_REF", "GITHUB_REF_NAME"),
     ("GITHUB_JOB",)),
    ("gitlab", "GITLAB_CI", "CI_COMMIT_SHA", ("CI_MERGE_REQUEST_SOURCE_BRANCH_NAME", "CI_COMMIT_REF_NAME"),
     ("CI_JOB_NAME",)),
    ("circleci", "CIRCLECI", "CIRCLE_SHA1", ("CIRCLE_BRANCH",), ("CIRCLE_JOB",)),
    ("buildkite", "BUILDKITE", "BUILDKITE_COMMIT", ("BUILDKITE_BRANCH",), ("BUILDKITE_LABEL",)),
    ("azure-pipelines", "TF_BUILD", "BUILD_SOURCEVERSION",
     ("SYSTEM_PULLREQUEST_SOURCEBRANCH", "BUILD_SOURCEBRANCHNAME"), ("SYSTEM_JOBDISPLAYNAME",)),
    ("bitbucket", "BITBUCKET_BUILD_NUMBER", "BITBUCKET_COMMIT", ("BITBUCKET_BRANCH",),
     ("BITBUCKET_STEP_UUID",)),
    ("travis", "TRAVIS", "TRAVIS_COMMIT", ("TRAVIS_PULL_REQUEST_BRANCH", "TRAVIS_BRANCH"),
     ("TRAVIS_JOB_NAME",)),
    ("jenkins", "JENKINS_URL", "GIT_COMMIT", ("CHANGE_BRANCH", "BRANCH_NAME", "GIT_BRANCH"),
     ("JOB_NAME",)),
)

_state: dict = {"detected": None, "overrides": {}}


def detect(environ=None, start=".") -> dict:
    """The facts of the environment ``environ`` (default: this process's) and git, by key."""
    environ = os.environ if environ is None else environ
    facts: dict = {key: None for key in KEYS}
    for provider, marker, commit, branches, jobs in PROVIDERS:
        if not environ.get(marker):
            continue
        facts["ci_provider"] = provider
        facts["commit"] = environ.get(commit) or None
        facts["branch"] = _first(environ, branches)
        facts["ci_job"] = _first(environ, jobs)
        break
    else:
        if environ.get("CI"):
            facts["ci_provider"] = "ci"
    if facts["commit"] is None or facts["branch"] is None:
        commit, branch = _from_git(start)
        facts["commit"] = facts["commit"] or commit
        facts["branch"] = facts["branch"] or branch
    if facts["branch"] and facts["branch"].startswith("refs/heads/"):
        facts["branch"] = facts["branch"][len("refs/heads/"):]
    facts["host"] = socket.gethostname() or None
    return facts


def _first(environ, names) -> Optional[str]:
    for name in names:
        if environ.get(name):
            return environ[name]
    return None


def _from_git(start):
    """(commit, branch) of the repository holding ``start``; None for what cannot be read."""
    commit = git.read_commit_sha(start)
    branch = None
    try:
        git_dir = git._find_git_dir(start)
        if git_dir is not None:
            with open(os.path.join(git_dir, "HEAD"), encoding="utf-8") as handle:
                head = handle.read().strip()
            if head.startswith("ref: refs/heads/"):
                branch = head[len("ref: refs/heads/"):]
    except OSError:
        pass
    return commit, branch


def parse_pair(text: str) -> tuple:
    """("key", "value") of a KEY=VALUE text; ValueError naming the known keys."""
    key, equals, value = text.partition("=")
    key = key.strip()
    if not equals or key not in KEYS:
        raise ValueError(f"give KEY=VALUE with KEY one of {', '.join(KEYS)}, not {text!r}")
    return key, value.strip()


def check_setting(value) -> None:
    """Check ``[tool.vesk] meta``: a table of known keys with string values."""
    if not isinstance(value, dict):
        raise TypeError("must be a table, e.g. { branch = \"main\" }")
    for key, item in value.items():
        if key not in KEYS:
            raise ValueError(f"unknown key {key!r} (known: {', '.join(KEYS)})")
        if not isinstance(item, str):
            raise TypeError(f"{key} must be a string")


def set_overrides(values: dict) -> None:
    """Use ``values`` (key -> text; an empty text clears the fact) instead of what is detected."""
    for key in values:
        if key not in KEYS:
            raise ValueError(f"unknown key {key!r} (known: {', '.join(KEYS)})")
    _state["overrides"] = dict(values)


def facts() -> dict:
    """This process's facts, by key: detected once, then overridden."""
    if _state["detected"] is None:
        _state["detected"] = detect()
    merged = {**_state["detected"], **_state["overrides"]}
    return {key: (value[:_LONGEST_VALUE] if value else None) for key, value in merged.items()}


def columns() -> dict:
    """This process's facts by column of ``traces``."""
    return {COLUMN_OF_KEY[key]: value for key, value in facts().items()}

