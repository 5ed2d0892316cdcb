"""The Reader used as a program would, against cardrw-sim over a pty: checked
numbers, whole flash cards, exceptions by kind, codes, detection, SAM slots,
rates, threads and the port's release."""
import asyncio
import gc
import os
import signal
import threading
import time

import pytest

import cardrw


class FrameLog:
    """The frames sent while it is active (set_trace)."""

    def __init__(self):
        self.events = []

    def __enter__(self):
        cardrw.set_trace(self.events.append)
        return self

    def __exit__(self, *exc):
        cardrw.set_trace(None)

    def sent(self):
        return [e for e in self.events if e.direction == "out"]


# Each call gives a number outside a limit: (what it does, the call, what the message says).
OUT_OF_RANGE = [
    ("an address past the 16 bits", lambda r: r.write("24c64", 65636, b"\xaa\xbb"),
     "address 65636 is past the end of the AT24C64's 8192 bytes"),
    ("a length past the card", lambda r: r.read("24c64", 0, 65537),
     "address 0 + length 65537 is past the end of the AT24C64's 8192 bytes"),
    ("an address that would wrap to 4", lambda r: r.read("24c64", 65540, 4),
     "address 65540 is past the end of the AT24C64's 8192 bytes"),
    ("the last byte and one more", lambda r: r.read("24c64", 8191, 2),
     "address 8191 + length 2 is past the end"),
    ("a negative address", lambda r: r.read("24c64", -1, 1), "address -1 is out of range"),
    ("no length", lambda r: r.read("24c64", 0, 0), "length 0: a read takes at least 1 byte"),
    ("a zoned chip without its zone", lambda r: r.read("1604", 0, 4), "the AT88SC1604 takes a zone: zone=0 to 4"),
    ("a zone the chip lacks", lambda r: r.read("1604", 0, 4, zone=5), "zone 5 is out of range"),
    ("a zone on a flat chip", lambda r: r.read("24c64", 0, 4, zone=1), "the AT24C64 has no zones"),
    ("past a zone's end", lambda r: r.write("102", 20, b"\0\0\0", zone=0), "address 20 + length 3 runs past 22"),
    ("a page past the flash card", lambda r: r.read("45d041", 0, 4, page=2048), "page 2048 is out of range"),
    ("an offset past the page", lambda r: r.read("ssf1101", 1024, 4, page=0), "offset 1024 is out of range"),
    ("a zone on a flash card", lambda r: r.read("45d041", 0, 4, zone=1), "has pages, not zones: give page="),
    ("past the flash card", lambda r: r.read("ssf1101", 0, 524289), "past the end of the SSF1101's 524288 bytes"),
    ("half a word", lambda r: r.write("93c46a", 0, b"\x01"), "the AT93C46A takes whole words of 2 bytes"),
    ("an SLE4428 write over its code", lambda r: r.write("sle4428", 1020, b"\0\0"),
     "address 1020 + length 2 runs past 1021"),
    ("an erase in the SLE4404's gap", lambda r: r.erase("sle4404", 20, 1), "but not 14 to 39"),
    ("a code of the wrong length", lambda r: r.present_code("sle4442", b"\xff\xff"),
     "the SLE4442's code is 3 bytes; 2 given"),
    ("a code zone the chip lacks", lambda r: r.present_code("1604", b"\0\0", zone=7), "zone 7 is out of range"),
    ("a read code on a chip without", lambda r: r.attempts("sle4442", which="read"), "has no read code"),
    ("a slot past the SAMs", lambda r: r.atr(slot=4), "slot 4 is out of range: it takes 0 to 3"),
    ("an APDU to a slot past the SAMs", lambda r: r.apdu(b"\0\xa4\0\0", slot=-1), "slot -1 is out of range"),
    ("a short APDU", lambda r: r.apdu(b"\0\xa4"), "a command APDU has 4 to 246 bytes; 2 given"),
    ("a rate the reader lacks", lambda r: r.set_rate(9601), "rate 9601 is not one of the reader's rates"),
    ("a long beep", lambda r: r.beep(256), "beep length (units of 10 ms) 256 is out of range"),
    ("reader memory past its end", lambda r: r.read_memory(380, 8), "past the end of the reader's 384 bytes"),
    ("a counter past 32 bits", lambda r: r.set_counter(1 << 31), "counter value 2147483648 is out of range"),
    ("an erase the chip lacks", lambda r: r.erase("24c64", 0, 1), "the AT24C64 has no erase function"),
]


