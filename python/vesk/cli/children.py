"""Tracing the child processes of a program run by ``vesk run``.

A child that runs Python finds, first on its ``PYTHONPATH``, a directory
holding only a ``sitecustomize`` module, which starts a trace of the child
before its program runs (and then runs the program's own ``sitecustomize``,
if there is one).  The trace notes the parent's trace id, is saved when the
child ends, and leaves its id in a directory that the parent reads for its
summary.  Children forked without a new interpreter get their own traces
from :mod:`vesk.process_traces`.
"""

import json
import os
import sys

from vesk import process_traces

CHILD_ENV = "VESK_RUN_CHILD"
STARTUP_DIRECTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "child_startup")
CHILD_CONFIG = {"threading": True}


def environment_for_children(db_path, parent_trace_id, log_directory, config=None) -> dict:
    """The environment entries that make Python children of this process trace themselves.

    ``config``: the parent's tracing configuration (JSON values), which the
    children use too.
    """
    python_path = os.environ.get("PYTHONPATH")
    inherited = {"db_path": db_path, "parent_trace_id": parent_trace_id, "config": config or CHILD_CONFIG}
    return {
        CHILD_ENV: json.dumps(inherited),
        process_traces.CHILD_LOG_ENV: log_directory,
        "PYTHONPATH": STARTUP_DIRECTORY + (os.pathsep + python_path if python_path else ""),
    }


def start_child_trace() -> None:
    """Trace this process (a child of a traced one) until it ends."""
    inherited = json.loads(os.environ[CHILD_ENV])
    config = inherited.get("config") or CHILD_CONFIG
    profiler = sys.modules["vesk.profiler"].Profiler(config, db_path=inherited["db_path"], source="vesk run")
    profiler.parent_trace_id = inherited["parent_trace_id"]
    db = sys.modules["vesk.db"]
    db.set_trace_metadata(profiler.trace_id, parent_trace_id=profiler.parent_trace_id)
    # This process's own children are the children of this trace.
    os.environ[CHILD_ENV] = json.dumps({**inherited, "parent_trace_id": profiler.trace_id})
    profiler.start()
    process_traces.save_when_process_ends(profiler)
    process_traces.save_on_termination()


def run_startup() -> None:
    """What the child's ``sitecustomize`` does: leave no trace on ``sys.path``, trace, chain."""
    sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry or ".") != STARTUP_DIRECTORY]
    traced = CHILD_ENV in os.environ
    if traced:
        try:
            # Before the program's own sitecustomize, which may install an import hook.
            from vesk import profiler

            profiler.import_tracing_modules()
        except Exception as error:
            print(f"vesk: this child process is not traced: {error}", file=sys.stderr)
            traced = False
    _run_programs_sitecustomize()
    if traced:
        try:
            start_child_trace()
        except Exception as error:
            print(f"vesk: this child process is not traced: {error}", file=sys.stderr)


def _run_programs_sitecustomize() -> None:
    import importlib.util

    ours = sys.modules.pop("sitecustomize", None)
    try:
        spec = importlib.util.find_spec("sitecustomize")
    except (ImportError, ValueError):
        spec = None
    if spec is None or spec.loader is None:
        if ours is not None:
            sys.modules["sitecustomize"] = ours
        return
    module = importlib.util.module_from_spec(spec)
    sys.modules["sitecustomize"] = module
    spec.loader.exec_module(module)
