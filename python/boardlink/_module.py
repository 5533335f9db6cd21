"""The plug-in module on a board's I2C bus: SFP (0xA0 and 0xA2) and QSFP (0xA0, paged), decoded.

The decoding is libboardlink_module's (boardlink_module.h), called through
ctypes: this package builds its dataclasses from the library's JSON
document, the one that ``boardctl --json module show`` and ``module diag``
print (docs/modules.md).
"""
from __future__ import annotations

import ctypes
import datetime
import errno
import json
import math
import os
import sys
import threading
from ctypes import POINTER, c_bool, c_char, c_int, c_size_t, c_uint8, c_uint16
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Literal, Optional, Tuple

from ._errors import BoardError, LibraryError
from ._native import _load, clear_cause, last_cause, library

MODULE_LIBRARY_VARIABLE = "BOARDLINK_MODULE_LIBRARY"
SCHEMA_VERSION = 1
IMAGE_MAX = 512  # an SFP's A0h and A2h
_BOTH_DOCUMENTS = 2
_DOCUMENT_SIZE = 65536

class ModuleError(BoardError):
    """The board's module cannot be shown as decoded.

    ``condition`` is "absent", "unknown-identifier", "truncated",
    "bad-checksum", "no-answer" (diagnostics that read 0xFF throughout, as
    of a module pulled mid-read), "page-not-selected" (a QSFP whose page
    select did not take), "implausible" (a reading that no module can
    measure) or "no-diagnostics". ``module`` holds the identification when
    it was read (bad checksum, no answer, page not selected, implausible),
    None otherwise. ``errno`` is ENODEV, ENOTSUP, EIO, EBADMSG, ENXIO, EIO,
    ERANGE or ENODATA in that order. Board.module_power adds "not-cmis"
    (ENOTSUP) and "state-not-reached" (ETIMEDOUT).
    """

    condition: str
    module: Optional["Module"]

    _ERRNOS = {"absent": errno.ENODEV, "unknown-identifier": errno.ENOTSUP, "truncated": errno.EIO,
               "bad-checksum": errno.EBADMSG, "no-answer": errno.ENXIO, "page-not-selected": errno.EIO,
               "implausible": errno.ERANGE, "no-diagnostics": errno.ENODATA, "not-cmis": errno.ENOTSUP,
               "state-not-reached": errno.ETIMEDOUT}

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
    medium: str  #: "OM3 (50 um)", "single-mode fibre", "copper cable", ...
    value: float
    unit: str  #: "m" or "km"


@dataclass(frozen=True)
class Attenuation:
    """A QSFP copper cable's attenuation at a frequency."""

    ghz: float
    db: int


@dataclass(frozen=True)
class Module:
    """Who made the module and what it is, as its identification memory says."""

    type: str  #: "sfp", "qsfp" or "cmis"
    identifier: int
    identifier_name: Optional[str]
    extended_identifier: int
    connector: int
    connector_name: Optional[str]
    encoding: int
    encoding_name: Optional[str]
    nominal_rate_mbd: Optional[float]  #: None when unspecified
    lengths: Tuple[Length, ...]
    compliance: Tuple[str, ...]
    extended_compliance: Optional[int]
    extended_compliance_name: Optional[str]
    cable: Optional[str]  #: "passive", "active" or None
    device_technology: Optional[int]  #: QSFP byte 147 bits 7-4
    device_technology_name: Optional[str]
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
    attenuation: Tuple[Attenuation, ...]  #: a QSFP copper cable's, in place of its wavelength
    cable_compliance: Optional[int]
    cable_compliance_names: Tuple[str, ...]
    max_case_celsius: Optional[int]  #: a QSFP's; 70 when the module gives none
    max_case_given: Optional[bool]
    diagnostic_type: int
    diagnostics: bool  #: whether the module has diagnostics
    calibration: Optional[str]  #: "internal", "external" or None
    rx_power_measured: Optional[str]  #: "average", "OMA" or None
    tx_power_measured: Optional[bool]  #: a QSFP's
    checksums: Tuple[Checksum, ...]
    #: a CMIS module's own fields, as the document's "cmis" object has them (revision, module_state,
    #: media_type, applications, clei, power_class, max_power_w, firmware_revision, ...); None for others
    cmis: Optional[Dict[str, Any]] = None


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

    def __str__(self) -> str:
        """The flags in boardctl's words: "high-alarm, low-warning", or "-" for none."""
        raised = (self.high_alarm, self.low_alarm, self.high_warning, self.low_warning)
        return ", ".join(word for word, up in zip(_FLAG_NAMES, raised) if up) or "-"


