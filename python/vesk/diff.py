"""Comparing two stored traces call by call, from their call indexes.

The two call trees are aligned thread by thread (threads paired by name, in
the order they started), and within each call its callees are aligned by
their function names.  Each pair of aligned calls is then compared by what
the index holds for it: the hashes of its arguments and of its return value
(which leave out the addresses and short ids inside object texts), whether
it raised, and the type of its exception.  Times and frame ids always differ
and are never compared.

The walk is depth-first in the order the calls ran: a call's arguments are
compared when it is entered, its ending (raised, exception, return value)
after its callees, so the first divergence found is the earliest one.
"""

from __future__ import annotations

import array
import dataclasses
import difflib
import re
import sys
from typing import Any, Optional

from vesk.index.entries import ENTRY, ENTRY_SIZE, RAISED
from vesk.index.reading import NOT_COPIED, TraceIndex, load_index

# Kinds of difference, in the order a call's own differences are told.
OTHER_ARGUMENTS = "other arguments"
RAISED_IN_ONE_ONLY = "raised in one only"
OTHER_EXCEPTION = "other exception"
OTHER_RETURN_VALUE = "other return value"
ONLY_IN_A = "only in A"
ONLY_IN_B = "only in B"
KINDS = (OTHER_ARGUMENTS, RAISED_IN_ONE_ONLY, OTHER_EXCEPTION, OTHER_RETURN_VALUE, ONLY_IN_A, ONLY_IN_B)

# Callee lists longer than this (after their common beginning and end) are
# paired position by position rather than aligned, which would be quadratic.
LONGEST_ALIGNED = 2000

# Where the fields the comparison reads lie in a packed entry (see ENTRY):
# in 32-bit words, and in 64-bit words for the two hashes.
_WORDS, _WIDE_WORDS = ENTRY_SIZE // 4, ENTRY_SIZE // 8
_PARENT, _NAME, _THREAD, _FLAGS, _EXCEPTION_TYPE = 1, 3, 4, 7, 20
_ARGS_HASH, _RETURN_HASH = 12, 13

_NUMBERS = re.compile(r"\d+")
_OBJECT_IDS = re.compile(r"(0x| #)[0-9a-fA-F]+")


class CallTree:
    """One trace's calls as plain lists by call number: what aligning and comparing need."""

    def __init__(self, index: TraceIndex):
        self.index = index
        words, wide_words = _entry_columns(index.entries)
        qualnames = [qualname for qualname, _ in index.names]
        stored_parents = words[_PARENT::_WORDS]  # number + 1, 0 for none
        self.parents = [parent - 1 for parent in stored_parents]
        self.names = [qualnames[name] for name in words[_NAME::_WORDS]]
        self.flags = words[_FLAGS::_WORDS].tolist()
        self.exception_types = words[_EXCEPTION_TYPE::_WORDS].tolist()
        self.args_hashes = wide_words[_ARGS_HASH::_WIDE_WORDS].tolist()
        self.return_hashes = wide_words[_RETURN_HASH::_WIDE_WORDS].tolist()
        self.children: dict = {}
        self.roots: dict = {}
        threads = words[_THREAD::_WORDS]
        for number, parent in enumerate(stored_parents):
            if parent:
                self.children.setdefault(parent - 1, []).append(number)
            else:
                self.roots.setdefault(threads[number], []).append(number)

    def raised(self, number: int) -> bool:
        return bool(self.flags[number] & RAISED)

    def exception_type(self, number: int) -> Optional[str]:
        return self.index.text(self.exception_types[number])

    def path(self, number: int) -> list:
        """The function names from the thread's root call down to the call ``number``."""
        names = []
        while number >= 0:
            names.append(self.names[number])
            number = self.parents[number]
        return names[::-1]

    def branch_size(self, number: int) -> int:
        """How many calls the call ``number`` and everything under it make."""
        size, waiting = 0, [number]
        while waiting:
            size += 1
            waiting.extend(self.children.get(waiting.pop(), ()))
        return size


