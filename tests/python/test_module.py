"""The plug-in module from Python: the binding's decoder against images built
here from the memory maps' field tables, and Board.module() and
Board.module_diagnostics() against boardsim's modules, checked against
boardctl's decoder on the same boards."""
from __future__ import annotations

import datetime
import errno
import json
import os
import struct
import subprocess
from pathlib import Path
from typing import TYPE_CHECKING, Dict, List, Tuple

import pytest

import boardlink
from boardlink._module import decode

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory


class Image:
    """A memory image and the helpers that fill its fields, big-endian."""

    def __init__(self, size: int) -> None:
        self.data = bytearray(size)

    def put(self, at: int, *values: int) -> "Image":
        self.data[at:at + len(values)] = bytes(values)
        return self

    def word(self, at: int, value: int) -> "Image":
        self.data[at:at + 2] = struct.pack(">h" if value < 0 else ">H", value)
        return self

    def single(self, at: int, value: float) -> "Image":
        self.data[at:at + 4] = struct.pack(">f", value)
        return self

    def text(self, at: int, size: int, value: str) -> "Image":
        self.data[at:at + size] = value.ljust(size).encode("ascii")
        return self

    def sum(self, first: int, last: int, at: int) -> "Image":
        self.data[at] = sum(self.data[first:last + 1]) & 0xFF
        return self

    def words(self, at: int, values: List[int]) -> "Image":
        for i, value in enumerate(values):
            self.word(at + 2 * i, value)
        return self


def sfp_a0(diagnostic_type: int) -> Image:
    a0 = Image(128).put(0, 0x03, 0x04, 0x07).put(3, 0x10).put(6, 0x01).put(11, 0x06, 103).put(16, 8).put(19, 30)
    a0.text(20, 16, "ACME OPTICS").put(37, 0x00, 0x90, 0x65).text(40, 16, "SFP-10G-SR").text(56, 4, "A1")
    a0.word(60, 850).sum(0, 62, 63).text(68, 16, "SN12345").text(84, 8, "261224AB").put(92, diagnostic_type)
    return a0.put(94, 0x08).sum(64, 94, 95)


def sfp_a2_internal() -> Image:
    a2 = Image(256).words(0, [80 * 256, -10 * 256, 75 * 256, -5 * 256]).words(8, [36000, 30000, 35000, 31000])
    a2.words(16, [7500, 1000, 6000, 1500]).words(24, [10000, 1000, 8000, 1500]).words(32, [10000, 100, 8000, 200])
    a2.sum(0, 94, 95)
    # 36.5 degrees, 3.3 V, 6 mA, 0.5 mW, 0.25 mW; soft TX disable and RX_LOS; flags.
    a2.word(96, 0x2480).word(98, 33000).word(100, 3000).word(102, 5000).word(104, 2500).put(110, 0x42)
    return a2.put(112, 0x80, 0x40).put(116, 0x08)


def qsfp28() -> Tuple[Image, Image]:
    m = Image(256).put(0, 0x11).put(3, 0x05).put(4, 0x02).put(6, 0x20).put(9, 0x84, 0x01).put(12, 0x20)
    m.word(22, 0x2D40).word(26, 32500)
    for lane in range(4):
        m.word(34 + 2 * lane, 4000 + 1000 * lane).word(42 + 2 * lane, 3500 + 250 * lane)
        m.word(50 + 2 * lane, 10000 + 1000 * lane)
    m.put(86, 0x08).put(128, 0x11).put(130, 0x0C).put(131, 0x80).put(139, 5, 255).put(143, 50)
    m.text(148, 16, "ACME").put(165, 0x00, 0x17, 0x6A).text(168, 16, "QSFP28-SR4").text(184, 2, "B0")
    m.word(186, 17000).word(188, 2000).put(190, 70).sum(128, 190, 191).text(196, 16, "QS0001")
    m.text(212, 8, "260101").put(220, 0x08).sum(192, 222, 223)
    page = Image(128).words(0, [75 * 256, -5 * 256, 70 * 256, 0]).words(16, [36000, 30000, 35000, 31000])
    page.words(48, [20000, 500, 15000, 1000]).words(56, [6000, 1000, 5000, 1500]).words(64, [20000, 2000, 18000, 3000])
    return m, page


def test_an_internally_calibrated_sfp() -> None:
    decoded = decode(sfp_a0(0x68).data, sfp_a2_internal().data)
    assert (decoded.condition, decoded.problem) == ("decoded", "")
    module = decoded.module
    assert module is not None
    assert (module.identifier_name, module.connector_name, module.encoding_name) == ("SFP/SFP+/SFP28", "LC", "64B/66B")
    assert module.nominal_rate_mbd == 10300
    assert [(length.medium, length.value, length.unit) for length in module.lengths] == [
        ("OM2 (50 um)", 80, "m"), ("OM3", 300, "m")]
    assert module.compliance == ("10GBASE-SR", "1000BASE-SX")
    assert (module.vendor, module.vendor_oui, module.part_number, module.revision, module.serial_number) == (
        "ACME OPTICS", "00:90:65", "SFP-10G-SR", "A1", "SN12345")
    assert (module.date, module.lot, module.wavelength_nm) == (datetime.date(2026, 12, 24), "AB", 850)
    assert (module.diagnostics, module.calibration, module.rx_power_measured) == (True, "internal", "average")
    assert [checksum.name for checksum in module.checksums if checksum.matches] == ["CC_BASE", "CC_EXT", "CC_DMI"]
    diagnostics = decoded.diagnostics
    assert diagnostics is not None
    values = {reading.quantity: reading.value for reading in diagnostics.readings}
    assert values == {"temperature": 36.5, "supply": 3.3, "bias": 6.0, "tx_power": 0.5, "rx_power": 0.25}
    assert diagnostics.reading("rx_power").dbm == pytest.approx(-6.0206, abs=1e-4)
    assert diagnostics.reading("rx-power") == diagnostics.reading("rx_power")  # the earlier name
    assert diagnostics.reading("temperature").thresholds == boardlink._module.Thresholds(80, -10, 75, -5)
    flagged = {(reading.quantity, name) for reading in diagnostics.readings
               for name in ("high_alarm", "low_alarm", "high_warning", "low_warning") if getattr(reading.flags, name)}
    assert flagged == {("temperature", "high_alarm"), ("rx_power", "low_alarm"), ("bias", "high_warning")}
    assert diagnostics.lanes == (boardlink._module.LaneStatus(1, tx_fault=False, rx_los=True, tx_disabled=True),)