#: The quantities a module measures; "tx-power" and "rx-power" are the names of earlier versions.
Quantity = Literal["temperature", "supply", "bias", "tx_power", "rx_power", "tx-power", "rx-power"]


@dataclass(frozen=True)
class ModuleReading:
    quantity: str  #: "temperature", "supply", "bias", "tx_power" or "rx_power"
    lane: Optional[int]  #: None for temperature and supply, 1 to 4 (CMIS: 8) for a lane's
    value: float  #: in unit; NaN where the document gives null (a value that is not finite)
    unit: str  #: "°C", "V", "mA" or "mW"
    thresholds: Optional[Thresholds]  #: None for a QSFP of flat memory
    flags: Flags
    #: why no module can have measured this: "not finite", "negative", "beyond 16 bits",
    #: "thresholds out of order"; None when plausible
    implausible: Optional[str] = None

    @property
    def dbm(self) -> Optional[float]:
        """A power in dBm; None at 0 mW, and for what is not a power."""
        if self.quantity not in ("tx_power", "rx_power") or not self.value > 0 or math.isinf(self.value):
            return None
        return 10 * math.log10(self.value)


@dataclass(frozen=True)
class LaneStatus:
    lane: int
    tx_fault: bool
    rx_los: bool
    tx_disabled: bool
    #: CMIS (page 11h; its flags latch and the read cleared them): the data path state's name,
    #: TX LOS and the CDRs' loss of lock; None for other modules
    data_path_state: Optional[str] = None
    tx_los: Optional[bool] = None
    tx_cdr_loss_of_lock: Optional[bool] = None
    rx_cdr_loss_of_lock: Optional[bool] = None


@dataclass(frozen=True)
class ModuleDiagnostics:
    """The module's diagnostics in °C, V, mA and mW, beside their thresholds and flags."""

    type: str
    readings: Tuple[ModuleReading, ...]
    lanes: Tuple[LaneStatus, ...]
    data_not_ready: bool
    module_state: Optional[str] = None  #: a CMIS module's: "ModuleLowPwr", "ModuleReady", ...

    def reading(self, quantity: Quantity, lane: Optional[int] = None) -> ModuleReading:
        """The reading of quantity (of lane, for bias and powers; lane 1 by default).

        "tx-power" and "rx-power", the names of earlier versions, are taken too."""
        name = quantity.replace("-", "_")
        if lane is None and name in ("bias", "tx_power", "rx_power"):
            lane = 1
        for found in self.readings:
            if found.quantity == name and found.lane == lane:
                return found
        raise KeyError(f"no reading of {name}" + ("" if lane is None else f" on lane {lane}"))


@dataclass(frozen=True)
class Decoded:
    """What decode() made of a module's memory."""

    condition: str  #: "decoded", or one of ModuleError's conditions
    problem: str
    module: Optional[Module]
    diagnostics: Optional[ModuleDiagnostics]



def _number(value: Optional[float]) -> float:
    return math.nan if value is None else float(value)


def _date(text: Optional[str]) -> Optional[datetime.date]:
    return None if text is None else datetime.date.fromisoformat(text)


# The fields of Module that the document gives under the same name, as they are.
_SAME_NAMED = ("type", "extended_identifier", "nominal_rate_mbd", "extended_compliance", "extended_compliance_name",
               "cable", "vendor", "vendor_oui", "part_number", "revision", "serial_number", "date_code", "lot",
               "wavelength_nm", "wavelength_tolerance_nm", "cable_compliance", "max_case_celsius", "max_case_given",
               "diagnostic_type", "diagnostics", "calibration", "rx_power_measured", "tx_power_measured")


