"""Finding readers and waiting for cards.

    for port in cardrw.list_ports():
        print(port.device, port.stable_name, cardrw.probe(port.name))
    with cardrw.open("/dev/ttyUSB0") as reader:
        reader.wait_card(timeout=30)
        for event in cardrw.card_events(reader):
            print(event)
"""
from __future__ import annotations

import ctypes
import os
import threading
from typing import TYPE_CHECKING, List, NamedTuple, Optional, Union

from . import _native
from ._errors import Error, fail

if TYPE_CHECKING:
    from ._reader import Reader

native = _native.library

_ERR_TIMEOUT = -132
_ERR_NO_READER = -141
_ERR_ADDRESS = -144
_ERR_CANCELLED = -150
# The slice of an event iterator's wait: a close that comes just before a
# wait begins is seen at the latest after it.
_EVENT_SLICE_MS = 1000


def _error(operation: str, code: int) -> Error:
    return fail(operation, code, operation)


class Port(NamedTuple):
    """A serial device: name is what to open it by, device the device itself,
    stable_name the stable link that names it (None when there is none)."""
    name: str
    device: str
    stable_name: Optional[str]


class ProbeResult(NamedTuple):
    """What probe found: the rate the reader answers at and its version text."""
    rate: int
    version: str


class CardEvent(NamedTuple):
    """A card came (present True, card_type the type chk_card gives, 0 when
    not recognised) or went (present False, card_type None)."""
    present: bool
    card_type: Optional[int]


def list_ports() -> List[Port]:
    """The machine's serial devices, stable names first; opens nothing."""
    size = 4096
    for _ in range(8):  # the list may grow between two calls
        buffer = ctypes.create_string_buffer(size)
        count = int(native.cardrw_list_ports(buffer, size))
        if count >= 0:
            break
        if count != _ERR_ADDRESS:
            raise _error("cardrw_list_ports", count)
        size = int(buffer.value or b"0") + 1024
    else:
        raise _error("cardrw_list_ports", count)
    ports = []
    for line in buffer.value.decode("utf-8", "replace").splitlines():
        name, _, detail = line.partition("\t")
        if detail and not detail.startswith("\\"):
            ports.append(Port(name, detail, name))
        else:
            ports.append(Port(name, name, None))
    return ports


def probe(path: Union[str, "os.PathLike[str]"]) -> Optional[ProbeResult]:
    """Looks for a reader on the device at path (version requests only, at
    every rate the reader can be set to; the line is put back). Returns a
    ProbeResult, or None when no reader answered."""
    rate = ctypes.c_int32()
    text = ctypes.create_string_buffer(19)
    code = int(native.cardrw_probe(os.fsencode(path), ctypes.byref(rate), text, len(text)))
    if code == _ERR_NO_READER:
        return None
    if code < 0:
        raise _error("cardrw_probe", code)
    return ProbeResult(rate.value, text.value.decode("latin-1"))


def _milliseconds(timeout: Optional[float]) -> int:
    if timeout is None:
        return -1
    if timeout < 0:
        raise ValueError("timeout must be None or at least 0 seconds")
    return min(int(timeout * 1000), 2**31 - 1)


def wait_card(handle: int, present: bool = True, timeout: Optional[float] = None) -> bool:
    """Waits until a card is in the reader (present) or the slot is empty
    (not present): True, or False when timeout seconds passed first (None:
    no limit). Raises cardrw.Error when cancelled or when the reader fails."""
    code = int(native.cardrw_wait_card(handle, 1 if present else 0, _milliseconds(timeout)))
    if code == _ERR_TIMEOUT:
        return False
    if code < 0:
        raise _error("cardrw_wait_card", code)
    return True


class CardEvents:
    """An iterator of card events on an open reader: each next() blocks until
    a card comes or goes. close() (from any thread) ends the iteration, and a
    wait in progress with it. With detect, an arrival names the card type."""

    def __init__(self, reader: Reader, detect: bool = True) -> None:
        self._reader, self._detect = reader, detect
        # The slot's state when the events were asked for: a card that comes
        # before the first next() is an event too.
        self._present = reader.card_present()
        self._closed = threading.Event()

    def __iter__(self) -> CardEvents:
        return self

    def __next__(self) -> CardEvent:
        handle = self._reader._live()
        while True:
            if self._closed.is_set():
                raise StopIteration
            code = int(native.cardrw_wait_card(handle, 0 if self._present else 1, _EVENT_SLICE_MS))
            if code == _ERR_TIMEOUT or code == _ERR_CANCELLED:
                continue
            if code < 0:
                raise _error("cardrw_wait_card", code)
            break
        self._present = not self._present
        if not self._present:
            return CardEvent(False, None)
        return CardEvent(True, int(native.chk_card(handle)) if self._detect else None)

    def close(self) -> None:
        """Ends the iteration, and a wait in progress with it (from any thread)."""
        self._closed.set()
        if self._reader.handle is not None:
            native.cardrw_cancel(self._reader.handle)

    def __enter__(self) -> CardEvents:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def card_events(reader: Reader, detect: bool = True) -> CardEvents:
    """The card events of reader, as a CardEvents iterator."""
    return CardEvents(reader, detect)
