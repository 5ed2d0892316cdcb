"""Finding readers and waiting for cards.

    for port in cardrw.list_ports():
        print(port.device, port.stable_name, cardrw.probe(port.name))
    with cardrw.open("/dev/ttyUSB0") as reader:
        reader.wait_card(timeout=30)
        for event in cardrw.card_events(reader):
            print(event)
"""
import ctypes
import threading
from typing import NamedTuple, Optional

from . import _native

native = _native.library

_ERR_TIMEOUT = -132
_ERR_NO_READER = -141
_ERR_ADDRESS = -144
_ERR_CANCELLED = -150
# The slice of an event iterator's wait: a close that comes just before a
# wait begins is seen at the latest after it.
_EVENT_SLICE_MS = 1000


def _error(operation, code):
    from . import Error  # the package defines it; imported late to avoid a cycle
    return Error(operation, code)


class Port(NamedTuple):
    """A serial device: name is what to open it by, device the device itself,
    stable_name the stable link that names it (None when there is none)."""
    name: str
    device: str
    stable_name: Optional[str]


class ProbeResult(NamedTuple):
    rate: int
    version: str


class CardEvent(NamedTuple):
    """A card came (present True, card_type the type chk_card gives, 0 when
    not recognised) or went (present False, card_type None)."""
    present: bool
    card_type: Optional[int]


def list_ports():
    """The machine's serial devices, stable names first; opens nothing."""
    size = 4096
    for _ in range(8):  # the list may grow between two calls
        buffer = ctypes.create_string_buffer(size)
        count = native.cardrw_list_ports(buffer, size)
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


def probe(path):
    """Looks for a reader on the device at path (version requests only, at
    every rate the reader can be set to; the line is put back). Returns a
    ProbeResult, or None when no reader answered."""
    rate = ctypes.c_int32()
    text = ctypes.create_string_buffer(19)
    code = native.cardrw_probe(path.encode(), ctypes.byref(rate), text, len(text))
    if code == _ERR_NO_READER:
        return None
    if code < 0:
        raise _error("cardrw_probe", code)
    return ProbeResult(rate.value, text.value.decode("latin-1"))


def _milliseconds(timeout):
    if timeout is None:
        return -1
    if timeout < 0:
        raise ValueError("timeout must be None or at least 0 seconds")
    return min(int(timeout * 1000), 2**31 - 1)


def wait_card(handle, present=True, timeout=None):
    """Waits until a card is in the reader (present) or the slot is empty
    (not present): True, or False when timeout seconds passed first (None:
    no limit). Raises cardrw.Error when cancelled or when the reader fails."""
    code = native.cardrw_wait_card(handle, 1 if present else 0, _milliseconds(timeout))
    if code == _ERR_TIMEOUT:
        return False
    if code < 0:
        raise _error("cardrw_wait_card", code)
    return True


class CardEvents:
    """An iterator of card events on an open reader: each next() blocks until
    a card comes or goes. close() (from any thread) ends the iteration, and a
    wait in progress with it. With detect, an arrival names the card type."""

    def __init__(self, reader, detect=True):
        self._reader, self._detect = reader, detect
        self._present = None
        self._closed = threading.Event()

    def __iter__(self):
        return self

    def __next__(self):
        handle = self._reader._handle()
        if self._present is None:
            self._present = self._reader.card_present()
        while True:
            if self._closed.is_set():
                raise StopIteration
            code = native.cardrw_wait_card(handle, 0 if self._present else 1, _EVENT_SLICE_MS)
            if code == _ERR_TIMEOUT or code == _ERR_CANCELLED:
                continue
            if code < 0:
                raise _error("cardrw_wait_card", code)
            break
        self._present = not self._present
        if not self._present:
            return CardEvent(False, None)
        return CardEvent(True, native.chk_card(handle) if self._detect else None)

    def close(self):
        self._closed.set()
        if self._reader.handle is not None:
            native.cardrw_cancel(self._reader.handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def card_events(reader, detect=True):
    """The card events of reader, as a CardEvents iterator."""
    return CardEvents(reader, detect)
