"""The plugin's boards fixture: one test file run on boardsim and, unchanged, on boards it is pointed at.

A boardsim that this test starts stands in for the real boards, named to the
inner pytest run by --boardlink-board and --boardlink-boards-file.
"""
from __future__ import annotations

import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from typing import Dict, List, Tuple

from boardlink.testing import BoardsimFactory
from conftest import SOURCE_DIR

RACK = '''boards = 2
[[board]]
boards = 0
module = { type = "sfp", serial = "SN-A", part-number = "PART-A" }
[[board]]
boards = 1
module = { type = "qsfp", serial = "SN-B", part-number = "PART-B" }
'''

# A user's tests, written against the documented fixture, marker and options.
USERS_TESTS = '''
import errno, os
from pathlib import Path

import pytest

import boardlink

RACK = os.environ["RACK_CONFIG"]


def test_every_board_answers(boards):
    assert len(boards) >= 1
    for board in boards:
        board.select_supply(1)
        assert board.readings().vcc_volts > 3


@pytest.mark.boardlink(boards=2, config=RACK)
def test_two_modules(boards):
    assert [board.module().serial_number for board in boards] == ["SN-A", "SN-B"]


def test_a_silent_board_times_out(boards):
    control = boards.control
    boards[0].set_time_limits(reply=0.2)
    control.set_faults(0, silent=True)
    with pytest.raises(boardlink.BoardError) as caught:
        boards[0].read_register(39)
    assert caught.value.errno == errno.ETIMEDOUT


@pytest.mark.boardsim_only
@pytest.mark.boardlink(shared=True)
def test_shared_first(boards):
    Path(os.environ["SHARED"]).write_text(str(boards.boardsim.process.pid))
    boards.control.set_faults(0, silent=True)  # cleared by the fixture for the next test


@pytest.mark.boardsim_only
@pytest.mark.boardlink(shared=True)
def test_shared_second(boards):
    assert Path(os.environ["SHARED"]).read_text() == str(boards.boardsim.process.pid)
    boards[0].read_register(39)


def test_with_a_boardsim_of_its_own(boardsim):
    assert boardsim(boards=2).control.boards()


def test_fails_on_purpose(boards):
    assert False, "fails on purpose"
'''


def run_users_tests(tmp_path: Path, *options: str) -> Tuple[str, Dict[str, List[Tuple[str, str]]]]:
    """The inner run's output and each test's JUnit properties."""
    project = tmp_path / f"project{len(list(tmp_path.glob('project*')))}"
    project.mkdir()
    (project / "test_rack.py").write_text(USERS_TESTS)
    (project / "rack.toml").write_text(RACK)
    junit = project / "junit.xml"
    environment = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"), RACK_CONFIG=str(project / "rack.toml"),
                       SHARED=str(project / "shared"))
    result = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "boardlink.testing",
                             "-rs", f"--junitxml={junit}", *options, str(project)],
                            env=environment, cwd=project, capture_output=True, text=True, timeout=120)
    assert result.returncode == 1, result.stdout + result.stderr  # the one failure on purpose
    properties = {case.get("name", ""): [(found.get("name", ""), found.get("value", ""))
                                         for found in case.iter("property")]
                  for case in ElementTree.parse(junit).iter("testcase")}
    return result.stdout, properties


def test_the_same_tests_run_on_boardsim(tmp_path: Path) -> None:
    output, properties = run_users_tests(tmp_path)
    assert "1 failed, 6 passed" in output.splitlines()[-1], output
    # The failure's report shows the boardsim that the test used.
    assert "boardsim 0" in output and "command line: " in output and "--boards 1" in output
    assert "standard error, last lines:" in output
    assert [name for name, _ in properties["test_two_modules"]] == [
        "boardlink_board", "boardlink_board", "boardlink_module_serial", "boardlink_module_part_number",
        "boardlink_module_serial", "boardlink_module_part_number"]
    assert properties["test_two_modules"][2][1].endswith(": SN-A")


def test_the_same_tests_run_on_real_boards_from_options(boardsim: BoardsimFactory, tmp_path: Path) -> None:
    outside = boardsim(config=_rack(tmp_path))  # the "real" boards, started outside the inner run
    rack = tmp_path / "rack.txt"
    rack.write_text(f"# the floor\n{outside.addresses[0]} slot-a\n{outside.addresses[1]} slot-b timeout=2000\n")

    output, properties = run_users_tests(tmp_path, "--boardlink-boards-file", str(rack))
    assert "1 failed, 2 passed, 4 skipped" in output.splitlines()[-1], output
    assert f"boardlink: real boards slot-a ({outside.addresses[0]}), slot-b ({outside.addresses[1]})" in output
    assert "needs boardsim's control endpoint (fault injection): the boards are real boards" in output
    assert "needs boardsim (fault injection): the boards are real boards" in output
    assert "starts boardsim of its own (fault injection): the run is on real boards" in output
    assert properties["test_two_modules"] == [
        ("boardlink_board", f"slot-a ({outside.addresses[0]})"),
        ("boardlink_board", f"slot-b ({outside.addresses[1]})"),
        ("boardlink_module_serial", f"slot-a ({outside.addresses[0]}): SN-A"),
        ("boardlink_module_part_number", f"slot-a ({outside.addresses[0]}): PART-A"),
        ("boardlink_module_serial", f"slot-b ({outside.addresses[1]}): SN-B"),
        ("boardlink_module_part_number", f"slot-b ({outside.addresses[1]}): PART-B")]

    output, properties = run_users_tests(tmp_path, "--boardlink-board", outside.addresses[1])
    assert "1 failed, 1 passed, 5 skipped" in output.splitlines()[-1], output
    assert "needs 2 boards; 1 given" in output
    assert properties["test_every_board_answers"] == [("boardlink_board", outside.addresses[1])]


def test_options_that_name_no_board_stop_the_run_before_any_test(tmp_path: Path) -> None:
    empty = tmp_path / "empty.txt"
    empty.write_text("# nothing yet\n")
    bad = tmp_path / "bad.txt"
    bad.write_text("127.0.0.1:1 a\x1bb\n")
    for options, message in ((["--boardlink-boards-file", str(empty)], f"{empty} names no board"),
                             (["--boardlink-boards-file", str(bad)],
                              f"{bad} line 1: NAME 'a\\x1bb' is not printable UTF-8 (byte 2 "),
                             (["--boardlink-board", "127.0.0.1"], "'127.0.0.1' is not HOST:PORT")):
        result = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "boardlink.testing",
                                 *options, str(tmp_path)], env=dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python")),
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 4 and message in result.stderr, result.stdout + result.stderr


def _rack(tmp_path: Path) -> Path:
    config = tmp_path / "outside.toml"
    config.write_text(RACK)
    return config
