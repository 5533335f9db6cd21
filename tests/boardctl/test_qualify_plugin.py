"""Qualification plans from the pytest plugin: a user's test file that
turns a plan into one test per board and step, run by pytest as a user runs
it, over a boardsim of the plan's own and over boards given by a boards file
(one of them unreachable); and boardlink.qualify.run stopped early."""
from __future__ import annotations

import os
import signal
import stat
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from typing import TYPE_CHECKING, Dict, Optional, Tuple

import pytest

from conftest import BOARDCTL
from test_qualify import MODULE_VCC, NOISE_AMPLITUDE

if TYPE_CHECKING:
    from boardlink.testing import Boardsim, BoardsimFactory

PYTHON_PACKAGE = os.environ["BOARDLINK_PYTHON_PACKAGE"]

# Two good modules and, on board 2, one whose supply low alarm sits above
# the -5 % margin.
RACK = """
boards = 3
[[board]]
boards = "0-1"
module = { type = "sfp", supply-power = 1.0 }
[[board]]
boards = 2
module = { type = "sfp", supply-power = 1.0, thresholds = { supply = [3.6, 3.15, 3.5, 3.2] } }
"""
PLAN = """
[[step]]
name = "nominal"
supply = "3.30"
settle-ms = 20
samples = 2
interval-ms = 10
checks = { thresholds = "alarm", ready = true }

[[step]]
name = "margin-low"
supply = 3.135
settle-ms = 20
samples = 2
interval-ms = 10
checks = { thresholds = "alarm" }
"""
WEAK_FAILURE = "thresholds: supply 3.141 V beyond its low alarm 3.15 V"

USERS_TEST = """
from boardlink.testing import qualification

test_rack = qualification("plan.toml", config="rack.toml")
"""


def run_pytest(folder: Path, *options: str) -> Tuple[int, Dict[str, Tuple[str, str]], ElementTree.Element]:
    """Runs pytest on the folder's test file with boardctl counting its runs in folder/runs;
    returns the exit status and each test's outcome and message by its id."""
    boardctl = folder / "boardctl"
    boardctl.write_text(f'#!/bin/sh\necho run >> "{folder / "runs"}"\nexec "{BOARDCTL}" "$@"\n')
    boardctl.chmod(boardctl.stat().st_mode | stat.S_IXUSR)
    environment = dict(os.environ, PYTHONPATH=PYTHON_PACKAGE, BOARDLINK_BOARDCTL=str(boardctl))
    junit = folder / "junit.xml"
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "no:boardlink",
                           "-p", "boardlink.testing", "-q", f"--junitxml={junit}", *options,
                           str(folder / "test_users.py")],
                          capture_output=True, text=True, timeout=120, env=environment, cwd=folder)
    assert junit.exists(), done.stdout + done.stderr
    root = ElementTree.parse(junit).getroot()
    outcomes = {}
    for case in root.iter("testcase"):
        ending = next((child for child in case if child.tag in ("failure", "error", "skipped")), None)
        outcomes[case.get("name", "").removeprefix("test_rack[").removesuffix("]")] = \
            ("passed", "") if ending is None else (ending.tag, ending.get("message", ""))
    return done.returncode, outcomes, root


@pytest.fixture
def users_folder(tmp_path: Path) -> Path:
    (tmp_path / "rack.toml").write_text(RACK)
    (tmp_path / "plan.toml").write_text(PLAN)
    (tmp_path / "test_users.py").write_text(USERS_TEST)
    return tmp_path


def test_a_plan_becomes_a_test_per_board_and_step_on_a_boardsim_of_its_own(users_folder: Path) -> None:
    status, outcomes, root = run_pytest(users_folder)
    assert status == 1
    assert outcomes == {
        "board0-nominal": ("passed", ""), "board0-margin-low": ("passed", ""),
        "board1-nominal": ("passed", ""), "board1-margin-low": ("passed", ""),
        "board2-nominal": ("passed", ""), "board2-margin-low": ("failure", WEAK_FAILURE),
    }
    assert (users_folder / "runs").read_text() == "run\n", "the plan runs once for all its tests"
    properties = {(case.get("name"), p.get("name")): p.get("value")
                  for case in root.iter("testcase") for p in case.iter("property")}
    assert properties[("test_rack[board2-margin-low]", "boardlink_module_serial")] == "BS0000002"
    assert properties[("test_rack[board1-nominal]", "boardlink_board")] == "board1"


