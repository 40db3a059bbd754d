#!/usr/bin/env bash
# Prints the path of a CPython interpreter of the version given (e.g. 3.12):
# python3.12 on PATH, else one installed by pyenv, else Debian's /usr/bin one.
# Fails, saying how to provide it, when there is none.
set -euo pipefail
version=${1:?usage: find_python.sh X.Y}
candidates=("$(command -v "python$version" || true)")
candidates+=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version")
candidates+=("/usr/bin/python$version")
for candidate in "${candidates[@]}"; do
    if [[ -n $candidate && -x $candidate ]] && "$candidate" -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
        echo "$candidate"
        exit 0
    fi
done
echo "find_python.sh: no Python $version with headers found; install it (e.g. 'pyenv install $version' or Debian's python$version-dev) or put python$version on PATH" >&2
exit 1
