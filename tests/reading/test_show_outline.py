"""`vesk show --depth N` draws the top levels from the call index: the same lines as the
whole trace drawn to that depth, for threads, raised calls, generators, class bodies,
a program that exits through sys.exit, and a trace saved in parts."""

import io
import subprocess
import sys
import textwrap

import pytest

from vesk.reader import load_whole
import vesk
from vesk.index.outline import load_outline
from vesk.render.tree import Style, TreeRenderer

PROGRAM = textwrap.dedent("""
    import sys
    import threading

    class Basket:
        limit = 3

        def __init__(self, owner):
            self.owner = owner
            self.items = []

        def add(self, item):
            if len(self.items) >= self.limit:
                raise OverflowError(f"{self.owner}'s basket is full")
            self.items.append(item)
            return len(self.items)

    def fill(basket, items):
        for item in items:
            try:
                basket.add(item)
            except OverflowError:
                return False
        return True

    def numbers(n):
        for i in range(n):
            yield i * i

    def depth(n):
        return n if n == 0 else depth(n - 1)

    def main():
        fill(Basket("ann"), ["apple", "pear", "fig", "kiwi"])
        total = sum(numbers(5))
        depth(6)
        helper = threading.Thread(target=fill, args=(Basket("bob"), ["x" * 900]), name="helper")
        helper.start()
        helper.join()
        sys.exit(0 if total else 1)

    main()
""")


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """The program run under `vesk run`, once whole and once saved in small parts."""
    directory = tmp_path_factory.mktemp("outline")
    script = directory / "basket.py"
    script.write_text(PROGRAM)
    db = str(directory / "traces.sqlite3")
    ids = {}
    for label, extra in (("whole", []), ("parts", ["--memory-limit", "20000"])):
        run = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", db, *extra, str(script)],
                             cwd=directory, capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        ids[label] = vesk.db.list_traces(db, limit=1)[0].trace_id
    return db, ids


def drawn(trace, depth, values=True):
    out = io.StringIO()
    TreeRenderer(Style(colour=False, unicode=True), 160, values=values, depth=depth).render(trace, out)
    return out.getvalue()


@pytest.mark.parametrize("which", ["whole", "parts"])
@pytest.mark.parametrize("depth", [1, 2, 3, 5])
def test_outline_draws_what_the_whole_trace_draws(stored, which, depth):
    db, ids = stored
    whole = load_whole(ids[which], db=db)
    outline = load_outline(ids[which], db, depth=depth)
    expected = drawn(whole, depth)
    assert drawn(outline, depth) == expected
    assert "calls below" in expected or depth == 5
    # The outline holds only the calls it draws.
    assert all(call.depth < depth for call in outline.calls())
    assert drawn(load_outline(ids[which], db, depth=depth, values=False), depth, values=False) == drawn(
        whole, depth, values=False)


def test_vesk_show_depth_reads_the_index(stored):
    db, ids = stored
    shown = subprocess.run([sys.executable, "-m", "vesk", "show", ids["whole"], "--depth", "2", "--db", db,
                            "--width", "160"], capture_output=True, text=True, timeout=120)
    assert shown.returncode == 0, shown.stderr
    out = io.StringIO()
    TreeRenderer(Style(colour=False, unicode=False), 160, depth=2).render(load_whole(ids["whole"], db=db), out)
    assert shown.stdout == out.getvalue()
    assert "exit 0" in shown.stdout and "Thread helper" in shown.stdout
