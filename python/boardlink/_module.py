"""The plug-in module on a board's I2C bus: SFP (0xA0 and 0xA2) and QSFP (0xA0, paged), decoded.

The field tables below follow the modules' memory maps; docs/modules.md
tells what is decoded. Multi-byte numbers are big-endian.
"""
from __future__ import annotations

import datetime
import errno
import math
import struct
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Tuple

from ._errors import BoardError

IDENTIFICATION_DEVICE = 0xA0  # 8-bit bus addresses; 7-bit 0x50 and 0x51
DIAGNOSTICS_DEVICE = 0xA2
PAGE_SIZE = 128
PAGE_SELECT = 127
THRESHOLDS_PAGE = 0x03

SFP_IDENTIFIER = 0x03
QSFP_IDENTIFIERS = (0x0C, 0x0D, 0x11)
IDENTIFIERS = {0x00: "unknown or unspecified", 0x01: "GBIC", 0x02: "soldered to the motherboard",
               0x03: "SFP/SFP+/SFP28", 0x0C: "QSFP", 0x0D: "QSFP+", 0x11: "QSFP28", 0x18: "QSFP-DD", 0x19: "OSFP"}
CMIS_IDENTIFIERS = (0x18, 0x19)
CONNECTORS = {0x01: "SC", 0x07: "LC", 0x0B: "optical pigtail", 0x0C: "MPO 1x12", 0x21: "copper pigtail",
              0x22: "RJ45", 0x23: "no separable connector"}
COPPER_PIGTAIL = 0x21
# SFP byte 11; a QSFP's encoding (byte 139) is given as its code alone.
SFP_ENCODINGS = {0: "unspecified", 1: "8B/10B", 2: "4B/5B", 3: "NRZ", 4: "Manchester", 5: "SONET scrambled",
                 6: "64B/66B", 7: "256B/257B", 8: "PAM4"}
# SFP compliance codes with names, (byte, bit); every other bit of bytes 3-10 is "byte N bit B".
SFP_COMPLIANCE = {(3, 7): "10GBASE-ER", (3, 6): "10GBASE-LRM", (3, 5): "10GBASE-LR", (3, 4): "10GBASE-SR",
                  (6, 7): "BASE-PX", (6, 6): "BASE-BX10", (6, 5): "100BASE-FX", (6, 4): "100BASE-LX/LX10",
                  (6, 3): "1000BASE-T", (6, 2): "1000BASE-CX", (6, 1): "1000BASE-LX", (6, 0): "1000BASE-SX"}
# SFP lengths, bytes 14-19: medium, metres (or km) per count. Byte 18 is a copper
# cable's length in metres when the connector is a copper pigtail.
SFP_LENGTHS = {14: ("single-mode fibre", 1, "km"), 15: ("single-mode fibre", 100, "m"), 16: ("OM2 (50 um)", 10, "m"),
               17: ("OM1 (62.5 um)", 10, "m"), 18: ("OM4", 10, "m"), 19: ("OM3", 10, "m")}


@dataclass(frozen=True)
class _Place:
    """Where one memory map keeps its identification: offset, and size of text fields."""

    identifier: int
    extended_identifier: int
    connector: int
    compliance: int
    encoding: int
    rate: int
    vendor: int
    oui: int
    part_number: int
    revision: Tuple[int, int]
    wavelength: int
    serial: int
    date: int
    diagnostic_type: int


_SFP = _Place(0, 1, 2, 3, 11, 12, 20, 37, 40, (56, 4), 60, 68, 84, 92)  # A0h
_QSFP = _Place(128, 129, 130, 131, 139, 140, 148, 165, 168, (184, 2), 186, 196, 212, 220)  # upper page 00h

# Checksums: name, first and last byte summed, where the sum is stored.
_SFP_CHECKSUMS = (("CC_BASE", 0, 62, 63), ("CC_EXT", 64, 94, 95))
_SFP_DIAGNOSTICS_CHECKSUM = ("CC_DMI", 0, 94, 95)  # of A2h
_QSFP_CHECKSUMS = (("CC_BASE", 128, 190, 191), ("CC_EXT", 192, 222, 223))

# Counts per unit: 1/256 degrees Celsius (signed), 100 uV, 2 uA, 0.1 uW.
_COUNTS_PER_UNIT = {"temperature": 256, "supply": 1e4, "bias": 500, "tx_power": 1e4, "rx_power": 1e4}
UNITS = {"temperature": "°C", "supply": "V", "bias": "mA", "tx_power": "mW", "rx_power": "mW"}

