"""cardrw: a contact smart-card reader/writer on a serial port, from Python.

    import cardrw
    with cardrw.open("/dev/ttyUSB0", rate=9600) as reader:
        data = reader.read("sle4442", 0, 32)

Every number is checked before anything is sent (ValueError names the
limit); every failure of the library raises a cardrw.Error of its kind:
NoCard, NoReader, Timeout, CardRefused, WrongCode, CardLocked, LastAttempt,
BadArgument, ScriptError. cardrw.native is the library itself, with every export
declared (argument and result types from the header's list).
"""
from __future__ import annotations

import ctypes
import types
from typing import Callable, Optional

from . import _native
from ._chips import Area, Chip, Code, chip, chips
from ._discovery import CardEvent, CardEvents, Port, ProbeResult, card_events, list_ports, probe
from ._errors import (BadArgument, CardLocked, CardRefused, Error, LastAttempt, NoCard, NoReader, ScriptError, Timeout,
                      WrongCode, strerror)
from ._native import TraceEvent
from ._reader import (CARD_NONE, CARD_POWERED, CARD_PRESENT, CARD_PRESENT_POWERED, RATES, CardType, Reader,
                      find_rate, open)

__all__ = ["Error", "NoCard", "NoReader", "Timeout", "CardRefused", "WrongCode", "CardLocked", "LastAttempt",
           "BadArgument", "ScriptError", "Reader", "open", "find_rate", "RATES", "CardType", "Chip", "Area", "Code",
           "chip", "chips", "strerror", "version", "set_trace", "TraceRecord", "native", "TraceEvent", "CARD_NONE",
           "CARD_PRESENT", "CARD_POWERED", "CARD_PRESENT_POWERED", "list_ports", "probe", "card_events", "CardEvents",
           "CardEvent", "Port", "ProbeResult"]

#: The shared library, every export declared with its argument and result types.
native = _native.library


def version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    text: bytes = native.cardrw_version()
    return text.decode()


class TraceRecord(types.SimpleNamespace):
    """One event of the frame trace: direction ("out", "in" or "error"),
    handle, port, time_ms, operation, data (bytes), hidden (one flag a byte:
    1 where the byte is a secret, shown as 0 in data), result and text (the
    event as one line)."""

    direction: str
    handle: int
    port: str
    time_ms: int
    operation: str
    data: bytes
    hidden: bytes
    result: int
    text: str


_trace_keep = None  # the ctypes callback must outlive its registration


def set_trace(callback: Optional[Callable[[TraceRecord], object]]) -> None:
    """Calls callback(record) with a TraceRecord for every frame and failure,
    on the thread of the call; the bytes of codes and keys are hidden (0 in
    data, ** in text). An exception of the callback is dropped. None turns
    the trace off."""
    global _trace_keep
    if callback is None:
        native.cardrw_set_trace(_native.TRACE_FUNCTION(0), None)
        _trace_keep = None
        return
    target = callback

    def relay(_context: object, pointer: "ctypes._Pointer[TraceEvent]") -> None:
        e = pointer.contents
        size = max(e.size, 0)
        record = TraceRecord(
            direction=("out", "in", "error")[e.direction] if 0 <= e.direction <= 2 else str(e.direction),
            handle=e.handle, port=(e.port or b"").decode(errors="replace"), time_ms=e.time_ms,
            operation=(e.operation or b"").decode(errors="replace"),
            data=bytes(e.data[:size]) if size else b"", hidden=bytes(e.hidden[:size]) if size else b"",
            result=e.result, text=(e.text or b"").decode(errors="replace"))
        try:
            target(record)
        except Exception:  # an exception must not unwind through the library
            pass

    keep = _native.TRACE_FUNCTION(relay)
    native.cardrw_set_trace(keep, None)
    _trace_keep = keep

