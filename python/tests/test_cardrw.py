"""The Python package used as a user would, against cardrw-sim over a pty."""
import ctypes
import pathlib
import re
import subprocess
import sys

import pytest

import cardrw
from conftest import start_sim
from cardrw import _declarations

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIRST_BYTES = bytes.fromhex("A2 13 10 91 FF FF 81 15")


def listed_exports():
    names = []
    for line in (ROOT / "cmake" / "exports.txt").read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            names.append(line.split()[0])
    return names


def test_every_listed_export_is_declared_with_its_types():
    assert sorted(_declarations.EXPORTS) == sorted(listed_exports())
    for name in cardrw._native.exports:
        function = getattr(cardrw.native, name)
        result, params = _declarations.EXPORTS[name]
        assert function.argtypes is not None and len(function.argtypes) == len(params), name
        assert (function.restype is None) == (result == "void"), name


def test_results_keep_their_sign_and_width():
    buffer = (ctypes.c_uint8 * 4)()
    # A length past the end, refused before anything is sent.
    assert cardrw.native.srd_4442(1, 0, 300, buffer) == -143
    assert cardrw.native.cr_bcc(3, (ctypes.c_uint8 * 3)(1, 2, 4)) == 7
    assert cardrw.native.ic_init(30000, 9600) < 0
    assert re.fullmatch(r"\d+\.\d+\.\d+", cardrw.version())


def test_reads_detects_and_writes_a_virtual_sle4442(sle4442):
    with cardrw.open(sle4442, rate=9600) as reader:
        assert reader.version().startswith("CRWSIM")
        assert reader.card_state() == cardrw.CARD_PRESENT
        assert reader.detect("sle4442") is True
        assert reader.detect("sle4428") is False
        assert reader.read("sle4442", 0, 8) == FIRST_BYTES
        assert reader.attempts("sle4442") == 3
        reader.present_code("sle4442", b"\xff\xff\xff")
        reader.write("sle4442", 32, b"hello")
        assert reader.read("SLE4442", 32, 5) == b"hello"


def test_a_failure_raises_error_with_code_name_and_meaning(sle4442):
    with cardrw.open(sle4442) as reader:
        with pytest.raises(cardrw.Error) as refused:
            reader.present_code("sle4442", b"\x01\x02\x03")
        # The card refuses with its status 0x87, which is also err_value_short's
        # value: the reader's status is what it means here.
        assert isinstance(refused.value, cardrw.WrongCode)
        assert refused.value.code == -135 and refused.value.operation == "csc_4442"
        assert refused.value.name == "reader status 0x87"
        assert refused.value.meaning == "the reader refused or failed the command"
        # Refused before the library sees it.
        with pytest.raises(ValueError, match="address 250 [+] length 10 is past the end of the SLE4442's 256 bytes"):
            reader.read("sle4442", 250, 10)
        with pytest.raises(ValueError):
            reader.read("no-such-chip", 0, 1)


# A result code and the kind of exception it raises.
KINDS = [(-134, cardrw.NoCard), (-137, cardrw.NoCard), (-132, cardrw.Timeout), (-136, cardrw.NoReader),
         (-141, cardrw.NoReader), (-149, cardrw.NoReader), (-143, cardrw.BadArgument), (-144, cardrw.BadArgument),
         (-201, cardrw.BadArgument), (-135, cardrw.CardRefused), (-148, cardrw.CardRefused), (-1, cardrw.CardRefused),
         (-128, cardrw.Error), (-138, cardrw.Error), (-142, cardrw.Error), (-133, cardrw.Error), (254, cardrw.Error),
         (-150, cardrw.Error)]