# SFP A2h: quantity, value offset, thresholds offset, bit of its high flag in the
# 16-bit flag words at 112 and 116 (its low flag the next bit down), calibration
# slope offset (the offset follows; RX power has a polynomial instead).
_SFP_MEASUREMENTS = (("temperature", 96, 0, 15, 84), ("supply", 98, 8, 13, 88), ("bias", 100, 16, 11, 76),
                     ("tx_power", 102, 24, 9, 80), ("rx_power", 104, 32, 7, None))
_SFP_RX_POWER_COEFFICIENTS = 56  # Rx_PWR(4) down to Rx_PWR(0), IEEE 754 singles
_SFP_DIAGNOSTICS_NEEDED = 118
# QSFP: quantity, per lane, value offset (lane 1's), thresholds offset on upper
# page 03h, flags byte (lanes a nibble each from the top).
_QSFP_MEASUREMENTS = (("temperature", False, 22, 128, 6), ("supply", False, 26, 144, 7), ("bias", True, 42, 184, 11),
                      ("tx_power", True, 50, 192, 13), ("rx_power", True, 34, 176, 9))
_QSFP_LANES = 4


class ModuleError(BoardError):
    """The board's module cannot be shown as decoded.

    ``condition`` is "absent", "unknown-identifier", "truncated",
    "bad-checksum" or "no-diagnostics"; for a bad checksum ``module`` holds
    what was read anyway, for the others it is None. ``errno`` is ENODEV,
    ENOTSUP, EIO, EBADMSG or ENODATA in that order.
    """

    condition: str
    module: Optional["Module"]

    _ERRNOS = {"absent": errno.ENODEV, "unknown-identifier": errno.ENOTSUP, "truncated": errno.EIO,
               "bad-checksum": errno.EBADMSG, "no-diagnostics": errno.ENODATA}

    def __init__(self, condition: str, operation: str, problem: str, module: Optional["Module"] = None) -> None:
        super().__init__(self._ERRNOS.get(condition, errno.EIO), operation, problem)
        self.condition = condition
        self.module = module

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.condition, self.operation, self.strerror, self.module))


@dataclass(frozen=True)
class Checksum:
    name: str  #: CC_BASE, CC_EXT or CC_DMI
    stored: int
    computed: int

    @property
    def matches(self) -> bool:
        return self.stored == self.computed


@dataclass(frozen=True)
class Length:
    medium: str  #: "OM3", "single-mode fibre", or "byte 143" where the map names none
    value: float
    unit: Optional[str]  #: "m", "km", or None for a QSFP length the map gives no unit


@dataclass(frozen=True)
class Module:
    """Who made the module and what it is, as its identification memory says."""

    type: str  #: "sfp" or "qsfp"
    identifier: int
    identifier_name: Optional[str]
    extended_identifier: int
    connector: int
    connector_name: Optional[str]
    encoding: int
    encoding_name: Optional[str]  #: None for a QSFP, whose codes are not named here
    nominal_rate_mbd: Optional[float]  #: None when unspecified, or above 25.4 GBd on an SFP
    lengths: Tuple[Length, ...]
    compliance: Tuple[str, ...]
    extended_compliance: Optional[int]
    vendor: str
    vendor_oui: str  #: "00:90:65"
    part_number: str
    revision: str
    serial_number: str
    date_code: str
    date: Optional[datetime.date]
    lot: str
    wavelength_nm: Optional[float]
    wavelength_tolerance_nm: Optional[float]
    cable_compliance: Optional[int]
    max_case_celsius: Optional[int]
    diagnostic_type: int
    diagnostics: bool  #: whether the module has diagnostics
    calibration: Optional[str]  #: "internal", "external" or None
    rx_power_measured: Optional[str]  #: "average", "OMA" or None
    checksums: Tuple[Checksum, ...]


@dataclass(frozen=True)
class Thresholds:
    high_alarm: float
    low_alarm: float
    high_warning: float
    low_warning: float


@dataclass(frozen=True)
class Flags:
    high_alarm: bool = False
    low_alarm: bool = False
    high_warning: bool = False
    low_warning: bool = False

    @property
    def alarm(self) -> bool:
        return self.high_alarm or self.low_alarm

    @property
    def warning(self) -> bool:
        return self.high_warning or self.low_warning


