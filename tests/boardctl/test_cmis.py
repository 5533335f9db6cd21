"""boardctl against boardsim's CMIS modules: module power and its wait for the state asked for."""
from __future__ import annotations

import json
import subprocess
from pathlib import Path
from typing import TYPE_CHECKING

import pytest

from conftest import BOARDCTL
from test_confirmation import on_terminal

if TYPE_CHECKING:
    from boardlink.testing import Boardsim, BoardsimFactory

CONFIG = """
boards = 3
[[board]]
boards = 0
module = { type = "qsfp-dd", power-up-ms = 300, power-class = 6 }
[[board]]
boards = 1
module = { type = "osfp", power-up-ms = 60000 }
[[board]]
boards = 2
module = "qsfp"
"""

CURRENT_SENS = 36
IMAGES = Path(__file__).resolve().parents[1] / "module" / "images"
SERVED = ("cmis-qsfp-dd-400g-sr8", "cmis-osfp-800g-dr8", "cmis-latched-flags", "cmis-passive-copper")


def boardctl(address: str, *arguments: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([BOARDCTL, "--board", address, *arguments], capture_output=True, text=True, timeout=60)


@pytest.fixture
def rack(boardsim: BoardsimFactory, tmp_path: Path) -> Boardsim:
    config = tmp_path / "boards.toml"
    config.write_text(CONFIG)
    sim = boardsim(config=config)
    for address in sim.addresses:
        assert boardctl(address, "supply", "set", "330").returncode == 0
    return sim


def power(address: str, level: str, *extra: str) -> "subprocess.CompletedProcess[str]":
    return boardctl(address, "--json", "module", "power", level, *extra)


def test_power_high_reaches_ready_and_the_supply_current_rises(rack: Boardsim) -> None:
    assert rack.control.module(0)["module-state"] == "ModuleLowPwr"
    before = rack.control.read_register(0, CURRENT_SENS)
    result = power(rack.addresses[0], "high")
    assert (result.returncode, result.stderr) == (0, "")
    document = json.loads(result.stdout)
    assert (document["asked"], document["state"], document["reached"]) == ("high", "ModuleReady", True)
    assert document["seconds"] >= 0.3  # the module's power-up time
    # Power class 6 draws 12 W when ready against 1 W in low power: 11 W more at 3.3 V.
    assert rack.control.read_register(0, CURRENT_SENS) - before == pytest.approx(11000 / 3.3, abs=2)

    result = power(rack.addresses[0], "low")
    assert json.loads(result.stdout)["state"] == "ModuleLowPwr" and result.returncode == 0
    assert rack.control.read_register(0, CURRENT_SENS) == before


def test_the_wait_is_bounded_and_names_the_state_reached(rack: Boardsim) -> None:
    result = power(rack.addresses[1], "high", "--wait-ms", "200")
    assert result.returncode == 1
    assert json.loads(result.stdout)["state"] == "ModulePwrUp"
    assert "ModulePwrUp, not ModuleReady after 200 ms" in result.stderr

    rack.control.set_module(1, fault=True)
    result = power(rack.addresses[1], "low")
    assert result.returncode == 1 and "ModuleFault" in result.stderr


def test_a_module_without_a_low_power_request_is_refused(rack: Boardsim) -> None:
    result = power(rack.addresses[2], "high")
    assert result.returncode == 1 and "not a CMIS module" in result.stderr
    assert rack.control.module(2)["type"] == "qsfp"


def test_on_a_terminal_power_asks_first_and_a_no_sends_nothing(rack: Boardsim) -> None:
    status, text = on_terminal(["--board", rack.addresses[0], "module", "power", "high"], "n")
    assert status == 2
    assert f"ask the module of {rack.addresses[0]} for high power; continue? [y/N]" in text
    assert rack.control.module(0)["module-state"] == "ModuleLowPwr"
    status, text = on_terminal(["--board", rack.addresses[0], "module", "power", "high", "--yes"], None)
    assert (status, "continue?" in text) == (0, False)


def test_boardsim_serves_cmis_images_that_boardctl_decodes_as_the_library_does(boardsim: BoardsimFactory,
                                                                                tmp_path: Path) -> None:
    """Given as image or as memory, the images stand as they are (flags included, however often they are
    read), so boardctl's documents over I2C are the golden ones, which the library wrote from the same bytes."""
    lines = [f"boards = {len(SERVED)}"]
    for board, name in enumerate(SERVED):
        given = f'memory = "{IMAGES / name}.bin"' if board % 2 else f'type = "qsfp-dd", image = "{IMAGES / name}.bin"'
        lines += ["[[board]]", f"boards = {board}", f"module = {{ {given} }}"]
    config = tmp_path / "images.toml"
    config.write_text("\n".join(lines) + "\n")
    sim = boardsim(config=config)
    for address, name in zip(sim.addresses, SERVED):
        golden = json.loads((IMAGES / f"{name}.json").read_text())
        for command, part in (("show", "identification"), ("diag", "diagnostics"), ("diag", "diagnostics")):
            result = boardctl(address, "--json", "module", command)
            assert result.returncode == 0, (name, result.stderr)
            assert json.loads(result.stdout) == golden[part], (name, command)


def test_dump_shows_a_lane_page_of_a_bank_and_puts_both_selects_back(rack: Boardsim) -> None:
    for bank, lanes_shown in ((0, True), (1, False)):
        result = boardctl(rack.addresses[0], "--json", "module", "dump", "--page", "0x11", "--bank", str(bank))
        assert (result.returncode, result.stderr) == (0, "")
        (memory,) = json.loads(result.stdout)["memories"]
        assert (memory["page"], memory["bank"], memory["bytes"][126:128]) == (0x11, bank, [bank, 0x11])
        assert (memory["bytes"][128] == 0x11) == lanes_shown  # data paths deactivated, lanes 1 and 2
        assert rack.control.read_i2c(0, 0xA0, 126, 2) == b"\0\0"
    result = boardctl(rack.addresses[2], "module", "dump", "--bank", "1")
    assert result.returncode == 1 and "not a CMIS module" in result.stderr
