"""The reader: one open session with the library, its calls checked before
they are made and serialised per reader."""
from __future__ import annotations

import contextlib
import ctypes
import enum
import os
import threading
import weakref
from typing import Callable, Dict, Iterator, List, Literal, NamedTuple, Optional, Tuple, Union, overload


from . import _discovery, _native
from ._chips import Area, Chip, Code, chip as find_chip
from ._declarations import CONSTANTS, EXPORTS
from ._errors import (ERR_ACCESS_DENIED, ERR_CARD_TYPE, ERR_OK, ERR_PORT, ERR_TIMEOUT, ERR_VALUE_SHORT, NO_CARD_CODES,
                      CardLocked, CardRefused, Error, LastAttempt, NoCard, NoReader, ScriptError, Timeout, WrongCode,
                      fail)

native = _native.library

PathLike = Union[str, "os.PathLike[str]"]
Progress = Callable[[int, int], None]
Which = Literal["write", "read"]

# Card states of Reader.card_state(): bit 0 a card is in, bit 1 it is powered.
#: Reader.card_state(): no card in the reader.
CARD_NONE = CONSTANTS["CARDRW_CARD_NONE"]
#: Reader.card_state(): a card is in the reader, not powered.
CARD_PRESENT = CONSTANTS["CARDRW_CARD_PRESENT"]
#: Reader.card_state(): powered, but no card (a state the reader may report).
CARD_POWERED = CONSTANTS["CARDRW_CARD_POWERED"]
#: Reader.card_state(): a card is in the reader and powered.
CARD_PRESENT_POWERED = CONSTANTS["CARDRW_CARD_PRESENT_POWERED"]

#: The line rates a reader can be set to, in bit/s.
RATES = (1200, 2400, 4800, 9600, 19200, 28800, 38400, 57600, 115200)

# The reader's user memory and serial number.
MEMORY_SIZE = 384
SERIAL_SIZE = 16
_INT32 = (-(1 << 31), (1 << 31) - 1)
# The longest command APDU a T=1-layout block of the exports carries.
MAX_APDU = 250 - 4
# Flash transfers go in pieces of this many pages, for the progress callback
# and so that a failure says how far the transfer came.
_PAGES_PER_PIECE = 16

# Opening maps a path to a port number, a process-wide setting: one open
# (or rate search) at a time.
_open_lock = threading.Lock()


class CardType(enum.Enum):
    """The kind of card in the reader, as Reader.detect() finds it. The value
    is the chip's name for the memory calls ("sle4442"), "cpu" for a
    microprocessor card and "none" when nothing was recognised; code is the
    number chk_card gives (None for the kinds only the package finds)."""

    NONE = "none"
    CPU = "cpu"
    AT24C01A = "24c01a"
    AT24C02 = "24c02"
    AT24C04 = "24c04"
    AT24C08 = "24c08"
    AT24C16 = "24c16"
    AT24C32 = "24c32"
    AT24C64 = "24c64"
    AT45D041 = "45d041"
    SSF1101 = "ssf1101"
    SLE4442 = "sle4442"  # also an SLE4432
    C2042 = "2042"
    SLE4428 = "sle4428"
    SLE4404 = "sle4404"
    SLE4406 = "sle4406"
    AT88SC102 = "102"  # also an AT88SC101 that answers as one
    AT88SC1604 = "1604"
    AT88SC1604B = "1604b"  # also an AT88SC1604C
    AT88SC1608 = "1608"
    AT93C46A = "93c46a"
    AT93C46 = "93c46"
    AT93C57 = "93c57"
    AT93C66 = "93c66"

    @property
    def code(self) -> Optional[int]:
        """The chk_card number of this type, None where chk_card never names it."""
        key = "CARDRW_TYPE_" + ("2042" if self is CardType.C2042 else self.name)
        return CONSTANTS.get(key)

    @property
    def chip(self) -> Optional[Chip]:
        """The chip to name in the memory calls, None for NONE and CPU."""
        return None if self in (CardType.NONE, CardType.CPU) else find_chip(self.value)


def _card_type_of(code: int) -> CardType:
    for t in CardType:
        if t.code == code:
            return t
    return CardType.NONE


# ---- Numbers --------------------------------------------------------------

def _integer(what: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    return value


def _in_range(what: str, value: object, low: int, high: int, limit: str = "") -> int:
    v = _integer(what, value)
    if not low <= v <= high:
        raise ValueError(f"{what} {v} is out of range: it takes {low} to {high}{limit}")
    return v


def _data(what: str, data: object) -> bytes:
    if isinstance(data, str) or not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"{what} must be bytes, not {type(data).__name__}")
    return bytes(data)


def _in_buffer(data: bytes) -> "ctypes.Array[ctypes.c_uint8]":
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))


def _out_buffer(size: int) -> "ctypes.Array[ctypes.c_uint8]":
    return (ctypes.c_uint8 * max(size, 1))()