@pytest.mark.parametrize("code, kind", KINDS)
def test_each_code_raises_its_kind(code, kind):
    error = cardrw._errors.fail("srd_4442", code, "reading 4 bytes at 0x0000 of the SLE4442")
    assert type(error) is kind
    assert (error.code, error.operation) == (code, "srd_4442")
    assert str(error).startswith("reading 4 bytes at 0x0000 of the SLE4442 failed: ")
    if kind is cardrw.CardRefused:
        assert error.status == -code and error.name == f"reader status 0x{-code:02X}"


def test_opening_a_missing_device_raises_err_port():
    with pytest.raises(cardrw.Error) as e:
        cardrw.open("/dev/cardrw-no-such-device")
    assert (e.value.code, e.value.name, e.value.operation) == (-136, "err_port", "ic_init")


def test_the_context_manager_closes_the_port(sle4442):
    with cardrw.open(sle4442) as reader:
        with pytest.raises(cardrw.Error) as busy:
            cardrw.open(sle4442)
        assert busy.value.name == "err_access_denied"
    with cardrw.open(sle4442) as again:  # the port was released
        assert again.card_present()
    with pytest.raises(ValueError):
        reader.card_state()


def test_the_trace_shows_frames_and_hides_the_code(sle4442):
    events = []
    cardrw.set_trace(events.append)
    try:
        with cardrw.open(sle4442) as reader:
            reader.present_code("sle4442", b"\xff\xff\xff")
            reader.read("sle4442", 0, 8)
    finally:
        cardrw.set_trace(None)
    code_frames = [e for e in events if e.operation == "csc_4442"]
    assert [e.direction for e in code_frames] == ["out", "in"]
    assert code_frames[0].text.endswith("AA 64 00 08 79 00 00 00 00 ** ** ** **")
    assert code_frames[0].data[9:] == b"\0\0\0\0" and code_frames[0].hidden[9:] == b"\1\1\1\1"
    reads = [e for e in events if e.operation == "srd_4442" and e.direction == "in"]
    assert reads and FIRST_BYTES in reads[0].data
    assert all(e.port == sle4442 for e in events)


def test_the_trace_hides_the_data_of_a_verify_pin_and_shows_a_read_binary_in_full():
    """The library's one masking table, as the package traces through it."""
    process, path = start_sim("--card", "cpu")
    events = []
    cardrw.set_trace(events.append)
    try:
        with cardrw.open(path) as reader:
            h = reader.handle
            atr = (ctypes.c_uint8 * 255)()
            assert cardrw.native.cpu_reset(h, atr) == 0
            response = (ctypes.c_uint8 * 258)()
            for apdu in (bytes.fromhex("00 20 00 01 08 31 32 33 34 35 36 37 38"), bytes.fromhex("00 B0 81 00 04")):
                block = bytes([0, 0, len(apdu)]) + apdu
                block += bytes([0])
                lrc = 0
                for b in block[:-1]:
                    lrc ^= b
                block = block[:-1] + bytes([lrc])
                cardrw.native.cpu_protocol(h, len(block), (ctypes.c_uint8 * len(block))(*block), response)
    finally:
        cardrw.set_trace(None)
        process.terminate()
        process.wait(10)
    sent = [e for e in events if e.operation == "cpu_protocol" and e.direction == "out"]
    verify = [e for e in sent if e.data[12:14] == bytes.fromhex("00 20")]
    read = [e for e in sent if e.data[12:14] == bytes.fromhex("00 B0")]
    assert verify and read
    # CLA INS P1 P2 Lc shown; the PIN and the check bytes behind it hidden.
    assert "00 20 00 01 08 ** ** ** ** ** ** ** ** ** **" in verify[0].text
    assert b"12345678" not in verify[0].data and verify[0].hidden[17:] == b"\1" * 10
    assert read[0].text.endswith("00 B0 81 00 04 " + "%02X %02X" % (read[0].data[-2], read[0].data[-1]))
    assert not any(read[0].hidden)
    # No answer is hidden.
    answers = [e for e in events if e.operation == "cpu_protocol" and e.direction == "in"]
    assert answers and not any(any(e.hidden) for e in answers)