def test_external_calibration_is_applied() -> None:
    a2 = Image(256).word(0, 0x3800).single(56, 0).single(60, 0).single(64, 2 ** -10).single(68, 1.5).single(72, 10)
    a2.word(76, 0x0200).word(78, -100).word(80, 0x0100).word(82, 500).word(84, 0x0180).word(86, -256)
    a2.word(88, 0x0080).word(90, 1000).sum(0, 94, 95)
    a2.word(96, 4096).word(98, 60000).word(100, 1600).word(102, 4500).word(104, 1000)
    decoded = decode(sfp_a0(0x58).data, a2.data)
    assert decoded.condition == "decoded" and decoded.diagnostics is not None
    # 1.5 x 4096 - 256 = 5888 counts; 0.5 x 60000 + 1000; 2 x 1600 - 100; 4500 + 500;
    # 2^-10 x 1000^2 + 1.5 x 1000 + 10 = 2486.5625 counts of 0.1 uW.
    values = {reading.quantity: reading.value for reading in decoded.diagnostics.readings}
    assert values == {"temperature": 23.0, "supply": 3.1, "bias": 6.2, "tx_power": 0.5, "rx_power": 0.24865625}
    assert decoded.diagnostics.reading("temperature").thresholds.high_alarm == 83.0  # type: ignore[union-attr]


def test_a_qsfp_with_four_lanes_and_paged_thresholds() -> None:
    memory, page = qsfp28()
    decoded = decode(memory.data, page.data)
    assert decoded.condition == "decoded", decoded.problem
    module, diagnostics = decoded.module, decoded.diagnostics
    assert module is not None and diagnostics is not None
    assert (module.identifier_name, module.connector_name, module.encoding, module.encoding_name) == (
        "QSFP28", "MPO 1x12", 5, None)
    assert (module.nominal_rate_mbd, module.wavelength_nm, module.wavelength_tolerance_nm) == (25500, 850, 10)
    assert (module.vendor_oui, module.serial_number, module.max_case_celsius) == ("00:17:6a", "QS0001", 70)
    assert module.compliance == ("byte 131 bit 7",)
    assert [(length.medium, length.unit) for length in module.lengths] == [("byte 143", None)]
    for lane in range(1, 5):
        assert diagnostics.reading("rx_power", lane).value == pytest.approx(0.3 + 0.1 * lane)
        assert diagnostics.reading("bias", lane).thresholds == boardlink._module.Thresholds(12, 2, 10, 3)
    assert diagnostics.reading("rx_power", 1).flags.high_alarm and diagnostics.reading("rx_power", 2).flags.low_alarm
    assert diagnostics.reading("rx_power", 4).flags.low_warning and not diagnostics.reading("rx_power", 3).flags.alarm
    assert diagnostics.reading("temperature").flags.high_warning
    assert [(lane.rx_los, lane.tx_fault, lane.tx_disabled) for lane in diagnostics.lanes] == [
        (True, False, False), (False, True, False), (True, False, False), (False, False, True)]


@pytest.mark.parametrize("identification, diagnostics, condition, problem", [
    (b"\xff" * 128, b"", "absent", "0xff"),
    (bytes([0x18]) + bytes(127), b"", "unknown-identifier", "CMIS"),
    (bytes([0x42]) + bytes(127), b"", "unknown-identifier", "0x42"),
    (b"", b"", "truncated", "nothing"),
    (bytes([0x03]) + bytes(49), b"", "truncated", "A0h: 50 bytes"),
    (bytes(sfp_a0(0x68).data), bytes(60), "truncated", "A2h: 60 bytes"),
    (bytes(qsfp28()[0].data[:128]), b"", "truncated", "256 needed"),
    (bytes(qsfp28()[0].data), b"", "truncated", "upper page 03h"),
], ids=["absent", "QSFP-DD", "unnamed", "nothing", "short A0h", "short A2h", "lower page only", "no page 03h"])
def test_what_cannot_be_decoded_carries_no_values(identification: bytes, diagnostics: bytes, condition: str,
                                                  problem: str) -> None:
    decoded = decode(identification, diagnostics)
    assert decoded.condition == condition and problem in decoded.problem
    assert decoded.module is None and decoded.diagnostics is None


def test_a_bad_checksum_is_reported_with_what_was_read() -> None:
    a0 = sfp_a0(0x68)
    a0.data[63] ^= 0x01
    decoded = decode(a0.data, sfp_a2_internal().data)
    assert decoded.condition == "bad-checksum" and "CC_BASE does not match" in decoded.problem
    assert decoded.module is not None and decoded.module.vendor == "ACME OPTICS"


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