@pytest.mark.parametrize("call, message", [pytest.param(c, m, id=what) for what, c, m in OUT_OF_RANGE])
def test_an_out_of_range_number_raises_value_error_and_sends_no_frame(sim, call, message):
    with cardrw.open(sim("--card", "24c64").path) as reader:
        with FrameLog() as log:
            with pytest.raises(ValueError) as refused:
                call(reader)
        assert message in str(refused.value)
        assert log.sent() == [], f"frames were sent before the refusal: {log.sent()}"


def test_a_number_that_is_no_int_is_a_type_error(sim):
    with cardrw.open(sim("--card", "24c64").path) as reader:
        for call in (lambda: reader.read("24c64", 1.0, 4), lambda: reader.read("24c64", 0, True),
                     lambda: reader.write("24c64", 0, "text")):
            with pytest.raises(TypeError):
                call()


@pytest.mark.parametrize("chip", ["45d041", "ssf1101"])
def test_a_whole_flash_card_is_written_and_read_in_one_call(sim, chip):
    size = cardrw.chip(chip).size
    data = os.urandom(size)
    with cardrw.open(sim("--card", chip).path) as reader:
        steps = []
        reader.write(chip, 0, data, progress=lambda done, total: steps.append((done, total)))
        assert steps[-1] == (size, size) and len(steps) > 1
        assert reader.read(chip, 0, size) == data
        # A page and an offset name the same place as the flat address.
        page_size = cardrw.chip(chip).page_size
        assert reader.read(chip, 5, 10, page=3) == data[3 * page_size + 5:3 * page_size + 15]


def test_a_missing_device_raises_no_reader_with_the_systems_reason(tmp_path):
    missing = str(tmp_path / "ttyUSB9")
    with pytest.raises(cardrw.NoReader) as e:
        cardrw.open(missing)
    assert (e.value.code, e.value.name, e.value.operation) == (-136, "err_port", "ic_init")
    assert e.value.system_reason == os.strerror(2)
    assert str(e.value) == f"opening the reader on {missing} failed: cannot open {missing}: {os.strerror(2)}"


def test_a_silent_reader_raises_timeout(sim):
    path = sim("--card", "sle4442", "--fault", "silent*always").path
    started = time.monotonic()
    with pytest.raises(cardrw.Timeout) as e:
        cardrw.open(path)
    assert time.monotonic() - started < 10
    assert e.value.code == -132 and e.value.system_reason is None
    assert "no reader answered in time at 9600 bit/s" in str(e.value)


def test_a_pulled_card_raises_no_card(sim):
    s = sim("--card", "sle4442")
    with cardrw.open(s.path) as reader:
        s.process.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 5
        while reader.card_present() and time.monotonic() < deadline:
            time.sleep(0.05)
        with pytest.raises(cardrw.NoCard) as e:
            reader.read("sle4442", 0, 4)
        assert str(e.value) == "reading 4 bytes at 0x0000 of the SLE4442 failed: no card in the reader"
        with pytest.raises(cardrw.NoCard):
            reader.detect()


def test_wrong_codes_count_down_and_a_locked_card_is_not_sent_a_code(sim):
    with cardrw.open(sim("--card", "sle4442").path) as reader:
        for left in (2, 1):
            with pytest.raises(cardrw.WrongCode) as e:
                reader.present_code("sle4442", b"\x01\x02\x03")
            assert e.value.attempts_left == left and type(e.value) is cardrw.WrongCode
            assert e.value.status == 0x87 and e.value.operation == "csc_4442"
        assert str(e.value) == "presenting the SLE4442's code failed: wrong code, 1 attempt left"
        assert "value counter" not in str(e.value)
        with pytest.raises(cardrw.CardLocked) as e:
            reader.present_code("sle4442", b"\x01\x02\x03", last_attempt=True)
        assert e.value.attempts_left == 0 and "the card is locked" in str(e.value)
        with FrameLog() as log:
            with pytest.raises(cardrw.CardLocked) as e:
                reader.present_code("sle4442", b"\xff\xff\xff")
        assert [f.operation for f in log.sent()] == ["rsct_4442"], "a code was sent to a locked card"
        assert "the code was not presented" in str(e.value) and e.value.status is None
        with pytest.raises(cardrw.CardRefused) as e:
            reader.write("sle4442", 40, b"\x01")
        assert "needs" not in str(e.value) and "after its code was presented" in str(e.value)


