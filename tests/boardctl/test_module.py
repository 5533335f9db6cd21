"""boardctl module show/diag/dump and monitor --module against boardsim's modules."""
from __future__ import annotations

import csv
import io
import json
import subprocess
from pathlib import Path
from typing import TYPE_CHECKING, List

import pytest

from conftest import BOARDCTL

if TYPE_CHECKING:
    from boardlink.testing import Boardsim, BoardsimFactory

CONFIG = """
boards = 3
[[board]]
boards = 0
module = { type = "sfp", serial = "S0", thresholds = { temperature = [80, -10, 75, -5] } }
[[board]]
boards = 1
module = { type = "qsfp", serial = "Q1" }
[[board]]
boards = 2
module = { type = "sfp", serial = "S2", calibration = "external" }
"""


def boardctl(*arguments: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([BOARDCTL, *arguments], capture_output=True, text=True, timeout=60)


def on(boards: List[str], *arguments: str) -> "subprocess.CompletedProcess[str]":
    return boardctl("--board", ",".join(boards), *arguments)


@pytest.fixture
def rack(boardsim: BoardsimFactory, tmp_path: Path) -> Boardsim:
    config = tmp_path / "boards.toml"
    config.write_text(CONFIG)
    sim = boardsim(config=config)
    result = on(sim.addresses, "supply", "set", "330")
    assert result.returncode == 0, result.stderr
    return sim


def test_show_and_diag_over_several_boards(rack: Boardsim) -> None:
    shown = on(rack.addresses, "--json", "module", "show")
    assert (shown.returncode, shown.stderr) == (0, "")
    documents = [json.loads(line) for line in shown.stdout.splitlines()]
    assert [(d["board"], d["type"], d["serial_number"], d["condition"]) for d in documents] == [
        (rack.addresses[0], "sfp", "S0", "decoded"), (rack.addresses[1], "qsfp", "Q1", "decoded"),
        (rack.addresses[2], "sfp", "S2", "decoded")]
    assert documents[2]["calibration"] == "external"
    assert all(checksum["matches"] for d in documents for checksum in d["checksums"])

    rows = on(rack.addresses, "module", "diag")
    assert (rows.returncode, rows.stderr) == (0, "")
    lines = rows.stdout.splitlines()
    assert len(lines) == 4 and lines[0].split()[:4] == ["board", "condition", "temp_C", "supply_V"]
    for address, line in zip(rack.addresses, lines[1:]):
        cells = line.split()
        assert cells[:2] == [address, "decoded"], line
        assert float(cells[2]) == pytest.approx(25, abs=0.11) and float(cells[3]) == pytest.approx(3.3, abs=0.002)
    assert lines[2].split()[4].count("/") == 3, "a QSFP's four lanes"

    diag = on(rack.addresses[1:2], "--json", "module", "diag")
    document = json.loads(diag.stdout)
    assert [(r["quantity"], r["lane"]) for r in document["readings"]][:5] == [
        ("temperature", None), ("supply", None), ("bias", 1), ("tx_power", 1), ("rx_power", 1)]
    assert len(document["lanes"]) == 4


def test_a_module_that_runs_hot_shows_its_alarm(rack: Boardsim) -> None:
    rack.control.set_module(0, temperature=90)
    diag = on(rack.addresses[:1], "module", "diag")
    assert diag.returncode == 0, diag.stderr
    temperature = next(line for line in diag.stdout.splitlines() if line.startswith("temperature"))
    assert "high-alarm" in temperature and "high-warning" in temperature, diag.stdout
    assert "\033[" not in diag.stdout, "the mark is for terminals"
    document = json.loads(on(rack.addresses[:1], "--json", "module", "diag").stdout)
    assert document["readings"][0]["flags"] == ["high-alarm", "high-warning"]
    assert document["readings"][0]["value"] == pytest.approx(90, abs=0.11)


def test_a_pulled_module_gives_exit_1_and_says_so(rack: Boardsim) -> None:
    rack.control.set_module(1, present=False)
    alone = on(rack.addresses[1:2], "module", "show")
    assert alone.returncode == 1
    assert alone.stdout.splitlines()[0].split() == ["condition", "absent"]
    assert alone.stderr == "boardctl: module: no module: every byte at 0xa0 reads 0xff\n"
    several = on(rack.addresses, "module", "diag")
    assert several.returncode == 1
    assert f"boardctl: {rack.addresses[1]}: module: no module" in several.stderr
    assert [line.split()[1] for line in several.stdout.splitlines()[1:]] == ["decoded", "absent", "decoded"]
    rack.control.set_module(1, present=True)
    assert on(rack.addresses[1:2], "module", "show").returncode == 0


def test_dump_shows_pages_and_a_bad_checksum_fails_after_printing(boardsim: BoardsimFactory, tmp_path: Path) -> None:
    config = tmp_path / "boards.toml"
    config.write_text('boards = 2\n[[board]]\nboards = 0\nmodule = "qsfp"\n'
                      '[[board]]\nboards = 1\nmodule = { type = "sfp", bad-checksum = "base" }\n')
    sim = boardsim(config=config)
    page = on(sim.addresses[:1], "--json", "module", "dump", "--page", "3")
    assert page.returncode == 0, page.stderr
    memory = json.loads(page.stdout)["memories"][0]
    assert (memory["device"], memory["page"], memory["bytes"][127]) == (0xA0, 3, 3)
    assert memory["bytes"][128:130] == [80 * 256 >> 8, 0], "temperature high alarm, 80 degrees"
    text = on(sim.addresses[:1], "module", "dump")
    assert text.stdout.splitlines()[0] == "device 0xa0, upper page 0x00"
    assert text.stdout.splitlines()[10].startswith("80: 11 00 0c")

    sfp = on(sim.addresses[1:], "module", "dump", "--page", "1")
    assert sfp.returncode == 1 and "an SFP has no pages" in sfp.stderr
    two = on(sim.addresses[1:], "module", "dump")
    assert [line for line in two.stdout.splitlines() if line.startswith("device")] == ["device 0xa0", "device 0xa2"]
    damaged = on(sim.addresses[1:], "module", "show")
    assert damaged.returncode == 1
    assert "vendor            BOARDSIM" in damaged.stdout
    assert "checksum CC_BASE" in damaged.stdout and "does not match" in damaged.stderr


def test_monitor_adds_the_modules_columns(rack: Boardsim, refusing_port: int) -> None:
    result = on(rack.addresses[:2], "monitor", "--module", "--csv")
    assert (result.returncode, result.stderr) == (0, "")
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    assert [row["board"] for row in rows] == rack.addresses[:2]
    assert list(rows[0])[-1] == "error" and rows[0]["error"] == "", "the module's columns come before the error"
    assert float(rows[0]["module_temperature"]) == pytest.approx(25, abs=0.11)
    assert float(rows[0]["module_bias_1"]) == pytest.approx(6, rel=0.02)
    assert rows[0]["module_bias_2"] == "", "an SFP has one lane"
    assert float(rows[1]["module_rx_power_4"]) == pytest.approx(0.53, rel=0.02)
    document = json.loads(on(rack.addresses[1:2], "--json", "monitor", "--module").stdout)
    assert document["module"]["condition"] == "decoded" and len(document["module"]["bias"]) == 4

    # The module's condition and flags stand before the error: a hot module, a pulled one, a failed board.
    rack.control.set_module(0, temperature=90)
    rack.control.set_module(1, present=False)
    refused = f"127.0.0.1:{refusing_port}"
    result = on(rack.addresses[:2] + [refused], "monitor", "--module", "--csv")
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    assert list(rows[0])[-3:] == ["module_condition", "module_flags", "error"]
    assert [(row["module_condition"], row["module_flags"]) for row in rows] == [
        ("decoded", "temperature high-alarm; temperature high-warning"), ("absent", ""), ("not read", "")]
    assert rows[1]["module_temperature"] == "" and rows[2]["error"] == "connect: connection refused"


def test_inventory_is_one_row_per_board(rack: Boardsim) -> None:
    rack.control.set_module(1, present=False)
    result = on(rack.addresses, "module", "inventory")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["board", "type", "vendor", "part_number", "serial", "rev", "condition"]
    assert [line.split() for line in lines[1:]] == [
        [rack.addresses[0], "sfp", "BOARDSIM", "BS-SFP-10G-SR", "S0", "A", "decoded"],
        [rack.addresses[1], "-", "-", "-", "-", "-", "absent"],
        [rack.addresses[2], "sfp", "BOARDSIM", "BS-SFP-10G-SR", "S2", "A", "decoded"]]
    documents = [json.loads(line) for line in on(rack.addresses, "--json", "module", "inventory").stdout.splitlines()]
    assert [(d["board"], d["condition"], d.get("serial")) for d in documents] == [
        (rack.addresses[0], "decoded", "S0"), (rack.addresses[1], "absent", None), (rack.addresses[2], "decoded", "S2")]


def test_an_even_address_below_0x80_is_warned_of_not_refused(rack: Boardsim) -> None:
    result = on(rack.addresses[:1], "i2c", "read", "0x50", "0", "1")
    assert result.returncode == 0
    assert result.stderr == ("boardctl: warning: DEVICE 0x50 is taken as an 8-bit address; if it is the 7-bit form, "
                             "the device is at 0xa0\n")
    assert "ff" in result.stdout
    quiet = on(rack.addresses[:1], "i2c", "read", "0xa0", "0", "1")
    assert (quiet.returncode, quiet.stderr) == (0, "")