@dataclasses.dataclass
class Divergence:
    """The first place where the two traces differ."""

    kind: str
    thread: str
    path: list
    """Function names from the thread's root down to the call that differs."""
    call_a: Optional[int] = None
    call_b: Optional[int] = None
    value_a: Any = None
    value_b: Any = None
    differing_arguments: Optional[list] = None
    branch_size: Optional[int] = None
    """For a call in one trace only: how many calls its branch makes."""

    def to_json(self) -> dict:
        result = {"kind": self.kind, "thread": self.thread, "path": self.path,
                  "call_a": self.call_a, "call_b": self.call_b}
        if self.kind in (ONLY_IN_A, ONLY_IN_B):
            result["branch_size"] = self.branch_size
        else:
            result["a"] = _json_value(self.value_a)
            result["b"] = _json_value(self.value_b)
        if self.differing_arguments is not None:
            result["differing_arguments"] = self.differing_arguments
        return result


@dataclasses.dataclass
class Comparison:
    a: str
    b: str
    first: Optional[Divergence]
    by_function: dict
    """Function name -> {kind: how many calls differ so}, in the order they were met."""

    @property
    def same(self) -> bool:
        return self.first is None

    def to_json(self) -> dict:
        return {
            "a": self.a,
            "b": self.b,
            "same": self.same,
            "first": self.first.to_json() if self.first else None,
            "by_function": self.by_function,
        }


def compare(db, a_id: str, b_id: str) -> Comparison:
    """Compare the stored traces ``a_id`` and ``b_id`` (full ids)."""
    return compare_indexes(load_index(db, a_id), load_index(db, b_id))


def compare_indexes(index_a: TraceIndex, index_b: TraceIndex) -> Comparison:
    walk = _Walk(CallTree(index_a), CallTree(index_b))
    walk.run()
    return Comparison(index_a.trace_id, index_b.trace_id, walk.first, walk.by_function)


def _entry_columns(entries: bytes) -> tuple:
    """The packed entries as arrays of 32-bit and of 64-bit little-endian words, to slice fields out of."""
    words, wide_words = array.array("I"), array.array("Q")
    assert words.itemsize == 4 and wide_words.itemsize == 8
    words.frombytes(entries)
    wide_words.frombytes(entries)
    if sys.byteorder != "little":
        words.byteswap()
        wide_words.byteswap()
    return words, wide_words


def pair_threads(threads_a: list, threads_b: list) -> list:
    """[(thread index in A or None, thread index in B or None)]: threads of the same name paired in
    start order, then those left over paired by their name without its numbers ("Thread-3 (work)"
    counts up within a process), then the rest on their own."""
    pairs: list = []
    left_a = _by_start(threads_a)
    left_b = _by_start(threads_b)
    for key in (_exact_name, _name_without_numbers):
        waiting: dict = {}
        for thread in left_b:
            waiting.setdefault(key(threads_b[thread]), []).append(thread)
        unpaired_a = []
        for thread in left_a:
            partners = waiting.get(key(threads_a[thread]))
            if partners:
                pairs.append((thread, partners.pop(0)))
            else:
                unpaired_a.append(thread)
        paired_b = {b for _, b in pairs}
        left_a, left_b = unpaired_a, [thread for thread in left_b if thread not in paired_b]
    pairs.extend((thread, None) for thread in left_a)
    pairs.extend((None, thread) for thread in left_b)
    return pairs


def _by_start(threads: list) -> list:
    started = [(thread[2] if isinstance(thread[2], (int, float)) else float("inf"), position)
               for position, thread in enumerate(threads)]
    return [position for _, position in sorted(started)]


def _exact_name(thread) -> str:
    return str(thread[1])


def _name_without_numbers(thread) -> str:
    return _NUMBERS.sub("#", str(thread[1]))


def align_calls(names_a: list, names_b: list, hashes_a: list, hashes_b: list) -> list:
    """[(position in A or None, position in B or None)] pairing two callee lists in order.

    The same functions called in the same order are paired one by one, whatever
    their arguments.  Otherwise calls with the same name and arguments are
    paired first, and in the gaps left between them calls are paired by name
    alone (and then differ in their arguments): so an extra call of a function
    is told apart from a changed one.
    """
    if names_a == names_b:
        return [(position, position) for position in range(len(names_a))]
    exact = align(list(zip(names_a, hashes_a)), list(zip(names_b, hashes_b)))
    pairs: list = []
    gap_a: list = []
    gap_b: list = []
    for a, b in exact + [(None, None)]:  # the last pair closes the last gap
        if a is not None and b is None:
            gap_a.append(a)
        elif a is None and b is not None:
            gap_b.append(b)
        else:
            if gap_a or gap_b:
                by_name = align([names_a[i] for i in gap_a], [names_b[i] for i in gap_b])
                pairs.extend((None if i is None else gap_a[i], None if j is None else gap_b[j]) for i, j in by_name)
                gap_a, gap_b = [], []
            if a is not None:
                pairs.append((a, b))
    return pairs


