"""The package's chip table against the library and the tool: the numbers it
refuses are the numbers the library refuses, and its chips are the tool's."""
import ctypes
import pathlib
import re

import pytest

import cardrw
from cardrw import _reader
from conftest import start_sim
from cardrw._declarations import EXPORTS

ROOT = pathlib.Path(__file__).resolve().parents[2]
REFUSED = (-143, -144)  # err_length, err_address: the library's argument checks, before any frame
INT16 = range(-32768, 32768)
# Handle 0 is never open: the library checks the arguments first, then fails
# on the handle, so no reader is needed to learn its verdict.
NO_HANDLE = 0
BUFFER = (ctypes.c_uint8 * (2 * 600_000))()


def operations():
    for c in cardrw.chips():
        for op, areas in (("read", c.read), ("write", c.write), ("erase", c.erase)):
            if areas is not None:
                yield pytest.param(c, op, areas, id=f"{c.name}-{op}")


def candidates(area):
    """Start addresses and lengths around every edge of an area."""
    starts = {-1, 0, 1, area.first - 1, area.first, area.last - 1, area.last, area.last + 1, area.end - 1, area.end,
              area.end + 1}
    if area.gap:
        starts |= {area.gap[0] - 1, area.gap[0], area.gap[1], area.gap[1] + 1}
    for a in sorted(starts):
        for n in {1, 2, area.end - a - 1, area.end - a, area.end - a + 1}:
            if n >= 1:
                yield a, n


def library_refuses(handle, c, op, zone, address, length):
    prefix = {"read": "srd", "write": "swr", "erase": "ser"}[op]
    name = f"{prefix}_{c.suffix}"
    if c.page_size:
        page, offset = divmod(address, c.page_size) if address >= 0 else (-1, 0)
        args = [page, offset, length, BUFFER]
    else:
        args = _reader._args(name, {"zone": zone, "address": address, "length": length}, BUFFER)
    return getattr(cardrw.native, name)(handle, *args) in REFUSED


def package_refuses(c, op, zone, address, length):
    try:
        if c.page_size:
            _reader._flash_place(c, address, length, None)
        else:
            _reader._check_place(c, op, getattr(c, op), zone if c.zoned else None, address, length)
    except ValueError:
        return True
    return False


@pytest.fixture(scope="module")
def ssf1101_handle():
    """A reader with an SSF1101: its transfers repeat a failed exchange after
    pauses, so that handle 0 would take seconds for every call it takes."""
    process, path = start_sim("--card", "ssf1101")
    with cardrw.open(path) as reader:
        yield reader.handle
    process.terminate()
    process.wait(10)


@pytest.mark.parametrize("c, op, areas", operations())
def test_the_package_refuses_exactly_what_the_library_refuses(c, op, areas, request):
    handle = request.getfixturevalue("ssf1101_handle") if c.name == "ssf1101" else NO_HANDLE
    disagreements = []
    for zone, area in enumerate(areas):
        for address, length in candidates(area):
            if address not in INT16 or length not in INT16 and not c.page_size:
                continue
            if c.page_size and address < 0:
                continue  # a flat address has no negative form to hand to the library
            library = library_refuses(handle, c, op, zone, address, length)
            package = package_refuses(c, op, zone, address, length)
            if library != package:
                disagreements.append(f"zone {zone} address {address} length {length}: library "
                                     f"{'refuses' if library else 'takes'}, package {'refuses' if package else 'takes'}")
    assert not disagreements, f"{c.name} {op}:\n" + "\n".join(disagreements[:20])


@pytest.mark.parametrize("c, op, areas", operations())
def test_numbers_beyond_the_exports_16_bits_are_refused(c, op, areas):
    # The library would take only the lower 16 bits of these (the flash
    # chips' flat addresses are the package's own, and count 32 bits).
    beyond = (c.size, 1), (c.size + 4, 4), (0, c.size + 1), (-65536, 1), (1 << 40, 1)
    wrapping = (65536, 1), (65536 + 4, 4), (0, 65537)
    for address, length in beyond + (() if c.page_size else wrapping):
        assert package_refuses(c, op, 0, address, length), (c.name, op, address, length)


def test_a_zone_outside_the_chip_is_refused_for_every_zoned_chip():
    for c in cardrw.chips():
        if c.zoned:
            for zone in (-1, len(c.zones), 65536):
                with pytest.raises(ValueError, match=f"zone {zone} is out of range"):
                    _reader._check_place(c, "read", c.read, zone, 0, 1)
            with pytest.raises(ValueError, match="takes a zone"):
                _reader._check_place(c, "read", c.read, None, 0, 1)


def test_every_export_the_table_names_exists():
    for c in cardrw.chips():
        wanted = ["srd", "swr", "chk"] + (["ser"] if c.erase else []) + (["eral"] if c.erase_all else [])
        if c.code:
            wanted += ["csc", "wsc", "rsc", "rsct"]
        if c.erase_code:
            wanted += ["cesc", "wesc", "resc", "resct"]
        for prefix in wanted:
            assert f"{prefix}_{c.suffix}" in EXPORTS, f"{c.name}: no {prefix}_{c.suffix}"


def tool_chips():
    """The tool's chip table, read from its registrations: name -> fields."""
    found = {}
    for path in sorted((ROOT / "tools").glob("cmd_chips_*.cpp")):
        for m in re.finditer(r"chip_registrar \w+\{\{(.*?)\}\};", path.read_text(), re.S):
            body = m.group(1)
            fields = dict(re.findall(r"\.(\w+) = ([^,]+(?:\([^)]*\))?[^,]*)", body))
            found[fields["name"].strip('"')] = {k: v.strip() for k, v in fields.items()}
    return found


def test_the_chips_are_the_tools_chips_with_its_sizes_and_operations():
    tool = tool_chips()
    assert len(tool) > 20, "the tool's chip registrations were not found"
    assert sorted(tool) == sorted(c.name for c in cardrw.chips())
    for c in cardrw.chips():
        t = tool[c.name]
        assert c.label == t["about"].strip('"').split(":")[0].split()[0].rstrip(","), c.name
        if "size" in t:
            # The tool writes sizes as arithmetic (8 * 256 + 128).
            assert re.fullmatch(r"[0-9 +*()]+", t["size"]), (c.name, t["size"])
            assert eval(t["size"]) == c.size, c.name
        assert ("erase" in t) == (c.erase is not None), c.name
        assert ("erase_all" in t) == c.erase_all, c.name
        assert ("present_code" in t) == (c.code is not None), c.name
        assert int(t.get("bytes_per_unit", "1")) == c.unit_bytes, c.name
        assert ("zoned" in t and "paged" not in t) == c.zoned, c.name
        assert ("paged" in t) == bool(c.page_size), c.name
        assert ("detect_untested" in t) == c.detect_untested, c.name


def test_chip_names_are_taken_in_any_case_and_with_the_makers_prefixes():
    assert cardrw.chip("AT24C64").name == "24c64"
    assert cardrw.chip("sle4442") is cardrw.chip("4442") is cardrw.chip("SLE4442")
    assert cardrw.chip("at88sc1604").name == "1604"
    assert cardrw.chip("AT45D041").name == "45d041"
    with pytest.raises(ValueError, match="unknown chip 'sle9999'; the chips are sle4442"):
        cardrw.chip("sle9999")