def _module_of(document: Dict[str, Any]) -> Module:
    technology = document["device_technology"] or {"code": None, "name": None}
    return Module(
        **{name: document[name] for name in _SAME_NAMED},
        identifier=document["identifier"]["code"],
        identifier_name=document["identifier"]["name"],
        connector=document["connector"]["code"],
        connector_name=document["connector"]["name"],
        encoding=document["encoding"]["code"],
        encoding_name=document["encoding"]["name"],
        device_technology=technology["code"],
        device_technology_name=technology["name"],
        lengths=tuple(Length(entry["medium"], float(entry["value"]), entry["unit"]) for entry in document["lengths"]),
        compliance=tuple(document["compliance"]),
        date=_date(document["date"]),
        attenuation=tuple(Attenuation(entry["ghz"], entry["db"]) for entry in document["attenuation_db"] or ()),
        cable_compliance_names=tuple(document["cable_compliance_names"]),
        checksums=tuple(Checksum(entry["name"], entry["stored"], entry["computed"])
                        for entry in document["checksums"]),
        cmis=document.get("cmis"),
    )


_FLAG_NAMES = ("high-alarm", "low-alarm", "high-warning", "low-warning")


def _reading_of(entry: Dict[str, Any]) -> ModuleReading:
    levels = entry["thresholds"]
    thresholds = None if levels is None else Thresholds(
        *(_number(levels[name]) for name in ("high_alarm", "low_alarm", "high_warning", "low_warning")))
    flags = Flags(*(name in entry["flags"] for name in _FLAG_NAMES))
    return ModuleReading(entry["quantity"], entry["lane"], _number(entry["value"]), entry["unit"], thresholds, flags,
                         entry["implausible"])


def _diagnostics_of(document: Dict[str, Any]) -> Optional[ModuleDiagnostics]:
    if document.get("readings") is None:
        return None
    lanes = tuple(_lane_of(entry) for entry in document["lanes"])
    state = document.get("module_state")
    return ModuleDiagnostics(document["type"], tuple(_reading_of(entry) for entry in document["readings"]), lanes,
                             document["data_not_ready"], None if state is None else state["name"])


def _lane_of(entry: Dict[str, Any]) -> LaneStatus:
    data_path = entry.get("data_path_state")
    return LaneStatus(entry["lane"], entry["tx_fault"], entry["rx_los"], entry["tx_disabled"],
                      None if data_path is None else data_path["name"] or f"code {data_path['code']}",
                      entry.get("tx_los"), entry.get("tx_cdr_loss_of_lock"), entry.get("rx_cdr_loss_of_lock"))


def decoded_of(document: Dict[str, Any]) -> Decoded:
    """The dataclasses of a document with "identification" and "diagnostics", as the library writes it."""
    identification, diagnostics = document["identification"], document["diagnostics"]
    if identification.get("schema_version") != SCHEMA_VERSION:
        raise LibraryError(f"the module library writes schema version {identification.get('schema_version')}; "
                           f"this package reads {SCHEMA_VERSION}")
    module = _module_of(identification) if "type" in identification else None
    return Decoded(identification["condition"], identification.get("problem", ""), module,
                   _diagnostics_of(diagnostics) if module is not None else None)


# The library: beside libboardlink (the one this process loaded, so that the
# two share their links), beside the package, or on the system's path.
_PROTOTYPES = {
    "boardlink_module_schema_version": (c_int, ()),
    "boardlink_module_read_image": (c_bool, (c_uint16, POINTER(c_uint8), c_size_t, POINTER(c_size_t))),
    "boardlink_module_decode": (c_bool, (POINTER(c_uint8), c_size_t, c_int, POINTER(c_char), c_size_t,
                                         POINTER(c_size_t))),
    "boardlink_module_read": (c_bool, (c_uint16, c_int, POINTER(c_char), c_size_t, POINTER(c_size_t))),
}


