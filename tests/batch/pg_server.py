"""A PostgreSQL server of the test's own: initdb and pg_ctl in a temporary
directory, listening on a socket there only (no TCP port), run as an
unprivileged user ('nobody' when the test runs as root)."""

import glob
import os
import pwd
import shutil
import subprocess
import tempfile

SKIP = 77


def _find(tool):
    """On PATH, or where Debian's postgresql package puts it."""
    found = shutil.which(tool)
    if found:
        return found
    for d in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if os.access(os.path.join(d, tool), os.X_OK):
            return os.path.join(d, tool)
    return None


def tools_present():
    return _find("initdb") is not None and _find("pg_ctl") is not None


class PgServer:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="cardrw-pg-")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "server.log")
        self.port = 5432
        if os.geteuid() == 0:
            user = pwd.getpwnam("nobody")
            os.chown(self.dir, user.pw_uid, user.pw_gid)
            self.prefix = ["setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid), "--clear-groups"]
        else:
            self.prefix = []
        os.chmod(self.dir, 0o711)
        self._run(["initdb", "-D", self.data, "-A", "trust", "-U", "postgres", "--no-sync", "-E", "UTF8"])
        self.start()

    def _run(self, args):
        env = dict(os.environ, LC_ALL="C", HOME=self.dir)
        r = subprocess.run(self.prefix + [_find(args[0])] + args[1:], cwd=self.dir, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s\n%s" % (args[0], r.stdout, self.server_log()))

    def server_log(self):
        try:
            with open(self.log) as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def start(self):
        options = "-k %s -p %d -c listen_addresses='' -c fsync=off" % (self.dir, self.port)
        self._run(["pg_ctl", "-D", self.data, "-o", options, "-l", self.log, "-w", "start"])

    def stop(self, mode="fast"):
        self._run(["pg_ctl", "-D", self.data, "-m", mode, "-w", "stop"])

    def restart(self):
        self.stop()
        self.start()

    @property
    def url(self):
        return "postgresql://postgres@/postgres?host=%s&port=%d" % (self.dir, self.port)

    def close(self):
        try:
            self.stop("immediate")
        except RuntimeError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)