@dataclass(frozen=True)
class ModuleReading:
    quantity: str  #: "temperature", "supply", "bias", "tx_power" or "rx_power"
    lane: Optional[int]  #: None for temperature and supply, 1 to 4 for a lane's
    value: float  #: in unit
    unit: str  #: "°C", "V", "mA" or "mW"
    thresholds: Optional[Thresholds]  #: None for a QSFP of flat memory
    flags: Flags

    @property
    def dbm(self) -> Optional[float]:
        """A power in dBm; None at 0 mW, and for what is not a power."""
        if self.quantity not in ("tx_power", "rx_power") or not self.value > 0:
            return None
        return 10 * math.log10(self.value)


@dataclass(frozen=True)
class LaneStatus:
    lane: int
    tx_fault: bool
    rx_los: bool
    tx_disabled: bool


@dataclass(frozen=True)
class ModuleDiagnostics:
    """The module's diagnostics in °C, V, mA and mW, beside their thresholds and flags."""

    type: str
    readings: Tuple[ModuleReading, ...]
    lanes: Tuple[LaneStatus, ...]
    data_not_ready: bool

    def reading(self, quantity: str, lane: Optional[int] = None) -> ModuleReading:
        """The reading of quantity (of lane, for bias and powers; lane 1 by default).

        "tx-power" and "rx-power", the names of earlier versions, are taken too."""
        quantity = quantity.replace("-", "_")
        if lane is None and quantity in ("bias", "tx_power", "rx_power"):
            lane = 1
        for found in self.readings:
            if found.quantity == quantity and found.lane == lane:
                return found
        raise KeyError(f"no reading of {quantity}" + ("" if lane is None else f" on lane {lane}"))


@dataclass(frozen=True)
class Decoded:
    """What decode() made of a module's memory."""

    condition: str  #: "decoded", "bad-checksum", "absent", "unknown-identifier" or "truncated"
    problem: str
    module: Optional[Module]
    diagnostics: Optional[ModuleDiagnostics]


def _word(data: bytes, at: int) -> int:
    return data[at] << 8 | data[at + 1]


def _signed(data: bytes, at: int) -> int:
    value = _word(data, at)
    return value - 0x10000 if value & 0x8000 else value


def _text(data: bytes, at: int, size: int) -> str:
    return "".join(chr(b) if 0x20 <= b < 0x7F else "?" for b in data[at:at + size]).rstrip(" ")


def _checksum(data: bytes, name: str, first: int, last: int, stored: int) -> Checksum:
    return Checksum(name, data[stored], sum(data[first:last + 1]) & 0xFF)


def _date(code: str) -> Optional[datetime.date]:
    if len(code) < 6 or not code[:6].isdigit():
        return None
    try:
        return datetime.date(2000 + int(code[:2]), int(code[2:4]), int(code[4:6]))
    except ValueError:
        return None


def _bits(data: bytes, first: int, count: int, names: Dict[Tuple[int, int], str]) -> Tuple[str, ...]:
    found = []
    for byte in range(first, first + count):
        for bit in range(7, -1, -1):
            if data[byte] >> bit & 1:
                found.append(names.get((byte, bit), f"byte {byte} bit {bit}"))
    return tuple(found)


def _identification(data: bytes, place: _Place, sfp: bool, checksums: Tuple[Checksum, ...]) -> Module:
    copper = sfp and data[place.connector] == COPPER_PIGTAIL
    rate = data[place.rate]
    lengths: List[Length] = []
    if sfp:
        for byte, (medium, unit, unit_name) in SFP_LENGTHS.items():
            if data[byte]:
                if copper and byte == 18:
                    lengths.append(Length("copper cable", float(data[byte]), "m"))
                else:
                    lengths.append(Length(medium, float(data[byte] * unit), unit_name))
    else:
        lengths = [Length(f"byte {byte}", float(data[byte]), None) for byte in range(142, 147) if data[byte]]
    date_code = _text(data, place.date, 8)
    diagnostic_type = data[place.diagnostic_type]
    implemented = bool(diagnostic_type & 0x40) if sfp else True
    calibration = None
    if sfp and diagnostic_type & 0x10:
        calibration = "external"
    elif sfp and diagnostic_type & 0x20:
        calibration = "internal"
    wavelength = _word(data, place.wavelength)
    return Module(
        type="sfp" if sfp else "qsfp",
        identifier=data[place.identifier],
        identifier_name=IDENTIFIERS.get(data[place.identifier]),
        extended_identifier=data[place.extended_identifier],
        connector=data[place.connector],
        connector_name=CONNECTORS.get(data[place.connector]),
        encoding=data[place.encoding],
        encoding_name=SFP_ENCODINGS.get(data[place.encoding]) if sfp else None,
        nominal_rate_mbd=None if rate == 0 or (sfp and rate == 0xFF) else rate * 100.0,
        lengths=tuple(lengths),
        compliance=_bits(data, place.compliance, 8, SFP_COMPLIANCE if sfp else {}),
        extended_compliance=data[36] if sfp else None,
        vendor=_text(data, place.vendor, 16),
        vendor_oui=":".join(f"{b:02x}" for b in data[place.oui:place.oui + 3]),
        part_number=_text(data, place.part_number, 16),
        revision=_text(data, *place.revision),
        serial_number=_text(data, place.serial, 16),
        date_code=date_code,
        date=_date(date_code),
        lot=date_code[6:],
        wavelength_nm=None if copper else float(wavelength) if sfp else wavelength * 0.05,
        wavelength_tolerance_nm=None if sfp else _word(data, 188) * 0.005,
        cable_compliance=wavelength if copper else None,
        max_case_celsius=None if sfp else data[190],
        diagnostic_type=diagnostic_type,
        diagnostics=implemented,
        calibration=calibration,
        rx_power_measured=("average" if diagnostic_type & 0x08 else "OMA") if sfp else None,
        checksums=checksums,
    )


