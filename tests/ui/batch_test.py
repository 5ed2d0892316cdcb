"""The console shows a batch's progress from its record while cardrw batch
works on it: cardrw-sim's reader on a pty, cards put in and taken out
through its standard input, the counts read over plain HTTP and pushed as
Server-Sent Events."""
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from console import Console, wait_for

TOOL = None
SIM = None
SCRIPT = "csc_4442(dev, 3) { $(psc:hex) }\nswr_4442(dev, 0x40, 0) { $(serial) 0x00 $(name) 0x00 }\n"
ROWS = "serial,name,psc\n0001,Alice,FFFFFF\n0002,Bob,FFFFFF\n0003,Carol,FFFFFF\n"


class Lines:
    """The lines a process prints, as they come."""

    def __init__(self, stream):
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self.feed, args=(stream,), daemon=True).start()

    def feed(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait(self, text, after, timeout=30):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(after, len(self.lines)):
                    if text in self.lines[i]:
                        return i + 1
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line with %r within %d s: %r" % (text, timeout, self.lines[-10:]))
                self.cond.wait(left)


class BatchProgressTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="cardrw-ui-batch-")
        d = self.dir.name
        with open(os.path.join(d, "job.script"), "w") as f:
            f.write(SCRIPT)
        with open(os.path.join(d, "rows.csv"), "w") as f:
            f.write(ROWS)
        self.db = "sqlite:" + os.path.join(d, "record.db")
        self.sim = subprocess.Popen([SIM, "--state", os.path.join(d, "reader.state")], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, bufsize=1)
        self.pty = self.sim.stdout.readline().strip()
        self.assertTrue(self.pty.startswith("/"), "cardrw-sim printed no device: %r" % self.pty)
        self.batch = subprocess.Popen([os.path.abspath(TOOL), "batch", "job.script", "--data", "rows.csv",
                                       "--reader", self.pty, "--db", self.db, "--name", "pilot"], cwd=d,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.out = Lines(self.batch.stdout)

    def tearDown(self):
        self.batch.terminate()
        self.batch.wait(20)
        self.batch.stdout.close()
        self.sim.stdin.close()
        self.sim.terminate()
        self.sim.wait(10)
        self.sim.stdout.close()
        self.dir.cleanup()

    def card(self, seen):
        """One card through the batch: put in, personalised, taken out."""
        seen = self.out.wait("waiting for a card", seen)
        self.sim.stdin.write("insert sle4442\n")
        self.sim.stdin.flush()
        self.assertTrue(self.sim.stdout.readline().startswith("inserted"))
        seen = self.out.wait("remove the card", seen)
        self.sim.stdin.write("remove\n")
        self.sim.stdin.flush()
        self.assertTrue(self.sim.stdout.readline().startswith("removed"))
        return seen

    def test_the_page_follows_the_batch(self):
        seen = self.card(0)
        with Console(TOOL, "--sim", "--db", self.db, "--name", "pilot", "--listen", "127.0.0.1:0") as c:
            def get(path):
                conn = http.client.HTTPConnection(c.host, c.port, timeout=10)
                try:
                    conn.request("GET", path + "?token=" + c.token, headers={"Host": c.hostport})
                    return json.loads(conn.getresponse().read())
                finally:
                    conn.close()

            b = wait_for(lambda: (lambda b: b if b.get("ok") else None)(get("/api/batch")), 5, "the batch's record")
            self.assertEqual((b["name"], b["rows"], b["done"], b["free"]), ("pilot", 3, 1, 2), b)
            self.assertEqual(b["kind"], "SQLite")
            self.assertEqual([(r["reader"], r["done"]) for r in b["readers"]], [(self.pty, 1)], b)

            # The next card shows on the event stream.
            events = http.client.HTTPConnection(c.host, c.port, timeout=15)
            events.request("GET", "/api/events?token=" + c.token, headers={"Host": c.hostport})
            stream = events.getresponse()
            self.assertEqual(stream.getheader("Content-Type"), "text/event-stream")
            self.card(seen)
            event = None
            end = time.monotonic() + 10
            while time.monotonic() < end:
                line = stream.fp.readline().decode()
                if line.startswith("event: "):
                    event = line[7:].strip()
                elif line.startswith("data: ") and event == "batch":
                    b = json.loads(line[6:])
                    if b.get("done") == 2:
                        break
            events.close()
            self.assertEqual((b.get("done"), b.get("free")), (2, 1), "the second card on the event stream: %r" % b)

    def test_a_record_without_the_batch_says_so(self):
        self.card(0)
        with Console(TOOL, "--sim", "--db", self.db, "--name", "other", "--listen", "127.0.0.1:0") as c:
            conn = http.client.HTTPConnection(c.host, c.port, timeout=10)
            def batch():
                conn.request("GET", "/api/batch?token=" + c.token, headers={"Host": c.hostport})
                return json.loads(conn.getresponse().read())
            b = wait_for(lambda: (lambda b: b if b.get("error") != "not read yet" else None)(batch()), 5, "an answer")
            conn.close()
            self.assertFalse(b["ok"])
            self.assertIn("no batch 'other'", b["error"])


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    SIM = sys.argv.pop(1)
    unittest.main()
