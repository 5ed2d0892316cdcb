#!/usr/bin/python3
"""What cmake --install and cpack write, and where.

usage: install_test.py prefix BUILD PCSC_DRIVER_DIR
           an install into a prefix as an unprivileged user (nobody when run
           as root) writes nothing outside the prefix (every file system call
           that writes, seen by strace) and leaves the pcsc driver out
       install_test.py pcsc BUILD DRIVER_DIR CONF_DIR
           the pcsc component (into a DESTDIR) puts the driver and the reader
           configuration where named; a second install keeps an edited
           cardrw.conf and writes the example beside it
       install_test.py deb BUILD
           cpack -G DEB: lintian finds no error; the packages install into a
           throwaway root (dpkg --root), whose cardrw and Python package work;
           a reinstall keeps an edited conffile
Exit 77: skipped (a tool is missing).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def fail(why):
    print("install test: " + why)
    sys.exit(1)


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def run(command, **kw):
    r = subprocess.run(command, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        fail("%s failed (exit %d):\n%s%s" % (" ".join(command), r.returncode, r.stdout, r.stderr))
    return r.stdout


# System calls that write to the path they name (the second path for the
# renames and links), and the open flags that make an open a write.
WRITING_CALLS = {"mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "rename", "renameat", "renameat2", "link",
                 "linkat", "symlink", "symlinkat", "chmod", "fchmodat", "chown", "lchown", "fchownat", "utime",
                 "utimes", "utimensat", "futimesat", "truncate", "setxattr", "lsetxattr", "removexattr",
                 "lremovexattr", "mknod", "mknodat"}
OPEN_CALLS = {"open", "openat", "openat2", "creat"}
WRITE_FLAGS = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")
CALL = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)(?:\s+(E[A-Z]+))?")
PATH_ARG = re.compile(r'(?:(\d+|AT_FDCWD)(?:<([^>]*)>)?,\s*)?"((?:[^"\\]|\\.)*)"')


def written_paths(trace, cwd):
    """The paths that the traced calls wrote to, or tried to."""
    paths = set()
    for line in open(trace, errors="replace"):
        m = CALL.match(line)
        if not m:
            continue
        call, args = m.group(1), m.group(2)
        # A directory that is there already (cmake makes every parent of
        # the prefix) was not written.
        if m.group(4) == "EEXIST" and call in ("mkdir", "mkdirat"):
            continue
        if call in OPEN_CALLS:
            if not WRITE_FLAGS.search(args) and call != "creat":
                continue
        elif call not in WRITING_CALLS:
            continue
        found = PATH_ARG.findall(args)
        if not found:
            continue
        if call in {"rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat"}:
            found = found[-1:]
        for _, dirfd_path, path in found:
            if not path.startswith("/"):
                path = os.path.join(dirfd_path or cwd, path)
            paths.add(os.path.normpath(path))
    return paths


def under(path, directory):
    return path == directory or path.startswith(directory.rstrip("/") + "/")


def test_prefix(build, driver_dir):
    if driver_dir and os.path.isabs(driver_dir):
        skip("this build installs the pcsc driver to %s, outside any prefix" % driver_dir)
    for tool in ("strace", "setpriv", "unshare"):
        if not shutil.which(tool):
            skip(tool + " missing")
    work = tempfile.mkdtemp(prefix="cardrw-install-")
    try:
        os.chmod(work, 0o755)
        prefix = os.path.join(work, "prefix")
        trace = os.path.join(work, "trace")
        command = ["strace", "-f", "-qq", "-y", "-e", "trace=%file", "-o", trace, "cmake", "--install", build,
                   "--prefix", prefix]
        upper = None
        if os.geteuid() == 0:
            # As nobody, who cannot write the build tree: an overlay over it
            # takes what cmake --install writes there (its install manifest),
            # in a mount namespace of the test's own.
            import pwd
            nobody = pwd.getpwnam("nobody")
            os.chown(work, nobody.pw_uid, nobody.pw_gid)
            layer = os.path.join(work, "layer")
            os.mkdir(layer)
            upper, scratch = os.path.join(layer, "upper"), os.path.join(layer, "work")
            upper = os.path.join(layer, "upper")
            script = """layer=$1 build=$2 work=$3 uid=$4 gid=$5
