"""Fixtures: the virtual reader (cardrw-sim) on a pseudo-terminal.

CARDRW_SIM names the cardrw-sim program (default: cardrw-sim on PATH);
CARDRW_LIBRARY the library the package loads."""
import os
import select
import shutil
import subprocess

import pytest


def start_sim(*args):
    program = os.environ.get("CARDRW_SIM") or shutil.which("cardrw-sim")
    if not program:
        pytest.fail("set CARDRW_SIM to the cardrw-sim program")
    process = subprocess.Popen([program, *args], stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([process.stdout], [], [], 10)
    path = process.stdout.readline().strip() if ready else ""
    if not path:
        process.kill()
        pytest.fail("cardrw-sim printed no device path")
    return process, path


@pytest.fixture
def sle4442():
    """The device path of a virtual reader holding an SLE4442 card."""
    process, path = start_sim("--card", "sle4442")
    yield path
    process.terminate()
    process.wait(10)


class Sim:
    """A running cardrw-sim: its device path and its process."""

    def __init__(self, process, path):
        self.process, self.path = process, path


@pytest.fixture
def sim():
    """Starts cardrw-sim with the given arguments (sim("--card", "24c02"))
    and returns a Sim; every one started is stopped after the test."""
    running = []

    def start(*args):
        process, path = start_sim(*args)
        running.append(process)
        return Sim(process, path)

    yield start
    for process in running:
        process.terminate()
        process.wait(10)
