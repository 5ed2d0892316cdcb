"""Stations end to end: cardrw batch against cardrw-sim readers over real
ptys, cards put in and taken out through cardrw-sim's standard input, the
record read back with cardrw batch --report --csv and each card's bytes
read from a copy of its reader's state file."""

import csv
import fcntl
import io
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import termios
import threading
import time

SCRIPT = "csc_4442(dev, 3) { $(psc:hex) }\nswr_4442(dev, 0x40, 0) { $(serial) 0x00 $(name) 0x00 }\n"
ADDRESS = 0x40


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def rows_csv(n):
    lines = ["serial,name,psc"]
    for i in range(1, n + 1):
        name = "Card %d" % i if i % 3 else '"Holder, No. %d"' % i
        lines.append("%04d,%s,FFFFFF" % (i, name))
    return "\n".join(lines) + "\n"


def row_bytes(table_text, row_number):
    rows = list(csv.DictReader(io.StringIO(table_text)))
    r = rows[row_number - 1]
    return r["serial"].encode() + b"\0" + r["name"].encode() + b"\0"


class Sim:
    """A cardrw-sim with an empty slot; cards go in and out on its stdin."""

    def __init__(self, exe, workdir, name, extra=()):
        self.state = os.path.join(workdir, name + ".state")
        self.p = subprocess.Popen([exe, "--state", self.state] + list(extra), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)
        self.path = self.p.stdout.readline().strip()
        check(self.path.startswith("/dev/"), "cardrw-sim printed no pty path: %r" % self.path)
        self.lock = threading.Lock()

    def _say(self, line, expect):
        with self.lock:
            self.p.stdin.write(line + "\n")
            self.p.stdin.flush()
            answer = self.p.stdout.readline().strip()
        check(answer.startswith(expect), "cardrw-sim answered %r to %r" % (answer, line))

    def insert(self, state=None):
        self._say("insert sle4442" + (" --state " + state if state else ""), "inserted")

    def remove(self):
        self._say("remove", "removed")

    def close(self):
        self.p.terminate()
        self.p.wait(10)