def test_given_boards_are_qualified_by_name_and_an_unreachable_one_fails_its_tests(
        users_folder: Path, boardsim: BoardsimFactory, refusing_port: int) -> None:
    rack = users_folder / "rack.toml"
    sim = boardsim(config=rack)
    for board in range(3):  # whatever a run before left: supplies on, noise on
        sim.control.write_register(board, MODULE_VCC, 330)
        sim.control.write_register(board, NOISE_AMPLITUDE, 40)
    boards_file = users_folder / "rack.txt"
    boards_file.write_text(f"{sim.addresses[0]} slot-a\n{sim.addresses[2]} slot-c\n"
                           f"127.0.0.1:{refusing_port} slot-x timeout=500\n")
    status, outcomes, root = run_pytest(users_folder, "--boardlink-boards-file", str(boards_file))
    assert status == 1 and root.find("testsuite").get("errors") == "0"  # type: ignore[union-attr]
    assert {test: outcome for test, (outcome, _) in outcomes.items()} == {
        "slot-a-nominal": "passed", "slot-a-margin-low": "passed",
        "slot-c-nominal": "passed", "slot-c-margin-low": "failure",
        "slot-x-nominal": "failure", "slot-x-margin-low": "failure",
    }
    assert outcomes["slot-c-margin-low"][1] == WEAK_FAILURE
    lost = outcomes["slot-x-nominal"][1]
    assert lost == "board: connect: connection refused"
    # Its supply could not be put back either: the run's end shows at the last step.
    assert outcomes["slot-x-margin-low"][1] == f"not run: an earlier step lost the board (nominal: {lost})\n" \
        "supply not put back to off: connect: connection refused"
    for board in range(3):
        assert sim.control.read_register(board, MODULE_VCC) == (330 if board == 1 else 0), board
        assert sim.control.read_register(board, NOISE_AMPLITUDE) == (40 if board == 1 else 0), board


@pytest.mark.parametrize("plan, message", [
    (None, "qualification plan {plan}: [Errno 2] No such file or directory"),
    ('[[step]]\nsupply = "off"\n', "qualification plan {plan}: every [[step]] needs a name, and there must be one"),
])
def test_a_plan_without_step_names_is_an_error_collecting_the_file(users_folder: Path, plan: Optional[str],
                                                                     message: str) -> None:
    path = users_folder / "plan.toml"
    if plan is None:
        path.unlink()
    else:
        path.write_text(plan)
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "no:boardlink",
                           "-p", "boardlink.testing", str(users_folder / "test_users.py")],
                          capture_output=True, text=True, timeout=60, cwd=users_folder,
                          env=dict(os.environ, PYTHONPATH=PYTHON_PACKAGE))
    assert done.returncode == 2, done.stdout + done.stderr
    assert "ERROR collecting test_users.py" in done.stdout and message.format(plan=path) in done.stdout, done.stdout


SLOW_PLAN = ('[[step]]\nname = "soak"\nsupply = "3.30"\nsettle-ms = 60000\n'
             'noise = { amplitude-mv = 20, frequency-hz = 1000 }\n')


def soaking(sim: Boardsim, boards: int) -> bool:
    return all(sim.control.read_register(board, NOISE_AMPLITUDE) == 20 for board in range(boards))


def assert_supplies_off(sim: Boardsim, boards: int) -> None:
    for board in range(boards):
        assert sim.control.read_register(board, MODULE_VCC) == 0, board
        assert sim.control.read_register(board, NOISE_AMPLITUDE) == 0, board


def test_python_timing_a_run_out_still_puts_every_supply_back(boardsim: BoardsimFactory, tmp_path: Path) -> None:
    from boardlink import qualify
    sim = boardsim(boards=2)
    plan = tmp_path / "slow.toml"
    plan.write_text(SLOW_PLAN)
    with pytest.raises(subprocess.TimeoutExpired):
        qualify.run(plan, sim.addresses, boardctl=BOARDCTL, timeout=1)
    assert_supplies_off(sim, 2)


def test_ctrl_c_in_python_still_puts_every_supply_back(boardsim: BoardsimFactory, tmp_path: Path) -> None:
    sim = boardsim(boards=2)
    plan = tmp_path / "slow.toml"
    plan.write_text(SLOW_PLAN)
    script = (f"from boardlink import qualify\n"
              f"try:\n    qualify.run({str(plan)!r}, {sim.addresses!r}, boardctl={BOARDCTL!r})\n"
              f"except KeyboardInterrupt:\n    print('interrupted')\n")
    # Ctrl-C reaches Python alone here, as it does when boardctl runs in a session of its own.
    process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=dict(os.environ, PYTHONPATH=PYTHON_PACKAGE))
    try:
        deadline = time.monotonic() + 20
        while not soaking(sim, 2):
            assert time.monotonic() < deadline and process.poll() is None, "the plan never reached its soak"
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        said, errors = process.communicate(timeout=20)
    finally:
        if process.poll() is None:
            process.kill()
    assert (process.returncode, said) == (0, "interrupted\n"), errors
    assert_supplies_off(sim, 2)
