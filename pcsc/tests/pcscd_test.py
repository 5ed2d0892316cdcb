#!/usr/bin/python3
"""The driver under Debian's pcscd, with the virtual reader on ptys.

Starts cardrw-sim readers, writes a reader configuration naming
libcardrw_ifd.so and each reader's pty, and runs pcscd in the foreground in a
mount namespace of its own with a private /run/pcscd (pcscd listens on
/run/pcscd/pcscd.comm whatever the environment says), so a pcscd the machine
runs is never touched. Then the clients: pcsc_scan, opensc-tool, pyscard.

usage: pcscd_test.py BUILD_DIR     (exit 77: skipped, the pieces are missing)
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

INSIDE = "CARDRW_PCSCD_NAMESPACE"
CHILD = "CARDRW_PCSCD_CLIENT"
build = None


def need(condition, why):
    if not condition:
        print("skipped: " + why)
        sys.exit(77)


class virtual_reader:
    """cardrw-sim on a pty, with the arguments given."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([os.path.join(build, "cardrw-sim"), *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.path = self.proc.stdout.readline().strip()
        if not self.path.startswith("/dev/"):
            raise RuntimeError("cardrw-sim %s printed no pty path" % " ".join(args))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        self.proc.stdout.close()


# Readers by friendly name: (cardrw-sim arguments, what follows the pty path
# in DEVICENAME). The first names neither rate nor chip: the driver finds both.
READERS = {
    "cpu": (["--card", "cpu"], ""),
    "sle4442": (["--card", "sle4442"], ":9600:sle4442"),
    "24c64": (["--card", "24c64"], ":9600:24c64"),
    "sle4404": (["--card", "sle4404"], ":9600:sle4404"),
    "empty": ([], ":9600:cpu"),
    "gone": (["--card", "cpu"], ":9600"),
    "slot": (["--card", "cpu"], ":9600"),
    # On a link of the test's own (as a udev name would be): restarted on it.
    "back": (["--card", "cpu"], ":9600"),
    # The SAM slots as slots 1..3: SAMs in 1 and 3, none in 2.
    "sam": (["--card", "sle4442", "--sam", "1", "--sam", "3=3B8180018080"], ":9600:sle4442:sam"),
}
# Each fault of the virtual reader, hitting every block exchange.
# (A second pcscd serves these: pcsc_scan takes at most 16 readers.)
FAULTS = ["silent", "late=3000", "start=0x54", "bcc", "status=0x81", "cut=3", "garbage=0102", "length=4",
          "drop-write", "alter-read"]
FAULT_READERS = {"fault " + f: (["--card", "cpu", "--fault", f + "@cmd=21*always"], ":9600") for f in FAULTS}
FAULT_READERS["cpu"] = READERS["cpu"]
# Readers whose DEVICENAME is a link to the pty, not the pty itself: those
# the tests stop. (A stopped reader's pty number is soon another's, which
# the driver, reopening the dead line, would take.)
LINKED = {"back", "gone"}

SELECT_EF = [0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01]  # the whole FCI waits: 61 0D
READ_64 = [0x00, 0xB0, 0x81, 0x00, 0x40]                # 64 bytes of the EF by its SFI: 61 xx, GET RESPONSE


