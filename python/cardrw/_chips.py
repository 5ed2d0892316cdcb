"""The memory-card chips: their names, memories and the limits of each
operation, as the library checks them (the package refuses a number outside
them before anything is sent; the tests hold the table against the library
and against the tool's chip list)."""
from __future__ import annotations

import dataclasses
from typing import Dict, Optional, Tuple


@dataclasses.dataclass(frozen=True)
class Area:
    """Where one operation of a chip (or of one of its zones) may run: it
    starts at an address from first to last and ends at end at most
    (address + length <= end). Start addresses in gap (first, last of the
    gap) are refused too."""

    last: int
    end: int
    first: int = 0
    gap: Optional[Tuple[int, int]] = None

    def refuses_start(self, address: int) -> bool:
        """True when an operation may not start at address."""
        if not self.first <= address <= self.last:
            return True
        return self.gap is not None and self.gap[0] <= address <= self.gap[1]


def _flat(size: int) -> Tuple[Area, ...]:
    return (Area(size - 1, size),)


@dataclasses.dataclass(frozen=True)
class Code:
    """A security code or erase code of a chip: its length in bytes, the zones
    that have one (empty: one code for the card) with the zone taken when none
    is named, and the zones whose attempt counter can be read."""

    length: int
    zones: Tuple[int, ...] = ()
    default_zone: Optional[int] = None
    counted: Optional[Tuple[int, ...]] = None  # None: every zone's (or the one) counter
    lengths: Tuple[Tuple[int, int], ...] = ()  # (zone, length) where a zone's differs

    def length_of(self, zone: Optional[int]) -> int:
        """The code's length in zone (or of the card's one code)."""
        return dict(self.lengths).get(zone if zone is not None else -1, self.length)

    def has_counter(self, zone: Optional[int]) -> bool:
        """Whether the attempt counter of the code in zone can be read."""
        return self.counted is None or zone in self.counted


@dataclasses.dataclass(frozen=True)
class Chip:
    """A memory-card chip as the package knows it.

    name is the chip's name in calls (the tool's, `cardrw chips`), label the
    name in messages, suffix the ending of its exports (srd_SUFFIX, ...).
    size is the memory in units (unit_bytes bytes each: 2 on the word chip).
    Zoned chips (zones set: the size of each zone) take a zone with every
    place; paged chips (page_size set) take a flat address or a page and an
    offset. read, write and erase give the limits of each operation, one
    Area per zone (one for flat chips); None where the chip lacks it. code
    and erase_code describe its codes; erase_all whether it has the
    erase-all export; detect_untested that its detection accepts any card."""

    name: str
    label: str
    suffix: str
    size: int
    read: Tuple[Area, ...]
    write: Tuple[Area, ...]
    erase: Optional[Tuple[Area, ...]] = None
    unit_bytes: int = 1
    zones: Tuple[int, ...] = ()
    page_size: int = 0
    code: Optional[Code] = None
    erase_code: Optional[Code] = None
    erase_all: bool = False
    detect_untested: bool = False
    about: str = ""

    @property
    def zoned(self) -> bool:
        """True when every place names a zone."""
        return bool(self.zones)

    @property
    def unit(self) -> str:
        """The name of the chip's address unit, "byte" or "word"."""
        return "word" if self.unit_bytes == 2 else "byte"

    def units(self, n: int) -> str:
        """n with the unit's name: "1 byte", "8192 bytes"."""
        return f"{n} {self.unit}{'' if n == 1 else 's'}"


def _eeprom(name: str, label: str, size: int, *, unit_bytes: int = 1, erase_all: bool = False) -> Chip:
    return Chip(name, label, name, size, _flat(size), _flat(size), unit_bytes=unit_bytes, erase_all=erase_all,
                about=f"{label}: {size} {'words of 16 bits' if unit_bytes == 2 else 'bytes'}")


