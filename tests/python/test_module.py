"""The plug-in module from Python: libboardlink_module's documents as the
package's dataclasses, over the golden corpus of memory images, and
Board.module() and Board.module_diagnostics() against boardsim's modules,
checked against boardctl on the same boards."""
from __future__ import annotations

import datetime
import errno
import json
import math
import os
import subprocess
from pathlib import Path
from typing import TYPE_CHECKING, Dict, List

import pytest

import boardlink
from boardlink._module import decode

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory


IMAGES = Path(__file__).resolve().parents[1] / "module" / "images"


def image(name: str) -> bytes:
    return (IMAGES / f"{name}.bin").read_bytes()


def corpus() -> List[str]:
    return sorted(path.stem for path in IMAGES.glob("*.bin"))


@pytest.mark.parametrize("name", corpus())
def test_each_image_gives_the_dataclasses_of_its_stored_document(name: str) -> None:
    """The golden corpus that the C++ tests read too (tests/module/images): Python's dataclasses carry every
    field of the library's document, so the two cannot drift apart."""
    stored = json.loads((IMAGES / f"{name}.json").read_text())
    identification, diagnostics = stored["identification"], stored["diagnostics"]
    decoded = decode(image(name))
    assert (decoded.condition, decoded.problem) == (identification["condition"], identification.get("problem", ""))
    if decoded.module is None:
        assert "type" not in identification and decoded.diagnostics is None
        return
    module = decoded.module
    for field in ("vendor", "part_number", "serial_number", "nominal_rate_mbd", "wavelength_nm", "cable",
                  "extended_compliance_name", "max_case_celsius", "rx_power_measured", "cable_compliance"):
        assert getattr(module, field) == identification[field], field
    assert [(length.medium, length.value, length.unit) for length in module.lengths] == [
        (length["medium"], length["value"], length["unit"]) for length in identification["lengths"]]
    assert list(module.compliance) == identification["compliance"]
    assert (str(module.date) if module.date else None) == identification["date"]
    assert [checksum.matches for checksum in module.checksums] == [c["matches"] for c in identification["checksums"]]
    if decoded.diagnostics is None:
        assert diagnostics.get("readings") is None
        return
    for reading, entry in zip(decoded.diagnostics.readings, diagnostics["readings"], strict=True):
        assert (reading.quantity, reading.lane, reading.implausible) == (entry["quantity"], entry["lane"],
                                                                         entry["implausible"])
        assert reading.value == entry["value"] or (math.isnan(reading.value) and entry["value"] is None)
        assert [name for name in ("high-alarm", "low-alarm", "high-warning", "low-warning")
                if getattr(reading.flags, name.replace("-", "_"))] == entry["flags"]


def test_an_internally_calibrated_sfp() -> None:
    # Counts of 1/256 degrees, 100 uV, 2 uA and 0.1 uW, worked out by hand from the image's bytes.
    decoded = decode(image("sfp-internal"))
    assert decoded.condition == "decoded", decoded.problem
    module, diagnostics = decoded.module, decoded.diagnostics
    assert module is not None and diagnostics is not None
    assert (module.identifier_name, module.connector_name, module.encoding_name) == ("SFP/SFP+/SFP28", "LC", "64B/66B")
    assert module.nominal_rate_mbd == 10300 and module.date == datetime.date(2026, 12, 24) and module.lot == "AB"
    assert module.compliance == ("10GBASE-SR", "byte 5 bit 1", "1000BASE-SX")
    assert [(length.medium, length.value, length.unit) for length in module.lengths] == [
        ("OM2 (50 um)", 80, "m"), ("OM3", 300, "m")]
    values = {reading.quantity: reading.value for reading in diagnostics.readings}
    assert values == {"temperature": 36.5, "supply": 3.3, "bias": 6.0, "tx_power": 0.5, "rx_power": 0.25}
    assert diagnostics.reading("rx_power").dbm == pytest.approx(-6.0206, abs=1e-4)
    assert diagnostics.reading("rx-power") == diagnostics.reading("rx_power")  # the earlier name
    assert diagnostics.reading("temperature").thresholds == boardlink._module.Thresholds(80, -10, 75, -5)
    flagged = {(reading.quantity, name) for reading in diagnostics.readings
               for name in ("high_alarm", "low_alarm", "high_warning", "low_warning") if getattr(reading.flags, name)}
    assert flagged == {("temperature", "high_alarm"), ("rx_power", "low_alarm"), ("bias", "high_warning")}
    # In boardctl's words, as its module diag prints them.
    assert [str(reading.flags) for reading in diagnostics.readings] == [
        "high-alarm", "-", "high-warning", "-", "low-alarm"]
    assert str(boardlink._module.Flags(high_alarm=True, low_warning=True)) == "high-alarm, low-warning"
    assert diagnostics.lanes == (boardlink._module.LaneStatus(1, tx_fault=False, rx_los=True, tx_disabled=True),)


