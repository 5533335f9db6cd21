"""boardlink.labgrid under Debian's labgrid: the environment file of docs/labgrid.md through pytest --lg-env."""
from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from boardlink.testing import BoardsimFactory
from conftest import SOURCE_DIR

pytest.importorskip("labgrid", reason="python3-labgrid is not installed")

DOCS = (SOURCE_DIR / "docs" / "labgrid.md").read_text()
ENVIRONMENT = re.search(r"```yaml\n(.*?)```", DOCS, re.DOTALL).group(1)  # type: ignore[union-attr]

# Through labgrid's own fixture, as a floor's tests use it.
LABGRID_TESTS = '''
import pytest

def test_power_on_off_and_cycle(target):
    power = target.get_driver("PowerProtocol")
    board = target.get_driver("BoardlinkDriver").board
    power.off()
    assert board.readings().vcc_volts == 0
    power.on()
    assert board.readings().vcc_volts == pytest.approx(3.3, abs=0.05)
    power.cycle()
    assert power.readings().vcc_volts == pytest.approx(3.3, abs=0.05)

def test_the_module_is_identified(target):
    driver = target.get_driver("BoardlinkModuleDriver")
    assert (driver.identify().serial_number, driver.identify().vendor) == ("LG-0001", "BOARDSIM")
    assert driver.diagnostics().reading("temperature").value == pytest.approx(25, abs=1)
'''


def test_the_documented_environment_powers_a_boardsim_board_through_lg_env(boardsim: BoardsimFactory,
                                                                           tmp_path: Path) -> None:
    config = tmp_path / "rack.toml"
    config.write_text('module = { type = "sfp", vendor = "BOARDSIM", serial = "LG-0001" }\n')
    sim = boardsim(config=config)
    assert "port: 20001" in ENVIRONMENT
    (tmp_path / "board.yaml").write_text(ENVIRONMENT.replace("port: 20001", f"port: {sim.endpoints[0][1]}"))
    (tmp_path / "test_floor.py").write_text(LABGRID_TESTS)
    sim.control.write_register(0, 53, 0)
    result = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "no:boardlink", "-q",
                             "--lg-env", str(tmp_path / "board.yaml"), str(tmp_path / "test_floor.py")],
                            env=dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python")), cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and "2 passed" in result.stdout, result.stdout + result.stderr
    assert sim.control.read_register(0, 53) == 330  # left on, as the last cycle did
    assert sim.control.counters(0)["connections"] >= 1