@pytest.mark.parametrize("card, setup, present, attempts, wrong, right", [
    ("sle4442", lambda r: None, lambda r, code, **kw: r.present_code("sle4442", code, **kw),
     lambda r: r.attempts("sle4442"), b"\x01\x02\x03", b"\xff\xff\xff"),
    ("sle4404", lambda r: r.present_code("sle4404", b"\xff\xff"),
     lambda r, code, **kw: r.present_erase_code("sle4404", code, **kw), lambda r: r.erase_attempts("sle4404"),
     b"\x01\x02\x03\x04", b"\xff\xff\xff\xff"),
])
def test_a_code_is_presented_at_one_attempt_left_only_when_asked_for(sim, card, setup, present, attempts, wrong,
                                                                      right):
    with cardrw.open(sim("--card", card).path) as reader:
        setup(reader)
        while attempts(reader) > 1:
            with pytest.raises(cardrw.WrongCode):
                present(reader, wrong)
        with FrameLog() as log:
            with pytest.raises(cardrw.LastAttempt) as e:
                present(reader, right)
        # Only the attempt counter is read (rsct_, or resc_ for an erase code).
        assert e.value.operation[:4] in ("rsct", "resc")
        assert [f.operation for f in log.sent()] == [e.value.operation], "a code was sent at the last attempt"
        assert isinstance(e.value, cardrw.Error) and e.value.attempts_left == 1 and e.value.code == 0
        assert "pass last_attempt=True" in str(e.value) and attempts(reader) == 1
        present(reader, right, last_attempt=True)
        assert attempts(reader) > 1, "the right code at the last attempt resets the counter"


def test_every_kind_is_an_error_and_a_bad_argument_a_value_error():
    for kind in (cardrw.NoCard, cardrw.NoReader, cardrw.Timeout, cardrw.CardRefused, cardrw.WrongCode,
                 cardrw.CardLocked, cardrw.LastAttempt, cardrw.BadArgument, cardrw.ScriptError):
        assert issubclass(kind, cardrw.Error)
    assert issubclass(cardrw.BadArgument, ValueError)
    assert issubclass(cardrw.CardLocked, cardrw.WrongCode) and issubclass(cardrw.WrongCode, cardrw.CardRefused)


def test_codes_and_counters_per_chip(sim):
    with cardrw.open(sim("--card", "1604").path) as reader:
        assert reader.attempts("1604") == reader.attempts("1604", zone=0)
        reader.present_code("1604", b"\xff\xff")  # the issuer's code, zone 0 by default
        reader.present_code("1604", b"\xff\xff", zone=2)
        reader.change_code("1604", b"\x12\x34", zone=2)
        assert reader.read_code("1604", zone=2) == b"\x12\x34"
        reader.write("1604", 3, b"zone 2", zone=2)
        assert reader.read("1604", 3, 6, zone=2) == b"zone 2"
        with pytest.raises(ValueError, match="no readable attempt counter for zone 3"):
            reader.attempts("1604", zone=3)
        with pytest.raises(ValueError, match="erase codes in zones 1 to 4: give zone="):
            reader.erase_attempts("1604")
        assert reader.erase_attempts("1604", zone=1) >= 1
    with cardrw.open(sim("--card", "1608").path) as reader:
        assert reader.attempts("1608") == reader.attempts("1608", zone=7, which="write")
        with pytest.raises(cardrw.WrongCode) as e:
            reader.present_code("1608", b"\x01\x02\x03")
        assert str(e.value).startswith("presenting the AT88SC1608's write code 7 failed: wrong code, ")
        assert e.value.attempts_left == reader.attempts("1608")
    with cardrw.open(sim("--card", "102").path) as reader:
        with pytest.raises(ValueError, match="the AT88SC102's erase code of zone 2 is 4 bytes; 6 given"):
            reader.present_erase_code("102", b"\0" * 6, zone=2)
        assert len(reader.read_erase_code("102", zone=1)) == 6
        with pytest.raises(ValueError, match="no readable attempt counter for zone 1"):
            reader.erase_attempts("102", zone=1)
    with cardrw.open(sim("--card", "sle4404").path) as reader:
        reader.present_code("sle4404", b"\xff\xff")
        before = reader.erase_attempts("sle4404")
        with pytest.raises(cardrw.WrongCode) as e:
            reader.present_erase_code("sle4404", b"\x01\x02\x03\x04")
        assert e.value.attempts_left == before - 1
        assert str(e.value).startswith("presenting the SLE4404's erase code failed: wrong code")


