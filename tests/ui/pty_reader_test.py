"""The console over a reader on a real pseudo-terminal (cardrw-sim): the
card pulled and put back through the virtual reader's standard input shows
in the console's reader list within a second."""
import http.client
import json
import subprocess
import sys
import time
import unittest

from console import Console, wait_for

TOOL = None
SIM = None


class PtyReaderTest(unittest.TestCase):
    def setUp(self):
        self.sim = subprocess.Popen([SIM, "--card", "sle4442"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        self.path = self.sim.stdout.readline().strip()
        self.assertTrue(self.path.startswith("/"), "cardrw-sim printed no device: %r" % self.path)

    def tearDown(self):
        self.sim.stdin.close()
        self.sim.terminate()
        self.sim.wait(5)
        self.sim.stdout.close()
        self.sim.stderr.close()

    def tell_sim(self, line, answer):
        self.sim.stdin.write(line + "\n")
        self.sim.stdin.flush()
        got = self.sim.stdout.readline().strip()
        self.assertEqual(got, answer, "cardrw-sim's answer to '%s'" % line)

    def test_card_pulled_and_put_back_shows_within_a_second(self):
        with Console(TOOL, "--device", self.path, "--listen", "127.0.0.1:0") as c:
            def reader():
                conn = http.client.HTTPConnection(c.host, c.port, timeout=10)
                try:
                    conn.request("GET", "/api/readers?token=" + c.token, headers={"Host": c.hostport})
                    return json.loads(conn.getresponse().read())["readers"][0]
                finally:
                    conn.close()

            first = wait_for(lambda: (lambda r: r if r["state"] > 0 and r["card"] else None)(reader()), 10,
                             "the console to find the card")
            self.assertEqual(first["name"], self.path)
            self.assertEqual(first["card"]["chip"], "sle4442")

            self.tell_sim("remove", "removed sle4442")
            start = time.monotonic()
            wait_for(lambda: reader()["state"] == 0, 1.0, "the card pulled to show")
            self.assertLess(time.monotonic() - start, 1.0)

            self.tell_sim("insert sle4442", "inserted sle4442")
            start = time.monotonic()
            card = wait_for(lambda: reader()["card"], 1.0, "the card put back to show")
            self.assertLess(time.monotonic() - start, 1.0)
            self.assertEqual(card["chip"], "sle4442")


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    SIM = sys.argv.pop(1)
    unittest.main()
