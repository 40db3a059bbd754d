"""Decoded trace values made fit for JSON."""

from typing import Any

# Values nested deeper than this are cut (a damaged document may nest them past
# Python's recursion limit, and JSON encoders recurse too).
DEEPEST_VALUE = 64



def exception_fields(exception: Any) -> dict:
    """A call's exception (:class:`vesk.reader.RaisedException`) as JSON: type, message and line."""
    return {"type": exception.type, "message": jsonable(exception.message), "line": exception.line}


def jsonable(value: Any, depth: int = 0) -> Any:
    """``value`` with bytes as text and every map key a string, so that JSON can hold it."""
    if isinstance(value, (dict, list, tuple)) and depth >= DEEPEST_VALUE:
        return "..."
    if isinstance(value, dict):
        return {key if isinstance(key, str) else repr(key): jsonable(item, depth + 1) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(item, depth + 1) for item in value]
    if isinstance(value, bytes):
        return repr(value)
    if isinstance(value, float) and (value != value or value in (float("inf"), float("-inf"))):
        return repr(value)  # JSON has no NaN or infinity
    return value