# The AT88SC102's zones: a read and an erase run on from zones 0 and 1 to the
# end of the card (byte 177), a write stays in its zone.
_BASE_102 = (0, 22, 92)
_ZONES_102 = (22, 70, 86)
_ZONES_1608 = (256,) * 8 + (128,)


def _zones_1604(base: Tuple[int, ...], read_end: int, read_last: Tuple[int, ...], writable: Tuple[int, ...],
                erasable: Tuple[int, ...]) -> Tuple[Tuple[Area, ...], Tuple[Area, ...], Tuple[Area, ...]]:
    """Reads may run on past their zone to the end of the card; writes and
    erases stay in theirs."""
    read = tuple(Area(read_last[z], read_end + 1 - base[z]) for z in range(5))
    write = tuple(Area(writable[z] - 1, writable[z]) for z in range(5))
    erase = tuple(Area(erasable[z] - 1, erasable[z]) for z in range(5))
    return read, write, erase


def _at88sc1604(name: str, label: str, base: Tuple[int, ...], read_end: int, read_last: Tuple[int, ...],
                writable: Tuple[int, ...], erasable: Tuple[int, ...], counted: Tuple[int, ...]) -> Chip:
    read, write, erase = _zones_1604(base, read_end, read_last, writable, erasable)
    sizes = tuple(base[z + 1] - base[z] for z in range(4)) + (read_end + 1 - base[4],)
    return Chip(name, label, name, read_end + 1, read, write, erase, zones=sizes,
                code=Code(2, zones=(0, 1, 2, 3, 4), default_zone=0, counted=counted),
                erase_code=Code(2, zones=(1, 2, 3, 4)),
                about=f"{label}: zones 0..4 of {', '.join(map(str, sizes))} bytes; a 2-byte code per zone")