shift 5
mount -t tmpfs -o mode=0755 tmpfs "$layer" || exit 99
mkdir "$layer/upper" "$layer/work" && chown "$uid:$gid" "$layer/upper" || exit 99
mount -t overlay overlay -o "lowerdir=$build,upperdir=$layer/upper,workdir=$layer/work" "$build" || exit 99
# A manifest left by an earlier install belongs to its user.
touch "$build/install_manifest.txt" && chown "$uid:$gid" "$build/install_manifest.txt" || exit 99
setpriv --reuid "$uid" --regid "$gid" --clear-groups "$@"
rc=$?
cp -a "$layer/upper" "$work/build-writes"
exit $rc
"""
            command = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", layer, build, work,
                       str(nobody.pw_uid), str(nobody.pw_gid)] + command
        r = subprocess.run(command, capture_output=True, text=True, cwd=work)
        if r.returncode != 0:
            fail("cmake --install into %s as an unprivileged user failed:\n%s%s" % (prefix, r.stdout, r.stderr))
        build_real = os.path.realpath(build)
        allowed_in_build = {os.path.join(build_real, "install_manifest.txt"), os.path.join(build, "install_manifest.txt")}
        written = written_paths(trace, work)
        if os.path.join(prefix, "bin/cardrw") not in written:
            fail("the trace of the install does not show bin/cardrw written: the check sees nothing")
        outside = sorted(p for p in written
                         if not under(p, prefix) and p not in allowed_in_build and not under(p, work)
                         and p not in ("/dev/null", "/dev/tty"))
        if outside:
            fail("cmake --install --prefix %s wrote outside the prefix: %s" % (prefix, outside))
        if upper is not None:
            copied = os.path.join(work, "build-writes")
            left = sorted(os.path.relpath(os.path.join(d, f), copied)
                          for d, _, files in os.walk(copied) for f in files)
            if left != ["install_manifest.txt"]:
                fail("the install wrote into the build tree more than its manifest: %s" % left)
        for f in ("bin/cardrw", "include/cardrw.h", "lib/libcardrw.so.1"):
            if not os.path.exists(os.path.join(prefix, f)):
                fail("the install into the prefix lacks " + f)
        drivers = [os.path.join(d, f) for d, _, files in os.walk(prefix) for f in files
                   if f in ("libcardrw_ifd.so", "cardrw.conf")]
        if drivers:
            fail("a plain install holds the pcsc component's files: %s" % drivers)
        print("install test: an unprivileged install wrote only under its prefix")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_pcsc(build, driver_dir, conf_dir):
    work = tempfile.mkdtemp(prefix="cardrw-install-")
    try:
        root = os.path.join(work, "root")
        prefix = os.path.join(work, "prefix")  # where relative directories go
        env = dict(os.environ, DESTDIR=root)

        def place(d):
            return d if os.path.isabs(d) else os.path.join(prefix, d)

        def install():
            run(["cmake", "--install", build, "--component", "pcsc", "--prefix", prefix], env=env)

        install()
        driver = root + place(driver_dir) + "/libcardrw_ifd.so"
        conf = root + place(conf_dir) + "/cardrw.conf"
        example = conf + ".example"
        if not os.path.isfile(driver):
            fail("the pcsc component did not put the driver at %s" % driver)
        text = open(conf).read()
        if "#LIBPATH      %s/libcardrw_ifd.so" % place(driver_dir) not in text:
            fail("cardrw.conf does not name the installed driver:\n" + text)
        if os.path.exists(example):
            fail("a first install wrote %s" % example)
        installed = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files)
        if len(installed) != 2:
            fail("the pcsc component installed more than the driver and cardrw.conf: %s" % installed)
        edited = text.replace("#DEVICENAME   /dev/ttyUSB0:9600", "DEVICENAME /dev/ttyS3:38400")
        with open(conf, "w") as f:
            f.write(edited)
        for _ in range(2):
            install()
            if open(conf).read() != edited:
                fail("installing again replaced the edited cardrw.conf")
            if not os.path.isfile(example) or open(example).read() != text:
                fail("installing again did not write the example beside cardrw.conf")
        print("install test: the pcsc component's files are in place; an edited cardrw.conf is kept")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_deb(build):
    for tool in ("cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps", "lintian", "file", "objcopy", "readelf"):
        if not shutil.which(tool):
            skip(tool + " missing (Debian: dpkg-dev, lintian, file, binutils)")
    if os.geteuid() != 0:
        skip("dpkg --root needs root")
    work = tempfile.mkdtemp(prefix="cardrw-deb-")
    try:
        out = os.path.join(work, "out")
        run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out], cwd=work)
        debs = sorted(os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb"))
        ddebs = sorted(os.path.join(out, f) for f in os.listdir(out) if f.endswith(".ddeb"))
        names = {os.path.basename(d).split("_")[0] for d in debs}
        for package in ("libcardrw1", "libcardrw-dev", "cardrw", "python3-cardrw"):
            if package not in names:
                fail("cpack made no %s package: %s" % (package, sorted(names)))
        if not ddebs:
            fail("cpack made no -dbgsym package")
        lint = subprocess.run(["lintian", "--fail-on", "error", *debs, *ddebs], capture_output=True, text=True)
        if lint.returncode != 0 or re.search(r"^E: ", lint.stdout, re.M):
            fail("lintian found errors:\n" + lint.stdout + lint.stderr)

        def field(deb, name):
            return run(["dpkg-deb", "-f", deb, name]).strip()

        by_name = {os.path.basename(d).split("_")[0]: d for d in debs}
        if "libc6" not in field(by_name["libcardrw1"], "Depends"):
            fail("libcardrw1's dependencies were not found by dpkg-shlibdeps: " + field(by_name["libcardrw1"], "Depends"))
        if "libcardrw1 (= " not in field(by_name["python3-cardrw"], "Depends"):
            fail("python3-cardrw does not depend on libcardrw1")

        # Stripped binaries, their debug symbols by build id in the -dbgsym packages.
        debug_files = set()
        for ddeb in ddebs:
            debug_files |= {line.split()[-1] for line in run(["dpkg-deb", "-c", ddeb]).splitlines()
                            if line.endswith(".debug")}
        root = os.path.join(work, "root")
        for d in ("var/lib/dpkg/updates", "var/lib/dpkg/info"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        # The root has no libc: dependencies are not looked at, and the
        # maintainer scripts (which do nothing) run outside it.
        dpkg = ["dpkg", "--root=" + root, "--log=" + os.path.join(work, "dpkg.log"), "--force-depends",
                "--force-script-chrootless", "-i"]
        run(dpkg + debs, stdin=subprocess.DEVNULL)
        tool = os.path.join(root, "usr/bin/cardrw")
        for binary in (tool, os.path.join(root, "usr/lib/libcardrw.so.1")):
            info = run(["file", "-L", binary])
            if "not stripped" in info or "with debug_info" in info:
                fail("%s is not stripped: %s" % (binary, info))
            build_id = re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", binary]))
            if not build_id or "./usr/lib/debug/.build-id/%s/%s.debug" % (build_id.group(1)[:2],
                                                                         build_id.group(1)[2:]) not in debug_files:
                fail("no -dbgsym package holds the debug symbols of %s" % binary)
        libdir = os.path.dirname(os.path.realpath(os.path.join(root, "usr/lib/libcardrw.so.1")))
        env = dict(os.environ, LD_LIBRARY_PATH=libdir, PYTHONPATH=os.path.join(root, "usr/lib/python3/dist-packages"))
        version = run([tool, "--version"], env=env)
        if not version.startswith("cardrw "):
            fail("the installed cardrw --version printed: " + version)
        where = run([sys.executable, "-c", "import cardrw, os; print(cardrw.__file__); print(cardrw.native)"],
                    env=env, cwd=work)
        if not where.startswith(root + "/"):
            fail("the installed Python package was not the one imported: " + where)

        if "libcardrw-ifd" in by_name:
            conffiles = open(os.path.join(root, "var/lib/dpkg/info/libcardrw-ifd.conffiles")).read().split()
            conf = [c for c in conffiles if c.endswith("/cardrw.conf")]
            if not conf:
                fail("the reader configuration is not a conffile: %s" % conffiles)
            path = root + conf[0]
            edited = open(path).read() + "FRIENDLYNAME \"edited\"\n"
            with open(path, "w") as f:
                f.write(edited)
            run(dpkg + [by_name["libcardrw-ifd"]], stdin=subprocess.DEVNULL)
            if open(path).read() != edited:
                fail("reinstalling libcardrw-ifd replaced the edited " + conf[0])
        print("install test: %d packages and %d -dbgsym packages, lintian clean, installed and working"
              % (len(debs), len(ddebs)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    what, build = sys.argv[1], os.path.abspath(sys.argv[2])
    if what == "prefix":
        test_prefix(build, sys.argv[3] if len(sys.argv) > 3 else "")
    elif what == "pcsc":
        test_pcsc(build, sys.argv[3], sys.argv[4])
    elif what == "deb":
        test_deb(build)
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
