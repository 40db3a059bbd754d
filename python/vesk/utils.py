"""Small helpers shared by the package."""

import secrets
import time

# Crockford's base32 alphabet (no I, L, O, U).
_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def new_ulid() -> str:
    """Return a new 26-character ULID: 48 bits of milliseconds, 80 random bits."""
    millis = max(time.time_ns() // 1_000_000, 0) & ((1 << 48) - 1)
    value = (millis << 80) | secrets.randbits(80)
    return "".join(_CROCKFORD[(value >> shift) & 31] for shift in range(125, -1, -5))


def new_trace_id() -> str:
    """Return a new trace identifier, "trc_" followed by a ULID."""
    return "trc_" + new_ulid()
