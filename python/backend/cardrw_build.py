"""The package's build backend (PEP 517 and PEP 660), from the standard
library alone: pip builds the package offline, in a plain virtual
environment, with nothing fetched.

The package is pure Python: the wheel holds every file of the cardrw
directory (but caches) and its metadata from pyproject.toml's [project]
table. The sdist holds the tree as it is given.
"""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "cardrw"
# Files in the sdist besides the package directory.
SDIST_FILES = ["pyproject.toml", "README.md", "backend/cardrw_build.py"]
# A fixed time for the archive members: the same tree gives the same wheel.
EPOCH = (1980, 1, 1, 0, 0, 0)


def _project():
    """pyproject.toml's [project] table: its string entries."""
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        text = f.read().decode("utf-8")
    try:
        import tomllib
        return tomllib.loads(text)["project"]
    except ImportError:  # before 3.11: the table's plain "key = value" lines
        table, found = {}, False
        for line in text.splitlines():
            if line.strip().startswith("["):
                found = line.strip() == "[project]"
            elif found:
                m = re.match(r'\s*([A-Za-z-]+)\s*=\s*"([^"]*)"\s*$', line)
                if m:
                    table[m.group(1)] = m.group(2)
        return table


def _dist_name(project):
    return re.sub(r"[-_.]+", "_", project["name"]).lower() + "-" + project["version"]


def _metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"]]
    if project.get("description"):
        lines.append("Summary: " + project["description"])
    if project.get("requires-python"):
        lines.append("Requires-Python: " + project["requires-python"])
    license_ = project.get("license")
    if isinstance(license_, dict) and license_.get("text"):
        lines.append("License: " + license_["text"])
    body = ""
    readme = project.get("readme")
    if isinstance(readme, str) and os.path.isfile(os.path.join(ROOT, readme)):
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = "\n" + f.read()
    return ("\n".join(lines) + "\n" + body).encode("utf-8")


def _wheel_file():
    return b"Wheel-Version: 1.0\nGenerator: cardrw_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _package_files():
    """(path in the archive, path on disk) of the package's files, sorted."""
    found = []
    top = os.path.join(ROOT, PACKAGE)
    for directory, subdirs, files in os.walk(top):
        subdirs[:] = sorted(d for d in subdirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(directory, name)
            found.append((os.path.relpath(path, ROOT).replace(os.sep, "/"), path))
    return found


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _write_wheel(directory, members):
    """Writes the wheel of members [(name, bytes)] plus its dist-info."""
    project = _project()
    dist = _dist_name(project)
    info = dist + ".dist-info"
    members = list(members) + [(info + "/METADATA", _metadata(project)), (info + "/WHEEL", _wheel_file())]
    record = [_record_line(name, data) for name, data in members] + [info + "/RECORD,,"]
    members.append((info + "/RECORD", ("\n".join(record) + "\n").encode("utf-8")))
    wheel = dist + "-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, wheel), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            entry = zipfile.ZipInfo(name, EPOCH)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(entry, data)
    return wheel


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    info = _dist_name(project) + ".dist-info"
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    for name, data in (("METADATA", _metadata(project)), ("WHEEL", _wheel_file())):
        with open(os.path.join(metadata_directory, info, name), "wb") as f:
            f.write(data)
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(name, _read(path)) for name, path in _package_files()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path entry naming the source tree: its package is the one imported.
    return _write_wheel(wheel_directory, [("_cardrw_editable.pth", (ROOT + "\n").encode("utf-8"))])


def build_sdist(sdist_directory, config_settings=None):
    base = _dist_name(_project())
    sdist = base + ".tar.gz"
    files = [(name, path) for name, path in _package_files()]
    files += [(name, os.path.join(ROOT, name)) for name in SDIST_FILES if os.path.isfile(os.path.join(ROOT, name))]
    with tarfile.open(os.path.join(sdist_directory, sdist), "w:gz", format=tarfile.PAX_FORMAT) as t:
        for name, path in sorted(files):
            data = _read(path)
            entry = tarfile.TarInfo(base + "/" + name)
            entry.size, entry.mode, entry.mtime = len(data), 0o644, 315532800
            t.addfile(entry, io.BytesIO(data))
    return sdist