def test_erase_and_erase_all(sim):
    with cardrw.open(sim("--card", "93c46").path) as reader:
        reader.write("93c46", 0, b"\x00" * 16)
        reader.erase_all("93c46")
        assert reader.read("93c46", 0, 128) == b"\xff" * 128
        with pytest.raises(ValueError, match="the AT93C46 has no erase function"):
            reader.erase("93c46", 0, 4)
    with cardrw.open(sim("--card", "101").path) as reader:
        reader.present_code("101", b"\xff\xff")
        reader.write("101", 30, b"\x00\x00")
        reader.erase("101", 30, 2)
        assert reader.read("101", 30, 2) == b"\xff\xff"
        with pytest.raises(ValueError, match="the AT88SC101 has no erase-all function"):
            reader.erase_all("101")


DETECTED = {
    "sle4442": cardrw.CardType.SLE4442, "sle4432": cardrw.CardType.SLE4442, "2042": cardrw.CardType.C2042,
    "sle4428": cardrw.CardType.SLE4428, "sle4418": cardrw.CardType.NONE, "sle4404": cardrw.CardType.SLE4404,
    "sle4406": cardrw.CardType.SLE4406, "101": cardrw.CardType.AT88SC102, "102": cardrw.CardType.AT88SC102,
    "1604": cardrw.CardType.AT88SC1604, "1604b": cardrw.CardType.AT88SC1604B,
    "1604c": cardrw.CardType.AT88SC1604B, "1608": cardrw.CardType.AT88SC1608,
    "24c01a": cardrw.CardType.AT24C01A, "24c02": cardrw.CardType.AT24C02, "24c04": cardrw.CardType.AT24C04,
    "24c08": cardrw.CardType.AT24C08, "24c16": cardrw.CardType.AT24C16, "24c32": cardrw.CardType.AT24C32,
    "24c64": cardrw.CardType.AT24C64, "93c46a": cardrw.CardType.AT93C46A, "93c46": cardrw.CardType.AT93C46,
    "93c57": cardrw.CardType.AT93C57, "93c66": cardrw.CardType.AT93C66, "45d041": cardrw.CardType.AT45D041,
    "ssf1101": cardrw.CardType.SSF1101, "cpu": cardrw.CardType.CPU,
}


def test_every_virtual_card_is_detected(sim):
    # The SLE4418 has no identification at all: nothing can name it.
    found = {}
    for card in DETECTED:
        with cardrw.open(sim("--card", card).path) as reader:
            found[card] = reader.detect()
            if found[card].chip is not None:
                assert reader.detect(found[card].chip.name) is True
    assert found == DETECTED
    assert {t for t in cardrw.CardType} == set(DETECTED.values())


def test_card_types_carry_the_headers_numbers():
    from cardrw._declarations import CONSTANTS
    header = {v: k for k, v in CONSTANTS.items() if k.startswith("CARDRW_TYPE_")}
    ours = {t.code: t for t in cardrw.CardType if t.code is not None}
    assert sorted(ours) == sorted(header)
    assert cardrw.CardType.SLE4442.chip.name == "sle4442" and cardrw.CardType.CPU.chip is None


def test_sam_slots_take_apdus(sim):
    with cardrw.open(sim("--card", "sle4442", "--sam", "1", "--sam", "3=3B0211AA").path) as reader:
        atr = reader.atr(slot=1)
        assert atr[0] == 0x3B
        assert reader.atr(slot=3) == bytes.fromhex("3B0211AA")
        for slot in (1, 3, 1):
            assert reader.apdu(bytes.fromhex("00 B0 81 00 10"), slot=slot) == (bytes(range(16)), 0x9000)
        with pytest.raises(cardrw.Error) as empty:
            reader.atr(slot=2)
        assert "the SAM in slot 2" in str(empty.value)
        # The memory card in the card slot is still there to read.
        assert reader.read("sle4442", 0, 4) == bytes.fromhex("A2 13 10 91")


def test_the_rate_is_found_and_set(sim):
    path = sim("--card", "24c02", "--rate", "19200").path
    assert cardrw.find_rate(path) == 19200
    with cardrw.open(path, rate=19200) as reader:
        reader.set_rate(115200)
        assert reader.rate == 115200 and reader.card_present()
    assert cardrw.find_rate(path) == 115200
    with pytest.raises(cardrw.NoReader):
        cardrw.find_rate("/nonexistent-cardrw-dir/tty")


