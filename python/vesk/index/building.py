"""Building a trace's call index, part by part, with the native indexer.

:class:`TraceIndexing` follows one trace: each part given to it (in order)
is scanned natively and turned into the bytes stored in ``call_index``, and
its outline (the calls above :data:`OUTLINE_DEPTH`) into those stored in
``call_outline``.
"""

from __future__ import annotations

import dataclasses

import msgpack

from vesk import _vesk
from vesk.index import chart_coverage
from vesk.store import compression

FORMAT = 4
"""The layout of the stored index; an index stored in another is made again when read.

2: each entry names its asyncio task, and each part keeps the task table.
3: each task of the table also gives the number of the task that created it.
4: the entries are stored as byte planes (see :func:`vesk.index.entries.stored_entries`)."""


OUTLINE_FORMAT = 1
"""The layout of the stored outline; an outline in another is not read (the index is, instead)."""

OUTLINE_DEPTH = 4
"""The outline holds the calls of depth below this (0: the roots), as the native indexer's
``outline_depth``: ``vesk show --depth N`` reads only the outline for N up to it. A part
whose top levels hold more than a quarter of its calls (and more than 4,096) keeps fewer
levels, and says how many in its ``outline_depth``: past them, readers read the whole index."""


INDEX_ZSTD_LEVEL = 1
"""zstd's level for the index and the outline: their chunks come out about as small as at the
documents' level 3, in three quarters of the time (see docs/performance.md)."""


# Bytes values from this size on are kept apart from the map's other pieces
# (all of them past what a 16-bit length holds).
_LARGE_VALUE = 64 * 1024


def _bin32_header(size: int) -> bytes:
    if size >= 2**32:
        raise ValueError(f"{size} bytes do not fit a MessagePack bin")
    return b"\xc6" + size.to_bytes(4, "big")


@dataclasses.dataclass
class BuiltPart:
    part: int
    calls: int
    """Calls of the trace up to this part's end."""
    pieces: list
    """The part's index as stored (before compression), a MessagePack map, in consecutive pieces."""
    outline_levels: list = dataclasses.field(default_factory=list)
    """(depth, pieces) of each level of the part's outline as stored (before compression), each a
    MessagePack map in pieces likewise; levels without a call or a count are left out."""
    coverage: tuple = ("none", b"")
    """(compression, stored bytes) of where the part's calls ran (see :mod:`vesk.index.chart_coverage`)."""
    document_outline: object = None
    """The document's outline as ``_vesk._document_outline`` gives it, found by the same scan
    (see :func:`vesk.store.document.summarise_outline`); None when the scan could not give it."""

    @property
    def blob(self) -> bytes:
        return b"".join(self.pieces)

    def chunks(self):
        """(method, data) of each stored chunk."""
        return compression.compress_all(compression.chunks_of_pieces(self.pieces), level=INDEX_ZSTD_LEVEL)

    def outline_chunks(self):
        """(depth, chunk, method, data) of each stored chunk of the outline."""
        return [(depth, chunk, method, data) for depth, pieces in self.outline_levels
                for chunk, (method, data) in enumerate(
                    compression.compress_all(compression.chunks_of_pieces(pieces), level=INDEX_ZSTD_LEVEL))]


def packed_in_pieces(fields: dict) -> list:
    """The MessagePack map of ``fields`` (as ``packb`` gives it) in pieces: large bytes
    values are left as they are, not copied into one buffer, which would
    keep every other thread waiting for the copy."""
    if not any(isinstance(value, (bytes, memoryview)) and len(value) >= _LARGE_VALUE for value in fields.values()):
        return [msgpack.packb(fields, use_bin_type=True)]  # nothing large: one piece
    packer = msgpack.Packer(use_bin_type=True)
    pieces = [packer.pack_map_header(len(fields))]
    for key, value in fields.items():
        pieces.append(packer.pack(key))
        if isinstance(value, memoryview):
            value = value if len(value) >= _LARGE_VALUE else bytes(value)  # the indexer's own bytes, lent
        if isinstance(value, (bytes, memoryview)) and len(value) >= _LARGE_VALUE:
            pieces.extend((_bin32_header(len(value)), value))
        else:
            pieces.append(packer.pack(value))
    return pieces


def _outline_levels(outline, shared: dict) -> list:
    """(depth, pieces) of each level of a part's outline: the top one also gives what the index
    does beside its entries, and each thread's calls so far."""
    levels, thread_calls = outline
    made = []
    for depth, (entries, values, below) in enumerate(levels):
        fields = {"format": OUTLINE_FORMAT, "depth": depth, "entries": entries, "values": values, "below": below}
        if depth == 0:
            fields.update(outline_depth=len(levels), thread_calls=thread_calls, **shared)
        elif not entries and not below:
            continue
        made.append((depth, packed_in_pieces(fields)))
    return made


class TraceIndexing:
    """The index of one trace as its parts come, in order."""

    def __init__(self):
        self._indexer = _vesk._CallIndexer()
        self.names: list = []
        self.next_part = 1
        self._calls = 0  # of the trace up to the last part's end
        self._open_calls = b""  # the calls open at the last part's end (see vesk.index.chart_coverage)

    def add_part(self, document, part: int) -> BuiltPart:
        """Index ``document``, the trace's part ``part`` (the next one). Raises ValueError on damage."""
        if part != self.next_part:
            raise ValueError(f"part {part} comes before part {self.next_part}")
        first_name = len(self.names)
        first_text = getattr(self, "_texts", 0)
        (entries, values, names, texts, threads, calls, facts, records, tasks, outline, document_outline,
         coverage) = self._indexer.add_part(document, part, self._open_calls, chart_coverage.COVERAGE_FROM_DEPTH,
                                            chart_coverage.COVERAGE_PER_SPAN)
        self.names.extend(names)
        self._texts = first_text + len(texts)
        self.next_part = part + 1
        # What the index and its outline both give.
        shared = {
            "names": [list(name) for name in names], "first_name": first_name,
            "texts": texts, "first_text": first_text,
            "threads": [list(thread) for thread in threads], "calls": calls,
            "facts": facts, "records": records, "tasks": [list(task) for task in tasks],
        }
        # The entries come as stored (byte planes); the coverage was worked out from them before.
        pieces = packed_in_pieces({"format": FORMAT, "entries": entries, "values": values, **shared})
        self._calls = calls
        blocks, self._open_calls = coverage
        return BuiltPart(part, calls, pieces, _outline_levels(outline, shared), compression.compress(blocks),
                         document_outline)

    def functions(self) -> list:
        """(qualname, file, calls, raised, total seconds, argument filter) of every function so far."""
        return [
            (self.names[index][0], self.names[index][1], calls, raised, total, argument_filter)
            for index, calls, raised, total, argument_filter in self._indexer.totals()
        ]