_OPERATION_WORDS = {"read": "a read", "write": "a write", "erase": "an erase"}


def _check_place(chip: Chip, operation: str, areas: Tuple[Area, ...], zone: Optional[int], address: object,
                 length: object) -> Tuple[int, int]:
    """Checks a place and length of a ranged operation against the chip's
    limits; returns (zone index, address)."""
    a = _integer("address", address)
    n = _integer("length", length)
    z = 0
    if chip.zoned:
        last_zone = len(chip.zones) - 1
        sizes = ", ".join(str(s) for s in chip.zones)
        if zone is None:
            raise ValueError(f"the {chip.label} takes a zone: zone=0 to {last_zone} (of {sizes} {chip.unit}s)")
        z = _integer("zone", zone)
        if not 0 <= z <= last_zone:
            raise ValueError(f"zone {z} is out of range: the {chip.label} has zones 0 to {last_zone}")
    elif zone is not None:
        raise ValueError(f"the {chip.label} has no zones: give a plain address")
    if n < 1:
        raise ValueError(f"length {n}: {_OPERATION_WORDS[operation]} takes at least 1 {chip.unit}")
    area = areas[z]
    whole = area.end == (chip.zones[z] if chip.zoned else chip.size) and area.first == 0
    where = f"zone {z} of the {chip.label}" if chip.zoned else f"the {chip.label}"
    if area.refuses_start(a):
        if whole and a >= area.end:
            if chip.zoned:
                raise ValueError(f"address {a} is past the end of {where} ({chip.units(area.end)})")
            raise ValueError(f"address {a} is past the end of the {chip.label}'s {chip.units(area.end)}")
        gap = f" but not {area.gap[0]} to {area.gap[1]}" if area.gap else ""
        raise ValueError(f"address {a} is out of range: {_OPERATION_WORDS[operation]} of {where} starts at "
                         f"{area.first} to {area.last}{gap}")
    if a + n > area.end:
        if whole and not chip.zoned:
            raise ValueError(f"address {a} + length {n} is past the end of the {chip.label}'s "
                             f"{chip.units(area.end)}")
        raise ValueError(f"address {a} + length {n} runs past {area.end}, the end {_OPERATION_WORDS[operation]} "
                         f"from {where} may reach")
    return z, a


def _flash_place(chip: Chip, address: object, length: object, page: Optional[int]) -> int:
    """The absolute byte address of a place on a paged chip, checked."""
    pages = chip.size // chip.page_size
    a = _integer("address", address)
    if page is not None:
        p = _in_range("page", page, 0, pages - 1, f" (the {chip.label} has {pages} pages)")
        if not 0 <= a < chip.page_size:
            raise ValueError(f"offset {a} is out of range: a page of the {chip.label} has {chip.page_size} bytes")
        a += p * chip.page_size
    _check_place(chip, "read", chip.read, None, a, length)
    return a


def _args(name: str, values: Dict[str, int], pointer: object) -> List[object]:
    """The arguments of an export after the handle, by its parameters' names."""
    roles = {"zone": "zone", "index": "zone", "page": "zone", "address": "address", "offset": "address",
             "length": "length", "count": "length", "which": "which"}
    out: List[object] = []
    for c_type, param in EXPORTS[name][1][1:]:
        out.append(pointer if c_type.endswith("*") else values[roles[param]])
    return out


def _code_zone(chip: Chip, code: Code, zone: Optional[int], kind: str) -> Optional[int]:
    if not code.zones:
        if zone is not None:
            raise ValueError(f"the {chip.label} has one {kind}: give no zone")
        return None
    if zone is None:
        if code.default_zone is None:
            raise ValueError(f"the {chip.label} has {kind}s in zones {_span(code.zones)}: give zone=")
        return code.default_zone
    z = _integer("zone", zone)
    if z not in code.zones:
        raise ValueError(f"zone {z} is out of range: the {chip.label} has {kind}s in zones {_span(code.zones)}")
    return z


def _span(zones: Tuple[int, ...]) -> str:
    return f"{zones[0]} to {zones[-1]}" if len(zones) > 2 else " and ".join(map(str, zones))


# The export prefixes of a security code's functions, and their erase-code twins.
_ERASE_PREFIX = {"csc": "cesc", "wsc": "wesc", "rsc": "resc", "rsct": "resct"}


