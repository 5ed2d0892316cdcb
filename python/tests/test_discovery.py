"""Finding readers and waiting for cards, against cardrw-sim over a pty."""
import os
import select
import shutil
import subprocess
import threading
import time

import pytest

import cardrw


class Sim:
    """cardrw-sim with its standard input open for control lines."""

    def __init__(self, *args):
        program = os.environ.get("CARDRW_SIM") or shutil.which("cardrw-sim")
        if not program:
            pytest.fail("set CARDRW_SIM to the cardrw-sim program")
        self.process = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.path = self._line()
        if not self.path:
            self.process.kill()
            pytest.fail("cardrw-sim printed no device path")

    def _line(self):
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        return self.process.stdout.readline().strip() if ready else ""

    def control(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self._line()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


@pytest.fixture
def sim():
    s = Sim()
    yield s
    s.stop()


def test_list_ports_reads_the_device_tree(tmp_path, monkeypatch):
    (tmp_path / "dev/serial/by-id").mkdir(parents=True)
    (tmp_path / "dev/ttyUSB0").write_text("")
    (tmp_path / "dev/ttyACM1").write_text("")
    (tmp_path / "dev/serial/by-id/usb-Adapter-if00").symlink_to("../../ttyUSB0")
    (tmp_path / "dev/serial/by-id/usb-Gone-if00").symlink_to("../../ttyUSB9")
    monkeypatch.setenv("CARDRW_DEVICE_ROOT", str(tmp_path))
    dev = str(tmp_path / "dev")
    assert cardrw.list_ports() == [
        cardrw.Port(dev + "/serial/by-id/usb-Adapter-if00", dev + "/ttyUSB0", dev + "/serial/by-id/usb-Adapter-if00"),
        cardrw.Port(dev + "/ttyACM1", dev + "/ttyACM1", None),
    ]


def test_probe_finds_the_reader_and_reports_none_for_an_empty_line():
    s = Sim("--rate", "57600")
    try:
        assert cardrw.probe(s.path) == cardrw.ProbeResult(57600, "CRWSIM-V1.0-VIRTUA")
    finally:
        s.stop()
    master, slave = os.openpty()
    try:
        started = time.monotonic()
        assert cardrw.probe(os.ttyname(slave)) is None
        assert time.monotonic() - started < 8
    finally:
        os.close(master)
        os.close(slave)
    with pytest.raises(cardrw.Error) as failure:
        cardrw.probe("/dev/no-such-device")
    assert failure.value.name == "err_port"


def test_wait_card_sees_an_insertion_and_honours_its_timeout(sim):
    with cardrw.open(sim.path) as reader:
        assert reader.wait_card(timeout=0.3) is False
        assert reader.wait_card(present=False, timeout=0) is True
        timer = threading.Timer(0.5, sim.control, ["insert sle4442"])
        timer.start()
        try:
            started = time.monotonic()
            assert reader.wait_card(timeout=5) is True
            assert 0.5 <= time.monotonic() - started < 1.5
        finally:
            timer.join()
        with pytest.raises(ValueError):
            reader.wait_card(timeout=-1)


def test_card_events_follow_the_slot_until_closed(sim):
    with cardrw.open(sim.path) as reader:
        events = cardrw.card_events(reader)
        seen = []

        def follow():
            for event in events:
                seen.append(event)

        thread = threading.Thread(target=follow)
        thread.start()
        try:
            for line, count in (("insert sle4442", 1), ("remove", 2), ("insert sle4428", 3)):
                assert sim.control(line).split()[0] in ("inserted", "removed")
                deadline = time.monotonic() + 10
                while len(seen) < count and time.monotonic() < deadline:
                    time.sleep(0.05)
        finally:
            started = time.monotonic()
            events.close()
            thread.join(10)
        assert not thread.is_alive()
        assert time.monotonic() - started < 1.5
        assert seen == [cardrw.CardEvent(True, 21), cardrw.CardEvent(False, None), cardrw.CardEvent(True, 31)]
