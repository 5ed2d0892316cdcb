"""cardrw: a contact smart-card reader/writer on a serial port, from Python.

    import cardrw
    with cardrw.open("/dev/ttyUSB0", rate=9600) as reader:
        data = reader.read("sle4442", 0, 32)

Every failure raises cardrw.Error. cardrw.native is the library itself, with
every export declared (argument and result types from the header's list).
"""
import ctypes
import os
import re
import types

from . import _discovery, _native
from ._discovery import CardEvent, CardEvents, Port, ProbeResult, card_events, list_ports, probe
from ._native import TraceEvent

__all__ = ["Error", "ScriptError", "Reader", "open", "strerror", "version", "set_trace", "native", "TraceEvent",
           "CARD_NONE", "CARD_PRESENT", "CARD_POWERED", "CARD_PRESENT_POWERED",
           "list_ports", "probe", "card_events", "CardEvents", "CardEvent", "Port", "ProbeResult"]

native = _native.library

# Card states of Reader.card_state(): bit 0 a card is in, bit 1 it is powered.
CARD_NONE, CARD_PRESENT, CARD_POWERED, CARD_PRESENT_POWERED = 0, 1, 2, 3

_HANDLE_LIMIT = 1 << 31


def strerror(code):
    """The library's text for a result code: its err_ name and meaning."""
    return native.cardrw_strerror(code).decode()


def version():
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return native.cardrw_version().decode()


class Error(Exception):
    """A call of the library failed: code is the result code, name its err_
    name (or "reader status 0x.."), meaning the rest of the library's text."""

    def __init__(self, operation, code):
        text = strerror(code)
        name, _, meaning = text.partition(": ")
        self.operation, self.code, self.name, self.meaning = operation, code, name, meaning
        super().__init__(f"{operation} failed: {code} ({text})")


class ScriptError(Error):
    """A script run failed: block is the 0-based index of the failing block."""

    def __init__(self, code, block):
        self.block = block
        super().__init__(f"script block {block}", code)


def _check(operation, code):
    if code < 0:
        raise Error(operation, code)
    return code


def _buffer(size):
    return (ctypes.c_uint8 * max(size, 1))()


def _bytes_in(data):
    data = bytes(data)
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0")), len(data)


def _chip_suffix(chip):
    """'sle4442' -> '4442', 'at24c02' or '24c02' -> '24c02', '1608' -> '1608'."""
    suffix = chip.lower()
    for prefix in ("at88sc", "sle", "at"):
        if suffix.startswith(prefix) and len(suffix) > len(prefix) and suffix[len(prefix)].isdigit():
            suffix = suffix[len(prefix):]
            break
    if not re.fullmatch(r"[0-9a-z]+", suffix):
        raise ValueError(f"not a chip name: {chip!r}")
    return suffix


# Buffer bytes per address unit where it is not 1: the word-organised chip.
_UNIT_BYTES = {"93c46a": 2}


def _export(prefix, chip):
    name = f"{prefix}_{_chip_suffix(chip)}"
    if name not in _native.exports:
        raise ValueError(f"the library has no {name} for the chip {chip!r}")
    return name, getattr(native, name)


