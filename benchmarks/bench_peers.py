"""vesk side by side with its peers, on the same workloads, in one run.

For each workload it prints the extra time per Python event (a call or a
return of a Python function) over the bare program, in wall time and in CPU
time (`time.process_time`, which another program's load disturbs less), and
that overhead as a multiple of the no-op hook's, for:

  bare                 the workload alone
  no-op hook           vesk's C profile hook that returns at once
  cProfile             the standard library's profiler
  floor                a small C hook built here (floor_hook.c) that reads the code,
                       the clock and the locals, and encodes the record's values with
                       msgspec (optional: pip install "vesk[bench]"): the least a
                       tracer recording these facts must do
  vesk                 shipped serializer; "lightweight" form; values off (the event
                       path alone: the native side writes nil for every value)
  viztracer            logging arguments and return values with C calls ignored (the
                       fair peer: vesk does not trace C calls), the same with C calls,
                       and plain (optional: pip install "vesk[bench]")
  python tracer        a small sys.setprofile tracer in Python that records the
                       same facts as a vesk frame record

Contestants run one after the other in rounds, their order rotated from round
to round so that a noisy, shared machine cannot favour one of them; the table
shows the median and the minimum over the rounds.

    python benchmarks/bench_peers.py [--quick] [--rounds N] [--markdown] [--only WORKLOAD]
    python benchmarks/bench_peers.py --interpreters      # also under .venv-3.12 and .venv-3.13 when built

For a profiler (perf, callgrind): --profile-run WORKLOAD CONTESTANT runs one
contestant on one workload (names as printed, by prefix) a few times, and
prints nothing. Instructions per event, which do not depend on the machine's
load: benchmarks/bench_instructions.py.
"""
import argparse
import cProfile
import gc
import os
import statistics
import sys
import tempfile
import textwrap
import threading
import time

import vesk.serialize
from bench_tracer import BenchProfiler
from vesk import _vesk

try:
    from viztracer import VizTracer
except ImportError:  # optional benchmark dependency
    VizTracer = None

try:
    import msgspec
except ImportError:  # optional benchmark dependency
    msgspec = None

# ---------------------------------------------------------------- workloads

USER_SOURCE = textwrap.dedent(
    """
    import dataclasses
    import json
    import re
    import threading

    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    class Item:
        def __init__(self, sku, price, quantity):
            self.sku = sku
            self.price = price
            self.quantity = quantity

        def total(self):
            return self.price * self.quantity

    class Order:
        def __init__(self, customer):
            self.customer = customer
            self.items = []
            self.tags = {"priority": "normal", "channel": "web"}

        def add(self, sku, price, quantity):
            item = Item(sku, price, quantity)
            self.items.append(item)
            return item

        def subtotal(self):
            amounts = [item.total() for item in self.items]
            return sum(amounts)

        def describe(self):
            label = f"{self.customer}: {len(self.items)} items"
            summary = {"customer": self.customer, "items": len(self.items), "label": label}
            return summary

    def orders(count):
        totals = []
        for number in range(count):
            order = Order(f"customer-{number % 50}")
            for line in range(3):
                order.add(f"sku-{line}", 1.5 * line, line + 1)
            totals.append(order.subtotal())
            order.describe()
        return totals

    def orders_in_threads(count, threads, thread_setup, thread_teardown):
        def work():
            thread_setup()
            try:
                orders(count // threads)
            finally:
                thread_teardown()
        workers = [threading.Thread(target=work) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    @dataclasses.dataclass
    class Point:
        x: int
        y: int

    PATTERN = re.compile(r"user-(\\d+)")

    def handle(number):
        text = json.dumps({"id": number, "tags": ["a", "b"], "name": f"user-{number}"})
        data = json.loads(text)
        found = PATTERN.match(data["name"])
        point = Point(number, int(found.group(1)))
        return dataclasses.asdict(point)

    def library_heavy(count):
        return [handle(number) for number in range(count)]
    """
)

LIBRARY_SOURCE = textwrap.dedent(
    """
    def leaf(x):
        return x + 1

    def library_call(x):
        return leaf(x)

    def untraced_calls(count):
        for number in range(count):
            library_call(number)
    """
)


def load(source, filename):
    os.makedirs(os.path.dirname(filename), exist_ok=True)
    with open(filename, "w") as file:
        file.write(source)
    namespace = {"__name__": os.path.splitext(os.path.basename(filename))[0], "__file__": filename}
    exec(compile(source, filename, "exec"), namespace)
    return namespace


class Workload:
    def __init__(self, name, run, threaded=False):
        self.name = name
        self.run = run  # run(thread_setup, thread_teardown)
        self.threaded = threaded
        self.events = 0