def test_external_calibration_is_applied() -> None:
    decoded = decode(image("sfp-external"))
    assert decoded.condition == "decoded" and decoded.diagnostics is not None
    # 1.5 x 4096 - 256 = 5888 counts; 0.5 x 60000 + 1000; 2 x 1600 - 100; 4500 + 500;
    # 2^-10 x 1000^2 + 1.5 x 1000 + 10 = 2486.5625 counts of 0.1 uW.
    values = {reading.quantity: reading.value for reading in decoded.diagnostics.readings}
    assert values == {"temperature": 23.0, "supply": 3.1, "bias": 6.2, "tx_power": 0.5, "rx_power": 0.24865625}
    assert decoded.diagnostics.reading("temperature").thresholds.high_alarm == 83.0  # type: ignore[union-attr]


def test_a_qsfp_with_four_lanes_and_paged_thresholds() -> None:
    decoded = decode(image("qsfp28-rate-ff"))
    assert decoded.condition == "decoded", decoded.problem
    module, diagnostics = decoded.module, decoded.diagnostics
    assert module is not None and diagnostics is not None
    # Byte 140 at 0xFF: the rate is byte 222 (103) x 250 MBd.
    assert (module.nominal_rate_mbd, module.wavelength_nm, module.wavelength_tolerance_nm) == (25750, 850, 10)
    assert (module.encoding, module.encoding_name, module.extended_compliance_name) == (
        5, "64B/66B", "100GBASE-SR4 or 25GBASE-SR")
    assert [(length.medium, length.value, length.unit) for length in module.lengths] == [("OM3 (50 um)", 100, "m")]
    for lane in range(1, 5):
        assert diagnostics.reading("rx_power", lane).value == pytest.approx(0.3 + 0.1 * lane)
        assert diagnostics.reading("bias", lane).thresholds == boardlink._module.Thresholds(12, 2, 10, 3)
    assert diagnostics.reading("rx_power", 1).flags.high_alarm and diagnostics.reading("rx_power", 2).flags.low_alarm
    assert diagnostics.reading("rx_power", 4).flags.low_warning and not diagnostics.reading("rx_power", 3).flags.alarm
    assert diagnostics.reading("temperature").flags.high_warning
    assert [(lane.rx_los, lane.tx_fault, lane.tx_disabled) for lane in diagnostics.lanes] == [
        (True, False, False), (False, True, False), (True, False, False), (False, False, True)]


@pytest.mark.parametrize("name, condition, problem, has_module", [
    ("absent", "absent", "0xff", False),
    ("cmis-pages-missing", "truncated", "upper pages 01h, 02h, 10h and 11h", False),
    ("cmis-bad-page-checksum", "bad-checksum", "page 01h does not match", True),
    ("short-a2h", "truncated", "A2h: 60 bytes", False),
    ("sfp-bad-checksum", "bad-checksum", "CC_BASE does not match", True),
    ("sfp-pulled-during-read", "no-answer", "A2h reads 0xff", True),
    ("sfp-nan-coefficients", "implausible", "RX power of lane 1: not finite", True),
    ("qsfp-stuck-page-select", "page-not-selected", "page select did not take", True),
])
def test_what_is_not_sound_is_never_called_decoded(name: str, condition: str, problem: str, has_module: bool) -> None:
    decoded = decode(image(name))
    assert decoded.condition == condition and problem in decoded.problem
    assert (decoded.module is not None) == has_module


def test_a_date_code_that_names_no_day_has_no_date() -> None:
    decoded = decode(image("sfp-copper-1000base-t"))
    assert decoded.module is not None and decoded.module.date_code == "260231" and decoded.module.date is None


CONFIG = """
boards = 3
[[board]]
boards = 0
module = { type = "sfp", serial = "S0", calibration = "external" }
[[board]]
boards = 1
module = { type = "qsfp", serial = "Q1", vendor = "ACME" }
[[board]]
boards = 2
module = { type = "sfp", bad-checksum = "extended" }
"""


@pytest.fixture
def rack(boardsim: BoardsimFactory, tmp_path: Path):  # type: ignore[no-untyped-def]
    config = tmp_path / "boards.toml"
    config.write_text(CONFIG)
    sim = boardsim(config=config)
    for index in range(3):
        with sim.connect(index) as board:
            board.set_supply_volts(3.3)
    return sim


