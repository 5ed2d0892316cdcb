"""The exceptions of the package: one class per kind of failure, all of
them cardrw.Error."""
from __future__ import annotations

from typing import Optional

from . import _native
from ._declarations import CONSTANTS

native = _native.library

ERR_OK = CONSTANTS["err_ok"]
ERR_TIMEOUT = CONSTANTS["err_timeout"]
ERR_CARD_TYPE = CONSTANTS["err_card_type"]
ERR_VALUE_SHORT = CONSTANTS["err_value_short"]
ERR_PORT = CONSTANTS["err_port"]
ERR_NO_READER = CONSTANTS["err_no_reader"]
ERR_LENGTH = CONSTANTS["err_length"]
ERR_ADDRESS = CONSTANTS["err_address"]
ERR_ACCESS_DENIED = CONSTANTS["err_access_denied"]
ERR_SLOT = CONSTANTS["err_slot"]

# The reader's statuses for "no card in the reader".
NO_CARD_CODES = (-0x86, -0x89)
# The library's own codes. Most share their value with a reader status; of
# those, only err_value_short's (0x87) is what a card's refusal gives, and
# only val_dec means the counter by it.
_LIBRARY_CODES = {v for k, v in CONSTANTS.items() if k.startswith("err_")} - {ERR_VALUE_SHORT}


def strerror(code: int) -> str:
    """The library's text for a result code: its err_ name and meaning (and
    the meaning of the reader status of the same value)."""
    text: bytes = native.cardrw_strerror(code)
    return text.decode()


def _name_and_meaning(code: int, as_status: bool) -> "tuple[str, str]":
    text = strerror(code)
    if as_status and "reader status 0x" in text:
        text = text[text.index("reader status 0x"):]
    name, _, meaning = text.partition(": ")
    return name, meaning


class Error(Exception):
    """A call of the library failed.

    code is the library's result code, name its err_ name (or "reader status
    0xNN" for the reader's refusal), meaning the library's text for it,
    operation the export that returned it, what the task that failed
    ("reading 4 bytes at 0x0010 of the SLE4442") and reason what went wrong,
    in words; str() gives "WHAT failed: REASON"."""

    code: int
    name: str
    meaning: str
    operation: str
    what: str
    reason: str

    def __init__(self, operation: str, code: int, what: Optional[str] = None, reason: Optional[str] = None,
                 *, as_status: bool = False) -> None:
        name, meaning = _name_and_meaning(code, as_status)
        self.operation, self.code, self.name, self.meaning = operation, code, name, meaning
        self.what = what or operation
        self.reason = reason or f"{meaning} (code {code}, {name})"
        super().__init__(f"{self.what} failed: {self.reason}")

    def __reduce__(self) -> "tuple[object, ...]":
        # The attributes as they are: the constructors' arguments differ by kind.
        return _restore, (type(self), self.args, self.__dict__)


def _restore(kind: "type[Error]", args: "tuple[object, ...]", state: "dict[str, object]") -> Error:
    error = Exception.__new__(kind)
    error.args = args
    error.__dict__.update(state)
    return error


class NoCard(Error):
    """There is no card in the reader (the reader's status 0x86 or 0x89)."""


class NoReader(Error):
    """No reader could be reached: the device cannot be opened (reason
    gives the system's words, system_reason the raw text), it is in use,
    or nothing on it answers as a reader."""

    system_reason: Optional[str]

    def __init__(self, operation: str, code: int, what: Optional[str] = None, reason: Optional[str] = None,
                 system_reason: Optional[str] = None) -> None:
        self.system_reason = system_reason
        super().__init__(operation, code, what, reason)


class Timeout(Error):
    """The reader did not answer in time. system_reason gives the system's
    words where opening the line failed that way, None otherwise."""

    system_reason: Optional[str]

    def __init__(self, operation: str, code: int, what: Optional[str] = None, reason: Optional[str] = None,
                 system_reason: Optional[str] = None) -> None:
        self.system_reason = system_reason
        super().__init__(operation, code, what, reason)


class BadArgument(Error, ValueError):
    """The library refused an argument (a length, address or slot out of
    range) before sending anything. Also a ValueError, as the package's own
    checks raise."""


class CardRefused(Error):
    """The reader or the card refused the command: status is the reader's
    status byte (code is minus it), None where nothing was sent."""

    status: Optional[int]

    def __init__(self, operation: str, code: int, what: Optional[str] = None, reason: Optional[str] = None) -> None:
        self.status = -code if -255 <= code <= -1 else None
        super().__init__(operation, code, what, reason, as_status=True)


class WrongCode(CardRefused):
    """The card refused a security code. attempts_left is what its attempt
    counter says after the refusal (None where the chip has no readable
    counter)."""

    attempts_left: Optional[int]

    def __init__(self, operation: str, code: int, what: str, attempts_left: Optional[int]) -> None:
        self.attempts_left = attempts_left
        if attempts_left is None:
            reason = "wrong code"
        elif attempts_left == 0:
            reason = "wrong code, no attempts left: the card is locked"
        else:
            reason = f"wrong code, {attempts_left} attempt{'' if attempts_left == 1 else 's'} left"
        super().__init__(operation, code, what, reason)


class CardLocked(WrongCode):
    """The card takes no code any more: its attempt counter is 0. Raised
    before a code is presented (nothing is sent then; code is 0 and operation
    the counter's export) and when a wrong code used the last attempt."""

    def __init__(self, operation: str, code: int, what: str) -> None:
        super().__init__(operation, code, what, 0)
        if code == ERR_OK:
            self.reason = "the card is locked (no attempts left); the code was not presented"
            self.name, self.meaning = "locked", "the card's attempt counter is 0"
            self.args = (f"{self.what} failed: {self.reason}",)


class LastAttempt(Error):
    """One attempt is left on the card's attempt counter, and the caller did
    not pass last_attempt=True: a wrong code now would lock the card for
    good, so the code was not presented (nothing is sent; code is 0 and
    operation the counter's export). attempts_left is 1."""

    attempts_left: int

    def __init__(self, operation: str, what: str) -> None:
        self.attempts_left = 1
        super().__init__(operation, ERR_OK, what,
                         "one attempt is left: a wrong code now locks the card for good, so the code was not "
                         "presented (pass last_attempt=True to present it)")
        self.name, self.meaning = "last attempt", "one attempt is left on the card's attempt counter"


class ScriptError(Error):
    """A script run failed: block is the 0-based index of the failing block."""

    block: int

    def __init__(self, code: int, block: int, path: str = "") -> None:
        self.block = block
        script = f"the script {path}" if path else "a script"
        super().__init__("exp_dis", code, f"running {script} (block {block}, counting from 0)")


def fail(operation: str, code: int, what: str, card_reason: Optional[str] = None) -> Error:
    """The exception for a failed call: its kind by the code. card_reason
    replaces the text of a refusal by the reader (a status)."""
    if code in NO_CARD_CODES:
        return NoCard(operation, code, what, "no card in the reader")
    if code == ERR_TIMEOUT:
        return Timeout(operation, code, what, "the reader did not answer in time")
    if code in (ERR_PORT, ERR_ACCESS_DENIED, ERR_NO_READER):
        return NoReader(operation, code, what)
    if code in (ERR_LENGTH, ERR_ADDRESS, ERR_SLOT):
        return BadArgument(operation, code, what)
    if code in _LIBRARY_CODES or not -255 <= code <= -1:
        return Error(operation, code, what)
    status = -code
    reason = f"the card refused it (reader status 0x{status:02X})"
    if card_reason:
        reason += f"; {card_reason}"
    return CardRefused(operation, code, what, reason)