def _thresholds(data: bytes, at: int, signed: bool, to_value: Callable[[float], float]) -> Thresholds:
    read = _signed if signed else _word
    return Thresholds(*(to_value(read(data, at + 2 * i)) for i in range(4)))


def _sfp_diagnostics(a2: bytes, external: bool) -> ModuleDiagnostics:
    coefficients = struct.unpack(">5f", a2[_SFP_RX_POWER_COEFFICIENTS:_SFP_RX_POWER_COEFFICIENTS + 20])

    def counts(calibration: Optional[int], raw: float) -> float:
        if not external:
            return raw
        if calibration is None:  # RX power: Rx_PWR(4) x raw^4 + ... + Rx_PWR(0)
            total = 0.0
            for coefficient in coefficients:
                total = total * raw + coefficient
            return total
        return _word(a2, calibration) / 256 * raw + _signed(a2, calibration + 2)

    alarms, warnings = _word(a2, 112), _word(a2, 116)
    readings = []
    for quantity, value_at, thresholds_at, high, calibration in _SFP_MEASUREMENTS:
        signed = quantity == "temperature"

        def to_value(raw: float, calibration: Optional[int] = calibration, quantity: str = quantity) -> float:
            return counts(calibration, raw) / _COUNTS_PER_UNIT[quantity]

        raw = _signed(a2, value_at) if signed else _word(a2, value_at)
        flags = Flags(bool(alarms >> high & 1), bool(alarms >> (high - 1) & 1), bool(warnings >> high & 1),
                      bool(warnings >> (high - 1) & 1))
        readings.append(ModuleReading(quantity, None if quantity in ("temperature", "supply") else 1, to_value(raw),
                                      UNITS[quantity], _thresholds(a2, thresholds_at, signed, to_value), flags))
    status = a2[110]
    lanes = (LaneStatus(1, bool(status & 0x04), bool(status & 0x02), bool(status & 0xC0)),)
    return ModuleDiagnostics("sfp", tuple(readings), lanes, bool(status & 0x01))


def _nibble(value: int) -> Flags:
    return Flags(bool(value & 8), bool(value & 4), bool(value & 2), bool(value & 1))


