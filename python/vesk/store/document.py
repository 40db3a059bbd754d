"""Reading trace documents without decoding them whole.

A document is a MessagePack map whose "frames" (thread id -> records) and
"frames_of_interest" (records of the main thread) may hold millions of
records.  These helpers walk it with a streaming unpacker that reads the
bytes a slice at a time and skips what it does not need, so memory stays
at the document's own size plus one record.
"""

import shlex

import msgpack

from vesk import _vesk

_READ_SIZE = 256 * 1024
_NO_LIMIT = 0  # no cap on the size of one value


class _SliceReader:
    """A read-only file over a buffer, handing out small copies only."""

    def __init__(self, buffer):
        self._view = memoryview(buffer).cast("B")
        self._position = 0

    def read(self, size=-1):
        start = self._position
        end = len(self._view) if size is None or size < 0 else min(start + size, len(self._view))
        self._position = end
        return bytes(self._view[start:end])


def _unpacker(buffer):
    return _stream_unpacker(_SliceReader(buffer))


def _stream_unpacker(reader):
    return msgpack.Unpacker(reader, raw=False, strict_map_key=False, max_buffer_size=_NO_LIMIT, read_size=_READ_SIZE)


def summarise(document) -> dict:
    """Facts for the store's columns, read from the document.

    Returns {} for bytes that are not a trace document: the store keeps any
    bytes it is given, with the columns it cannot fill left empty.
    """
    try:
        return _summarise(document)
    except (ValueError, TypeError, msgpack.UnpackException, msgpack.ExtraData):
        return {}


def summarise_outline(outline) -> dict:
    """:func:`summarise` from the document's outline (as ``_vesk._document_outline`` gives it),
    when a scan of the document gave it already; {} for an outline that is not a trace's."""
    try:
        return _summarise_outline(*outline)
    except (ValueError, TypeError, msgpack.UnpackException, msgpack.ExtraData):
        return {}


def _summarise(document) -> dict:
    # The native outline passes over every record without decoding it; only
    # the small entries and each list's first and last record are decoded.
    return _summarise_outline(*_vesk._document_outline(document))


def _summarise_outline(lists, entries) -> dict:
    facts: dict = {}
    for key, value in entries:
        value = _decode(value)
        if key == "command_line_args":
            if isinstance(value, list) and all(isinstance(arg, str) for arg in value):
                facts["command_line"] = shlex.join(value)
        elif key == "meta":
            if isinstance(value, dict) and isinstance(value.get("source"), str):
                facts["source"] = value["source"]
        else:
            facts[key] = value
    thread_records: dict = {}
    first_records: list = []
    main = None
    for is_main, thread_key, count, first, last in lists:
        if is_main:
            main = count
        else:
            thread_id = str(_decode(thread_key))
            thread_records[thread_id] = thread_records.get(thread_id, 0) + count
        # The first and the last record of a list are the test markers.
        first_records.extend(_decode(record) for record in ((first,) if count == 1 else (first, last)) if count)
    if main is not None:
        main_key = str(facts.get("main_thread_id")) if facts.get("main_thread_id") is not None else "main"
        thread_records[main_key] = thread_records.get(main_key, 0) + main
    facts["thread_records"] = thread_records
    facts["records"] = sum(thread_records.values())
    facts["threads"] = sum(1 for count in thread_records.values() if count)
    for record in first_records:
        if isinstance(record, dict) and record.get("type") in ("start_test", "end_test"):
            nodeid = record.get("test_nodeid")
            if isinstance(nodeid, str):
                facts["test_nodeid"] = nodeid
                break
    return facts


def _decode(value):
    return msgpack.unpackb(value, raw=False, strict_map_key=False)


def iter_document_records(document):
    """Yield (native thread id, record) for every record of one document.

    The main thread's records ("frames_of_interest") come first, then each
    other thread's, every list in its stored order.  A record of the main
    list is given the thread id it names itself (threads whose records are
    not kept apart share that list), or the document's main thread id.
    """
    return iter_streamed_records(lambda: _SliceReader(document))


def iter_streamed_records(open_reader):
    """:func:`iter_document_records` over a document read from ``open_reader()``, a new
    file-like object (``read(size)``) at the document's beginning each time it is called.

    The document is walked three times (its main thread id, the main thread's
    records, the other threads'), each time from a new reader: a reader that
    fetches the document a piece at a time keeps no more than a piece in memory.
    """
    main_thread_id = None
    unpacker = _stream_unpacker(open_reader())
    for _ in range(unpacker.read_map_header()):
        if unpacker.unpack() == "main_thread_id":
            main_thread_id = unpacker.unpack()
        else:
            unpacker.skip()

    unpacker = _stream_unpacker(open_reader())
    for _ in range(unpacker.read_map_header()):
        if unpacker.unpack() != "frames_of_interest":
            unpacker.skip()
            continue
        for _ in range(unpacker.read_array_header()):
            record = unpacker.unpack()
            thread_id = record.get("thread_native_id") if isinstance(record, dict) else None
            yield (thread_id if isinstance(thread_id, int) else main_thread_id), record

    unpacker = _stream_unpacker(open_reader())
    for _ in range(unpacker.read_map_header()):
        if unpacker.unpack() != "frames":
            unpacker.skip()
            continue
        for _ in range(unpacker.read_map_header()):
            thread_id = unpacker.unpack()
            for _ in range(unpacker.read_array_header()):
                yield thread_id, unpacker.unpack()


def check_trace_document(document, trace_id):
    """What keeps ``document`` from being a whole trace document of ``trace_id``, or None."""
    try:
        unpacker = _unpacker(document)
        carried = None
        for _ in range(unpacker.read_map_header()):
            if unpacker.unpack() == "trace_id":
                carried = unpacker.unpack()
            else:
                unpacker.skip()
        try:
            unpacker.skip()
        except msgpack.OutOfData:
            pass
        else:
            return "its document has bytes after its end"
        for _ in iter_document_records(document):
            pass
    except (ValueError, TypeError, RecursionError, msgpack.UnpackException, msgpack.ExtraData) as error:
        problem = " ".join(str(error).split()) or type(error).__name__
        return f"it holds no trace document ({problem[:200]})"
    if carried is None:
        return "its document names no trace"
    if carried != trace_id:
        return f"its document is of trace {str(carried)[:80]!r}, not of {trace_id}"
    return None