class pcscd_fixture(unittest.TestCase):
    """pcscd serving the virtual readers of cls.configuration."""
    configuration = {}

    def extra_configuration(self):
        """More reader entries for the configuration file."""
        return []

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="cardrw-pcscd-")
        cls.readers = {}
        conf = []
        cls.links = {}
        for name, (args, suffix) in cls.configuration.items():
            r = virtual_reader(*args)
            cls.readers[name] = r
            path = r.path
            if name in LINKED:
                path = cls.links[name] = os.path.join(cls.dir, name + "-reader")
                os.symlink(r.path, path)
            conf.append('FRIENDLYNAME "cardrw %s"\nDEVICENAME %s%s\nLIBPATH %s\nCHANNELID 0\n' %
                        (name, path, suffix, os.path.join(build, "libcardrw_ifd.so")))
        conf.extend(cls.extra_configuration(cls))
        cls.conf = os.path.join(cls.dir, "reader.conf")
        with open(cls.conf, "w") as f:
            f.write("\n".join(conf))
        cls.log = open(os.path.join(cls.dir, "pcscd.log"), "w")
        cls.pcscd = subprocess.Popen(["pcscd", "-f", "-c", cls.conf, "--debug"], stdout=cls.log,
                                     stderr=subprocess.STDOUT, env=pcscd_env())
        from smartcard.System import readers
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if len(readers()) == sum(slots(suffix) for _, suffix in cls.configuration.values()):
                    break
            except Exception:
                pass
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        cls.pcscd.send_signal(signal.SIGTERM)
        cls.pcscd.wait(timeout=20)
        for r in cls.readers.values():
            r.stop()
        cls.log.close()
        if os.environ.get("CARDRW_KEEP_LOG"):
            print("pcscd log kept in " + cls.dir)
        else:
            shutil.rmtree(cls.dir)

    def reader(self, name):
        from smartcard.System import readers
        for r in readers():
            if str(r).startswith("cardrw %s " % name):
                return r
        self.fail("pcscd lists no reader 'cardrw %s': %s" % (name, [str(r) for r in readers()]))

    def connect(self, name):
        c = self.reader(name).createConnection()
        c.connect()
        self.addCleanup(c.disconnect)
        return c

    def assert_pcscd_alive(self):
        self.assertIsNone(self.pcscd.poll(), "pcscd ended")


