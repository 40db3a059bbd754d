"""The commit of the traced program's working directory, read without running git.

``COMMIT_SHA`` is computed once, at import, from the ``.git`` directory of the
current working directory or of its nearest parent that has one.  It is the
commit that ``HEAD`` points at, or ``None`` when that cannot be read cheaply
(no repository, no commit yet, an unusual layout, any error).
"""

import os
import re

_SHA = re.compile(r"[0-9a-f]{40}([0-9a-f]{24})?")


def _read_text(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read().strip()


def _find_git_dir(start):
    """Return the git directory for ``start`` or its nearest parent, or None."""
    directory = os.path.abspath(start)
    while True:
        candidate = os.path.join(directory, ".git")
        if os.path.isdir(candidate):
            return candidate
        if os.path.isfile(candidate):
            # Worktrees and submodules: ".git" is a file "gitdir: <path>".
            content = _read_text(candidate)
            if content.startswith("gitdir:"):
                git_dir = content[len("gitdir:"):].strip()
                return os.path.normpath(os.path.join(directory, git_dir))
            return None
        parent = os.path.dirname(directory)
        if parent == directory:
            return None
        directory = parent


def _common_dir(git_dir):
    """Return the directory holding shared refs (differs from git_dir in worktrees)."""
    commondir = os.path.join(git_dir, "commondir")
    if os.path.isfile(commondir):
        return os.path.normpath(os.path.join(git_dir, _read_text(commondir)))
    return git_dir


def _resolve_ref(ref, directories):
    """Return the sha that ``ref`` names, from a loose ref file or packed-refs."""
    for directory in directories:
        path = os.path.join(directory, *ref.split("/"))
        if os.path.isfile(path):
            return _read_text(path)
    for directory in directories:
        packed = os.path.join(directory, "packed-refs")
        if os.path.isfile(packed):
            with open(packed, encoding="utf-8") as handle:
                for line in handle:
                    parts = line.split()
                    if len(parts) == 2 and parts[1] == ref:
                        return parts[0]
    return None


def read_commit_sha(start="."):
    """Return the commit sha of HEAD for the repository containing ``start``, or None."""
    try:
        git_dir = _find_git_dir(start)
        if git_dir is None:
            return None
        head = _read_text(os.path.join(git_dir, "HEAD"))
        if head.startswith("ref:"):
            ref = head[len("ref:"):].strip()
            sha = _resolve_ref(ref, [git_dir, _common_dir(git_dir)])
        else:
            sha = head
        if sha and _SHA.fullmatch(sha):
            return sha
        return None
    except Exception:
        return None


COMMIT_SHA = read_commit_sha()