def make_workloads(user, library, scale):
    def plain(function, *args):
        return lambda setup, teardown: function(*args)

    return [
        Workload("fib(22)" if scale == 1 else "fib(18)", plain(user["fib"], 22 if scale == 1 else 18)),
        Workload("orders (OO, 12k calls)", plain(user["orders"], 920 // scale)),
        Workload("library-heavy (json, re, dataclasses)", plain(user["library_heavy"], 2000 // scale)),
        Workload("orders in 4 threads", lambda setup, teardown: user["orders_in_threads"](
            4 * 920 // scale, 4, setup, teardown), threaded=True),
        Workload("untraced library calls", plain(library["untraced_calls"], 50_000 // scale)),
    ]


def count_events(workload):
    """Python call and return events of one run, in every thread."""
    counts = []

    def install():
        seen = [0]

        def hook(frame, event, arg):
            if event == "call" or event == "return":
                seen[0] += 1
        counts.append(seen)
        sys.setprofile(hook)

    def remove():
        sys.setprofile(None)

    if workload.threaded:
        workload.run(install, remove)
    else:
        install()
        try:
            workload.run(None, None)
        finally:
            remove()
    return sum(seen[0] for seen in counts)


# ---------------------------------------------------------------- contestants


def stop_hooks():
    sys.setprofile(None)
    threading.setprofile(None)


def nothing():
    pass


class Contestant:
    """Runs a workload under one tracer: `begin()`, the workload, `end()`.

    `thread_setup`/`thread_teardown` run inside each worker thread, for
    tracers that do not follow new threads by themselves.
    """

    name = ""

    def begin(self):
        pass

    def end(self):
        pass

    def thread_setup(self):
        pass

    def thread_teardown(self):
        pass

    def discard(self):
        """Drops what was recorded (not timed)."""


class Bare(Contestant):
    name = "bare"


class NoopHook(Contestant):
    name = "no-op hook"

    def begin(self):
        _vesk.register_noop_profiler()

    def end(self):
        sys.setprofile(None)

    thread_setup = begin
    thread_teardown = end


class CProfile(Contestant):
    name = "cProfile"

    def begin(self):
        self.profiles = [cProfile.Profile()]
        self.profiles[0].enable()

    def end(self):
        self.profiles[0].disable()

    # From 3.12 cProfile is a sys.monitoring tool of the whole interpreter:
    # the profile enabled in `begin` already sees every thread, and a second
    # one cannot be enabled.
    PER_THREAD = sys.version_info < (3, 12)

    def thread_setup(self):
        if self.PER_THREAD:
            profile = cProfile.Profile()
            self.profiles.append(profile)
            profile.enable()

    def thread_teardown(self):
        if self.PER_THREAD:
            self.profiles[-1].disable()


class Vesk(Contestant):
    def __init__(self, db_path, form):
        self.name = {"shipped": "vesk", "lightweight": "vesk lightweight", "values off": "vesk, values off"}[form]
        self.db_path = db_path
        self.form = form
        self.profiler = None

    def begin(self):
        self.profiler = BenchProfiler(self.db_path)
        self.profiler.config = {"threading": True, "lightweight_repr": self.form == "lightweight",
                                "_without_values": self.form == "values off"}
        _vesk.register_profiler(self.profiler)

    def end(self):
        stop_hooks()

    def discard(self):
        if self.profiler is not None:
            self.profiler.zorv_profiler.build_trace()
            self.profiler = None


class Floor(Contestant):
    """The C hook of floor_hook.c with msgspec's encoder; objects get `object.__repr__`'s text."""

    name = "floor (C hook + msgspec)"

    def __init__(self, hook, user_file):
        self.hook = hook
        self.user_file = user_file
        self.encode = msgspec.msgpack.Encoder(enc_hook=object.__repr__).encode

    def begin(self):
        self.hook.start(self.user_file, self.encode)

    def end(self):
        self.hook.stop()

    def thread_setup(self):
        self.hook.start_thread()

    def thread_teardown(self):
        self.hook.stop()


def build_floor_hook(directory):
    """floor_hook.c built for this interpreter in ``directory`` and imported; None (with a note) when it cannot be."""
    import importlib.util
    import subprocess
    import sysconfig

    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor_hook.c")
    target = os.path.join(directory, "_floor_hook" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [os.environ.get("CC", "cc"), "-shared", "-fPIC", "-O2", f"-I{sysconfig.get_paths()['include']}",
               source, "-o", target]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        print(f"note: the floor hook did not build, its row is skipped:\n{built.stderr[-2000:]}")
        return None
    spec = importlib.util.spec_from_file_location("_floor_hook", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Viz(Contestant):
    def __init__(self, with_values, c_calls=True):
        if not with_values:
            self.name = "viztracer"
        else:
            self.name = "viztracer + args + return values" + ("" if c_calls else ", C calls ignored")
        self.tracer = VizTracer(verbose=0, log_func_args=with_values, log_func_retval=with_values,
                                ignore_c_function=not c_calls, tracer_entries=2_000_000)

    def begin(self):
        self.tracer.start()

    def end(self):
        self.tracer.stop()

    def thread_setup(self):
        # Threads started after start() are followed only once they ask for it.
        self.tracer.enable_thread_tracing()

    def discard(self):
        self.tracer.clear()


class PythonTracer(Contestant):
    """A small tracer in Python that records what a vesk frame record holds:
    file and line, qualified name, event, argument, locals, thread, time and
    the call site in user code. Like vesk, it skips library code."""

    name = "python tracer"
    LIBRARY = ("site-packages", os.sep + "lib" + os.sep + "python", "<frozen ", "<string>")

    def begin(self):
        self.records = []
        self.local = threading.local()
        self.paths = {}  # code object -> relative file name, or None for library code
        threading.setprofile(self.hook)
        sys.setprofile(self.hook)

    def relative_path(self, code):
        try:
            return self.paths[code]
        except KeyError:
            filename = code.co_filename
            user_code = not any(fragment in filename for fragment in self.LIBRARY)
            path = self.paths[code] = os.path.relpath(filename) if user_code else None
            return path

    def end(self):
        stop_hooks()

    def discard(self):
        self.records = []

    def hook(self, frame, event, arg):
        if event != "call" and event != "return":
            return
        code = frame.f_code
        path = self.relative_path(code)
        if path is None:
            return
        stack = self.local.__dict__.setdefault("stack", [])
        if event == "call":
            caller = (id(stack[-1]), stack[-1].f_lineno) if stack else None
            stack.append(frame)
        else:
            if stack and stack[-1] is frame:
                stack.pop()
            caller = (id(stack[-1]), stack[-1].f_lineno) if stack else None
        self.records.append((
            f"{path}:{frame.f_lineno}",
            f"{frame.f_globals.get('__name__')}.{code.co_qualname}",
            event,
            id(frame),
            repr(arg),
            {name: repr(value) for name, value in frame.f_locals.items()},
            threading.current_thread().name,
            time.time(),
            caller,
        ))


# ---------------------------------------------------------------- measuring


def timed_run(contestant, workload):
    """(wall, CPU) nanoseconds of one run."""
    gc.collect()
    start, start_cpu = time.perf_counter_ns(), time.process_time_ns()
    contestant.begin()
    try:
        workload.run(contestant.thread_setup, contestant.thread_teardown)
    finally:
        contestant.end()
    elapsed, cpu = time.perf_counter_ns() - start, time.process_time_ns() - start_cpu
    contestant.discard()
    return elapsed, cpu


def measure(workload, contestants, rounds):
    times = {contestant.name: [] for contestant in contestants}
    for round_number in range(rounds):
        shift = round_number % len(contestants)
        for contestant in contestants[shift:] + contestants[:shift]:
            times[contestant.name].append(timed_run(contestant, workload))
    return times


def summarise(workload, times):
    """Rows of (name, median ns/event, min ns/event, median CPU ns/event, median overhead / no-op overhead)."""
    def wall(name):
        return [sample[0] for sample in times[name]]

    def cpu(name):
        return [sample[1] for sample in times[name]]

    bare_median, bare_min, bare_cpu = statistics.median(wall("bare")), min(wall("bare")), statistics.median(cpu("bare"))
    noop_overhead = max(statistics.median(wall("no-op hook")) - bare_median, 1)
    rows = []
    for name in times:
        if name == "bare":
            rows.append((name, bare_median / workload.events, bare_min / workload.events, bare_cpu / workload.events,
                         None))
            continue
        median_overhead = statistics.median(wall(name)) - bare_median
        rows.append((name, median_overhead / workload.events, (min(wall(name)) - bare_min) / workload.events,
                     (statistics.median(cpu(name)) - bare_cpu) / workload.events, median_overhead / noop_overhead))
    return rows


def print_table(workload, rows, markdown):
    print(f"\n{workload.name}: {workload.events} Python events per run")
    if markdown:
        print("\n| contestant | ns/event (median) | ns/event (min) | CPU ns/event (median) | x no-op hook |"
              "\n|---|---|---|---|---|")
        for name, median, minimum, cpu, ratio in rows:
            shown = "" if ratio is None else f"{ratio:.1f}"
            print(f"| {name} | {median:.0f} | {minimum:.0f} | {cpu:.0f} | {shown} |")
        return
    print(f"  {'contestant':<44}{'median ns/ev':>14}{'min ns/ev':>12}{'CPU ns/ev':>12}{'x no-op':>10}")
    for name, median, minimum, cpu, ratio in rows:
        shown = "" if ratio is None else f"{ratio:.2f}"
        label = name + (" (time per event)" if name == "bare" else "")
        print(f"  {label:<44}{median:>14.0f}{minimum:>12.0f}{cpu:>12.0f}{shown:>10}")


FAIR_PEER = "viztracer + args + return values, C calls ignored"


def print_targets(results):
    """The ratios the tracer is held to, from the medians of this run (wall, then CPU)."""
    def row_of(workload_prefix, name):
        for workload_name, rows in results.items():
            if workload_name.startswith(workload_prefix):
                for row in rows:
                    if row[0] == name:
                        return row
        return None

    print("\nratios (medians of this run; wall time, CPU time):")
    checks = [
        (prefix, mine, theirs, f"{mine} / {theirs}, {short}")
        for prefix, short in (("fib", "fib"), ("orders (OO", "OO"))
        for mine, theirs in (("vesk", FAIR_PEER), ("vesk", "viztracer + args + return values"),
                             ("vesk", "floor (C hook + msgspec)"), ("vesk, values off", "no-op hook"))
    ]
    checks.append(("orders (OO", "vesk", "python tracer", "vesk / python tracer, OO"))
    checks.append(("untraced", "vesk", "no-op hook", "untraced library calls, vesk / no-op"))
    for workload, mine, theirs, label in checks:
        a, b = row_of(workload, mine), row_of(workload, theirs)
        if a is not None and b is not None and b[1] > 0 and b[3] > 0:
            print(f"  {label:<72}{a[1] / b[1]:>8.2f}{a[3] / b[3]:>8.2f}")


def run_other_interpreters(arguments):
    """This benchmark again under the other interpreters' virtual environments that are built."""
    import subprocess

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for venv in (".venv-3.12", ".venv-3.13"):
        python = os.path.join(root, venv, "bin", "python")
        if not os.path.exists(python):
            print(f"\nnote: {venv} is not built (PYTHON=$(bash scripts/find_python.sh {venv[-4:]}) bash scripts/test.sh)")
            continue
        print(f"\n==== {venv} ====", flush=True)
        subprocess.run([python, os.path.abspath(__file__), *arguments], check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small workloads and few rounds, for a smoke run")
    parser.add_argument("--rounds", type=int, help="rounds of every contestant (default 9, 2 with --quick)")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    parser.add_argument("--only", help="run only the workloads whose name starts with this")
    parser.add_argument("--profile-run", nargs=2, metavar=("WORKLOAD", "CONTESTANT"),
                        help="run one contestant on one workload, for a profiler")
    parser.add_argument("--interpreters", action="store_true",
                        help="then run again under .venv-3.12 and .venv-3.13 (those that are built)")
    options = parser.parse_args()
    scale = 10 if options.quick else 1
    rounds = options.rounds or (2 if options.quick else 9)

    with tempfile.TemporaryDirectory() as workdir:
        user = load(USER_SOURCE, os.path.join(workdir, "app", "shop.py"))
        library = load(LIBRARY_SOURCE, os.path.join(workdir, "venv", "lib", "site-packages", "libmod.py"))
        os.chdir(workdir)
        db_path = os.path.join(workdir, "traces.sqlite3")
        contestants = [Bare(), NoopHook(), CProfile(), Vesk(db_path, "shipped"), Vesk(db_path, "lightweight"),
                       Vesk(db_path, "values off")]
        hook = build_floor_hook(workdir) if msgspec is not None else None
        if msgspec is None:
            print("note: msgspec is not installed (pip install 'vesk[bench]'); the floor is skipped")
        elif hook is not None:
            contestants.append(Floor(hook, user["__file__"]))
        if VizTracer is None:
            print("note: viztracer is not installed (pip install 'vesk[bench]'); its columns are skipped")
        else:
            contestants += [Viz(with_values=True, c_calls=False), Viz(with_values=True), Viz(with_values=False)]
        contestants.append(PythonTracer())
        workloads = make_workloads(user, library, scale)
        if options.profile_run:
            workload_name, contestant_name = options.profile_run
            workload = next(w for w in workloads if w.name.startswith(workload_name))
            contestant = next(c for c in contestants if c.name.startswith(contestant_name))
            for _ in range(rounds):
                timed_run(contestant, workload)
            return

        print(f"vesk side-by-side benchmark, Python {sys.version.split()[0]}, {rounds} rounds, "
              f"median and min over rounds; ns/event is the time over the bare run per Python event")
        results = {}
        for workload in workloads:
            if options.only and not workload.name.startswith(options.only):
                continue
            workload.events = count_events(workload)
            rows = summarise(workload, measure(workload, contestants, rounds))
            results[workload.name] = rows
            print_table(workload, rows, options.markdown)
            sys.stdout.flush()
        if not options.only:
            print_targets(results)
    if options.interpreters:
        run_other_interpreters([argument for argument in sys.argv[1:] if argument != "--interpreters"])


if __name__ == "__main__":
    main()
