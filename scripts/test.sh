#!/usr/bin/env bash
# Installs vesk with its test dependencies into a virtual environment and runs
# the whole test suite against the installed package.
#
#   bash scripts/test.sh                # optimised build, in .venv
#   bash scripts/test.sh --sanitize     # AddressSanitizer + UBSan build, in .venv-sanitize
#
# PYTHON=python3.12 picks another interpreter; its environments are then
# .venv-3.12 and .venv-sanitize-3.12. Further arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=release
if [[ "${1:-}" == "--sanitize" ]]; then
    mode=sanitize
    shift
fi

python=${PYTHON:-python3}
suffix=""
if [[ -n "${PYTHON:-}" ]]; then
    suffix=-$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
fi
if [[ $mode == sanitize ]]; then
    venv=.venv-sanitize$suffix
    build_options=(-Ccmake.define.VESK_SANITIZE=ON -Cbuild-dir=build/sanitize$suffix)
else
    venv=.venv$suffix
    build_options=()
fi

[[ -x $venv/bin/python ]] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
# The build runs in the venv itself (no isolated build environment), so that
# CMake sees the same tools every time and a rebuild compiles only what changed.
"$venv/bin/python" -m pip install --quiet 'scikit-build-core>=0.10' ninja

# The build takes minutes from scratch: show its stages and CMake/Ninja's
# "[n/m]" steps as they come, keep pip's whole output in a log, and show the
# end of that log if the install fails.
mkdir -p build
build_log=build/pip-install${venv#.venv}.log
echo "vesk: building and installing into $venv (full output in $build_log)" >&2
set +e
"$venv/bin/python" -m pip install -v --no-build-isolation "${build_options[@]}" '.[test]' 2>&1 \
    | tee "$build_log" \
    | grep --line-buffered -E '^ *\*\*\* |^ *\[[0-9]+/[0-9]+\] |^Successfully installed' >&2
install_status=${PIPESTATUS[0]}
set -e
if (( install_status != 0 )); then
    tail -n 40 "$build_log" >&2
    echo "vesk: installing into $venv failed (exit $install_status); full output in $build_log" >&2
    exit "$install_status"
fi

if [[ $mode == sanitize ]]; then
    # The interpreter itself is not instrumented: load the sanitizer runtime
    # first, route Python's allocations through malloc so that use-after-free
    # of Python objects is caught, and leave leak detection off (the
    # interpreter does not free everything at exit).
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so)"
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export PYTHONMALLOC=malloc
    export VESK_SANITIZE=1
fi

exec "$venv/bin/python" -m pytest "$@"