def test_reader_memory_serial_number_and_counter(sim):
    with cardrw.open(sim().path) as reader:
        reader.write_memory(380, b"\x01\x02\x03\x04")
        assert reader.read_memory(380, 4) == b"\x01\x02\x03\x04"
        reader.write_serial_number(bytes(range(16)))
        assert reader.serial_number() == bytes(range(16))
        reader.set_counter(5)
        reader.increment_counter(10)
        with pytest.raises(cardrw.Error, match="the counter would go below 0"):
            reader.decrement_counter(16)
        reader.decrement_counter(15)
        assert reader.counter() == 0


def test_a_dropped_reader_frees_its_port(sim):
    path = sim("--card", "sle4442").path
    reader = cardrw.open(path)
    with pytest.raises(cardrw.NoReader, match="in use"):
        cardrw.open(path)
    del reader
    gc.collect()
    with cardrw.open(path) as again:
        assert again.card_present()


def test_a_closed_reader_refuses_calls_and_closes_once(sim):
    reader = cardrw.open(sim("--card", "sle4442").path)
    reader.close()
    reader.close()
    assert reader.closed and reader.handle is None
    with pytest.raises(ValueError, match="the reader is closed"):
        reader.card_state()


def test_threads_sharing_a_reader_take_turns(sim):
    with cardrw.open(sim("--card", "24c16").path) as reader:
        reader.write("24c16", 0, bytes(range(256)) * 8)
        failures = []

        def work(n):
            try:
                for i in range(15):
                    a = (n * 97 + i * 31) % 2000
                    if reader.read("24c16", a, 40) != (bytes(range(256)) * 8)[a:a + 40]:
                        failures.append(f"thread {n} read wrong bytes at {a}")
                    reader.card_state()
            except cardrw.Error as e:
                failures.append(f"thread {n}: {e}")

        threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not failures


def test_asyncio_runs_calls_in_worker_threads(sim):
    path = sim("--card", "45d041").path
    size = cardrw.chip("45d041").size

    async def main():
        with cardrw.open(path) as reader:
            ticks = 0

            async def ticker():
                nonlocal ticks
                while True:
                    ticks += 1
                    await asyncio.sleep(0.005)

            tick = asyncio.ensure_future(ticker())
            await asyncio.sleep(0)
            started = ticks
            # A whole card twice, side by side: the calls take turns in their threads.
            data = await asyncio.gather(*(asyncio.to_thread(reader.read, "45d041", 0, size) for _ in range(2)))
            tick.cancel()
            return data, ticks - started

    data, ticks = asyncio.run(main())
    assert data[0] == data[1] and len(data[0]) == size
    assert ticks >= 10, f"the event loop ran only {ticks} times while two whole cards were read"


def test_a_device_is_named_by_a_path_object_and_never_by_an_empty_text(sim):
    import pathlib
    with cardrw.open(pathlib.Path(sim("--card", "24c02").path)) as reader:
        assert reader.card_present()
    with pytest.raises(ValueError, match="a device path is a non-empty str"):
        cardrw.open("")
    with pytest.raises(ValueError, match="port 20 is out of range: it takes 0 to 19"):
        cardrw.open(None, port=20)


def test_reads_run_on_across_zones_where_the_chip_allows_it(sim):
    with cardrw.open(sim("--card", "1608").path) as reader:
        across = reader.read("1608", 200, 100, zone=7)
        assert across == reader.read("1608", 200, 56, zone=7) + reader.read("1608", 0, 44, zone=8)
        with pytest.raises(ValueError, match="address 100 [+] length 29 runs past 128"):
            reader.read("1608", 100, 29, zone=8)
    with cardrw.open(sim("--card", "102").path) as reader:
        assert len(reader.read("102", 0, 178, zone=0)) == 178  # the whole card from zone 0
        with pytest.raises(ValueError, match="address 0 [+] length 71 runs past 70, the end a write from zone 1"):
            reader.write("102", 0, bytes(71), zone=1)


def test_a_changed_code_is_the_one_the_card_takes(sim):
    with cardrw.open(sim("--card", "sle4442").path) as reader:
        reader.present_code("sle4442", b"\xff\xff\xff")
        reader.change_code("sle4442", b"\x12\x34\x56")
        assert reader.read_code("sle4442") == b"\x12\x34\x56"
        with pytest.raises(cardrw.WrongCode) as e:
            reader.present_code("sle4442", b"\xff\xff\xff")
        assert e.value.attempts_left == 2
        reader.present_code("sle4442", b"\x12\x34\x56")
        assert reader.attempts("sle4442") == 3