class _CodeTarget(NamedTuple):
    """One code of a chip: the chip's code or erase code, in a zone (or the
    card's one), the write code or the read code (which 0 or 1)."""

    chip: Chip
    spec: Code
    zone: Optional[int]
    which: int
    erase: bool

    @property
    def kind(self) -> str:
        return "erase code" if self.erase else "code"

    @property
    def length(self) -> int:
        return self.spec.length_of(self.zone)

    @property
    def what(self) -> str:
        """The code in messages: "the SLE4442's code", "the AT88SC1608's read code 3"."""
        if _has_which(self.chip, self.erase):
            return f"the {self.chip.label}'s {'read' if self.which else 'write'} code {self.zone}"
        return f"the {self.chip.label}'s {self.kind}" + (f" of zone {self.zone}" if self.zone is not None else "")

    @property
    def card_reason(self) -> str:
        return f"the {self.chip.label} takes a new {self.kind} after the old one was presented"

    def export(self, prefix: str) -> str:
        return f"{_ERASE_PREFIX[prefix] if self.erase else prefix}_{self.chip.suffix}"

    def checked(self, code: object) -> bytes:
        raw = _data("the code", code)
        if len(raw) != self.length:
            raise ValueError(f"{self.what} is {self.length} bytes; {len(raw)} given")
        return raw


def _has_which(c: Chip, erase: bool) -> bool:
    return any(p == "which" for _t, p in EXPORTS[f"{'cesc' if erase else 'csc'}_{c.suffix}"][1])


def _code_target(chip: str, zone: Optional[int], which: str, erase: bool) -> _CodeTarget:
    c = find_chip(chip)
    spec = c.erase_code if erase else c.code
    kind = "erase code" if erase else "security code"
    if spec is None:
        raise ValueError(f"the {c.label} has no {kind}")
    z = _code_zone(c, spec, zone, kind)
    if which not in ("write", "read"):
        raise ValueError(f"which is 'write' or 'read', not {which!r}")
    if which == "read" and not _has_which(c, erase):
        raise ValueError(f"the {c.label} has no read code: which='read' is the AT88SC1608's")
    return _CodeTarget(c, spec, z, 0 if which == "write" else 1, erase)


def _atr_length(atr: bytes) -> int:
    """The length of an answer to reset by its own structure (ISO/IEC 7816-3):
    TS, T0, the interface bytes T0 and each TDi announce, the historical
    bytes, and TCK when a protocol other than T=0 is offered."""
    if len(atr) < 2:
        return len(atr)
    n, y, k = 2, atr[1] >> 4, atr[1] & 0x0F
    check = False
    while True:
        count = bin(y).count("1")
        td = n + count - 1 if y & 0x8 else None
        n += count
        if td is None or td >= len(atr):
            break
        y = atr[td] >> 4
        if atr[td] & 0x0F:
            check = True
    return min(len(atr), n + k + (1 if check else 0))


def _open_failure(operation: str, code: int, where: str, rate: int) -> Error:
    """The exception for a failed open, with the system's reason."""
    text = ctypes.create_string_buffer(256)
    reason_kind = int(native.cardrw_open_failure(text, len(text)))
    system = text.value.decode(errors="replace") or None
    what = f"opening the reader on {where}"
    if code in (ERR_PORT, ERR_ACCESS_DENIED) and reason_kind != CONSTANTS["CARDRW_OPEN_NONE"]:
        words = {CONSTANTS["CARDRW_OPEN_MISSING"]: system or "no such device",
                 CONSTANTS["CARDRW_OPEN_DENIED"]: "permission denied (is the user in the dialout group?)",
                 CONSTANTS["CARDRW_OPEN_BUSY"]: f"{where} is in use by another program"}
        reason = f"cannot open {where}: " + words.get(reason_kind, system or "the system refused it")
        return NoReader(operation, code, what, reason, system)
    if code == ERR_TIMEOUT:
        return Timeout(operation, code, what,
                       f"no reader answered in time at {rate} bit/s (cardrw.find_rate finds the reader's rate)")
    if code in NO_CARD_CODES:
        return NoCard(operation, code, what, "no card in the reader")
    error = fail(operation, code, what)
    if isinstance(error, NoReader) and code not in (ERR_PORT, ERR_ACCESS_DENIED):
        return NoReader(operation, code, what,
                        f"no reader answered at {rate} bit/s (cardrw.find_rate finds the reader's rate)")
    return error


def _device(path: Optional[PathLike]) -> Optional[str]:
    if path is None:
        return None
    name = os.fspath(path)
    if not isinstance(name, str) or not name:
        raise ValueError(f"a device path is a non-empty str or path, not {path!r}")
    return name


@contextlib.contextmanager
def _on_port(path: Optional[PathLike], port: int) -> Iterator[str]:
    """Names path as port's device (when given) for the calls inside, under
    the lock that keeps other openings off the port's name; yields the text
    that names the device in messages."""
    name = _device(path)
    where = name if name is not None else f"port {port}"
    with _open_lock:
        if name is not None:
            mapped = int(native.cardrw_set_port_path(port, os.fsencode(name)))
            if mapped != ERR_OK:
                raise fail("cardrw_set_port_path", mapped, f"naming the device {where}")
        try:
            yield where
        finally:
            if name is not None:
                native.cardrw_set_port_path(port, None)


def _open_handle(path: Optional[PathLike], port: int, rate: int) -> int:
    with _on_port(path, port) as where:
        handle = int(native.ic_init(port, rate))
        if handle < 0:
            raise _open_failure("ic_init", handle, where, rate)
    return handle