def _qsfp_diagnostics(lower: bytes, page03: Optional[bytes]) -> ModuleDiagnostics:
    readings = []
    for quantity, per_lane, value_at, thresholds_at, flags_at in _QSFP_MEASUREMENTS:
        signed = quantity == "temperature"

        def to_value(raw: float, quantity: str = quantity) -> float:
            return raw / _COUNTS_PER_UNIT[quantity]

        thresholds = None if page03 is None else _thresholds(page03, thresholds_at - 128, signed, to_value)
        for lane in range(_QSFP_LANES if per_lane else 1):
            at = value_at + 2 * lane
            flag_byte = lower[flags_at + lane // 2]
            readings.append(ModuleReading(quantity, lane + 1 if per_lane else None,
                                          to_value(_signed(lower, at) if signed else _word(lower, at)),
                                          UNITS[quantity], thresholds,
                                          _nibble(flag_byte >> 4 if lane % 2 == 0 else flag_byte & 0x0F)))
    readings.sort(key=lambda reading: reading.lane or 0)  # stable: module-wide first, then lane by lane
    lanes = tuple(LaneStatus(lane + 1, bool(lower[4] >> lane & 1), bool(lower[3] >> lane & 1),
                             bool(lower[86] >> lane & 1)) for lane in range(_QSFP_LANES))
    return ModuleDiagnostics("qsfp", tuple(readings), lanes, bool(lower[2] & 0x01))


def _short(what: str, got: int, needed: int) -> str:
    return f"{what}: {got} bytes read, {needed} needed"


def _with_checksums(module: Module, diagnostics: Optional[ModuleDiagnostics], problem: str = "") -> Decoded:
    problems = [problem] if problem else []
    for checksum in module.checksums:
        if not checksum.matches:
            problems.append(f"checksum {checksum.name} does not match: stored {checksum.stored:#04x}, "
                            f"computed {checksum.computed:#04x}")
    bad = any(not checksum.matches for checksum in module.checksums)
    return Decoded("bad-checksum" if bad else "decoded", "; ".join(problems), module, diagnostics)


def decode(identification: bytes, diagnostics: bytes = b"") -> Decoded:
    """Decodes a module's memory as read from offset 0: an SFP's A0h and A2h, or a QSFP's lower page and upper
    page 00h (256 bytes) and upper page 03h (as read at 128 to 255; empty for flat memory)."""
    data, extra = bytes(identification), bytes(diagnostics)
    if not data:
        return Decoded("truncated", "nothing was read", None, None)
    if all(byte == 0xFF for byte in data):
        return Decoded("absent", "no module: every byte at 0xa0 reads 0xff", None, None)
    identifier = data[0]
    if identifier == SFP_IDENTIFIER:
        if len(data) < 96:
            return Decoded("truncated", _short("A0h", len(data), 96), None, None)
        checksums = tuple(_checksum(data, *field) for field in _SFP_CHECKSUMS)
        implemented = bool(data[92] & 0x40)
        found = None
        if implemented:
            if len(extra) < _SFP_DIAGNOSTICS_NEEDED:
                return Decoded("truncated", _short("A2h", len(extra), _SFP_DIAGNOSTICS_NEEDED), None, None)
            checksums += (_checksum(extra, *_SFP_DIAGNOSTICS_CHECKSUM),)
            found = _sfp_diagnostics(extra, bool(data[92] & 0x10))
        return _with_checksums(_identification(data, _SFP, True, checksums), found)
    if identifier in QSFP_IDENTIFIERS:
        if len(data) < 256:
            return Decoded("truncated", _short("lower page and upper page 00h", len(data), 256), None, None)
        flat = bool(data[2] & 0x04)
        if not flat and len(extra) < PAGE_SIZE:
            return Decoded("truncated", _short("upper page 03h", len(extra), PAGE_SIZE), None, None)
        checksums = tuple(_checksum(data, *field) for field in _QSFP_CHECKSUMS)
        problem = "" if data[0] == data[128] else \
            f"the lower page names identifier {data[0]:#04x}, upper page 00h {data[128]:#04x}"
        return _with_checksums(_identification(data, _QSFP, False, checksums),
                               _qsfp_diagnostics(data[:PAGE_SIZE], None if flat else extra), problem)
    name = IDENTIFIERS.get(identifier)
    problem = f"identifier {identifier:#04x}" + (f" ({name})" if name else "") + " is not an SFP or QSFP"
    if identifier in CMIS_IDENTIFIERS:
        problem += "; CMIS modules are not decoded"
    return Decoded("unknown-identifier", problem, None, None)


def read_memory(read: Callable[[int, int, int], bytes], write: Callable[[int, int, bytes], None]) -> Tuple[bytes, bytes]:
    """Reads what decode() needs through read(device, offset, count) and write(device, offset, data): the
    identification first, then what its identifier says is there. A QSFP is left on upper page 00h."""
    identification = read(IDENTIFICATION_DEVICE, 0, PAGE_SIZE)
    identifier = identification[0]
    if identifier == SFP_IDENTIFIER:
        if not identification[92] & 0x40:
            return identification, b""
        return identification, read(DIAGNOSTICS_DEVICE, 0, PAGE_SIZE)  # 128-255 is the user's EEPROM
    if identifier not in QSFP_IDENTIFIERS:
        return identification, b""
    write(IDENTIFICATION_DEVICE, PAGE_SELECT, b"\x00")
    identification += read(IDENTIFICATION_DEVICE, PAGE_SIZE, PAGE_SIZE)
    if identification[2] & 0x04:
        return identification, b""
    write(IDENTIFICATION_DEVICE, PAGE_SELECT, bytes([THRESHOLDS_PAGE]))
    page03 = read(IDENTIFICATION_DEVICE, PAGE_SIZE, PAGE_SIZE)
    write(IDENTIFICATION_DEVICE, PAGE_SELECT, b"\x00")
    return identification, page03