class pcscd_test(pcscd_fixture):
    configuration = READERS

    def test_every_reader_is_listed_by_pcsc_scan(self):
        out = subprocess.run(["pcsc_scan", "-r"], capture_output=True, text=True, timeout=20).stdout
        for name in READERS:
            self.assertIn("cardrw %s" % name, out)

    def test_the_sam_slots_are_slots_of_their_own(self):
        out = subprocess.run(["pcsc_scan", "-r"], capture_output=True, text=True, timeout=20).stdout
        names = [line.split(": ", 1)[1] for line in out.splitlines() if ": cardrw sam" in line]
        self.assertEqual([n[-2:] for n in names], ["00", "01", "02", "03"], out)
        from smartcard.CardConnection import CardConnection
        from smartcard.Exceptions import CardConnectionException, NoCardException
        from smartcard.System import readers
        sam = [r for r in readers() if str(r).startswith("cardrw sam ")]
        self.assertEqual(len(sam), 4)
        card = sam[0].createConnection()
        card.connect()
        self.addCleanup(card.disconnect)
        self.assertEqual(card.getATR()[12:15], [0x00, 0x44, 0x42])
        first = sam[1].createConnection()
        first.connect(CardConnection.T1_protocol)
        self.addCleanup(first.disconnect)
        self.assertEqual(bytes(first.getATR()[-6:-1]), b"SAM01")
        self.assertEqual(first.transmit(SELECT_EF)[1:], (0x90, 0x00))
        self.assertEqual(first.transmit(READ_64), (list(range(64)), 0x90, 0x00))
        with self.assertRaises((CardConnectionException, NoCardException)):
            sam[2].createConnection().connect()
        third = sam[3].createConnection()
        third.connect()
        self.addCleanup(third.disconnect)
        self.assertEqual(third.getATR(), [0x3B, 0x81, 0x80, 0x01, 0x80, 0x80])
        # The card slot and a SAM in turn, each keeping its state.
        self.assertEqual(card.transmit([0xFF, 0xB0, 0x00, 0x00, 0x02]), ([0xA2, 0x13], 0x90, 0x00))
        self.assertEqual(third.transmit(READ_64)[1:], (0x90, 0x00))
        self.assertEqual(first.transmit(READ_64), (list(range(64)), 0x90, 0x00))

    def test_pcsc_scan_sees_a_card_pulled_out_and_put_back(self):
        import queue
        import threading
        scan = subprocess.Popen(["stdbuf", "-oL", "pcsc_scan", "-n"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.addCleanup(scan.stdout.close)
        self.addCleanup(scan.wait)
        self.addCleanup(scan.terminate)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in scan.stdout], daemon=True).start()

        def wait_for(state):
            # The reader's name line, then its card state line.
            deadline = time.monotonic() + 15
            ours = False
            seen = []
            while time.monotonic() < deadline:
                try:
                    line = lines.get(timeout=deadline - time.monotonic())
                except queue.Empty:
                    break
                seen.append(line)
                line = line.rsplit("\r", 1)[-1]
                if line.lstrip().startswith("Reader"):
                    ours = "cardrw slot" in line
                elif ours and "Card state" in line and state in line:
                    return
            self.fail("pcsc_scan did not show 'cardrw slot' with '%s': %s" % (state, "".join(seen[-20:])))

        wait_for("Card inserted")
        self.readers["slot"].proc.send_signal(signal.SIGUSR1)
        wait_for("Card removed")
        self.readers["slot"].proc.send_signal(signal.SIGUSR2)
        wait_for("Card inserted")

    def test_opensc_tool_prints_the_cpu_cards_answer_to_reset_and_exchanges_apdus(self):
        index = list(READERS).index("cpu")  # pcscd lists the readers in configuration order
        atr = subprocess.run(["opensc-tool", "--reader", str(index), "--atr"], capture_output=True, text=True,
                             timeout=20)
        self.assertEqual(atr.returncode, 0, atr.stderr)
        self.assertIn("3b:85:81:31:fe:45:43:50:55:30:31:c9", atr.stdout)
        apdu = subprocess.run(["opensc-tool", "--reader", str(index), "--send-apdu", "00A4000C020101",
                               "--send-apdu", "00B0000010"], capture_output=True, text=True, timeout=20)
        self.assertEqual(apdu.returncode, 0, apdu.stderr)
        self.assertIn("SW1=0x90, SW2=0x00", apdu.stdout)
        self.assertIn("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", apdu.stdout)

    def test_read_binary_with_le_00_gives_256_bytes_and_9000(self):
        # pyscard: the 512-byte file read from the start and from the middle.
        c = self.connect("cpu")
        data, sw1, sw2 = c.transmit([0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01])
        self.assertEqual((sw1, sw2), (0x90, 0x00))
        for offset in (0, 256):
            data, sw1, sw2 = c.transmit([0x00, 0xB0, offset >> 8, offset & 0xFF, 0x00])
            self.assertEqual((sw1, sw2), (0x90, 0x00), "READ BINARY at %d with Le 00" % offset)
            self.assertEqual(data, [(offset + i) % 256 for i in range(256)])
        # opensc-tool: the same read, whose answer it prints in full.
        index = list(READERS).index("cpu")
        apdu = subprocess.run(["opensc-tool", "--reader", str(index), "--send-apdu", "00A40000020101",
                               "--send-apdu", "00B0000000"], capture_output=True, text=True, timeout=20)
        self.assertEqual(apdu.returncode, 0, apdu.stderr + apdu.stdout)
        self.assertNotIn("Transmit failed", apdu.stdout + apdu.stderr)
        received = apdu.stdout.split("Received (SW1=0x90, SW2=0x00)")
        self.assertEqual(len(received), 3, apdu.stdout)
        self.assertIn("F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF", received[2])

    def test_pyscard_gets_the_waiting_response_through_get_response(self):
        c = self.connect("cpu")
        data, sw1, sw2 = c.transmit(SELECT_EF)
        self.assertEqual((sw1, sw2), (0x90, 0x00))
        self.assertEqual(data[:2], [0x62, 0x0B])
        data, sw1, sw2 = c.transmit(READ_64)
        self.assertEqual((sw1, sw2), (0x90, 0x00))
        self.assertEqual(data, list(range(64)))

    def test_sle4442_reads_and_writes_after_verify_and_counts_a_wrong_code(self):
        c = self.connect("sle4442")
        self.assertEqual(c.getATR()[12:15], [0x00, 0x44, 0x42])
        data, sw1, sw2 = c.transmit([0xFF, 0xB0, 0x00, 0x00, 0x08])
        self.assertEqual((sw1, sw2), (0x90, 0x00))
        self.assertEqual(data[:4], [0xA2, 0x13, 0x10, 0x91])
        # A write before the code is refused by the driver.
        self.assertEqual(c.transmit([0xFF, 0xD6, 0x00, 0x40, 0x02, 0x12, 0x34])[1:], (0x69, 0x82))
        # A wrong code: the counter's attempts left (3 -> 2).
        self.assertEqual(c.transmit([0xFF, 0x20, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03])[1:], (0x63, 0xC2))
        self.assertEqual(c.transmit([0xFF, 0x20, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF])[1:], (0x90, 0x00))
        self.assertEqual(c.transmit([0xFF, 0xD6, 0x00, 0x40, 0x02, 0x12, 0x34])[1:], (0x90, 0x00))
        self.assertEqual(c.transmit([0xFF, 0xB0, 0x00, 0x40, 0x02]), ([0x12, 0x34], 0x90, 0x00))
        self.assertEqual(c.transmit([0xFF, 0xCA, 0x00, 0x00, 0x00]), ([0xA2, 0x13, 0x10, 0x91], 0x90, 0x00))
        # Out of range: past the card, and running past its end.
        self.assertEqual(c.transmit([0xFF, 0xB0, 0x01, 0x00, 0x01])[1:], (0x6B, 0x00))
        self.assertEqual(c.transmit([0xFF, 0xB0, 0x00, 0xF0, 0x20])[1:], (0x6A, 0x82))

    def test_24c64_reads_and_writes_through_the_storage_commands(self):
        c = self.connect("24c64")
        self.assertEqual(c.getATR()[12:15], [0x00, 0x24, 0x64])
        data = [(i * 7) & 0xFF for i in range(200)]
        self.assertEqual(c.transmit([0xFF, 0xD6, 0x1F, 0x00, len(data)] + data)[1:], (0x90, 0x00))
        self.assertEqual(c.transmit([0xFF, 0xB0, 0x1F, 0x00, len(data)]), (data, 0x90, 0x00))
        self.assertEqual(c.transmit([0xFF, 0xB0, 0x20, 0x00, 0x01])[1:], (0x6B, 0x00))
        self.assertEqual(c.transmit([0xFF, 0x20, 0x00, 0x00, 0x02, 0x00, 0x00])[1:], (0x6A, 0x81))

    def test_sle4404_takes_its_code_once_and_writes_by_clearing_bits(self):
        c = self.connect("sle4404")
        self.assertEqual(c.getATR()[12:15], [0x00, 0x44, 0x04])
        self.assertEqual(c.transmit([0xFF, 0xCA, 0x00, 0x00, 0x00]), ([0xB7, 0xA0], 0x90, 0x00))
        self.assertEqual(c.transmit([0xFF, 0xD6, 0x00, 0x14, 0x02, 0x12, 0x34])[1:], (0x69, 0x82))
        # Four attempts: a wrong code leaves three.
        self.assertEqual(c.transmit([0xFF, 0x20, 0x00, 0x00, 0x02, 0x12, 0x34])[1:], (0x63, 0xC3))
        self.assertEqual(c.transmit([0xFF, 0x20, 0x00, 0x00, 0x02, 0xFF, 0xFF])[1:], (0x90, 0x00))
        self.assertEqual(c.transmit([0xFF, 0xD6, 0x00, 0x14, 0x02, 0x12, 0x34])[1:], (0x90, 0x00))
        self.assertEqual(c.transmit([0xFF, 0xB0, 0x00, 0x14, 0x02]), ([0x12, 0x34], 0x90, 0x00))
        # Setting bits needs an erase: the write does not take.
        self.assertEqual(c.transmit([0xFF, 0xD6, 0x00, 0x14, 0x01, 0xFF])[1:], (0x65, 0x81))
        self.assertEqual(c.transmit([0xFF, 0xB0, 0x00, 0x34, 0x01])[1:], (0x6B, 0x00))
        self.assertEqual(c.transmit([0xFF, 0xB0, 0x00, 0x30, 0x05])[1:], (0x6A, 0x82))

    def test_an_empty_slot_refuses_a_connection(self):
        from smartcard.Exceptions import CardConnectionException, NoCardException
        c = self.reader("empty").createConnection()
        with self.assertRaises((CardConnectionException, NoCardException)):
            c.connect()
        self.assert_pcscd_alive()

    def test_a_reader_that_stops_answering_gives_an_error_and_pcscd_keeps_running(self):
        from smartcard.Exceptions import CardConnectionException
        c = self.connect("gone")
        self.assertEqual(c.transmit(SELECT_EF)[1:], (0x90, 0x00))
        self.readers["gone"].stop()
        os.unlink(self.links["gone"])
        with self.assertRaises(CardConnectionException):
            c.transmit(READ_64)
        self.assert_pcscd_alive()
        self.assertEqual(self.connect("sle4442").transmit([0xFF, 0xB0, 0x00, 0x00, 0x01])[1:], (0x90, 0x00))

    def test_a_reader_whose_device_is_restarted_on_the_same_path_comes_back(self):
        from smartcard.Exceptions import CardConnectionException, NoCardException
        self.assertEqual(self.connect("back").transmit(SELECT_EF)[1:], (0x90, 0x00))
        self.readers["back"].stop()
        # The line is found dead; then a new reader on the same path.
        time.sleep(1.0)
        self.readers["back"] = virtual_reader("--card", "cpu")
        os.unlink(self.links["back"])
        os.symlink(self.readers["back"].path, self.links["back"])
        deadline = time.monotonic() + 3
        last = None
        while time.monotonic() < deadline:
            try:
                c = self.reader("back").createConnection()
                c.connect()
                try:
                    if c.transmit(SELECT_EF)[1:] == (0x90, 0x00):
                        break
                finally:
                    c.disconnect()
            except (CardConnectionException, NoCardException) as e:
                last = e
            time.sleep(0.1)
        else:
            self.fail("the restarted reader was not read within 3 s: %s" % last)
        self.assert_pcscd_alive()
        log = read_file(self.log.name)
        self.assertIn("cardrw: %s:9600: talking to the reader: the line is dead" % self.links["back"], log)
        self.assertIn("cardrw: %s:9600: reopening the device: the reader answers again at 9600 bit/s"
                      % self.links["back"], log)

    def test_two_readers_at_once(self):
        import threading
        results = {}

        def run(name, apdu):
            c = self.reader(name).createConnection()
            c.connect()
            results[name] = [c.transmit(apdu)[1:] for _ in range(5)]
            c.disconnect()

        threads = [threading.Thread(target=run, args=("cpu", READ_64)),
                   threading.Thread(target=run, args=("24c64", [0xFF, 0xB0, 0x00, 0x00, 0x80]))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(results.get("cpu"), [(0x90, 0x00)] * 5)
        self.assertEqual(results.get("24c64"), [(0x90, 0x00)] * 5)


class pcscd_fault_test(pcscd_fixture):
    configuration = FAULT_READERS

    def test_every_reader_fault_gives_the_application_an_error_and_pcscd_keeps_running(self):
        from smartcard.Exceptions import CardConnectionException
        for f in FAULTS:
            with self.subTest(fault=f):
                c = self.connect("fault " + f)
                try:
                    data, sw1, sw2 = c.transmit(READ_64)
                    # Every block exchange is hit: the card's true answer
                    # cannot come through.
                    self.assertNotEqual((data, sw1, sw2), (list(range(64)), 0x90, 0x00),
                                        "a faulty exchange passed for the card's answer")
                except CardConnectionException:
                    pass
                self.assert_pcscd_alive()
        # The other readers are still served.
        self.assertEqual(self.connect("cpu").transmit(SELECT_EF)[1:], (0x90, 0x00))


class pcscd_exit_test(unittest.TestCase):
    """pcscd under valgrind's memcheck, ended by SIGTERM while its threads are inside the driver."""

    def test_pcscd_stopped_while_polling_shows_no_memory_error(self):
        if os.environ.get("CARDRW_PCSCD_PRELOAD"):
            self.skipTest("a sanitizer build's driver does not run under valgrind")
        if not shutil.which("valgrind"):
            self.skipTest("valgrind missing")
        import threading
        from smartcard.System import readers as listed
        work = tempfile.mkdtemp(prefix="cardrw-pcscd-exit-")
        self.addCleanup(shutil.rmtree, work)
        readers = [virtual_reader("--card", "cpu") for _ in range(3)] + [virtual_reader("--card", "sle4442")]
        for r in readers:
            self.addCleanup(r.stop)
        conf = os.path.join(work, "reader.conf")
        with open(conf, "w") as f:
            for i, r in enumerate(readers):
                f.write('FRIENDLYNAME "cardrw exit %d"\nDEVICENAME %s:9600\nLIBPATH %s\nCHANNELID 0\n\n' %
                        (i, r.path, os.path.join(build, "libcardrw_ifd.so")))
        log = os.path.join(work, "memcheck.log")
        # Fair scheduling lets the threads run between the exit handlers'
        # steps, as they do without valgrind.
        pcscd = subprocess.Popen(["valgrind", "-q", "--fair-sched=yes", "--error-exitcode=99", "--log-file=" + log,
                                  "pcscd", "-f", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: pcscd.poll() is None and pcscd.kill())
        deadline = time.monotonic() + 60
        ours = []
        while time.monotonic() < deadline and len(ours) < len(readers):
            try:
                ours = [r for r in listed() if str(r).startswith("cardrw exit ")]
            except Exception:
                pass
            time.sleep(0.2)
        self.assertEqual(len(ours), len(readers), "pcscd under valgrind did not list the readers: %s" % ours)
        exchanged = []

        # Exchanges until pcscd goes away, on the microprocessor cards; the
        # memory card's slot is only polled.
        def keep_exchanging(reader):
            try:
                c = reader.createConnection()
                c.connect()
                while True:
                    exchanged.append(c.transmit(SELECT_EF)[1:])
            except Exception:
                pass

        for r in ours[:3]:
            threading.Thread(target=keep_exchanging, args=(r,), daemon=True).start()
        time.sleep(2)
        pcscd.send_signal(signal.SIGTERM)
        status = pcscd.wait(timeout=60)
        with open(log) as f:
            # valgrind's notes on tty ioctls it does not model are no errors.
            report = "".join(line for line in f if not any(
                note in line for note in ("unhandled ioctl", "could cause spurious", "README_MISSING")))
        self.assertIn((0x90, 0x00), exchanged, "no exchange went through before the signal")
        self.assertEqual(report, "", "memcheck found errors in pcscd with the driver:\n" + report[-6000:])
        self.assertEqual(status, 0, "pcscd under valgrind ended with %d" % status)


class pcscd_log_test(pcscd_fixture):
    """Readers that cannot open: pcscd's log says why, one line each."""
    configuration = {"cpu": READERS["cpu"]}

    def extra_configuration(self):
        entries = []
        # A pty that sends back whatever it is sent, and one that says nothing.
        self.ptys = []
        for kind in ("echo", "mute"):
            master, slave = os.openpty()
            self.ptys.append((master, slave))
            if kind == "echo":
                import threading

                def echo(fd=master):
                    try:
                        while True:
                            os.write(fd, os.read(fd, 512))
                    except OSError:
                        pass
                threading.Thread(target=echo, daemon=True).start()
            setattr(self, kind + "_path", os.ttyname(slave))
        self.bad = {
            "unknown chip": ("/dev/null:9600:xyz", "cardrw: DEVICENAME '/dev/null:9600:xyz': reading the device name: "
                             "unknown chip 'xyz': known chips are cpu, sle4442"),
            "bad rate": ("/dev/null:12345", "cardrw: DEVICENAME '/dev/null:12345': reading the device name: "
                         "the rate 12345 is not one of the reader's"),
            "missing device": (os.path.join(self.dir, "missing:9600"), "cardrw: %s:9600: opening the reader at "
                               "9600 bit/s: %s: No such file or directory" % ((os.path.join(self.dir, "missing"),) * 2)),
            "echo": (self.echo_path + ":9600", "cardrw: %s:9600: opening the reader at 9600 bit/s: the device "
                     "answered at 9600 bit/s, but not as a reader" % self.echo_path),
            "mute": (self.mute_path + ":9600", "cardrw: %s:9600: opening the reader at 9600 bit/s: no reader "
                     "answered at 9600 bit/s" % self.mute_path),
        }
        for name, (devicename, _) in self.bad.items():
            entries.append('FRIENDLYNAME "bad %s"\nDEVICENAME %s\nLIBPATH %s\nCHANNELID 0\n' %
                           (name, devicename, os.path.join(build, "libcardrw_ifd.so")))
        return entries

    def test_each_bad_devicename_logs_its_reason(self):
        deadline = time.monotonic() + 20
        while True:
            log = read_file(self.log.name)
            missing = [name for name, (_, line) in self.bad.items() if line not in log]
            if not missing or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(missing, [], "pcscd's log lacks the reason lines of %s:\n%s" % (
            missing, "\n".join(l for l in log.splitlines() if "cardrw" in l)))
        self.assertIn("cardrw cpu", [str(r)[:10] for r in __import__("smartcard.System").System.readers()])


def read_file(path):
    with open(path) as f:
        return f.read()


def slots(suffix):
    """The slots pcscd lists for a reader of this DEVICENAME suffix."""
    return 4 if suffix.endswith(":sam") else 1


def pcscd_env():
    env = dict(os.environ)
    # A sanitizer build's driver needs the runtime loaded first.
    preload = os.environ.get("CARDRW_PCSCD_PRELOAD")
    if preload:
        env["LD_PRELOAD"] = preload
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def main():
    global build
    need(len(sys.argv) >= 2, "usage: pcscd_test.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    if not os.environ.get(INSIDE):
        need(os.geteuid() == 0, "needs root for a mount namespace")
        need(shutil.which("pcscd") and shutil.which("opensc-tool") and shutil.which("pcsc_scan"),
             "pcscd, opensc-tool or pcsc_scan missing")
        try:
            import smartcard  # noqa: F401
        except ImportError:
            need(False, "python3-pyscard missing")
        need(subprocess.run(["unshare", "-m", "true"]).returncode == 0, "no mount namespace")
        env = dict(os.environ, **{INSIDE: "1"})
        sys.exit(subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv],
                                env=env).returncode)
    if not os.environ.get(CHILD):
        os.makedirs("/run/pcscd", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=1m", "tmpfs", "/run/pcscd"], check=True)
        # Each pcscd gets a client process of its own: pcsc-lite's client
        # library keeps its connection to the first one.
        names = sys.argv[2:] or ["pcscd_test", "pcscd_fault_test", "pcscd_log_test", "pcscd_exit_test"]
        status = 0
        for name in names:
            run = subprocess.run([sys.executable, sys.argv[0], build, name], env=dict(os.environ, **{CHILD: "1"}))
            status = status or run.returncode
        sys.exit(status)
    sys.argv[1:] = sys.argv[2:]
    unittest.main(verbosity=2)

if __name__ == "__main__":
    main()
