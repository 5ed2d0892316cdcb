"""The examples of python/examples, each run as a program against cardrw-sim."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"

# example, the simulator's arguments, further arguments, what its output holds, its exit status.
RUNS = [
    ("read_card.py", ["--card", "sle4442"], [], "card: SLE4442\na2 13 10 91 ff ff 81 15", 0),
    ("read_card.py", ["--card", "1604"], [], "card: AT88SC1604\n", 0),
    ("read_card.py", ["--card", "cpu"], [], "not a memory card", 1),
    ("present_code.py", ["--card", "sle4442"], ["FFFFFF"], "attempts left: 3\nwritten: b'hello'", 0),
    ("present_code.py", ["--card", "sle4442"], ["010203"], "wrong code: 2 attempts left", 1),
    ("async_read.py", ["--card", "sle4442"], [], "a2 13 10 91 ff ff 81 15 | ff ff ff ff ff ff ff ff", 0),
    ("sam_apdu.py", ["--card", "cpu", "--sam", "1"], [], "slot 1 answer: 00 01 02 03 04 05 06 07 SW 9000", 0),
]


def test_every_example_is_run():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted({r[0] for r in RUNS})


@pytest.mark.parametrize("example, sim_args, args, expected, status", RUNS,
                         ids=[f"{r[0]}-{'-'.join(r[1][1::2])}-{r[4]}" for r in RUNS])
def test_an_example_runs_against_the_virtual_reader(sim, example, sim_args, args, expected, status):
    path = sim(*sim_args).path
    out = subprocess.run([sys.executable, str(EXAMPLES / example), path, *args], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == status, f"{example} exited {out.returncode}: {out.stderr}"
    assert expected in out.stdout + out.stderr