def find_rate(path: Optional[PathLike] = None, port: int = 0) -> int:
    """The rate in bit/s at which the reader on path (or on port's default
    device when path is None) answers, by the library's search over RATES.
    Nothing stays open. Raises NoReader when nothing answers at any rate."""
    p = _in_range("port", port, 0, 19)
    with _on_port(path, p) as where:
        rate = int(native.chk_baud(p))
        if rate < 0:
            error = _open_failure("chk_baud", rate, where, 0)
            if isinstance(error, (Timeout, NoReader)) and error.system_reason is None:
                error = NoReader("chk_baud", rate, f"looking for the reader's rate on {where}",
                                 "no reader answered at any rate")
            raise error
    return rate


def _close_quietly(handle: int) -> None:
    native.ic_exit(handle)


class Reader:
    """An open reader. Use it in a with statement, or call close(); a Reader
    that is dropped is closed by its finaliser. One call at a time runs per
    reader: calls from several threads take turns (the library's session
    works the same way), so a Reader may be shared by threads, and an
    asyncio program runs its calls in a worker thread
    (await asyncio.to_thread(reader.read, "sle4442", 0, 32)).

    Every number is checked before anything is sent: a place or length
    outside the chip's memory, a zone, page, slot or rate the chip or the
    reader does not have raises ValueError naming the limit. A failure of the
    library raises a cardrw.Error of its kind (NoCard, WrongCode, ...)."""

    path: Optional[str]
    port: int
    rate: int

    def __init__(self, path: Optional[PathLike], rate: int = 9600, port: int = 0) -> None:
        self.path = _device(path)
        self.port = _in_range("port", port, 0, 19)
        self.rate = _rate(rate)
        self._lock = threading.RLock()
        self._handle: Optional[int] = None
        self._sequence: Dict[int, int] = {}
        handle = _open_handle(path, self.port, self.rate)
        self._handle = handle
        self._finalizer = weakref.finalize(self, _close_quietly, handle)

    # ---- The session ------------------------------------------------------

    @property
    def handle(self) -> Optional[int]:
        """The library's device handle, None once the reader is closed."""
        return self._handle

    @property
    def closed(self) -> bool:
        """True once the reader is closed."""
        return self._handle is None

    def close(self) -> None:
        """Closes the reader (after a call of another thread that is under
        way); closing again does nothing."""
        with self._lock:
            if self._handle is None:
                return
            handle, self._handle = self._handle, None
            self._finalizer.detach()
            code = int(native.ic_exit(handle))
        if code < 0:
            raise fail("ic_exit", code, "closing the reader")

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<cardrw.Reader {self.path or f'port {self.port}'} at {self.rate} bit/s, {state}>"

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("the reader is closed")
        return self._handle

    def _call(self, what: str, operation: str, *args: object, card_reason: Optional[str] = None) -> int:
        """Calls an export with the handle and args under the reader's lock;
        raises the Error of its kind when it returns a negative code."""
        with self._lock:
            code = int(getattr(native, operation)(self._live(), *args))
        if code < 0:
            raise fail(operation, code, what, card_reason)
        return code

    # ---- The reader itself --------------------------------------------------

    def version(self) -> str:
        """The reader's version text."""
        text = ctypes.create_string_buffer(18)
        self._call("reading the reader's version", "srd_ver", 18, text)
        return text.raw.rstrip(b"\0").decode("latin-1")

    def card_state(self) -> int:
        """CARD_NONE, CARD_PRESENT, CARD_POWERED or CARD_PRESENT_POWERED."""
        state = ctypes.c_int16()
        self._call("reading the card state", "get_status", ctypes.byref(state))
        return state.value

    def card_present(self) -> bool:
        """True while a card is in the reader."""
        return bool(self.card_state() & CARD_PRESENT)

    def wait_card(self, present: bool = True, timeout: Optional[float] = None) -> bool:
        """Waits until a card is in the reader (present) or the slot is empty
        (not present): True, or False when timeout seconds passed first (None:
        no limit). Other calls on this reader wait for it to end; a
        CardEvents' close() from another thread ends it."""
        with self._lock:
            return _discovery.wait_card(self._live(), present, timeout)

    def beep(self, units: int = 10) -> None:
        """Sounds the buzzer for units x 10 ms (0 to 255)."""
        self._call("sounding the buzzer", "dv_beep", _in_range("beep length (units of 10 ms)", units, 0, 255))

    def set_rate(self, rate: int) -> None:
        """Switches the reader to rate bit/s (one of RATES) and reopens the
        line at it. The reader keeps the rate: open it at this rate later."""
        r = _rate(rate)
        with self._lock:
            self._call(f"switching the reader to {r} bit/s", "set_baud", r)
            handle = self._live()
            self._handle = None
            self._finalizer.detach()
            native.ic_exit(handle)
            self._handle = _open_handle(self.path, self.port, r)
            self.rate = r
            self._finalizer = weakref.finalize(self, _close_quietly, self._handle)

    # ---- Reader memory, serial number and value counter ---------------------

    def read_memory(self, address: int, length: int) -> bytes:
        """length bytes of the reader's 384 bytes of user memory from address."""
        a, n = _memory_range(address, length)
        out = _out_buffer(n)
        self._call(f"reading {n} bytes of reader memory at {a}", "srd_eeprom", a, n, out)
        return bytes(out)[:n]

    def write_memory(self, address: int, data: bytes) -> None:
        """Writes data to the reader's user memory from address."""
        raw = _data("data", data)
        a, n = _memory_range(address, len(raw))
        self._call(f"writing {n} bytes of reader memory at {a}", "swr_eeprom", a, n, _in_buffer(raw))

    def serial_number(self) -> bytes:
        """The reader's 16-byte serial number."""
        out = _out_buffer(SERIAL_SIZE)
        self._call("reading the serial number", "srd_snr", SERIAL_SIZE, out)
        return bytes(out)[:SERIAL_SIZE]

    def write_serial_number(self, number: bytes) -> None:
        """Writes the reader's serial number (16 bytes); the library reads it back."""
        raw = _data("the serial number", number)
        if len(raw) != SERIAL_SIZE:
            raise ValueError(f"the serial number is {SERIAL_SIZE} bytes; {len(raw)} given")
        self._call("writing the serial number", "swr_snr", SERIAL_SIZE, _in_buffer(raw))

    def counter(self) -> int:
        """The reader's 32-bit value counter."""
        value = ctypes.c_int32()
        self._call("reading the value counter", "val_read", ctypes.byref(value))
        return value.value

    def set_counter(self, value: int) -> None:
        """Sets the value counter (-2147483648 to 2147483647)."""
        self._call("setting the value counter", "val_set", _in_range("counter value", value, *_INT32))

    def increment_counter(self, amount: int) -> None:
        """Adds amount (0 to 2147483647) to the value counter; it wraps."""
        self._call("incrementing the value counter", "val_inc", _in_range("counter amount", amount, 0, _INT32[1]))

    def decrement_counter(self, amount: int) -> None:
        """Takes amount (0 to 2147483647) from the value counter; Error when
        it would go below 0 (nothing changes then)."""
        n = _in_range("counter amount", amount, 0, _INT32[1])
        with self._lock:
            code = int(native.val_dec(self._live(), n))
        if code == ERR_VALUE_SHORT:
            raise Error("val_dec", code, f"taking {n} from the value counter", "the counter would go below 0")
        if code < 0:
            raise fail("val_dec", code, f"taking {n} from the value counter")

    # ---- Memory cards ---------------------------------------------------------

    def read(self, chip: str, address: int, length: int, *, zone: Optional[int] = None, page: Optional[int] = None,
             progress: Optional[Progress] = None) -> bytes:
        """length units of the card from address, as bytes (units are bytes;
        16-bit words on the 93c46a, two bytes each).

        Zoned chips (102, the 1604 family, 1608) take zone=, and address is
        inside the zone. Paged flash chips (45d041, ssf1101) take a flat byte
        address (the whole card is read(chip, 0, chip's size)), or page= and
        address as the offset in it; long transfers go in pieces, and
        progress(done, total) is called after each (bytes)."""
        c = find_chip(chip)
        if c.page_size:
            _no_zone(c, zone)
            return self._flash(c, address, length, page, None, progress)
        if page is not None:
            raise ValueError(f"the {c.label} has no pages: give a plain address")
        z, a = _check_place(c, "read", c.read, zone, address, length)
        n = int(length)
        out = _out_buffer(n * c.unit_bytes)
        name = f"srd_{c.suffix}"
        what = f"reading {c.units(n)} at {_place(c, z, a)} of the {c.label}"
        self._call(what, name, *_args(name, {"zone": z, "address": a, "length": n}, out))
        if progress:
            progress(n * c.unit_bytes, n * c.unit_bytes)
        return bytes(out)[:n * c.unit_bytes]

    def write(self, chip: str, address: int, data: bytes, *, zone: Optional[int] = None, page: Optional[int] = None,
              progress: Optional[Progress] = None) -> None:
        """Writes data (bytes; whole words of 2 bytes on the 93c46a) to the
        card from address; zone, page and progress as for read. Chips with a
        security code take writes after present_code."""
        c = find_chip(chip)
        raw = _data("data", data)
        if len(raw) % c.unit_bytes:
            raise ValueError(f"the {c.label} takes whole {c.unit}s of {c.unit_bytes} bytes; {len(raw)} given")
        n = len(raw) // c.unit_bytes
        if c.page_size:
            _no_zone(c, zone)
            self._flash(c, address, n, page, raw, progress)
            return
        if page is not None:
            raise ValueError(f"the {c.label} has no pages: give a plain address")
        z, a = _check_place(c, "write", c.write, zone, address, n)
        name = f"swr_{c.suffix}"
        what = f"writing {c.units(n)} at {_place(c, z, a)} of the {c.label}"
        self._call(what, name, *_args(name, {"zone": z, "address": a, "length": n}, _in_buffer(raw)),
                   card_reason=_needs_code(c))
        if progress:
            progress(len(raw), len(raw))

    def erase(self, chip: str, address: int, length: int, *, zone: Optional[int] = None) -> None:
        """Erases length bytes of the card from address (zone as for read)."""
        c = find_chip(chip)
        if c.erase is None:
            raise ValueError(f"the {c.label} has no erase function" + (" (see erase_all)" if c.erase_all else ""))
        z, a = _check_place(c, "erase", c.erase, zone, address, length)
        n = int(length)
        name = f"ser_{c.suffix}"
        what = f"erasing {c.units(n)} at {_place(c, z, a)} of the {c.label}"
        self._call(what, name, *_args(name, {"zone": z, "address": a, "length": n}, None),
                   card_reason=_needs_code(c))

    def erase_all(self, chip: str) -> None:
        """Erases the whole card (the AT93C chips and the SSF1101)."""
        c = find_chip(chip)
        if not c.erase_all:
            raise ValueError(f"the {c.label} has no erase-all function")
        self._call(f"erasing the whole {c.label}", f"eral_{c.suffix}")

    def _flash(self, c: Chip, address: int, length: int, page: Optional[int], data: Optional[bytes],
               progress: Optional[Progress]) -> bytes:
        start = _flash_place(c, address, length, page)
        total = int(length)
        out = bytearray(total if data is None else 0)
        piece = _PAGES_PER_PIECE * c.page_size
        name = f"{'srd' if data is None else 'swr'}_{c.suffix}"
        with self._lock:
            done = 0
            while done < total:
                at = start + done
                n = min(piece - at % piece, total - done)  # pieces end on a piece boundary
                p, offset = divmod(at, c.page_size)
                if data is None:
                    buffer = (ctypes.c_uint8 * n).from_buffer(out, done)
                else:
                    buffer = _in_buffer(data[done:done + n])
                what = (f"{'reading' if data is None else 'writing'} {c.units(n)} at page {p}, offset {offset} of "
                        f"the {c.label} ({done} of {total} bytes done)")
                self._call(what, name, p, offset, n, buffer)
                del buffer  # a view into out must go before out can be resized or freed
                done += n
                if progress:
                    progress(done, total)
        return bytes(out)

    # ---- Codes -----------------------------------------------------------------

    def present_code(self, chip: str, code: bytes, *, zone: Optional[int] = None, which: Which = "write",
                     last_attempt: bool = False) -> None:
        """Presents the card's security code, once. A wrong code costs an
        attempt on a real card, so nothing is ever repeated: the attempt
        counter is read first (CardLocked, and nothing presented, when it is
        0; LastAttempt, and nothing presented, when it is 1 and last_attempt
        is not True, as a wrong code then locks the card), and after a
        refusal (WrongCode with attempts_left).

        zone: the code's zone on the 1604 family (0 to 4, default 0, the
        issuer's code) and its code set on the 1608 (0 to 7, default 7, the
        secure code), whose which= is "write" (the default) or "read"."""
        self._present(chip, code, zone, which, erase=False, last_attempt=last_attempt)

    def present_erase_code(self, chip: str, code: bytes, *, zone: Optional[int] = None,
                           last_attempt: bool = False) -> None:
        """Presents the card's erase code, once, as present_code does (the
        SLE4404, AT88SC101; the AT88SC102 in zone 1 or 2, the 1604 family in
        zones 1 to 4), with one attempt left only when last_attempt is True."""
        self._present(chip, code, zone, "write", erase=True, last_attempt=last_attempt)

    def change_code(self, chip: str, code: bytes, *, zone: Optional[int] = None, which: Which = "write") -> None:
        """Writes a new security code (after the old one was presented); zone
        and which as for present_code."""
        self._write_code(_code_target(chip, zone, which, erase=False), code)

    def change_erase_code(self, chip: str, code: bytes, *, zone: Optional[int] = None) -> None:
        """Writes a new erase code; zone as for present_erase_code."""
        self._write_code(_code_target(chip, zone, "write", erase=True), code)

    def read_code(self, chip: str, *, zone: Optional[int] = None, which: Which = "write") -> bytes:
        """The security code as the card gives it (most chips show it only
        after it was presented)."""
        return self._read_code(_code_target(chip, zone, which, erase=False))

    def read_erase_code(self, chip: str, *, zone: Optional[int] = None) -> bytes:
        """The erase code as the card gives it."""
        return self._read_code(_code_target(chip, zone, "write", erase=True))

    def attempts(self, chip: str, *, zone: Optional[int] = None, which: Which = "write") -> int:
        """The attempts left for the security code (its error counter's set
        bits); zone and which as for present_code."""
        return self._counter(_code_target(chip, zone, which, erase=False))

    def erase_attempts(self, chip: str, *, zone: Optional[int] = None) -> int:
        """The attempts left for the erase code."""
        return self._counter(_code_target(chip, zone, "write", erase=True))

    def _code_call(self, t: "_CodeTarget", prefix: str, what: str, pointer: object) -> None:
        name = t.export(prefix)
        self._call(what, name, *_args(name, {"zone": t.zone or 0, "length": t.length, "which": t.which}, pointer),
                   card_reason=t.card_reason if prefix in ("wsc", "wesc") else None)

    def _counter(self, t: "_CodeTarget") -> int:
        if not t.spec.has_counter(t.zone):
            raise ValueError(f"the {t.chip.label} has no readable attempt counter for zone {t.zone}'s "
                             f"{t.kind}")
        name = t.export("rsct")
        what = f"reading the attempt counter of {t.what}"
        if EXPORTS[name][1][-1][0] == "uint8_t *":  # a counter byte: each set bit is an attempt left
            byte = _out_buffer(1)
            self._call(what, name, *_args(name, {"zone": t.zone or 0, "length": 1, "which": t.which}, byte))
            return bin(byte[0]).count("1")
        counter = ctypes.c_int16()
        self._call(what, name, *_args(name, {"zone": t.zone or 0}, ctypes.byref(counter)))
        return counter.value

    def _present(self, chip: str, code: bytes, zone: Optional[int], which: Which, erase: bool,
                 last_attempt: bool) -> None:
        t = _code_target(chip, zone, which, erase)
        raw = t.checked(code)
        what = f"presenting {t.what}"
        name = t.export("csc")
        counted = t.spec.has_counter(t.zone)
        with self._lock:
            before = self._counter(t) if counted else None
            if before == 0:
                raise CardLocked(t.export("rsct"), ERR_OK, what)
            if before == 1 and last_attempt is not True:
                raise LastAttempt(t.export("rsct"), what)
            result = int(getattr(native, name)(self._live(), *_args(
                name, {"zone": t.zone or 0, "length": t.length, "which": t.which}, _in_buffer(raw))))
            if result >= 0:
                return
            error = fail(name, result, what)
            if type(error) is not CardRefused:  # the line or the reader, not the card's verdict
                raise error
            left = self._counter(t) if counted else None
        if left == 0:
            raise CardLocked(name, result, what)
        raise WrongCode(name, result, what, left)

    def _write_code(self, t: "_CodeTarget", code: bytes) -> None:
        self._code_call(t, "wsc", f"writing {t.what}", _in_buffer(t.checked(code)))

    def _read_code(self, t: "_CodeTarget") -> bytes:
        out = _out_buffer(t.length)
        self._code_call(t, "rsc", f"reading {t.what}", out)
        return bytes(out)[:t.length]

    # ---- Detection -----------------------------------------------------------

    @overload
    def detect(self) -> CardType: ...

    @overload
    def detect(self, chip: str) -> bool: ...

    def detect(self, chip: Optional[str] = None) -> Union[CardType, bool]:
        """Without a chip: the kind of card in the reader, a CardType. A reset
        comes first, as the PC/SC driver does it: a card that answers it is a
        microprocessor card (CardType.CPU); otherwise the library's detection
        (chk_card), then the AT88SC1608's and the AT93C66's own tests, which
        chk_card leaves out. NoCard when the reader holds no card;
        CardType.NONE when nothing is recognised (also an SLE4418, which has
        no identification). The AT93C and AT24C tests write a byte and put
        it back.

        With a chip: True when the card is that chip (its chk_ function),
        False when it is not (the SLE4418's takes any card)."""
        if chip is not None:
            c = find_chip(chip)
            name = f"chk_{c.suffix}"
            with self._lock:
                code = int(getattr(native, name)(self._live()))
            if code == ERR_CARD_TYPE:
                return False
            if code < 0:
                raise fail(name, code, f"detecting the {c.label}")
            return True
        with self._lock:
            if not self.card_present():
                raise NoCard("get_status", NO_CARD_CODES[0], "detecting the card", "no card in the reader")
            atr = _out_buffer(256)
            if int(native.cpu_reset(self._live(), atr)) == ERR_OK and atr[0] in (0x3B, 0x3F):
                self._sequence[0] = 0
                return CardType.CPU
            found = _card_type_of(int(native.chk_card(self._live())))
            if found is CardType.NONE:
                for extra, kind in (("chk_1608", CardType.AT88SC1608), ("chk_93c66", CardType.AT93C66)):
                    native.turn_off(self._live())
                    if int(getattr(native, extra)(self._live())) == ERR_OK:
                        return kind
                native.turn_off(self._live())
            return found

    # ---- Microprocessor cards and SAMs ---------------------------------------

    def atr(self, slot: int = 0) -> bytes:
        """Resets the card in slot (0 the card slot, 1 to 3 the SAM slots)
        and returns its answer to reset."""
        s = _in_range("slot", slot, 0, 3, " (0 the card slot, 1 to 3 the SAM slots)")
        with self._lock:
            if s == 0:
                out = _out_buffer(256)
                self._call("resetting the card in the card slot", "cpu_reset", out)
                self._sequence[0] = 0
                atr = bytes(out)[:255]
                return atr[:_atr_length(atr)]
            length = ctypes.c_int16()
            out = _out_buffer(256)
            self._call(f"resetting the SAM in slot {s}", "sam_slt_reset", s, ctypes.byref(length), out)
            self._sequence[s] = 0
            return bytes(out)[:max(0, min(length.value, 255))]

    def reset_card(self) -> bytes:
        """Resets the card in the card slot; returns its answer to reset (atr(0))."""
        return self.atr(0)

    def apdu(self, command: bytes, *, slot: int = 0) -> Tuple[bytes, int]:
        """Sends a command APDU (4 to 246 bytes) to the card in slot (0 the
        card slot, 1 to 3 the SAM slots) in a T=1-layout block; returns
        (data, sw) with sw = SW1 SW2 as one number (0x9000). 61xx and 6Cxx
        answers are followed up by the library."""
        raw = _data("the command APDU", command)
        s = _in_range("slot", slot, 0, 3, " (0 the card slot, 1 to 3 the SAM slots)")
        if not 4 <= len(raw) <= MAX_APDU:
            raise ValueError(f"a command APDU has 4 to {MAX_APDU} bytes; {len(raw)} given")
        where = "the card" if s == 0 else f"the SAM in slot {s}"
        with self._lock:
            pcb = self._sequence.get(s, 0)
            block = bytes([0x00, pcb, len(raw)]) + raw
            lrc = 0
            for b in block:
                lrc ^= b
            block += bytes([lrc])
            response = _out_buffer(260)
            what = f"sending an APDU to {where}"
            if s == 0:
                self._call(what, "cpu_protocol", len(block), _in_buffer(block), response)
            else:
                length = ctypes.c_int16()
                self._call(what, "sam_slt_protocol", s, len(block), _in_buffer(block), ctypes.byref(length),
                           response)
            # The next I-block's sequence bit follows the card's last one.
            self._sequence[s] = (response[1] & 0x40) ^ 0x40
        inf = bytes(response[3:3 + response[2]])
        if len(inf) < 2:
            raise Error("cpu_protocol" if s == 0 else "sam_slt_protocol", -143, what,
                        "the card's answer has no status word")
        return inf[:-2], inf[-2] << 8 | inf[-1]

    # ---- Scripts ----------------------------------------------------------------

    def run_script(self, path: PathLike) -> None:
        """Runs the script at path with this reader, in the current directory
        (its scratch files live there). Raises ScriptError with the failing
        block's index when a block fails."""
        failed = ctypes.c_int16(0)
        with self._lock:
            code = int(native.exp_dis(self._live(), os.fsencode(path), ctypes.byref(failed)))
        if code != 0:
            raise ScriptError(code, failed.value, os.fspath(path))


