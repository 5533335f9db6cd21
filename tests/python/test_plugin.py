"""The pytest plugin boardlink.testing: its boardsim fixture as a user's tests meet it, and its control client."""
from __future__ import annotations

import json
import os
import subprocess
import tempfile
from pathlib import Path
from typing import Dict

import pytest

import boardlink
from boardlink.testing import BoardsimError, BoardsimFactory, ControlError, find_boardsim
from conftest import SOURCE_DIR, required_environment

WHEEL = required_environment("BOARDLINK_WHEEL")
BOARDSIM = required_environment("BOARDLINK_BOARDSIM")
EXAMPLE = SOURCE_DIR / "examples" / "test_hot_module.py"
EXAMPLE_CONFIG = SOURCE_DIR / "docs" / "boardsim-example.toml"

# A user's tests beside the example: the fixture twice in one test, a
# configuration file, and a test that fails after starting boardsims, whose
# processes and folders it records for the test below to look for.
USERS_TESTS = f'''
import json, os
from pathlib import Path


def test_two_boardsims_in_one_test(boardsim):
    first, second = boardsim(), boardsim(config={str(EXAMPLE_CONFIG)!r}, options=["--port", "0"])
    assert len(first.addresses) == 1 and len(second.addresses) == 6
    assert second.control.read_i2c(0, 0xA0, 20, 8) == b"BOARDSIM"
    with second.connect(2) as board:
        assert board.readings().temperature_raw == 70


def test_that_fails_with_boardsims_running(boardsim):
    sims = [boardsim(boards=3), boardsim()]
    Path(os.environ["RECORD"]).write_text(json.dumps(
        [{{"pid": sim.process.pid, "folder": str(sim.folder)}} for sim in sims]))
    assert False, "fails on purpose"
'''


def user_environment(boardsim_folder: str) -> Dict[str, str]:
    """A user's: no source tree, no BOARDLINK_LIBRARY nor BOARDLINK_BOARDSIM, boardsim on PATH."""
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "BOARDLINK_LIBRARY", "BOARDLINK_BOARDSIM")}
    environment["PATH"] = boardsim_folder + os.pathsep + environment.get("PATH", "")
    return environment


def test_the_package_readme_shows_the_example_as_it_stands() -> None:
    assert EXAMPLE.read_text() in (SOURCE_DIR / "python" / "README.md").read_text()


def test_a_users_tests_run_in_a_fresh_venv_and_leave_nothing_behind(tmp_path: Path) -> None:
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    (bin_folder / "boardsim").symlink_to(BOARDSIM)
    environment = dict(user_environment(str(bin_folder)), RECORD=str(tmp_path / "record.json"))
    venv = tmp_path / "venv"
    for command in (["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                    [str(venv / "bin" / "pip"), "install", "--no-index", "--disable-pip-version-check", WHEEL]):
        result = subprocess.run(command, env=environment, cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
    tests = tmp_path / "tests"
    tests.mkdir()
    (tests / EXAMPLE.name).write_text(EXAMPLE.read_text())
    (tests / "test_more.py").write_text(USERS_TESTS)

    result = subprocess.run([str(venv / "bin" / "python"), "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rA",
                             str(tests)], env=environment, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    summary = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else ""
    assert result.returncode == 1 and "1 failed, 2 passed" in summary, result.stdout + result.stderr
    assert "fails on purpose" in result.stdout
    record = json.loads((tmp_path / "record.json").read_text())
    assert len(record) == 2
    for started in record:
        assert not Path(f"/proc/{started['pid']}").exists(), f"boardsim {started['pid']} still runs"
        assert not Path(started["folder"]).exists()


def test_the_program_is_the_one_the_variable_names_then_the_first_on_path(tmp_path: Path,
                                                                          monkeypatch: pytest.MonkeyPatch) -> None:
    on_path = tmp_path / "boardsim"
    on_path.symlink_to(BOARDSIM)
    monkeypatch.setenv("PATH", str(tmp_path))
    assert find_boardsim() == BOARDSIM  # the variable first
    monkeypatch.delenv("BOARDLINK_BOARDSIM")
    assert find_boardsim() == str(on_path)
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    with pytest.raises(BoardsimError, match="boardsim is not on PATH; set BOARDLINK_BOARDSIM to the program"):
        find_boardsim()
    monkeypatch.setenv("BOARDLINK_BOARDSIM", str(tmp_path / "missing"))
    with pytest.raises(BoardsimError, match="names .*missing, which is not a program that can be run"):
        find_boardsim()


def test_a_boardsim_that_does_not_start_says_why_and_leaves_no_folder(boardsim: BoardsimFactory, tmp_path: Path,
                                                                       monkeypatch: pytest.MonkeyPatch) -> None:
    config = tmp_path / "rack.toml"
    config.write_text("boards = 2\ntemperature = 'hot'\n")
    # A temporary folder of this test's own: other tests running at the same
    # time make and remove boardsim folders in the system's.
    own_temp = tmp_path / "temp"
    own_temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(own_temp))
    with pytest.raises(BoardsimError) as caught:
        boardsim(config=config)
    assert "did not start (exit status 2)" in str(caught.value)
    assert f"{config}:2: temperature must be a whole number of degrees Celsius from 0 to 65535" in str(caught.value)
    assert list(own_temp.iterdir()) == []
    with pytest.raises(ValueError, match="not both"):
        boardsim(boards=2, options=["--boards", "3"])


def test_the_control_client_reads_and_changes_a_running_board(boardsim: BoardsimFactory) -> None:
    sim = boardsim(boards=2, options=["--load", "1:250"])
    control = sim.control
    assert [entry["address"] for entry in control.boards()] == sim.addresses
    assert control.board(1)["load"] == 250
    control.set_load(0, 40)
    control.write_register(0, 53, 330)
    control.write_i2c(0, 0xA0, b"\x03\x04", offset=1)
    control.write_eeprom(0, 0x0100, b"SN-7")
    assert control.set_faults(1, delay=20, split=2) == {"delay": 20, "split": 2, "split-pause": 10}
    with boardlink.connect(*sim.endpoints[0]) as board:
        assert board.readings().current_raw == 40
        assert board.i2c_read(0xA0, 0, 4) == b"\x00\x03\x04\x00"
        assert board.eeprom_read(0x0100, 4) == b"SN-7"
        board.write_register(100, 0xBEEF)
    assert control.read_register(0, 100) == 0xBEEF
    assert control.read_i2c(0, 0xA1, 1, 2) == b"\x03\x04"
    assert control.read_eeprom(0, 0x0100, 4) == b"SN-7"
    assert len(control.read_eeprom(0)) == 65536
    assert control.counters(0)["connections"] == 1
    control.reset_counters(0)
    assert control.counters(0)["frames"] == 0
    control.clear_faults(1)
    assert control.faults(1) == {}
    assert sim.eeprom_dir.is_dir() and sim.eeprom_dir.parent == sim.folder
    with pytest.raises(ControlError) as caught:
        control.read_i2c(0, 0x50)
    assert caught.value.status == 404
    assert str(caught.value) == "GET /boards/0/i2c/80?offset=0: board 0 has no I2C device at 0x50; its devices are " \
                                "at 0xa0, 0xa2"
    with pytest.raises(ControlError, match="load must be a whole number of mA from 0 to 65535"):
        control.set_load(0, -1)
    assert sim.stop() == 0 and not sim.folder.exists()
    assert sim.stop() == 0  # once stopped, it stays so
