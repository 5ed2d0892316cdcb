"""The console's page in headless Chromium over `cardrw ui --sim`: the
memory map, a write with read-back, a wrong code, a card pulled and put
back, an APDU, the masked trace, and a screenshot of an AT88SC1604's map, and an AT88SC1604C's map read to
the card's last byte."""
import os
import shutil
import sys
import tempfile
import time
import unittest

import console
from console import Console, prepare_state

TOOL = None
ARTEFACTS = None

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
    from selenium.common.exceptions import StaleElementReferenceException
except ImportError:
    webdriver = None


def wait_for(check, seconds=5.0, what="the condition"):
    """console.wait_for over a page that redraws: an element replaced while
    it was being looked at is looked for again."""
    def fresh():
        try:
            return check()
        except StaleElementReferenceException:
            return False
    return console.wait_for(fresh, seconds, what)


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="cardrw-ui-page-")
        # A card as it leaves the factory: its first four bytes protected.
        state = prepare_state(TOOL, cls.work.name, "csc_4442(dev, 3) { 0xFF 0xFF 0xFF }\n"
                                                   "pwr_4442(dev, 0, 4) { 0xA2 0x13 0x10 0x91 }\n")
        cls.console = Console(TOOL, "--sim", "--card", "sle4442", "--state", state, "--listen", "127.0.0.1:0",
                              cwd=cls.work.name)
        options = webdriver.ChromeOptions()
        options.binary_location = chromium()
        for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=1280,1400", "--user-data-dir=" + os.path.join(cls.work.name, "profile")):
            options.add_argument(a)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        service = Service(executable_path=shutil.which("chromedriver"))
        cls.driver = webdriver.Chrome(options=options, service=service)
        cls.driver.set_page_load_timeout(20)
        cls.driver.get(cls.console.url)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        status, errors = cls.console.stop()
        cls.work.cleanup()
        assert status == 0, "cardrw ui did not end cleanly on SIGINT (%s): %s" % (status, errors)

    # Helpers.
    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def finds(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def cell(self, address):
        return self.find('#map .cell[data-addr="%d"]' % address)

    def message(self):
        return self.find("#message").text

    def attempts(self):
        return [a.text for a in self.finds("#attempts .attempt")]

    def wait_text(self, css, text, seconds=5.0):
        return wait_for(lambda: text in self.find(css).text, seconds, "'%s' in %s (it shows %r)" % (
            text, css, self.find(css).text))

    def read_card(self):
        self.find("#read-btn").click()
        self.wait_text("#message", "bytes read")

    def present(self, code):
        field = self.find("#code")
        field.clear()
        field.send_keys(code)
        self.find("#code-btn").click()
        wait_for(lambda: "attempts left now" in self.message() or "cardrw:" in self.message(), 5, "the code's outcome")
        self.assertEqual(field.get_attribute("value"), "", "the password field keeps no code")

    def sim_insert(self, chip):
        Select(self.find("#sim-slot")).select_by_value("0")
        Select(self.find("#sim-chip")).select_by_value(chip)
        self.find("#sim-insert").click()

    # The tests run in name order: each starts from the card the last left.
    def test_1_sle4442_map_shows_protected_bytes_and_three_attempts(self):
        self.wait_text("#card", "sle4442")
        wait_for(lambda: self.attempts(), 5, "the attempt counter")
        self.assertIn("3 attempts left", self.attempts()[0])
        for a in range(4):
            self.assertIn("protected", self.cell(a).get_attribute("class"), "byte %d is protected" % a)
        self.assertNotIn("protected", self.cell(4).get_attribute("class"))
        self.read_card()
        self.assertEqual(self.cell(0).text, "A2")
        errors = [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [], "the page's script and files load without an error")

    def test_2_wrong_code_shows_two_attempts_left(self):
        self.present("000000")
        self.assertIn("2 attempts left", self.message())
        wait_for(lambda: any("2 attempts left" in a for a in self.attempts()), 5, "the map's counter at 2")

    def test_3_write_from_the_page_reads_back_and_is_highlighted(self):
        self.present("FFFFFF")
        self.assertIn("code accepted", self.message())
        self.read_card()
        self.assertEqual(self.cell(0x40).text, "FF")
        self.cell(0x40).click()
        box = self.find('#map .cell[data-addr="64"] input')
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys("5A", Keys.ENTER)
        self.assertIn("edited", self.cell(0x40).get_attribute("class"))
        self.find("#write-btn").click()
        self.wait_text("#message", "written and verified")
        wait_for(lambda: "changed" in self.cell(0x40).get_attribute("class"), 5, "byte 0x40 highlighted")
        self.assertEqual(self.cell(0x40).text, "5A")
        self.assertNotIn("changed", self.cell(0x41).get_attribute("class"), "only the byte written is highlighted")

    def test_4_trace_shows_the_code_masked(self):
        trace = self.find("#trace").text
        lines = [l for l in trace.splitlines() if "csc_4442" in l]
        self.assertTrue(lines, "the code's frames are in the trace")
        for line in lines:
            if " out " in line:
                self.assertIn("** ** **", line, "the code's bytes are hidden: " + line)
                self.assertNotIn("FF FF FF", line)

    def test_5_card_pulled_and_put_back_updates_within_a_second(self):
        self.find("#sim-remove").click()
        start = time.monotonic()
        wait_for(lambda: "no card" in self.find("#card").text, 1.0, "the page to show the card pulled")
        self.assertLess(time.monotonic() - start, 1.0)
        self.sim_insert("sle4442")
        start = time.monotonic()
        wait_for(lambda: "sle4442" in self.find("#card").text, 1.0, "the page to show the card put back")
        self.assertLess(time.monotonic() - start, 1.0)

    def test_6_apdu_to_the_cpu_card_shows_answer_and_status_word(self):
        self.sim_insert("cpu")
        self.wait_text("#card", "microprocessor card, ATR")
        self.find("#apdu-input").send_keys("00 A4 00 00 02 3F 00")
        self.find("#apdu-reset").click()
        self.find("#apdu-send").click()
        wait_for(lambda: self.finds("#apdu-history .apdu-entry"), 5, "an APDU answer")
        entry = self.finds("#apdu-history .apdu-entry")[0]
        sw = entry.find_element(By.CSS_SELECTOR, ".apdu-sw").text
        self.assertRegex(sw, r"^[0-9A-F]{2} [0-9A-F]{2}$", "a status word: " + entry.text)
        self.assertTrue(entry.find_element(By.CSS_SELECTOR, ".apdu-meaning").text, "the status word explained")
        self.find("#apdu-reset").click()
        box = self.find("#apdu-input")
        box.clear()
        box.send_keys("00 A4 00 00 02 3F 00 00", Keys.ENTER)
        wait_for(lambda: len(self.finds("#apdu-history .apdu-entry")) == 2, 5, "a second APDU answer")
        entry = self.finds("#apdu-history .apdu-entry")[0]
        self.assertEqual(entry.find_element(By.CSS_SELECTOR, ".apdu-sw").text, "90 00", entry.text)
        self.assertEqual(entry.find_element(By.CSS_SELECTOR, ".apdu-meaning").text, "success")
        # The master file's control information.
        self.assertEqual(entry.find_element(By.CSS_SELECTOR, ".apdu-data").text, "< 62 07 82 01 38 83 02 3F 00")

    def test_7_at88sc1604_map_screenshot(self):
        self.sim_insert("1604")
        self.wait_text("#card", "1604")
        wait_for(lambda: len(self.finds("#map .zone-label")) == 5, 5, "the 1604's five zones")
        self.read_card()
        self.assertIn("code", self.cell(10).get_attribute("class"), "zone 0's security code is marked")
        self.assertIn("counter", self.cell(12).get_attribute("class"), "its counter is marked")
        self.assertTrue(any("zone 0 security code" in a and "attempts left" in a for a in self.attempts()))
        self.assertEqual([z.text for z in self.finds("#zones .zone-seg")],
                         ["zone 0 (system) · 27", "zone 1 · 1200", "zone 2 · 261", "zone 3 · 261", "zone 4 · 258"])
        path = os.path.join(ARTEFACTS, "console-at88sc1604.png")
        self.driver.execute_script("document.getElementById('card-panel').scrollIntoView()")
        self.assertTrue(self.find("#card-panel").screenshot(path), "the screenshot is written")
        print("screenshot: " + path)

    def test_8_at88sc1604c_map_ends_where_its_memory_ends(self):
        # The console reads the card zone by zone to the map's end: a map that
        # ran past the card's last readable byte would fail the read.
        self.sim_insert("1604c")
        self.wait_text("#card", "1604")
        # Its answer to reset does not tell the 1604B and 1604C apart: once the
        # detected chip's map has replaced the 1604's, the 1604C is chosen.
        wait_for(lambda: [z.text for z in self.finds("#zones .zone-seg")][-1:] not in ([], ["zone 4 · 258"]), 5,
                 "the inserted card's map")
        Select(self.find("#chip")).select_by_value("1604c")
        wait_for(lambda: [z.text for z in self.finds("#zones .zone-seg")][-1:] == ["zone 4 · 433"], 5,
                 "the 1604C's zone 4 of 433 bytes (shown: %r)" % [z.text for z in self.finds("#zones .zone-seg")])
        self.assertEqual([z.text for z in self.finds("#zones .zone-seg")],
                         ["zone 0 (system) · 27", "zone 1 · 517", "zone 2 · 517", "zone 3 · 517", "zone 4 · 433"])
        self.read_card()
        self.assertEqual(self.message(), "2011 bytes read", "the whole card is read, to its last byte 2010")
        self.assertEqual(self.cell(2010).text, "FF", "the last readable byte is shown")
        self.assertEqual(self.finds('#map .cell[data-addr="2011"]'), [], "no cell past the card's end")
        self.assertIn("code", self.cell(1573).get_attribute("class"), "zone 4's security code is marked")
        self.assertIn("counter", self.cell(1577).get_attribute("class"), "zone 4's erase counter is marked")


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    ARTEFACTS = sys.argv.pop(1)
    if webdriver is None or not chromium() or not shutil.which("chromedriver"):
        print("skipped: needs python3-selenium, chromium and chromium-driver")
        sys.exit(77)
    unittest.main()