def align(names_a: list, names_b: list) -> list:
    """[(position in A or None, position in B or None)] pairing two lists by equal items, in order."""
    if names_a == names_b:
        return [(position, position) for position in range(len(names_a))]
    start = 0
    shortest = min(len(names_a), len(names_b))
    while start < shortest and names_a[start] == names_b[start]:
        start += 1
    end = 0
    while end < shortest - start and names_a[-1 - end] == names_b[-1 - end]:
        end += 1
    pairs: list = [(position, position) for position in range(start)]
    middle_a = names_a[start:len(names_a) - end]
    middle_b = names_b[start:len(names_b) - end]
    if len(middle_a) + len(middle_b) > LONGEST_ALIGNED:
        middle = _pair_by_position(middle_a, middle_b)
    else:
        middle = _pair_by_matching(middle_a, middle_b)
    pairs.extend((None if a is None else a + start, None if b is None else b + start) for a, b in middle)
    pairs.extend((len(names_a) - end + offset, len(names_b) - end + offset) for offset in range(end))
    return pairs


def _pair_by_matching(names_a: list, names_b: list) -> list:
    pairs: list = []
    matcher = difflib.SequenceMatcher(None, names_a, names_b, autojunk=False)
    for tag, a_from, a_to, b_from, b_to in matcher.get_opcodes():
        if tag == "equal":
            pairs.extend(zip(range(a_from, a_to), range(b_from, b_to)))
        else:
            pairs.extend((a, None) for a in range(a_from, a_to))
            pairs.extend((None, b) for b in range(b_from, b_to))
    return pairs


def _pair_by_position(names_a: list, names_b: list) -> list:
    """Linear pairing for very long lists: calls at the same place with the same name are paired."""
    pairs: list = []
    for position in range(max(len(names_a), len(names_b))):
        a = position if position < len(names_a) else None
        b = position if position < len(names_b) else None
        if a is not None and b is not None and names_a[a] != names_b[b]:
            pairs.extend(((a, None), (None, b)))
        else:
            pairs.append((a, b))
    return pairs