_CHIPS = (
    # SLE4442 family: 256 bytes; a write may name start address 256 (and
    # then fails the length check), as the library takes it.
    Chip("sle4442", "SLE4442", "4442", 256, _flat(256), (Area(256, 256),), code=Code(3),
         about="SLE4442: 256 bytes, 3-byte code, 3 attempts"),
    Chip("sle4432", "SLE4432", "4432", 256, _flat(256), (Area(256, 256),), about="SLE4432: 256 bytes, no code"),
    Chip("2042", "2042", "2042", 256, _flat(256), (Area(256, 256),), code=Code(3),
         about="2042: the SLE4442 command set, identified on its own"),
    # SLE4428 family: the SLE4428 keeps its code and counter at 1021..1023.
    Chip("sle4428", "SLE4428", "4428", 1024, _flat(1024), (Area(1020, 1021),), code=Code(2),
         about="SLE4428: 1024 bytes with protect bits, 2-byte code, 8 attempts"),
    Chip("sle4418", "SLE4418", "4418", 1024, _flat(1024), _flat(1024), detect_untested=True,
         about="SLE4418: 1024 bytes with protect bits, no code"),
    # SLE4404: an erase starts in 0..13 or 40..51.
    Chip("sle4404", "SLE4404", "4404", 52, _flat(52), _flat(52), (Area(51, 52, gap=(14, 39)),), code=Code(2),
         erase_code=Code(4), about="SLE4404: 52 bytes, 2-byte code, 4 attempts"),
    Chip("sle4406", "SLE4406", "4406", 13, _flat(13), _flat(13), code=Code(3),
         about="SLE4406: 13 bytes, 3-byte code, 8 attempts"),
    Chip("101", "AT88SC101", "101", 172, _flat(172), _flat(172), _flat(172), code=Code(2), erase_code=Code(4),
         about="AT88SC101: 172 bytes, 2-byte code, 8 attempts"),
    Chip("102", "AT88SC102", "102", 178,
         tuple(Area(_ZONES_102[z] - 1, 178 - _BASE_102[z]) for z in range(3)),
         tuple(Area(_ZONES_102[z] - 1, _ZONES_102[z]) for z in range(3)),
         tuple(Area(_ZONES_102[z] - 1, 178 - _BASE_102[z]) for z in range(3)),
         zones=_ZONES_102, code=Code(2),
         erase_code=Code(6, zones=(1, 2), counted=(2,), lengths=((2, 4),)),
         about="AT88SC102: zones 0..2 of 22, 70 and 86 bytes; 2-byte code, 4 attempts"),
    _at88sc1604("1604", "AT88SC1604", (0, 27, 1227, 1488, 1749), 2006, (26, 1199, 260, 260, 257),
                (21, 1195, 256, 256, 258), (27, 1200, 261, 261, 258), (0, 1)),
    _at88sc1604("1604b", "AT88SC1604B", (0, 27, 545, 1063, 1581), 2041, (26, 517, 517, 517, 460),
                (21, 512, 512, 512, 461), (27, 518, 518, 518, 461), (0, 1, 2, 3, 4)),
    _at88sc1604("1604c", "AT88SC1604C", (0, 27, 544, 1061, 1578), 2010, (26, 516, 516, 516, 461),
                (21, 512, 512, 512, 460), (27, 517, 517, 517, 462), (0, 1)),
    # AT88SC1608: a read starts inside its zone and runs on to the end of
    # zone 8 at most, a write to the end of zone 7 (or within zone 8).
    Chip("1608", "AT88SC1608", "1608", 8 * 256 + 128,
         tuple(Area(_ZONES_1608[z] - 1, 2176 - 256 * z) for z in range(9)),
         tuple(Area(_ZONES_1608[z] - 1, 256 * (8 - z) if z < 8 else 128) for z in range(9)),
         zones=_ZONES_1608, code=Code(3, zones=tuple(range(8)), default_zone=7),
         about="AT88SC1608: zones 0..7 of 256 bytes, zone 8 of 128; 8 code sets (7: the secure code)"),
    _eeprom("24c01a", "AT24C01A", 128),
    _eeprom("24c02", "AT24C02", 256),
    _eeprom("24c04", "AT24C04", 512),
    _eeprom("24c08", "AT24C08", 1024),
    _eeprom("24c16", "AT24C16", 2048),
    _eeprom("24c32", "AT24C32", 4096),
    _eeprom("24c64", "AT24C64", 8192),
    _eeprom("93c46a", "AT93C46A", 64, unit_bytes=2, erase_all=True),
    _eeprom("93c46", "AT93C46", 128, erase_all=True),
    _eeprom("93c57", "AT93C57", 256, erase_all=True),
    _eeprom("93c66", "AT93C66", 512, erase_all=True),
    Chip("45d041", "AT45D041", "45d041", 2048 * 264, _flat(2048 * 264), _flat(2048 * 264), page_size=264,
         about="AT45D041 flash: 2048 pages of 264 bytes"),
    Chip("ssf1101", "SSF1101", "ssf1101", 512 * 1024, _flat(512 * 1024), _flat(512 * 1024), page_size=1024,
         erase_all=True, about="SSF1101: 512 pages of 1024 bytes"),
)

_BY_NAME: Dict[str, Chip] = {c.name: c for c in _CHIPS}


def chips() -> Tuple[Chip, ...]:
    """Every chip the package knows, in the order of the table."""
    return _CHIPS


def chip(name: str) -> Chip:
    """The chip of a name, as `cardrw chips` lists them ("sle4442",
    "24c64"; any case; the makers' prefixes SLE, AT and AT88SC may be
    written). ValueError names the known chips for an unknown name."""
    if not isinstance(name, str):
        raise TypeError(f"a chip name is a str, not {type(name).__name__}")
    key = name.lower()
    stripped = tuple(key[len(p):] for p in ("at88sc", "sle", "at") if key.startswith(p))
    for candidate in (key, *stripped, "sle" + key):
        if candidate in _BY_NAME:
            return _BY_NAME[candidate]
    raise ValueError(f"unknown chip {name!r}; the chips are " + ", ".join(c.name for c in _CHIPS))