class Reader:
    """An open reader. Use it as a context manager, or call close()."""

    def __init__(self, path, rate=9600, port=0):
        self.path, self.rate, self.port = path, rate, port
        self.handle = None
        if path is not None:
            _check("cardrw_set_port_path", native.cardrw_set_port_path(port, path.encode()))
        self.handle = _check("ic_init", native.ic_init(port, rate))

    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            _check("ic_exit", native.ic_exit(handle))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _handle(self):
        if self.handle is None:
            raise ValueError("the reader is closed")
        return self.handle

    # The reader itself.
    def version(self):
        """The reader's version text."""
        text = ctypes.create_string_buffer(18)
        _check("srd_ver", native.srd_ver(self._handle(), 18, text))
        return text.raw.rstrip(b"\0").decode("latin-1")

    def card_state(self):
        """CARD_NONE, CARD_PRESENT, CARD_POWERED or CARD_PRESENT_POWERED."""
        state = ctypes.c_int16()
        _check("get_status", native.get_status(self._handle(), ctypes.byref(state)))
        return state.value

    def card_present(self):
        return bool(self.card_state() & CARD_PRESENT)

    def wait_card(self, present=True, timeout=None):
        """Waits for a card (or, present=False, for the slot to empty): True, or False after timeout seconds."""
        return _discovery.wait_card(self._handle(), present, timeout)

    def beep(self, units=10):
        """Sounds the buzzer for units x 10 ms."""
        _check("dv_beep", native.dv_beep(self._handle(), units))

    # Memory cards, by chip name ("sle4442", "24c02", "1608", ...).
    def detect(self, chip):
        """True when the card is the chip (its chk_ function), False when it is not."""
        name, function = _export("chk", chip)
        code = function(self._handle())
        if code == -133:  # err_card_type: another chip
            return False
        _check(name, code)
        return True

    def read(self, chip, address, length, zone=None):
        """length units of the card from address (bytes; 16-bit words for the
        93c46a, two bytes each), as bytes. zone for zoned chips."""
        name, function = _export("srd", chip)
        size = length * _UNIT_BYTES.get(_chip_suffix(chip), 1)
        out = _buffer(size)
        args = (zone,) if zone is not None else ()
        _check(name, function(self._handle(), *args, address, length, out))
        return bytes(out[:size])

    def write(self, chip, address, data, zone=None):
        """Writes data (bytes; whole words for the 93c46a) to the card from address."""
        name, function = _export("swr", chip)
        unit = _UNIT_BYTES.get(_chip_suffix(chip), 1)
        buffer, n = _bytes_in(data)
        if n % unit:
            raise ValueError(f"{chip} takes data in units of {unit} bytes")
        args = (zone,) if zone is not None else ()
        _check(name, function(self._handle(), *args, address, n // unit, buffer))

    def present_code(self, chip, code):
        """Presents the card's security code (bytes); raises Error when refused."""
        name, function = _export("csc", chip)
        buffer, n = _bytes_in(code)
        _check(name, function(self._handle(), n, buffer))

    # Microprocessor cards in the card slot.
    def reset_card(self):
        """Resets the card in the card slot; returns its answer to reset."""
        atr = _buffer(256)
        _check("cpu_reset", native.cpu_reset(self._handle(), atr))
        self._ns = 0
        return bytes(atr[:_atr_length(bytes(atr[:255]))])

    def apdu(self, command):
        """Sends a command APDU (bytes) in a T=1 I-block; returns (data, sw)
        with sw = SW1 SW2 as one number (0x9000). 61xx and 6Cxx answers are
        followed up by the library."""
        command = bytes(command)
        if not 4 <= len(command) <= 250 - 4:
            raise ValueError("a command APDU has 4 to 246 bytes")
        pcb = getattr(self, "_ns", 0)
        block = bytes([0x00, pcb, len(command)]) + command
        lrc = 0
        for b in block:
            lrc ^= b
        block += bytes([lrc])
        buffer, n = _bytes_in(block)
        response = _buffer(260)
        _check("cpu_protocol", native.cpu_protocol(self._handle(), n, buffer, response))
        # The next I-block's sequence bit follows the card's last one.
        self._ns = (response[1] & 0x40) ^ 0x40
        inf = bytes(response[3:3 + response[2]])
        if len(inf) < 2:
            raise Error("cpu_protocol", -143)
        return inf[:-2], inf[-2] << 8 | inf[-1]

    # Scripts: a text file of library calls, run block by block (exp_dis).
    def run_script(self, path):
        """Runs the script at path with this reader, in the current directory
        (its scratch files live there). Raises ScriptError with the failing
        block's index when a block fails."""
        failed = ctypes.c_int16(0)
        code = native.exp_dis(self._handle(), os.fsencode(path), ctypes.byref(failed))
        if code != 0:
            raise ScriptError(code, failed.value)

    def attempts(self, chip):
        """The card's attempt counter (rsct_): the set bits of the error counter."""
        name, function = _export("rsct", chip)
        counter = ctypes.c_int16()
        _check(name, function(self._handle(), ctypes.byref(counter)))
        return counter.value


def _atr_length(atr):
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


def open(path, rate=9600, port=0):  # noqa: A001 - the module's entry point, like io.open
    """Opens the reader on a device path (for instance /dev/ttyUSB0) at rate
    bit/s. path=None opens port's default device (port 0 = COM1, /dev/ttyS0)."""
    return Reader(path, rate=rate, port=port)


_trace_keep = None  # the ctypes callback must outlive its registration


def set_trace(callback):
    """Calls callback(event) for every frame and failure. event has direction
    ("out", "in", "error"), handle, port, time_ms, operation, data (bytes),
    hidden (one flag a byte), result and text (one line); the bytes of codes
    and keys are hidden (0 in data, ** in text). None turns the trace off."""
    global _trace_keep
    if callback is None:
        native.cardrw_set_trace(_native.TRACE_FUNCTION(), None)
        _trace_keep = None
        return

    def relay(_context, pointer):
        e = pointer.contents
        size = max(e.size, 0)
        event = types.SimpleNamespace(
            direction=("out", "in", "error")[e.direction] if 0 <= e.direction <= 2 else e.direction,
            handle=e.handle, port=(e.port or b"").decode(errors="replace"), time_ms=e.time_ms,
            operation=(e.operation or b"").decode(errors="replace"),
            data=bytes(e.data[:size]) if size else b"", hidden=bytes(e.hidden[:size]) if size else b"",
            result=e.result, text=(e.text or b"").decode(errors="replace"))
        try:
            callback(event)
        except Exception:  # an exception must not unwind through the library
            pass

    keep = _native.TRACE_FUNCTION(relay)
    native.cardrw_set_trace(keep, None)
    _trace_keep = keep