class _Walk:
    """The depth-first walk over both trees that finds every difference."""

    def __init__(self, tree_a: CallTree, tree_b: CallTree):
        self.a = tree_a
        self.b = tree_b
        self.first: Optional[Divergence] = None
        self.by_function: dict = {}
        self.thread = ""

    def run(self) -> None:
        threads_a, threads_b = self.a.index.threads, self.b.index.threads
        for thread_a, thread_b in pair_threads(threads_a, threads_b):
            self.thread = str((threads_a[thread_a] if thread_a is not None else threads_b[thread_b])[1])
            roots_a = self.a.roots.get(thread_a, []) if thread_a is not None else []
            roots_b = self.b.roots.get(thread_b, []) if thread_b is not None else []
            self._walk_calls(roots_a, roots_b)

    def _walk_calls(self, roots_a: list, roots_b: list) -> None:
        """Walk the aligned calls under the two root lists; each level is an iterator of aligned
        pairs, left when a call has callees and taken up again after them."""
        a, b = self.a, self.b
        args_a, args_b = a.args_hashes, b.args_hashes
        returns_a, returns_b = a.return_hashes, b.return_hashes
        flags_a, flags_b = a.flags, b.flags
        children_a, children_b = a.children, b.children
        levels: list = [(self._aligned(roots_a, roots_b), None)]
        while levels:
            pairs, caller = levels[-1]
            for call_a, call_b in pairs:
                if call_b is None:
                    self._note(ONLY_IN_A, a.names[call_a], call_a, None)
                    continue
                if call_a is None:
                    self._note(ONLY_IN_B, b.names[call_b], None, call_b)
                    continue
                if args_a[call_a] != args_b[call_b]:
                    self._note(OTHER_ARGUMENTS, a.names[call_a], call_a, call_b)
                callees_a, callees_b = children_a.get(call_a), children_b.get(call_b)
                if callees_a or callees_b:
                    levels.append((self._aligned(callees_a or [], callees_b or []), (call_a, call_b)))
                    break
                if returns_a[call_a] != returns_b[call_b] or (flags_a[call_a] | flags_b[call_b]) & RAISED:
                    self._compare_endings(call_a, call_b)
            else:
                levels.pop()
                if caller is not None:
                    self._compare_endings(*caller)

    def _aligned(self, calls_a: list, calls_b: list):
        """An iterator of the aligned (call in A or None, call in B or None) of two callee lists."""
        a, b = self.a, self.b
        names_a, names_b = [a.names[call] for call in calls_a], [b.names[call] for call in calls_b]
        hashes_a = [a.args_hashes[call] for call in calls_a]
        hashes_b = [b.args_hashes[call] for call in calls_b]
        if names_a == names_b and hashes_a == hashes_b:
            return zip(calls_a, calls_b)
        return iter([(None if position_a is None else calls_a[position_a],
                      None if position_b is None else calls_b[position_b])
                     for position_a, position_b in align_calls(names_a, names_b, hashes_a, hashes_b)])

    def _compare_endings(self, call_a: int, call_b: int) -> None:
        a, b = self.a, self.b
        raised_a, raised_b = a.flags[call_a] & RAISED, b.flags[call_b] & RAISED
        if raised_a != raised_b:
            self._note(RAISED_IN_ONE_ONLY, a.names[call_a], call_a, call_b)
        elif raised_a:
            if a.exception_type(call_a) != b.exception_type(call_b):
                self._note(OTHER_EXCEPTION, a.names[call_a], call_a, call_b)
        elif a.return_hashes[call_a] != b.return_hashes[call_b]:
            self._note(OTHER_RETURN_VALUE, a.names[call_a], call_a, call_b)

    def _note(self, kind: str, name: str, call_a: Optional[int], call_b: Optional[int]) -> None:
        counts = self.by_function.setdefault(name, {})
        counts[kind] = counts.get(kind, 0) + 1
        if self.first is None:
            self.first = self._divergence(kind, call_a, call_b)

    def _divergence(self, kind: str, call_a: Optional[int], call_b: Optional[int]) -> Divergence:
        tree, call = (self.a, call_a) if call_a is not None else (self.b, call_b)
        assert call is not None
        divergence = Divergence(kind, self.thread, tree.path(call), call_a, call_b)
        if call_a is None or call_b is None:
            divergence.branch_size = tree.branch_size(call)
        else:
            divergence.value_a, divergence.value_b = self._values(kind, call_a, call_b)
            if kind == OTHER_ARGUMENTS:
                divergence.differing_arguments = differing_names(divergence.value_a, divergence.value_b)
        return divergence

    def _values(self, kind: str, call_a: int, call_b: int) -> tuple:
        """The two sides of a value difference, as readers show them."""
        index_a, index_b = self.a.index, self.b.index
        entry_a, entry_b = index_a.entry(call_a), index_b.entry(call_b)
        if kind == OTHER_ARGUMENTS:
            return index_a.args(entry_a), index_b.args(entry_b)
        if kind == OTHER_RETURN_VALUE:
            return index_a.return_value(entry_a), index_b.return_value(entry_b)
        return _ending(self.a, call_a), _ending(self.b, call_b)


def _ending(tree: CallTree, call: int) -> str:
    if tree.raised(call):
        return f"raised {tree.exception_type(call) or 'an exception'}"
    return "returned"


def differing_names(args_a: Any, args_b: Any) -> Optional[list]:
    """The names of the arguments whose values differ, when both sides are decoded mappings."""
    if not isinstance(args_a, dict) or not isinstance(args_b, dict):
        return None
    missing = object()
    names = list(args_a) + [name for name in args_b if name not in args_a]
    return [str(name) for name in names
            if without_object_ids(args_a.get(name, missing)) != without_object_ids(args_b.get(name, missing))]


def without_object_ids(value: Any) -> Any:
    """``value`` with the addresses and short ids inside its object texts left out, as the hashes do."""
    if isinstance(value, str) and value.startswith("<") and value.endswith(">"):
        return _OBJECT_IDS.sub(r"\1", value)
    if isinstance(value, list):
        return [without_object_ids(item) for item in value]
    if isinstance(value, dict):
        return {key: without_object_ids(item) for key, item in value.items()}
    return value


def _json_value(value: Any) -> Any:
    return {"not_copied": True} if value is NOT_COPIED else value
