"""Compression of stored documents, one bounded chunk at a time.

A document is cut into chunks of at most :data:`CHUNK_SIZE` bytes and each
chunk is compressed on its own, so no row of the store grows past a fixed
bound and saving never holds more than one compressed chunk besides the
document.  Each chunk row names its method: "zstd", "zlib" or "none" (kept as
it is, when compressing does not make it smaller).
"""

import zlib
from typing import Any

zstandard: Any
try:
    import zstandard
except ImportError:  # the store still works, with zlib
    zstandard = None

CHUNK_SIZE = 8 * 1024 * 1024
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


def compress(chunk, method=None):
    """Return (method used, stored bytes) for one chunk."""
    method = method or default_method()
    if method == "zstd":
        packed = zstandard.ZstdCompressor(level=ZSTD_LEVEL).compress(chunk)
    elif method == "zlib":
        packed = zlib.compress(chunk, ZLIB_LEVEL)
    elif method == "none":
        return "none", bytes(chunk)
    else:
        raise ValueError(f"unknown compression method {method!r}; known: {', '.join(METHODS)}")
    if len(packed) >= len(chunk):
        return "none", bytes(chunk)
    return method, packed


def decompress(method, data) -> bytes:
    """The chunk's original bytes."""
    if method == "none":
        return bytes(data)
    if method == "zlib":
        return zlib.decompress(data)
    if method == "zstd":
        if zstandard is None:
            raise RuntimeError("this trace is compressed with zstd: install the 'zstandard' package")
        return zstandard.ZstdDecompressor().decompress(data)
    raise ValueError(f"unknown compression method {method!r} in the store")
