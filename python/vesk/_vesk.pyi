"""Type stub of the native tracer module ``vesk._vesk``."""

from typing import Any, Optional, Protocol, final

__all__ = ["register_noop_profiler", "register_profiler"]

class _ProfilerObject(Protocol):
    """What :func:`register_profiler` reads from the object it is given (see :class:`vesk.Profiler`)."""

    config: dict[str, Any]
    db_path: str
    one_trace_per_test: bool
    trace_id: str
    source: str
    def __call__(self, *args: Any) -> Any: ...

@final
class VeskProfiler:
    """The native state of one registration, set on the profiler object as ``zorv_profiler``.

    Not importable from the module and not constructible from Python.
    """

    @property
    def stopped_by_fault(self) -> str | None:
        """The text of the internal fault that switched tracing off, or None while tracing is on."""
    @property
    def trace_id(self) -> str:
        """The id of the trace being recorded now (with one trace per test, the current test's)."""
    def build_trace(self) -> bytes:
        """Return the records collected so far as one MessagePack trace document, emptying the store."""
    def save_request_in_db(self) -> None:
        """Build the trace document and store it through ``vesk.db.save_trace_in_sqlite``."""
    def record_program_exception(self, exception: BaseException, /) -> None:
        """Add a "program_exception" record of ``exception`` and its traceback to the calling thread's records."""
    def raised_frames_passed(self, exception: BaseException, /) -> int:
        """How many traced frames recorded as ended by an exception ``exception`` passed through."""
    def call_counts(self) -> dict[str, Any]:
        """What was counted of the trace being recorded: {"calls": {qualname: calls}, "raised": n,
        "threads": {native id: name}, "program_exception": record bytes or None}."""
    def register_threading_profiler(self, _frame: Any, _event: str, _arg: Any) -> None:
        """Install the tracer on the calling thread (the hook that ``threading.setprofile`` gets)."""

def register_profiler(profiler: _ProfilerObject) -> None:
    """Build a :class:`VeskProfiler` from ``profiler``, set it as ``profiler.zorv_profiler`` and start tracing."""

def register_noop_profiler() -> None:
    """Install a profile hook that does nothing on the calling thread."""

def _monitored_by() -> VeskProfiler | None:
    """The profiler that traces the calling thread through ``sys.monitoring`` (3.12 and newer), or None."""

def dump_msgpack(value: Any) -> bytes:
    """Encode ``value`` as one MessagePack value, keeping its structure within bounds; never raises an ``Exception``."""

def dump_msgpack_lightweight_repr(value: Any) -> bytes:
    """Encode ``value`` as one MessagePack value, cheaply: scalars, short text, dicts one level deep."""


class _CallIndexer:
    """The call index of one trace, built part by part."""

    def __init__(self) -> None: ...
    def add_part(
        self, document: bytes, part: int, open_calls: bytes, from_depth: int, gap_per_span: float, /
    ) -> tuple[memoryview, memoryview, list[tuple[str, str]], list[str], list[tuple[Any, ...]], int,
               dict[str, bytes], list[bytes], list[tuple[Any, ...]], tuple[list[tuple[bytes, bytes, bytes]], list[int]],
               Optional[tuple[list[tuple[bool, Optional[bytes], int, Optional[bytes], Optional[bytes]]],
                              list[tuple[str, bytes]]]], tuple[bytes, bytes]]:
        """(entries as stored (see _entry_planes), values, new names, new texts, threads, calls so far, the
        document's facts, its records about the whole trace, the task table, the outline: ([per depth: (its
        entries, their values, (call number, calls that appeared below it) pairs as u32s)], each thread's
        calls so far), the document's outline as _document_outline gives it, or None, and where the part's
        calls ran: (per thread and depth from from_depth on, 32-byte blocks as _chart_blocks gives them,
        gaps shorter than gap_per_span of the part's span merged, a block's calls counting the part's own
        calls only; the calls open at the part's end, to give as open_calls for the next part)). The
        entries and values are lent as memoryviews of the indexer's own bytes."""
    def totals(self) -> list[tuple[int, int, int, float, bytes]]:
        """Per name index: (name index, calls, raised, total seconds, argument filter) so far."""

def _chart_blocks(entries: bytes, start: float, end: float, keep_width: float, gap: float, gap_per_span: float,
                  from_depth: int, /) -> tuple[bytes, bytes, float, float]: ...
def _merge_chart_blocks(blocks: bytes, gap: float, /) -> bytes: ...
def _calls_named(entries: bytes, wanted: bytes, thread_ranks: bytes, limit: int, /) -> tuple[int, bytes]: ...
def _numbered_depth_first(entries: bytes, /) -> bool: ...
def _start_order(entries: bytes, long_from: float, /) -> tuple[bytes, bytes, bytes, float, float]: ...
def _chart_blocks_at(entries: bytes, positions: bytes, earliest: float, latest: float, start: float, end: float,
                     keep_width: float, gap: float, gap_per_span: float, from_depth: int, /
                     ) -> tuple[bytes, bytes, float, float]: ...
def _function_links(entries: bytes, names: int, name: int, /) -> tuple[float, float, float, bytes, bytes]: ...
def _function_totals(entries: bytes, names: int, /) -> bytes: ...
def _subtree_sizes(entries: bytes, /) -> bytes:
    """Per call of packed index entries, the calls of its subtree (u32s)."""

def _call_children(entries: bytes, /) -> tuple[bytes, bytes]:
    """Every call's children grouped by parent (u32s): (starts, members); group 0 holds the roots,
    group p + 1 the children of call p, each in number order."""

_ENTRY_PLANE_BLOCK: int

def _entry_planes(entries: bytes, /) -> bytes:
    """Packed index entries as they are stored: in blocks of _ENTRY_PLANE_BLOCK entries, each
    block's first bytes, then its second bytes, and so on."""

def _entry_rows(planes: bytes, /) -> bytes:
    """The packed index entries of their stored planes (see _entry_planes)."""

def _document_outline(
    document: bytes, /
) -> tuple[list[tuple[bool, bytes | None, int, bytes | None, bytes | None]], list[tuple[str, bytes]]]:
    """The lists of records of a trace document, each as (is_main, thread key's MessagePack or None, count,
    first record, last record), and its small entries as (key, value's MessagePack)."""


class _PartRecords:
    """A part of a trace handed over before its document is built; ``len()`` is the document's size in bytes."""

    def __len__(self) -> int: ...
    def build(self) -> bytes | None:
        """The part's document, its records freed as they are copied; None when the tracer took them back."""
