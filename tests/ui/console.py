"""Starts `cardrw ui` for a test and stops it: the address it prints, its token."""
import os
import re
import signal
import subprocess
import tempfile
import time


class Console:
    def __init__(self, tool, *args, cwd=None, env=None):
        self.dir = tempfile.TemporaryDirectory(prefix="cardrw-ui-")
        self.cwd = cwd or self.dir.name
        tool = os.path.abspath(tool)
        self.process = subprocess.Popen([tool, "ui", *args], cwd=self.cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        env=dict(os.environ, **(env or {})))
        line = self.process.stdout.readline()
        match = re.search(r"(http://([^/]+))/\?token=([0-9a-f]+)", line)
        if not match:
            self.stop()
            raise RuntimeError("cardrw ui printed no address: %r %r" % (line, self.process.stderr.read()))
        self.url, self.base, self.hostport, self.token = match.group(0), match.group(1), match.group(2), match.group(3)
        self.host, self.port = self.hostport.rsplit(":", 1)
        self.port = int(self.port)

    def stop(self):
        """Ends the console as a user's Ctrl-C would: (exit status, what it wrote on stderr)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        errors = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        self.dir.cleanup()
        return self.process.returncode, errors

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        status, errors = self.stop()
        if exc[0] is None and status != 0:
            raise AssertionError("cardrw ui ended with %s: %s" % (status, errors))


def prepare_state(tool, directory, script):
    """A virtual reader's state file after running a script of library calls on it."""
    tool = os.path.abspath(tool)
    state = os.path.join(directory, "reader.state")
    path = os.path.join(directory, "prepare.script")
    with open(path, "w") as f:
        f.write(script)
    r = subprocess.run([tool, "--sim", "--card", "sle4442", "--state", state, "run", path], cwd=directory,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("preparing the virtual card failed: " + r.stdout + r.stderr)
    return state


def wait_for(check, seconds=5.0, what="the condition"):
    end = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %.1f s waiting for %s" % (seconds, what))
        time.sleep(0.05)