class Events:
    """The lines of the running stations, by reader: (sequence, kind)."""

    # takeout: a card that was not written (found in the reader at the
    # start, or put in when no row was free): the presenter puts it in again.
    KINDS = (("waiting for a card", "waiting"), ("remove the card", "remove"),
             ("take it out (this station does not write it)", "takeout"), ("no free row now", "takeout"))

    def __init__(self):
        self.cond = threading.Condition()
        self.seq = 0
        self.by_reader = {}
        self.lines = []

    def feed(self, stream, station):
        for line in stream:
            line = line.rstrip("\n")
            with self.cond:
                self.lines.append(station + "| " + line)
                m = re.match(r"(/\S+): (.*)$", line)
                if m:
                    for text, kind in self.KINDS:
                        if m.group(2).startswith(text) or (text.startswith("take") and text in m.group(2)):
                            self.seq += 1
                            self.by_reader.setdefault(m.group(1), []).append((self.seq, kind))
                            break
                self.cond.notify_all()

    def now(self):
        with self.cond:
            return self.seq

    def wait(self, reader, kinds, after, stop, timeout=60):
        """The first event of kinds for reader after sequence after."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for seq, kind in self.by_reader.get(reader, []):
                    if seq > after and kind in kinds:
                        return seq, kind
                if stop.is_set():
                    return None, None
                left = end - time.monotonic()
                if left <= 0:
                    raise Failure("no %s from %s within %d s; lines:\n%s" %
                                  (kinds, reader, timeout, "\n".join(self.lines[-40:])))
                self.cond.wait(min(left, 0.2))


class Station:
    def __init__(self, tool, events, name, args, workdir, env=None):
        self.name = name
        self.p = subprocess.Popen([tool, "batch"] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, cwd=workdir, env=dict(os.environ, **(env or {})))
        self.t = threading.Thread(target=events.feed, args=(self.p.stdout, name), daemon=True)
        self.t.start()

    def wait(self, timeout=120):
        r = self.p.wait(timeout)
        self.t.join(5)
        return r

    def kill(self):
        self.p.kill()
        self.p.wait(10)
        self.t.join(5)


def clear_exclusive(paths):
    """A pty keeps the exclusive flag (TIOCEXCL) of a program killed while it
    held the line: its other end, cardrw-sim, keeps the terminal alive. (A
    serial port loses the flag with its last close.) Cleared as an operator
    would, so that the next station may open the reader."""
    for path in paths:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.ioctl(fd, termios.TIOCNXCL)
        finally:
            os.close(fd)


class Presenter(threading.Thread):
    """Puts cards into one reader, one after another, as an operator does:
    a card goes in when the station waits, comes out when it says so, and its
    bytes are kept (a copy of the reader's state file) under its label."""

    def __init__(self, sim, events, cards, outdir, stop, after=0):
        super().__init__(daemon=True)
        self.sim, self.events, self.cards, self.outdir, self.stop = sim, events, list(cards), outdir, stop
        self.after = after  # only the station's lines after this sequence number count
        self.done = []  # (label, state copy)
        self.error = None
        self.last = after  # the sequence number of the last line it acted on

    def run(self):
        try:
            last = self.after
            while self.cards and not self.stop.is_set():
                label, state = self.cards[0]
                last, kind = self.events.wait(self.sim.path, ("waiting",), last, self.stop)
                if kind is None:
                    return
                self.sim.insert(state)
                last, kind = self.events.wait(self.sim.path, ("remove", "takeout"), last, self.stop)
                if kind is None:
                    self.sim.remove()
                    return
                # A card the station asks to take out unwritten may still be
                # one that a station killed after recording it had finished:
                # it is kept too, and the next card is a fresh one.
                tag = label if kind == "remove" else "%s-out%d" % (label, last)
                copy = os.path.join(self.outdir, tag + ".state")
                time.sleep(0.05)
                if os.path.exists(self.sim.state):
                    shutil.copyfile(self.sim.state, copy)
                    self.done.append((tag, copy))
                if kind == "remove":
                    self.cards.pop(0)
                self.sim.remove()
                self.last = last
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e


def write_batch(workdir, n):
    """The script and a data file of n rows, in workdir; returns the data file's text."""
    table = rows_csv(n)
    with open(os.path.join(workdir, "s.script"), "w") as f:
        f.write(SCRIPT)
    with open(os.path.join(workdir, "rows.csv"), "w") as f:
        f.write(table)
    return table


def fresh_readers(sim_exe, workdir, prefix, count, n, events, stop):
    """count readers PREFIX0.., each with a presenter of n fresh cards (kept
    in workdir/cards); returns the readers and the presenters."""
    sims = [Sim(sim_exe, workdir, "%s%d" % (prefix, i)) for i in range(count)]
    out = os.path.join(workdir, "cards")
    os.mkdir(out)
    presenters = [Presenter(s, events, [("%s%d-%d" % (prefix, i, c), None) for c in range(n)], out, stop)
                  for i, s in enumerate(sims)]
    return sims, presenters


def report_csv(tool, url, name="rows.csv"):
    r = subprocess.run([tool, "batch", "--report", url, "--csv", "--name", name], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    check(r.returncode == 0, "cardrw batch --report failed: " + r.stdout)
    return list(csv.DictReader(io.StringIO(r.stdout)))


def card_memory(tool, state, n):
    r = subprocess.run([tool, "--sim", "--state", state, "read", "sle4442", hex(ADDRESS), str(n), "-o", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    check(r.returncode == 0, "reading the card kept in %s failed: %s" % (state, r.stderr.decode()))
    return r.stdout


def check_rows_once(records, n_rows):
    """Every row went to exactly one card that wrote it (done or spoiled)."""
    written = {}
    for rec in records:
        if rec["outcome"] in ("done", "spoiled"):
            written.setdefault(int(rec["row"]), []).append(rec)
    for row in range(1, n_rows + 1):
        got = written.get(row, [])
        check(len(got) == 1, "row %d went to %d written cards: %s" % (row, len(got), got))
    check(set(written) == set(range(1, n_rows + 1)), "rows outside the data file: %s" % sorted(written))


def check_done_cards(tool, table, records, presenters, by_ident=False):
    """Each card kept by a presenter holds the row its record names."""
    kept = {}
    for p in presenters:
        for label, copy in p.done:
            kept[label] = copy
    done = [r for r in records if r["outcome"] == "done"]
    # A card's record and its copy meet through the card's contents: the
    # serial number at the start of its bytes names the row.
    rows_seen = set()
    for label, copy in kept.items():
        memory = card_memory(tool, copy, 32)
        serial = memory[:4].decode("ascii", "replace")
        if not serial.isdigit():
            continue  # a card that was not written (refused) or spoiled before its bytes
        row = int(serial)
        rec = [r for r in done if int(r["row"]) == row]
        if not rec:
            continue  # a spoiled card: checked by its record
        expected = row_bytes(table, row)
        check(memory[:len(expected)] == expected, "card %s holds %r, its row %d says %r" %
              (label, memory[:len(expected)], row, expected))
        rows_seen.add(row)
    for r in done:
        check(int(r["row"]) in rows_seen, "row %s is recorded done, but no card taken out holds it" % r["row"])


def three_readers(tool, sim_exe, workdir):
    """30 rows on three readers: a card that refuses its code (its row goes
    back), a card whose write the reader drops (read back wrong: its row is
    spoiled), and 30 good cards."""
    n = 31
    table = write_batch(workdir, n)
    # The card with another code.
    wrong = os.path.join(workdir, "wrong.state")
    with open(os.path.join(workdir, "chg.script"), "w") as f:
        f.write("csc_4442(dev, 3) { 0xFF 0xFF 0xFF }\nwsc_4442(dev, 3) { 0x12 0x34 0x56 }\n")
    r = subprocess.run([tool, "--sim", "--card", "sle4442", "--state", wrong, "run", "chg.script"], cwd=workdir,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(r.returncode == 0, "making the card with another code failed: " + r.stdout)

    events = Events()
    stop = threading.Event()
    sims = [Sim(sim_exe, workdir, "r0"), Sim(sim_exe, workdir, "r1", ["--fault", "drop-write@cmd=60*1"]),
            Sim(sim_exe, workdir, "r2")]
    cards = [[("r0-wrong-code", wrong)] + [("r0-%d" % i, None) for i in range(11)],
             [("r1-%d" % i, None) for i in range(11)], [("r2-%d" % i, None) for i in range(10)]]
    out = os.path.join(workdir, "cards")
    os.mkdir(out)
    presenters = [Presenter(s, events, c, out, stop) for s, c in zip(sims, cards)]
    try:
        station = Station(tool, events, "s1", ["s.script", "--data", "rows.csv", "--db", "batch.db", "--station",
                                               "one"] + sum((["--reader", s.path] for s in sims), []), workdir,
                          env={"CARDRW_TRACE": os.path.join(workdir, "trace.log")})
        for p in presenters:
            p.start()
        status = station.wait(180)
        stop.set()
        for p in presenters:
            p.join(10)
            check(p.error is None, "a presenter failed: %s" % p.error)
        check(status == 0, "the station ended with %d:\n%s" % (status, "\n".join(events.lines[-30:])))
        records = report_csv(tool, os.path.join(workdir, "batch.db"))
        failed = [r for r in records if r["outcome"] == "failed"]
        spoiled = [r for r in records if r["outcome"] == "spoiled"]
        done = [r for r in records if r["outcome"] == "done"]
        check(len(failed) == 1 and failed[0]["result"] != "0" and "block 0 failed" in failed[0]["reason"],
              "the card with another code: %s" % failed)
        check(len(spoiled) == 1 and spoiled[0]["result"] == "-129" and "read back differs" in spoiled[0]["reason"],
              "the card whose write was dropped: %s" % spoiled)
        check(len(done) == 30, "%d cards done, not 30" % len(done))
        check(any(int(d["row"]) == int(failed[0]["row"]) for d in done + spoiled),
              "the refused card's row was not given to another card")
        check_rows_once(records, n)
        check_done_cards(tool, table, records, presenters)
        check(all(len(d["ident"]) == 8 and d["written_sha256"] for d in done), "a done card lacks its ident or hash")
        # Nothing of the data file in the record or on the terminal: no name.
        with open(os.path.join(workdir, "batch.db"), "rb") as f:
            blob = f.read()
        for leak in (b"Holder, No.", b"Card 1"):
            check(leak not in blob, "the record holds a value of the data file: %r" % leak)
        check(not any("Holder" in line or "Card 1" in line for line in events.lines),
              "the terminal showed a value of the data file")
        # The frame trace names each frame, never its bytes.
        with open(os.path.join(workdir, "trace.log")) as f:
            trace = f.read()
        check("exp_dis>swr_4442 sent" in trace, "the trace has no frame of the script")
        for leak in ("Holder", "43 61 72 64", "48 6F 6C 64"):  # "Card", "Hold" as the frames' hex
            check(leak not in trace, "the trace shows a value of the data file: %r" % leak)
    finally:
        stop.set()
        for s in sims:
            s.close()
    print("three readers: 32 cards, 30 done, 1 refused its code, 1 spoiled; every row once")


def kill_and_resume(tool, sim_exe, workdir, runs=20, seed=None):
    """kill -9 at random moments, each followed by --resume: every row once."""
    rng = random.Random(seed)
    n = 120
    table = write_batch(workdir, n)
    events = Events()
    stop = threading.Event()
    sims, presenters = fresh_readers(sim_exe, workdir, "k", 3, n, events, stop)
    args = ["s.script", "--data", "rows.csv", "--db", "batch.db", "--station", "k"] + \
        sum((["--reader", s.path] for s in sims), [])
    kills = 0
    try:
        for p in presenters:
            p.start()
        for run in range(runs + 1):
            station = Station(tool, events, "run%d" % run, args + (["--resume"] if run else []), workdir)
            if run == runs:
                status = station.wait(300)
                check(status == 0, "the last run ended with %d:\n%s" % (status, "\n".join(events.lines[-30:])))
                break
            time.sleep(rng.uniform(0.05, 0.8))
            if station.p.poll() is not None:
                check(station.p.returncode == 0, "run %d ended with %d:\n%s" %
                      (run, station.p.returncode, "\n".join(events.lines[-30:])))
                break  # every row settled before the kill
            station.kill()
            clear_exclusive(s.path for s in sims)
            kills += 1
            con = sqlite3.connect(os.path.join(workdir, "batch.db"))
            check(con.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "integrity_check after kill %d" % kills)
            con.close()
        stop.set()
        for p in presenters:
            p.join(10)
            check(p.error is None, "a presenter failed: %s" % p.error)
        records = report_csv(tool, os.path.join(workdir, "batch.db"))
        check_rows_once(records, n)
        check_done_cards(tool, table, records, presenters)
        con = sqlite3.connect(os.path.join(workdir, "batch.db"))
        check(con.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "integrity_check at the end")
        states = dict(con.execute("SELECT state, count(*) FROM batch_rows GROUP BY state").fetchall())
        con.close()
        check(states.get("free", 0) == 0 and states.get("claimed", 0) == 0, "rows left unsettled: %s" % states)
    finally:
        stop.set()
        for s in sims:
            s.close()
    spoiled = sum(1 for r in records if r["outcome"] == "spoiled")
    checked = sum(1 for line in events.lines if "recorded as done" in line)
    print("kill -9 and --resume: %d kills, %d rows, every row once; %d cards in progress at a kill were read back "
          "and recorded as done, %d spoiled" % (kills, n, checked, spoiled))
    check(kills >= 10, "only %d kills happened before the rows ran out" % kills)


def unplug_and_interrupt(tool, sim_exe, workdir):
    """A reader unplugged while the station runs, plugged in again (its
    device name stays, a link to the new pty); then Ctrl-C while a card is
    being written: that card is finished and recorded, the station ends."""
    n = 12
    table = write_batch(workdir, n)
    link = os.path.join(workdir, "reader0")
    events = Events()
    stop = threading.Event()
    out = os.path.join(workdir, "cards")
    os.mkdir(out)
    sim = Sim(sim_exe, workdir, "u")
    os.symlink(sim.path, link)
    # The presenter sees the reader by the name the station uses.
    sim.path = link
    presenter = Presenter(sim, events, [("u-%d" % i, None) for i in range(3)], out, stop)
    presenters = [presenter]
    try:
        station = Station(tool, events, "u", ["s.script", "--data", "rows.csv", "--db", "batch.db", "--station", "u",
                                              "--reader", link], workdir)
        presenter.start()
        presenter.join(60)
        check(presenter.error is None and not presenter.cards, "the first cards: %s" % presenter.error)
        # Once the station has seen the last card go, the reader is
        # unplugged: its name goes with it (as a /dev/serial/by-id link
        # does; the pty's own name may soon be another test's reader), and
        # comes back with the new one.
        events.wait(link, ("waiting",), presenter.last, stop)
        os.unlink(link)
        sim.close()
        time.sleep(1.5)
        sim2 = Sim(sim_exe, workdir, "u2")
        os.symlink(sim2.path, link)
        sim2.path = link
        deadline = time.monotonic() + 30
        while not any("stopped answering" in line for line in events.lines):
            check(time.monotonic() < deadline, "the station did not see the reader go:\n" +
                  "\n".join(events.lines[-20:]))
            time.sleep(0.1)
        presenter = Presenter(sim2, events, [("v-%d" % i, None) for i in range(n)], out, stop, events.now())
        presenters.append(presenter)
        presenter.start()
        # Ctrl-C while the fifth card overall is written.
        deadline = time.monotonic() + 60
        while sum(1 for line in events.lines if "writing row" in line) < 5:
            check(time.monotonic() < deadline, "no fifth card (%s):\n%s" % (presenter.error,
                                                                          "\n".join(events.lines[-20:])))
            time.sleep(0.005)
        station.p.send_signal(signal.SIGINT)
        status = station.wait(60)
        stop.set()
        presenter.join(10)
        check(status == 0, "the station ended with %d after Ctrl-C:\n%s" % (status, "\n".join(events.lines[-20:])))
        records = report_csv(tool, os.path.join(workdir, "batch.db"))
        written = [r for r in records if r["outcome"] in ("done", "spoiled")]
        check(len(written) >= 5, "the card in progress at Ctrl-C was not recorded: %s" % records)
        con = sqlite3.connect(os.path.join(workdir, "batch.db"))
        claimed = con.execute("SELECT count(*) FROM batch_rows WHERE state = 'claimed'").fetchone()[0]
        con.close()
        check(claimed == 0, "%d rows left claimed after Ctrl-C" % claimed)
        check_done_cards(tool, table, records, presenters)
        rows = [int(r["row"]) for r in written]
        check(len(rows) == len(set(rows)), "a row went to two cards: %s" % rows)
        sim2.close()
    finally:
        stop.set()
    print("unplugged and plugged in again, then Ctrl-C mid-card: %d cards recorded, none left in progress" %
          len(written))


def refusals(tool, sim_exe, workdir):
    """A malformed row, a missing field, a changed data file: refused with
    the line or the field, before any card is touched."""
    with open(os.path.join(workdir, "s.script"), "w") as f:
        f.write(SCRIPT)
    sim = Sim(sim_exe, workdir, "z")
    try:
        sim.insert()
        cases = [
            ("serial,name,psc\n0001,A,FFFFFF\n0002,\"B,FFFFFF\n", "rows.csv line 3: a quoted value is not closed"),
            ("serial,name,psc\n0001,A,FFFFFF\n0002,B\n", "rows.csv line 3: 2 values where the header names 3"),
            ("serial,psc\n0001,FFFFFF\n", "the field 'name' is not in the data file"),
        ]
        for text, message in cases:
            with open(os.path.join(workdir, "rows.csv"), "w") as f:
                f.write(text)
            r = subprocess.run([tool, "batch", "s.script", "--data", "rows.csv", "--reader", sim.path, "--db",
                                "z.db"], cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               timeout=30)
            check(r.returncode == 1 and message in r.stdout, "for %r: %d %s" % (text, r.returncode, r.stdout))
            check("opening" not in r.stdout, "a reader was opened: " + r.stdout)
        # A batch recorded, its data file changed, then resumed.
        with open(os.path.join(workdir, "rows.csv"), "w") as f:
            f.write(rows_csv(3))
        sim.remove()
        p = subprocess.Popen([tool, "batch", "s.script", "--data", "rows.csv", "--reader", sim.path, "--db",
                              "z.db", "--station", "z"], cwd=workdir, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        time.sleep(1.0)
        p.send_signal(signal.SIGINT)
        first = p.communicate(timeout=30)[0]
        check(p.returncode == 0 and "stopping" in first, "a stopped batch: %d %s" % (p.returncode, first))
        with open(os.path.join(workdir, "rows.csv"), "w") as f:
            f.write(rows_csv(3).replace("0002,", "0020,"))
        sim.insert()
        before = read_or_none(sim.state)
        r = subprocess.run([tool, "batch", "s.script", "--data", "rows.csv", "--reader", sim.path, "--db", "z.db",
                            "--station", "z", "--resume"], cwd=workdir, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=30)
        check(r.returncode == 1 and "rows.csv line 3: row 2 is not the row batch 'rows.csv' recorded" in r.stdout,
              "a changed data file: %d %s" % (r.returncode, r.stdout))
        check(read_or_none(sim.state) == before and "opening" not in r.stdout, "the card was touched: " + r.stdout)
    finally:
        sim.close()
    print("refusals: a malformed row, a missing field and a changed data file, each named, no card touched")


def two_stations_on_postgres(server, tool, sim_exe):
    """Two stations of two readers each on one batch on PostgreSQL: 40
    cards, every row once; one station killed mid-card and resumed, the
    server restarted once."""
    workdir = tempfile.mkdtemp(prefix="cardrw-stations-")
    n = 40
    table = write_batch(workdir, n)
    events = Events()
    stop = threading.Event()
    sims, presenters = fresh_readers(sim_exe, workdir, "p", 4, n, events, stop)

    def station(name, readers, resume=False):
        return Station(tool, events, name, ["s.script", "--data", "rows.csv", "--db", server.url, "--station", name]
                       + sum((["--reader", s.path] for s in readers), []) + (["--resume"] if resume else []), workdir)

    try:
        for p in presenters:
            p.start()
        a = station("a", sims[:2])
        b = station("b", sims[2:])
        # Kill a while it writes a card.
        seq = 0
        deadline = time.monotonic() + 60
        while True:
            check(time.monotonic() < deadline, "station a wrote no card:\n" + "\n".join(events.lines[-20:]))
            with events.cond:
                hits = [i for i, l in enumerate(events.lines) if l.startswith("a| ") and "writing row" in l]
                if len([h for h in hits]) >= 3:
                    break
                events.cond.wait(0.05)
        a.kill()
        clear_exclusive(s.path for s in sims[:2])
        time.sleep(0.5)
        a = station("a", sims[:2], resume=True)
        # The server goes away once while both work.
        while True:
            records = report_csv(tool, server.url)
            if len(records) >= 15:
                break
            time.sleep(0.2)
        server.restart()
        sa, sb = a.wait(int(os.environ.get("CARDRW_STATION_WAIT", "240"))), b.wait(60)
        stop.set()
        for p in presenters:
            p.join(10)
            check(p.error is None, "a presenter failed: %s" % p.error)
        check(sa == 0 and sb == 0, "the stations ended with %d and %d:\n%s" % (sa, sb, "\n".join(events.lines[-40:])))
        records = report_csv(tool, server.url)
        check_rows_once(records, n)
        check_done_cards(tool, table, records, presenters)
        stations = set(r["station"] for r in records)
        check(stations == {"a", "b"}, "cards of stations %s" % stations)
        check(any("reachable again" in l for l in events.lines), "no station saw the server go away")
    except (Failure, subprocess.TimeoutExpired) as e:
        print("FAILED: %s\nthe stations' last lines:\n%s\nserver log:\n%s" %
              (e, "\n".join(events.lines[-60:]), server.server_log()))
        return 1
    finally:
        stop.set()
        for s in sims:
            s.close()
        shutil.rmtree(workdir, ignore_errors=True)
    done = sum(1 for r in records if r["outcome"] == "done")
    print("two stations on PostgreSQL: %d rows, %d done, every row once; a station killed and resumed, the server "
          "restarted" % (n, done))
    return 0


def main():
    tool, sim_exe, which = sys.argv[1], sys.argv[2], sys.argv[3]
    tests = {"three_readers": three_readers, "kill_and_resume": kill_and_resume, "refusals": refusals,
             "unplug_and_interrupt": unplug_and_interrupt}
    workdir = tempfile.mkdtemp(prefix="cardrw-stations-")
    try:
        tests[which](tool, sim_exe, workdir)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