def documented_example():
    """The Python example of docs/first-steps.md."""
    text = (ROOT / "docs" / "first-steps.md").read_text()
    m = re.search(r"<!-- python example -->\n```python\n(.*?)```", text, re.S)
    assert m, "docs/first-steps.md lost its marked Python example"
    return m.group(1)


def test_the_documented_example_reads_a_virtual_sle4442(sle4442):
    code = documented_example()
    assert len(code.strip().splitlines()) == 5
    out = subprocess.run([sys.executable, "-c", code.replace("/dev/ttyUSB0", sle4442)], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "a2 13 10 91 ff ff 81 15" in out.stdout


def test_a_word_chip_reads_and_writes_two_bytes_a_word():
    process, path = start_sim("--card", "93c46a")
    try:
        with cardrw.open(path) as reader:
            reader.write("93c46a", 3, b"\x12\x34\x56\x78")
            assert reader.read("93c46a", 3, 2) == b"\x12\x34\x56\x78"
            assert len(reader.read("93c46a", 0, 64)) == 128
            with pytest.raises(ValueError):
                reader.write("93c46a", 0, b"\x01")
    finally:
        process.terminate()
        process.wait(10)


def test_a_microprocessor_card_answers_apdus():
    process, path = start_sim("--card", "cpu")
    try:
        with cardrw.open(path) as reader:
            atr = reader.reset_card()
            # The virtual card's answer: interface bytes, "CPU01", and the check byte it ends with.
            assert atr[0] == 0x3B and atr[-6:-1] == b"CPU01"
            # READ BINARY of 0x50 bytes by short identifier 1: byte i of the file holds i.
            data, sw = reader.apdu(bytes.fromhex("00 B0 81 00 50"))
            assert (data, sw) == (bytes(range(0x50)), 0x9000)
            data, sw = reader.apdu(bytes.fromhex("00 B0 81 10 04"))
            assert (data, sw) == (bytes(range(0x10, 0x14)), 0x9000)
            assert reader.apdu(bytes.fromhex("00 A4 00 0C 02 01 99"))[1] == 0x6A82
            with pytest.raises(ValueError):
                reader.apdu(b"\x00\xa4")
    finally:
        process.terminate()
        process.wait(10)


def test_a_script_writes_and_dumps_a_virtual_24c02(tmp_path, monkeypatch):
    process, path = start_sim("--card", "24c02")
    monkeypatch.chdir(tmp_path)  # the run's scratch files and its dump go here
    try:
        with cardrw.open(path) as reader:
            (tmp_path / "s.script").write_text(
                'swr_24c02(dev, 0x10, 0) { "AB", 0x43 }\nsrd_24c02(dev, 0, 0, "dump.bin/wb") { }\n')
            reader.run_script("s.script")
            dump = (tmp_path / "dump.bin").read_bytes()
            assert len(dump) == 256 and dump[0x10:0x13] == b"ABC"
            # A block that fails names itself: the second block reads past the card.
            (tmp_path / "bad.script").write_text(
                'srd_24c02(dev, 0, 4, "a.bin/wb") { }\nsrd_24c02(dev, 250, 10, "b.bin/wb") { }\n')
            with pytest.raises(cardrw.ScriptError) as failure:
                reader.run_script("bad.script")
            assert failure.value.block == 1 and failure.value.code < 0
    finally:
        process.terminate()
        process.wait(10)


def test_the_installed_package_carries_its_type_hints_marker():
    assert (pathlib.Path(cardrw.__file__).parent / "py.typed").is_file()


def test_an_error_survives_pickling_with_its_kind_and_attributes():
    import pickle
    error = cardrw.WrongCode("csc_4442", -135, "presenting the SLE4442's code", 2)
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is cardrw.WrongCode and str(copy) == str(error)
    assert (copy.attempts_left, copy.status, copy.code, copy.operation) == (2, 0x87, -135, "csc_4442")