def test_board_module_and_its_diagnostics_on_boardsim(rack) -> None:  # type: ignore[no-untyped-def]
    with boardlink.connect_many(rack.addresses[:2]) as fleet:
        modules = fleet.map(lambda board: board.module())
        diagnostics = fleet.map(lambda board: board.module_diagnostics())
    sfp, qsfp = (modules[address] for address in rack.addresses[:2])
    assert isinstance(sfp, boardlink.Module) and isinstance(qsfp, boardlink.Module)
    assert (sfp.type, sfp.serial_number, sfp.calibration) == ("sfp", "S0", "external")
    assert (qsfp.type, qsfp.serial_number, qsfp.vendor) == ("qsfp", "Q1", "ACME")
    sfp_diagnostics = diagnostics[rack.addresses[0]]
    qsfp_diagnostics = diagnostics[rack.addresses[1]]
    assert isinstance(sfp_diagnostics, boardlink.ModuleDiagnostics)
    assert isinstance(qsfp_diagnostics, boardlink.ModuleDiagnostics)
    assert sfp_diagnostics.reading("supply").value == pytest.approx(3.3, abs=0.002)
    assert sfp_diagnostics.reading("temperature").value == pytest.approx(25, abs=0.11)
    assert len(qsfp_diagnostics.lanes) == 4 and qsfp_diagnostics.reading("bias", 4).value > 0


def test_a_hot_module_raises_its_alarm_and_a_pulled_one_is_an_error(rack) -> None:  # type: ignore[no-untyped-def]
    rack.control.set_module(0, temperature=95)
    with rack.connect(0) as board:
        temperature = board.module_diagnostics().reading("temperature")
        assert temperature.value == pytest.approx(95, abs=0.11)
        assert temperature.flags.high_alarm and temperature.flags.high_warning
        rack.control.set_module(0, present=False)
        with pytest.raises(boardlink.ModuleError) as pulled:
            board.module()
        assert (pulled.value.condition, pulled.value.errno, pulled.value.module) == ("absent", errno.ENODEV, None)
        assert isinstance(pulled.value, boardlink.BoardError)
        assert "no module" in str(pulled.value) and rack.addresses[0] in str(pulled.value)
    with rack.connect(2) as board:
        with pytest.raises(boardlink.ModuleError) as damaged:
            board.module_diagnostics()
        assert damaged.value.condition == "bad-checksum" and "CC_EXT" in str(damaged.value)
        assert damaged.value.module is not None and damaged.value.module.vendor == "BOARDSIM"


