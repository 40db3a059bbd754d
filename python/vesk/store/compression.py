"""Compression of stored documents, one bounded chunk at a time.

A document is cut into chunks of at most :data:`CHUNK_SIZE` bytes and each
chunk is compressed on its own, so no row of the store grows past a fixed
bound and saving never holds more than a few compressed chunks (one
statement's, see ``vesk.store.saving``) besides the document.  Each chunk
row names its method: "zstd", "zlib" or "none" (kept as it is, when
compressing does not make it smaller).
"""

import threading
import zlib
from typing import Any

zstandard: Any
try:
    import zstandard
except ImportError:  # the store still works, with zlib
    zstandard = None

CHUNK_SIZE = 8 * 1024 * 1024
# The most a stored chunk may hold once decompressed, whatever it declares.
LARGEST_CHUNK = 8 * 1024 * 1024
ZSTD_LEVEL = 3
ZLIB_LEVEL = 6
METHODS = ("zstd", "zlib", "none")


def default_method() -> str:
    return "zstd" if zstandard is not None else "zlib"


def chunks(document, chunk_size=None):
    """The document as consecutive read-only slices of at most ``chunk_size`` bytes (no copies)."""
    chunk_size = chunk_size or CHUNK_SIZE
    view = memoryview(document).cast("B")
    if len(view) == 0:
        yield view
        return
    for start in range(0, len(view), chunk_size):
        yield view[start:start + chunk_size]


def chunks_of_pieces(pieces, chunk_size=None):
    """The chunks of the document made of ``pieces`` in order, as :func:`chunks` cuts it:
    a chunk within one piece is a slice of it, one across pieces a copy."""
    chunk_size = chunk_size or CHUNK_SIZE
    pieces = list(pieces)
    if sum(memoryview(piece).nbytes for piece in pieces) <= chunk_size:
        # One chunk, as most parts of most traces are (a test's trace is a few kilobytes).
        yield b"".join(pieces)
        return
    pending, pending_size, cut = [], 0, False
    for piece in pieces:
        view = memoryview(piece).cast("B")
        while len(view):
            take = min(chunk_size - pending_size, len(view))
            if pending_size == 0 and take == chunk_size:
                yield view[:take]
                cut = True
            else:
                pending.append(view[:take])
                pending_size += take
                if pending_size == chunk_size:
                    yield b"".join(pending)
                    pending, pending_size, cut = [], 0, True
            view = view[take:]
    if pending or not cut:
        yield b"".join(pending)


def compress(chunk, method=None, *, level=ZSTD_LEVEL):
    """Return (method used, stored bytes) for one chunk (``level``: zstd's)."""
    method = method or default_method()
    if method == "zstd":
        packed = _compressor(level).compress(chunk)
    elif method == "zlib":
        packed = zlib.compress(chunk, ZLIB_LEVEL)
    elif method == "none":
        return "none", bytes(chunk)
    else:
        raise ValueError(f"unknown compression method {method!r}; known: {', '.join(METHODS)}")
    if len(packed) >= len(chunk):
        return "none", bytes(chunk)
    return method, packed


def compress_all(chunks, method=None, *, level=ZSTD_LEVEL) -> list:
    """(method used, stored bytes) of each chunk, as :func:`compress` gives them.

    zstd compresses the chunks in one call, which lets other threads run
    throughout: a writer thread that took the interpreter back after every
    chunk would wait for the program's thread each time.
    """
    chunks = list(chunks)
    method = method or default_method()
    if method != "zstd" or len(chunks) < 2 or any(len(chunk) == 0 for chunk in chunks):
        return [compress(chunk, method, level=level) for chunk in chunks]
    packed = _compressor(level).multi_compress_to_buffer(chunks, threads=0)
    stored = []
    for chunk, frame in zip(chunks, packed):
        if len(frame) >= len(chunk):
            stored.append(("none", bytes(chunk)))
        else:
            stored.append((method, frame.tobytes()))
    return stored


def decompress(method, data, limit) -> bytes:
    """The chunk's original bytes, of at most ``limit`` bytes.

    Raises ValueError, saying what is wrong, for data that is not a whole
    chunk of this method or that would give more than ``limit`` bytes: a few
    hostile bytes must not cost a reader more memory than the chunk may hold.
    """
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise ValueError(f"its data is stored as {type(data).__name__}, not as bytes")
    if method == "none":
        if len(data) > limit:
            raise ValueError(f"it holds {len(data)} bytes, more than the {limit} expected")
        return bytes(data)
    if method == "zlib":
        return _inflate(data, limit)
    if method == "zstd":
        return _unzstd(data, limit)
    raise ValueError(f"unknown compression method {str(method)[:40]!r}; known: {', '.join(METHODS)}")


def _inflate(data, limit) -> bytes:
    inflater = zlib.decompressobj()
    try:
        original = inflater.decompress(data, limit + 1)
    except zlib.error as error:
        raise ValueError(f"its zlib data is damaged ({error})") from None
    if len(original) > limit:
        raise ValueError(f"it decompresses to more than the {limit} bytes expected")
    if not inflater.eof:
        raise ValueError("its zlib data is cut short")
    return original


_per_thread = threading.local()


def _compressor(level=ZSTD_LEVEL):
    """This thread's zstd compressor at ``level``, for the same reasons as :func:`_decompressor`."""
    compressors = getattr(_per_thread, "zstd_out", None)
    if compressors is None:
        compressors = _per_thread.zstd_out = {}
    compressor = compressors.get(level)
    if compressor is None:
        compressor = compressors[level] = zstandard.ZstdCompressor(level=level)
    return compressor


def _decompressor():
    """This thread's zstd decompressor: making one costs more than decompressing a small chunk,
    and one must not be used by two threads at once."""
    decompressor = getattr(_per_thread, "zstd", None)
    if decompressor is None:
        decompressor = _per_thread.zstd = zstandard.ZstdDecompressor()
    return decompressor


def _unzstd(data, limit) -> bytes:
    if zstandard is None:
        raise ValueError("it is compressed with zstd: install the 'zstandard' package to read it")
    try:
        declared = zstandard.frame_content_size(data)
    except zstandard.ZstdError as error:
        raise ValueError(f"its zstd data is damaged ({error})") from None
    if declared > limit:
        raise ValueError(f"it declares {declared} bytes, more than the {limit} expected")
    try:
        # A frame that declares its size is decompressed into exactly that
        # size; one that does not is stopped at the limit.
        return _decompressor().decompress(data, max_output_size=max(limit, 1))
    except zstandard.ZstdError as error:
        raise ValueError(f"its zstd data is damaged or larger than the {limit} bytes expected ({error})") from None