def _rate(rate: object) -> int:
    r = _integer("rate", rate)
    if r not in RATES:
        raise ValueError(f"rate {r} is not one of the reader's rates: " + " ".join(map(str, RATES)))
    return r


def _memory_range(address: object, length: object) -> Tuple[int, int]:
    a = _in_range("address", address, 0, MEMORY_SIZE - 1, f" (the reader's {MEMORY_SIZE} bytes of user memory)")
    n = _integer("length", length)
    if n < 1:
        raise ValueError(f"length {n}: the reader's memory takes at least 1 byte")
    if a + n > MEMORY_SIZE:
        raise ValueError(f"address {a} + length {n} is past the end of the reader's {MEMORY_SIZE} bytes of user "
                         "memory")
    return a, n


def _no_zone(c: Chip, zone: Optional[int]) -> None:
    if zone is not None:
        raise ValueError(f"the {c.label} has pages, not zones: give page= (or a flat address)")


def _place(c: Chip, zone: int, address: int) -> str:
    byte_address = address * c.unit_bytes
    return f"zone {zone}, 0x{byte_address:04X}" if c.zoned else f"0x{byte_address:04X}"


def _needs_code(c: Chip) -> Optional[str]:
    return f"the {c.label} takes this after its code was presented (present_code)" if c.code else None


def open(path: Optional[PathLike], rate: int = 9600, port: int = 0) -> Reader:  # noqa: A001 - like io.open
    """Opens the reader on a device path (for instance /dev/ttyUSB0) at rate
    bit/s (one of RATES; find_rate finds the reader's). path=None opens
    port's default device (port 0 = COM1, /dev/ttyS0). NoReader or Timeout
    when it cannot be reached, with the system's reason where the device
    could not be opened."""
    return Reader(path, rate=rate, port=port)