def _file_names() -> List[str]:
    if sys.platform == "win32":
        return ["boardlink_module.dll"]
    if sys.platform == "darwin":
        return ["libboardlink_module.1.dylib"]
    return ["libboardlink_module.so.1", "libboardlink_module.so"]


def _candidates() -> List[str]:
    explicit = os.environ.get(MODULE_LIBRARY_VARIABLE)
    if explicit:
        return [explicit]
    base = library().origin.split(" (")[0]
    folders = [Path(base).parent] if os.path.isabs(base) else []
    folders.append(Path(__file__).resolve().parent)
    found = [str(folder / name) for folder in folders for name in _file_names() if (folder / name).exists()]
    return found + _file_names()


_handle: Optional[ctypes.CDLL] = None
_load_lock = threading.Lock()


def module_library() -> ctypes.CDLL:
    """libboardlink_module, found and loaded on first use."""
    global _handle
    with _load_lock:
        if _handle is None:
            tried = []
            for candidate in _candidates():
                try:
                    handle = _load(candidate)
                except OSError as error:
                    tried.append(f"{candidate}: {error}")
                    continue
                for name, (result, arguments) in _PROTOTYPES.items():
                    function = getattr(handle, name)
                    function.restype, function.argtypes = result, arguments
                _handle = handle
                break
            else:
                raise LibraryError("the module library (libboardlink_module) was not found: " + "; ".join(tried)
                                   + f". Set {MODULE_LIBRARY_VARIABLE} to its path.")
        return _handle


def _document(call: Any) -> Dict[str, Any]:
    """Runs call(buffer, capacity, needed) of a function that writes a document; returns the document parsed."""
    buffer = ctypes.create_string_buffer(_DOCUMENT_SIZE)
    needed = c_size_t(0)
    clear_cause()
    if not call(buffer, len(buffer), ctypes.byref(needed)):
        cause = last_cause()
        raise OSError(cause, os.strerror(cause))
    document: Dict[str, Any] = json.loads(buffer.value.decode("utf-8"))
    return document


def decode(image: bytes) -> Decoded:
    """Decodes a memory image: an SFP's A0h then A2h (256 bytes each), or a QSFP's lower page and upper pages 00h
    and 03h (128 bytes each); a shorter image holds what was read."""
    data = bytes(image)
    array = (c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))
    function = module_library().boardlink_module_decode
    return decoded_of(_document(lambda buffer, capacity, needed: function(array, len(data), _BOTH_DOCUMENTS, buffer,
                                                                          capacity, needed)))


def read(link: int) -> Decoded:
    """Reads the module on a connected link and decodes it; raises OSError with the cause when the board fails."""
    function = module_library().boardlink_module_read
    return decoded_of(_document(lambda buffer, capacity, needed: function(link, _BOTH_DOCUMENTS, buffer, capacity,
                                                                          needed)))


def read_image(link: int) -> bytes:
    """The memory image of the module on a connected link, as decode() takes it and boardsim serves it."""
    image = (c_uint8 * IMAGE_MAX)()
    length = c_size_t(0)
    clear_cause()
    if not module_library().boardlink_module_read_image(link, image, IMAGE_MAX, ctypes.byref(length)):
        cause = last_cause()
        raise OSError(cause, os.strerror(cause))
    return bytes(image[:length.value])


# CMIS modules (QSFP-DD 0x18, OSFP 0x19, QSFP112 and later from 0x1E to 0x3F): the
# module state in byte 3 bits 3-1, LowPwrRequestSW in byte 26 bit 4.
CMIS_STATE_OFFSET = 3
CMIS_CONTROLS_OFFSET = 26
CMIS_LOW_POWER_REQUEST = 0x10
CMIS_STATES = ("reserved", "ModuleLowPwr", "ModulePwrUp", "ModuleReady", "ModulePwrDn", "ModuleFault", "reserved",
               "reserved")


def is_cmis(identifier: int) -> bool:
    return identifier in (0x18, 0x19) or 0x1E <= identifier < 0x40


def cmis_state_name(state_byte: int) -> str:
    return CMIS_STATES[state_byte >> 1 & 7]