def _boardctl_json(board: str, *command: str) -> Dict[str, object]:
    result = subprocess.run([os.environ["BOARDLINK_BOARDCTL"], "--board", board, "--json", "module", *command],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return dict(json.loads(result.stdout))


def test_the_binding_decodes_as_boardctl_does(rack) -> None:  # type: ignore[no-untyped-def]
    for index in range(2):
        address = rack.addresses[index]
        shown = _boardctl_json(address, "show")
        with rack.connect(index) as board:
            module = board.module()
        assert shown["vendor"] == module.vendor and shown["serial_number"] == module.serial_number
        assert shown["part_number"] == module.part_number and shown["compliance"] == list(module.compliance)
        assert shown["wavelength_nm"] == module.wavelength_nm and shown["nominal_rate_mbd"] == module.nominal_rate_mbd
        assert shown["date"] == module.date.isoformat()  # type: ignore[union-attr]
        assert [(c["name"], c["stored"], c["computed"]) for c in shown["checksums"]] == [  # type: ignore[union-attr]
            (c.name, c.stored, c.computed) for c in module.checksums]
        diag = _boardctl_json(address, "diag")
        with rack.connect(index) as board:
            diagnostics = board.module_diagnostics()
        theirs = [(r["quantity"], r["lane"], r["thresholds"]) for r in diag["readings"]]  # type: ignore[union-attr]
        ours = [(r.quantity, r.lane, None if r.thresholds is None else {
            "high_alarm": r.thresholds.high_alarm, "low_alarm": r.thresholds.low_alarm,
            "high_warning": r.thresholds.high_warning, "low_warning": r.thresholds.low_warning})
            for r in diagnostics.readings]
        assert theirs == ours


CMIS_CONFIG = """
boards = 2
[[board]]
boards = 0
module = { type = "qsfp-dd", power-up-ms = 100, power-class = 4 }
[[board]]
boards = 1
module = { type = "osfp", power-up-ms = 60000 }
"""


def test_module_power_waits_for_the_state_it_asks_for(boardsim: BoardsimFactory, tmp_path: Path) -> None:
    config = tmp_path / "cmis.toml"
    config.write_text(CMIS_CONFIG)
    sim = boardsim(config=config)
    with sim.connect(0) as board:
        board.set_supply_volts(3.3)
        before = board.readings().current_raw
        assert board.module_power(low=False) == "ModuleReady"
        assert board.readings().current_raw - before == pytest.approx(7000 / 3.3, abs=3)  # class 4: 8 W against 1 W
        assert board.module_power(low=True) == "ModuleLowPwr"
    with sim.connect(1) as board:
        with pytest.raises(boardlink.ModuleError) as slow:
            board.module_power(low=False, timeout=0.2)
        assert (slow.value.condition, slow.value.errno) == ("state-not-reached", errno.ETIMEDOUT)
        assert "ModulePwrUp, not ModuleReady" in str(slow.value)
        with pytest.raises(ValueError):
            board.module_power(low=True, timeout=0)


def test_module_power_refuses_a_module_without_a_low_power_request(rack) -> None:  # type: ignore[no-untyped-def]
    with rack.connect(1) as board:
        with pytest.raises(boardlink.ModuleError) as refused:
            board.module_power(low=False)
        assert (refused.value.condition, refused.value.errno) == ("not-cmis", errno.ENOTSUP)


def test_a_cmis_image_served_by_boardsim_reads_back_as_built(boardsim: BoardsimFactory, tmp_path: Path) -> None:
    """Values worked out by hand from tests/module/make_cmis_images.py: counts of 1/256 degrees, 100 uV, 2 uA
    and 0.1 uW."""
    config = tmp_path / "images.toml"
    config.write_text(f'boards = 1\nmodule = {{ type = "qsfp-dd", image = "{IMAGES}/cmis-latched-flags.bin" }}\n')
    sim = boardsim(config=config)
    with sim.connect(0) as board:
        module = board.module()
        diagnostics = board.module_diagnostics()
    assert (module.type, module.identifier_name, module.vendor, module.vendor_oui, module.part_number,
            module.revision, module.serial_number, str(module.date), module.lot) == (
        "cmis", "QSFP-DD", "ACME OPTICS", "00:90:65", "QDD-400G-SR8", "B1", "AC24110042", "2024-11-03", "12")
    assert module.cmis is not None
    assert (module.cmis["revision"], module.cmis["clei"], module.cmis["power_class"], module.cmis["max_power_w"],
            module.cmis["firmware_revision"], module.cmis["module_state"]["name"]) == (
        "5.2", "WMOTW00BRA", 5, 10.0, "2.7", "ModuleReady")
    assert [(a["host_interface"], a["media_interface"], a["host_lanes"]) for a in module.cmis["applications"]] == [
        (0x11, 0x10, 8), (0x0D, 0x09, 4)]
    assert diagnostics.module_state == "ModuleReady" and len(diagnostics.lanes) == 8
    assert diagnostics.reading("temperature").value == 41.5
    assert diagnostics.reading("temperature").thresholds == boardlink._module.Thresholds(75, -5, 70, 0)
    assert diagnostics.reading("temperature").flags.high_alarm and diagnostics.reading("supply").flags.low_warning
    for lane in range(1, 9):
        assert diagnostics.reading("bias", lane).value == pytest.approx((3200 + 50 * (lane - 1)) * 0.002)
        assert diagnostics.reading("tx_power", lane).value == pytest.approx((6310 + 100 * (lane - 1)) * 1e-4)
        assert diagnostics.reading("rx_power", lane).value == pytest.approx((5012 - 200 * (lane - 1)) * 1e-4)
    assert diagnostics.reading("tx_power", 3).flags.low_alarm
    assert [lane.lane for lane in diagnostics.lanes if lane.rx_los] == [1, 8]
    assert [lane.lane for lane in diagnostics.lanes if lane.tx_fault] == [3]
    assert [lane.lane for lane in diagnostics.lanes if lane.tx_los] == [4]
    assert [lane.lane for lane in diagnostics.lanes if lane.tx_cdr_loss_of_lock] == [5]
    assert {lane.data_path_state for lane in diagnostics.lanes} == {"DPActivated"}


@pytest.mark.parametrize("name", ["sfp-rate-ff", "qsfp-stuck-page-select"])
def test_a_served_memory_image_reads_back_and_decodes_as_the_image(boardsim: BoardsimFactory, tmp_path: Path,
                                                                    name: str) -> None:
    config = tmp_path / "boards.toml"
    config.write_text(f'boards = 1\n[[board]]\nboards = 0\nmodule = {{ memory = "{IMAGES / (name + ".bin")}" }}\n')
    sim = boardsim(config=config)
    with sim.connect(0) as board:
        assert board.module_image() == image(name)
        if name == "sfp-rate-ff":
            assert board.module() == decode(image(name)).module
        else:
            with pytest.raises(boardlink.ModuleError) as raised:
                board.module_diagnostics()
            assert raised.value.condition == "page-not-selected" and raised.value.module is not None
