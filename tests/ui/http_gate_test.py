"""The console's gate over plain HTTP: the token (then the cookie), our own
Host, no foreign Origin, and no peer but the address listened on."""
import http.client
import json
import os
import socket
import tempfile
import sys
import unittest

from console import Console

TOOL = None


def request(console, method, path, headers=None, body=None, source=None, host=None):
    """One request on a fresh connection; (status, headers, body)."""
    conn = http.client.HTTPConnection(host or console.host, console.port, timeout=10,
                                      source_address=(source, 0) if source else None)
    try:
        hdrs = {"Host": console.hostport}
        hdrs.update(headers or {})
        if body is not None:
            hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


class GateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.console = Console(TOOL, "--sim", "--card", "sle4442", "--listen", "127.0.0.1:0")

    @classmethod
    def tearDownClass(cls):
        status, errors = cls.console.stop()
        assert status == 0, "cardrw ui did not end cleanly on SIGINT (%s): %s" % (status, errors)

    def test_the_printed_address_sets_an_http_only_strict_cookie_and_drops_the_token(self):
        c = self.console
        status, headers, _ = request(c, "GET", "/?token=" + c.token)
        self.assertEqual(status, 303, "the first visit goes back to / without the token")
        self.assertEqual(headers.get("location"), "/")
        cookie = headers.get("set-cookie", "")
        for part in ("cardrw_ui=" + c.token, "HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(part, cookie, "the cookie lacks " + part)
        status, _, body = request(c, "GET", "/", {"Cookie": "cardrw_ui=" + c.token})
        self.assertEqual(status, 200, "the cookie alone serves the page")
        self.assertIn("cardrw console", body)

    def test_requests_without_the_right_token_are_refused(self):
        c = self.console
        wrong = ("0" if c.token[0] != "0" else "1") + c.token[1:]
        cases = [
            ("no token", "/api/readers", {}),
            ("wrong token in the query", "/api/readers?token=" + wrong, {}),
            ("wrong cookie", "/api/readers", {"Cookie": "cardrw_ui=" + wrong}),
            ("a shorter token", "/api/readers?token=" + c.token[:-1], {}),
            ("the token under another cookie name", "/api/readers", {"Cookie": "other=" + c.token}),
            ("the page without a token", "/", {}),
            ("the script without a token", "/app.js", {}),
        ]
        for name, path, headers in cases:
            with self.subTest(name):
                status, _, body = request(c, "GET", path, headers)
                self.assertEqual(status, 403, name + ": " + body)
                self.assertNotIn("readers", body)
        status, _, body = request(c, "POST", "/api/sim/remove", {}, "slot=0")
        self.assertEqual(status, 403, "a write without a token: " + body)

    def test_a_foreign_host_or_origin_is_refused_even_with_the_token(self):
        c = self.console
        q = "/api/readers?token=" + c.token
        cases = [
            ("a rebinding host name", {"Host": "attacker.example:%d" % c.port}),
            ("our address on another port", {"Host": "127.0.0.1:%d" % (c.port + 1)}),
            ("a foreign Origin", {"Origin": "http://attacker.example"}),
            ("Origin null", {"Origin": "null"}),
            ("our host over https", {"Origin": "https://" + c.hostport}),
        ]
        for name, headers in cases:
            with self.subTest(name):
                status, _, body = request(c, "GET", q, headers)
                self.assertEqual(status, 403, name + ": " + body)
        status, _, body = request(c, "POST", "/api/sim/remove?token=" + c.token,
                                  {"Origin": "http://attacker.example"}, "slot=0")
        self.assertEqual(status, 403, "a cross-site write: " + body)
        for name, headers in [("our Host", {}), ("localhost", {"Host": "localhost:%d" % c.port}),
                              ("our own Origin", {"Origin": "http://" + c.hostport})]:
            with self.subTest(name):
                status, _, body = request(c, "GET", q, headers)
                self.assertEqual(status, 200, name + ": " + body)

    def test_another_address_is_refused(self):
        c = self.console
        try:
            status, _, body = request(c, "GET", "/api/readers?token=" + c.token, source="127.0.0.2")
        except OSError as e:
            self.skipTest("no second loopback address here: %s" % e)
        self.assertEqual(status, 403, "a peer at 127.0.0.2: " + body)

    def test_the_listen_address_is_the_one_served(self):
        try:
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.close()
        except OSError as e:
            self.skipTest("no second loopback address here: %s" % e)
        with Console(TOOL, "--sim", "--listen", "127.0.0.2:0") as other:
            self.assertEqual(other.host, "127.0.0.2")
            q = "/api/readers?token=" + other.token
            status, _, body = request(other, "GET", q, source="127.0.0.2")
            self.assertEqual(status, 200, "its own address is served: " + body)
            status, _, body = request(other, "GET", q, source="127.0.0.1")
            self.assertEqual(status, 403, "127.0.0.1 is another address there: " + body)

    def test_the_serial_devices_are_listed_as_cardrw_list_lists_them(self):
        with tempfile.TemporaryDirectory(prefix="cardrw-ui-devices-") as root:
            os.makedirs(os.path.join(root, "dev/serial/by-id"))
            device = os.path.join(root, "dev/ttyUSB0")
            open(device, "w").close()
            link = os.path.join(root, "dev/serial/by-id/usb-Card_Reader-if00")
            os.symlink(device, link)
            with Console(TOOL, "--device", link, "--listen", "127.0.0.1:0", env={"CARDRW_DEVICE_ROOT": root}) as c:
                status, _, body = request(c, "GET", "/api/readers?token=" + c.token)
                self.assertEqual(status, 200, body)
                answer = json.loads(body)
        devices = answer["devices"]
        self.assertTrue(devices["ok"], devices["error"])
        self.assertEqual(devices["list"], [{"device": device, "stable": link, "served": True}])
        self.assertEqual([r["name"] for r in answer["readers"]], [link], "the reader named by --device is served")

    def test_an_apdu_reaches_a_sam_slot(self):
        c = self.console
        cookie = {"Cookie": "cardrw_ui=" + c.token}
        status, _, body = request(c, "POST", "/api/sim/insert", cookie, "chip=cpu&slot=2")
        self.assertEqual(json.loads(body), {"ok": True}, body)
        status, _, body = request(c, "POST", "/api/apdu", cookie, "reader=0&slot=2&reset=1&apdu=00A40000023F0000")
        answer = json.loads(body)
        self.assertTrue(answer["ok"], body)
        self.assertIn("ATR: ", answer["output"], "the reset's answer is shown")
        self.assertIn("53 41 4D 30 32", answer["output"], "the SAM of slot 2 answered ('SAM02')")
        self.assertEqual((answer["sw"], answer["meaning"]), ("90 00", "success"))
        status, _, body = request(c, "POST", "/api/apdu", cookie, "reader=0&slot=3&apdu=00A40000023F0000")
        answer = json.loads(body)
        self.assertFalse(answer["ok"], "an empty SAM slot: " + body)
        self.assertIn("cardrw: ", answer["error"], "the tool's message")
        status, _, body = request(c, "POST", "/api/apdu", cookie, "reader=0&slot=4&apdu=00A40000")
        self.assertIn("the slot is 0", body)

    def test_the_last_attempt_is_spent_only_when_asked_for(self):
        with Console(TOOL, "--sim", "--card", "sle4442", "--listen", "127.0.0.1:0") as c:
            cookie = {"Cookie": "cardrw_ui=" + c.token}
            present = lambda extra="": json.loads(request(c, "POST", "/api/code", cookie,
                                                          "reader=0&chip=sle4442&code=000000" + extra)[2])
            for left in (2, 1):
                answer = present()
                self.assertFalse(answer["ok"])
                self.assertIn("attempts left now: %d" % left, answer["output"])
            answer = present()
            self.assertFalse(answer["ok"])
            self.assertIn("--last-attempt", answer["error"], "the tool's refusal: " + answer["error"])
            self.assertNotIn("attempts left now", answer["output"], "the code was not presented")
            answer = json.loads(request(c, "GET", "/api/map?reader=0&chip=sle4442", cookie)[2])
            self.assertEqual(answer["map"]["attempts"][0]["left"], 1)
            answer = present("&last=1")
            self.assertIn("attempts left now: 0", answer["output"])

    def test_bad_parameters_are_refused_with_a_reason(self):
        c = self.console
        cookie = {"Cookie": "cardrw_ui=" + c.token}
        status, _, body = request(c, "GET", "/api/map?reader=0&chip=sle4442&chip=x", cookie)
        self.assertEqual(status, 400, body)
        status, _, body = request(c, "GET", "/api/map?reader=%zz", cookie)
        self.assertEqual(status, 400, body)
        status, _, body = request(c, "POST", "/api/read", cookie, "reader=7&chip=sle4442")
        self.assertEqual(status, 200)
        self.assertIn('"ok":false', body)
        self.assertIn("no such reader", body)
        status, _, body = request(c, "POST", "/api/write", cookie, "reader=0&chip=sle4442&address=300&data=00")
        self.assertIn("not a byte", body)
        status, _, body = request(c, "POST", "/api/write", cookie, "reader=0&chip=sle4442&address=64&data=5")
        self.assertIn("cardrw: bad hex data", body, "the tool's own message")
        status, _, body = request(c, "PUT", "/api/read", cookie, "reader=0")
        self.assertEqual(status, 405, body)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
