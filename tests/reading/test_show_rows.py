"""`vesk show` rows at the widths of real terminals: nothing wider than the
width, no argument crowded out, the outcome and the duration never cut,
objects short and unquoted, strings quoted, names and values with control
characters escaped."""
import re
import shutil

import pytest

from trace_programs import REPO, vesk

PROGRAM = '''
import dataclasses


@dataclasses.dataclass
class Parcel:
    name: str
    weight: int


def ship(parcel, label):
    return label


class Account:
    def __init__(self, owner):
        self.owner = owner

    def rename(self, new_name, reason):
        self.owner = new_name
        return self


def greet(name):
    return len(name)


def fail(why):
    raise ValueError(why)


account = Account("ann")
account.rename("\\x1b[31mred\\x1b[0m", reason="a very long reason " * 10)
greet("\\x1b]0;title\\x07line\\nbreak\\u202eevil")
ship(Parcel("box", 3), "Parcel(name='box', weight=3)")
try:
    fail("x" * 300)
except ValueError:
    pass
'''

ANSI = re.compile(r"\x1b")


@pytest.fixture(scope="module")
def traced(tmp_path_factory, vesk_env):
    root = tmp_path_factory.mktemp("rows")
    shutil.copytree(REPO / "examples", root / "examples")
    (root / "prog.py").write_text(PROGRAM)
    database = str(root / "t.sqlite3")
    for program in (["examples/shop.py", "alice", "50"], ["prog.py"]):
        assert vesk(["run", "--db", database, *program], root, vesk_env).returncode == 0
    return root, database, vesk_env


def show(traced, width, *args):
    root, database, env = traced
    [shop_id, prog_id] = [line.split()[0] for line in reversed(
        vesk(["list", "--db", database], root, env).stdout.splitlines()[1:])]
    trace_id = shop_id if "shop" in args else prog_id
    result = vesk(["show", trace_id, "--db", database, "--width", str(width),
                   *[a for a in args if a != "shop"]], root, env)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def call_rows(lines):
    return [line for line in lines if re.search(r"[|`]- ", line)]


@pytest.mark.parametrize("width", [80, 120])
def test_rows_fit_the_width_and_keep_outcome_and_duration(traced, width):
    lines = show(traced, width, "shop")
    assert max(len(line) for line in lines) <= width
    rows = call_rows(lines)
    assert all(re.search(r"\[\d+(\.\d+)?(µs|ms|s)[\],]", row) for row in rows)
    assert all("self=" not in row for row in rows)
    place_orders = [row for row in rows if "place_order(" in row]
    assert len(place_orders) == 3
    for row in place_orders:
        # Each of its four arguments is there, the object ones short.
        assert re.search(r"inv\w*", row) and "pri" in row and "sku=" in row and "qua" in row
        assert re.search(r"-> (None|\d+(\.\d+)?)  \[", row), row
    raised = [row for row in rows if "reserve(" in row and "raised" in row]
    # The mark, then (where the interpreter tells it: 3.12 and newer) the exception, then the duration.
    assert raised and all(re.search(r"!! raised( \S.*)?$", row.split("  [")[0]) for row in raised)
    if width == 120:
        assert "place_order(inventory=<Inventory>, prices=<PriceList>, sku='apple', quantity=50) -> None" in lines[
            next(i for i, line in enumerate(lines) if "place_order(" in line)]
    module = next(row for row in rows if "module __main__" in row)
    assert "-> exit 0" in module and "raised" not in module


def test_full_shows_whole_values_and_reprs(traced):
    lines = show(traced, 80, "shop", "--full")
    row = next(line for line in lines if "place_order(" in line)
    assert re.search(r"inventory=<inventory\.Inventory object at 0x[0-9a-f]+>", row)


@pytest.mark.parametrize("width", [80, 120])
def test_control_characters_and_escape_sequences_are_shown_escaped(traced, width):
    lines = show(traced, width)
    assert not any(ANSI.search(line) or "\u202e" in line or "\x07" in line for line in lines)
    assert max(len(line) for line in lines) <= width
    rename = next(line for line in lines if "rename(" in line)
    greet = next(line for line in lines if "greet(" in line)
    # At 80 columns how much of each argument fits depends on the width of the duration.
    assert "new_name='" in rename and "reason='a " in rename and "-> <Account>  [" in rename
    assert "self" not in rename.split("(", 1)[1]
    assert "name='\\x1b]0;title" in greet
    if width == 120:
        assert "new_name='\\x1b[31mred\\x1b[0m'" in rename
        assert "name='\\x1b]0;title\\x07line\\nbreak\\u202eevil'" in greet
    fail = next(line for line in lines if "fail(" in line)
    assert re.search(r"!! raised( ValueError: x+(\.\.\.)?)?  \[", fail), fail


def test_objects_are_shown_without_quotes_and_strings_with_them(traced):
    ship = next(line for line in show(traced, 200) if "ship(" in line)
    # A dataclass's repr is an object's text; a string that reads the same is a string.
    assert "ship(parcel=<Parcel(name='box', weight=3)>, label=\"Parcel(name='box', weight=3)\")" in ship
    assert "-> \"Parcel(name='box', weight=3)\"" in ship
