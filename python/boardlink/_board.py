"""Boards on links: connect(), Board and its readings."""
from __future__ import annotations

import ctypes
import errno
import logging
import math
import operator
import socket
import threading
import time
import warnings
import weakref
from dataclasses import dataclass
from ipaddress import AddressValueError, IPv4Address
from typing import Any, Callable, Dict, Literal, NoReturn, Optional, Tuple, Union, overload

from ._boards_file import is_dotted_quad, is_host_name, parse_address

from ._errors import BoardError, describe
from ._module import (CMIS_CONTROLS_OFFSET, CMIS_LOW_POWER_REQUEST, CMIS_STATE_OFFSET, Decoded, Module,
                      ModuleDiagnostics, ModuleError, cmis_state_name, is_cmis)
from ._module import read as _read_module
from ._module import read_image as _read_module_image
from ._native import Library, last_cause, library, milliseconds, process_timeout_ms

# Every call at DEBUG: what, on which board, the result and its cause, and
# how long it took; changes of state at INFO: a connect, a board that stops
# answering and one that answers again.
_log = logging.getLogger("boardlink")
_DEBUG = logging.DEBUG

MAX_LINKS = 1024
BANKS = 16
REGISTERS_PER_BANK = 2048
EEPROM_SIZE = 65536
I2C_MAX_BYTES = 255
SUPPLY_SELECTIONS = (315, 330, 345)

Address = Union[IPv4Address, str]
#: select_supply's selections: 0 is 3.15 V, 1 is 3.30 V, 2 is 3.45 V.
SupplySelection = Literal[0, 1, 2]
# What failed, for an error's text: a format string for the details, or a function of them.
Operation = Union[str, Callable[..., str]]
BytesLike = Union[bytes, bytearray, memoryview]


def _whole(name: str, value: object, low: int, high: int) -> int:
    """value as an int from low to high; TypeError for a non-integer (bool included), ValueError out of range."""
    if type(value) is int and low <= value <= high:  # the common case, checked first
        return value
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {number}")
    return number


def _byte(name: str, value: object) -> int:
    return _whole(name, value, 0, 255)


def _bank(value: object) -> int:
    if type(value) is int and 0 <= value < BANKS:
        return value
    return _whole("bank", value, 0, BANKS - 1)


def _data(value: object, longest: int) -> bytes:
    if isinstance(value, str):
        raise TypeError("data must be bytes-like, not str (encode it first)")
    try:
        data = bytes(memoryview(value))  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"data must be bytes-like (bytes, bytearray, memoryview), not {type(value).__name__}") from None
    if len(data) > longest:
        raise ValueError(f"data holds {len(data)} bytes; at most {longest} fit")
    return data


def _ipv4(name: str, value: object) -> IPv4Address:
    if isinstance(value, IPv4Address):
        return value
    if not isinstance(value, str):
        raise TypeError(f"{name} must be an IPv4Address or a str such as '192.168.1.10', not {type(value).__name__}")
    try:
        return IPv4Address(value)
    except AddressValueError:
        raise ValueError(f"{name} must be a dotted IPv4 address such as '192.168.1.10', not {value!r}") from None


def _resolver_errno(error: socket.gaierror) -> int:
    """The errno of a failed look-up: EAGAIN when the resolver may answer later, else EHOSTUNREACH
    (a host with no IPv4 address is one the library cannot reach)."""
    return errno.EAGAIN if error.errno == socket.EAI_AGAIN else errno.EHOSTUNREACH


def _host_address(value: object, source: Optional[str] = None) -> Tuple[str, str]:
    """The host as given and the dotted quad that the library connects to.

    A dotted quad is taken as it is (leading zeros as boardctl takes them:
    "127.000.0.001" is 127.0.0.1); a host name is looked up for its first
    IPv4 address. ValueError for text that is neither, TypeError for anything
    but an IPv4Address or a str, and BoardError (an OSError) with the
    resolver's cause for a name that has no IPv4 address; source ("rack.txt
    line 3") goes into its text.
    """
    if isinstance(value, IPv4Address):
        return str(value), str(value)
    if not isinstance(value, str):
        raise TypeError(f"host must be an IPv4Address or a str such as '192.168.1.10', not {type(value).__name__}")
    if is_dotted_quad(value):
        return value, ".".join(str(int(field)) for field in value.split("."))
    if not is_host_name(value):
        raise ValueError(f"host must be a dotted IPv4 address such as '192.168.1.10' or a host name, not {value!r}")
    try:
        found = socket.getaddrinfo(value, None, socket.AF_INET, socket.SOCK_STREAM)
    except socket.gaierror as error:
        where = f" ({source})" if source else ""
        cause = error.strerror or str(error)
        _log.debug("look up %s%s: %s", value, where, cause)
        raise BoardError(_resolver_errno(error), f"look up {value}{where}", cause) from None
    return value, str(found[0][4][0])


def _supply_volts(value: object) -> int:
    """volts in units of 10 mV, rounded to the nearest; ValueError outside 0 to 655.35 V."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"volts must be a number, not {type(value).__name__}")
    if not math.isfinite(value) or not 0 <= value <= 655.35:
        raise ValueError(f"volts must be from 0 to 655.35, not {value!r}")
    # Half a unit up, then down to a whole unit: 3.3 V is 329.99999999999994
    # units of 10 mV in binary, which must set 330, not 329.
    return min(math.floor(value * 100 + 0.5), 0xFFFF)


@dataclass(frozen=True)
class Readings:
    """The board's nine monitors, read one after another.

    Voltages are in volts. Currents and the temperature are the board's own
    raw counts, whole numbers as the board reports them (boardsim: mA and
    degrees Celsius).
    """

    vcc_volts: float  #: module supply voltage VCC (register 39)
    vcc1_volts: float  #: VCC1 (register 64)
    vcctx_volts: float  #: VCCTX (register 40)
    vccrx_volts: float  #: VCCRX (register 41)
    current_raw: int  #: supply current sense (register 36)
    current_vcc1_raw: int  #: VCC1 current sense (register 65)
    current_vcctx_raw: int  #: VCCTX current sense (register 37)
    current_vccrx_raw: int  #: VCCRX current sense (register 38)
    temperature_raw: int  #: temperature (register 16)


# Each field of Readings: the function that reads it and the monitor's name in messages.
_MONITORS: Tuple[Tuple[str, str, str], ...] = (
    ("vcc_volts", "Get_VCC", "VCC"),
    ("vcc1_volts", "Get_VCC1", "VCC1"),
    ("vcctx_volts", "Get_VCCTX", "VCCTX"),
    ("vccrx_volts", "Get_VCCRX", "VCCRX"),
    ("current_raw", "GetCurrent_sens", "the supply current"),
    ("current_vcc1_raw", "GetCurrent_sens_VCC1", "the VCC1 current"),
    ("current_vcctx_raw", "GetCurrent_sens_VCCTX", "the VCCTX current"),
    ("current_vccrx_raw", "GetCurrent_sens_VCCRX", "the VCCRX current"),
    ("temperature_raw", "Get_temperature", "the temperature"),
)

# The board's network settings: (setter, reader) by property.
_NETWORK = {
    "address": ("ChangeIPConfiguration", "readIPConfiguration"),
    "mask": ("SetEthIPMask", "readIPMask"),
    "gateway": ("SetEthIPGateway", "readGateway"),
}

# Links taken by boards of this process. A board that was dropped without
# close() frees its link; connecting on it again closes the old socket.
_links: Dict[int, Optional["weakref.ReferenceType[Board]"]] = {}
_links_lock = threading.Lock()


def _link_taken(link: int) -> bool:
    if link not in _links:
        return False
    holder = _links[link]
    return holder is None or holder() is not None


def _take_link(link: Optional[int], operation: str) -> int:
    with _links_lock:
        if link is None:
            free = next((number for number in range(MAX_LINKS) if not _link_taken(number)), None)
            if free is None:
                raise BoardError(errno.EMFILE, operation, f"all {MAX_LINKS} links are in use")
            link = free
        elif _link_taken(link):
            raise ValueError(f"link {link} is in use by another board")
        _links[link] = None  # taken while connecting
        return link


def _log_call(operation: str, board: str, succeeded: bool, cause: int, start: float, why: Optional[str] = None) -> None:
    """Logs one call at DEBUG: "read register 39 on 127.0.0.1:5000: ok in 52 us"."""
    if succeeded:
        outcome = "ok"
    else:
        name = errno.errorcode.get(cause, str(cause))
        outcome = f"failed: {why if why is not None else describe(cause)} ({name})"
    _log.debug("%s on %s: %s in %d us", operation, board, outcome, round((time.perf_counter() - start) * 1e6),
               extra={"boardlink_operation": operation, "boardlink_board": board, "boardlink_succeeded": succeeded,
                      "boardlink_cause": cause})


def _release_link(link: int) -> None:
    with _links_lock:
        _links.pop(link, None)


def _limit_ms(name: str, seconds: Optional[float]) -> int:
    """A time limit for boardlink_set_time_limits: whole milliseconds, 0 for the process's."""
    return 0 if seconds is None else milliseconds(name, seconds)


def _seconds_text(ms: int) -> str:
    return f"{ms / 1000:g} s"


@overload
def connect(host: Address, port: int, link: Optional[int] = None, *, connect_timeout: Optional[float] = None,
            reply_timeout: Optional[float] = None) -> "Board": ...


@overload
def connect(host: str, *, link: Optional[int] = None, connect_timeout: Optional[float] = None,
            reply_timeout: Optional[float] = None) -> "Board": ...


def connect(host: Address, port: Optional[int] = None, link: Optional[int] = None, *,
            connect_timeout: Optional[float] = None, reply_timeout: Optional[float] = None) -> "Board":
    """Connects to the board at host:port and returns it; use it in a ``with`` block, or close() it.

    connect("127.0.0.1", 5000) and connect("127.0.0.1:5000") are the same.
    host is a dotted IPv4 address or a host name, looked up for its IPv4
    address before connecting (BoardError with the resolver's cause when it
    has none). link (0 to 1023)
    picks the library's link number; by default the lowest free one is taken.
    connect_timeout and reply_timeout give this board time limits of its own,
    in seconds (0.001 to 600, whole milliseconds; None keeps the process's,
    3 s unless configure() or the environment set them): see
    Board.set_time_limits. Raises BoardError with errno ECONNREFUSED,
    ETIMEDOUT (no connection within the connect limit), ... when the
    connection is not made.
    """
    if port is None:
        named = parse_address(host) if isinstance(host, str) else None
        if named is None:
            raise ValueError(f"connect takes a host and a port, or 'HOST:PORT' such as '127.0.0.1:5000', not {host!r}")
        host, port = named
    return _connect(host, port, link, connect_timeout, reply_timeout)


def _connect(host: Address, port: int, link: Optional[int], connect_timeout: Optional[float],
             reply_timeout: Optional[float], source: Optional[str] = None) -> "Board":
    port = _whole("port", port, 1, 0xFFFF)
    if link is not None:
        link = _whole("link", link, 0, MAX_LINKS - 1)
    limits = (_limit_ms("connect_timeout", connect_timeout), _limit_ms("reply_timeout", reply_timeout))
    given, address = _host_address(host, source)
    operation = f"connect to {given}:{port}"
    native = library()
    link = _take_link(link, operation)
    try:
        # Always set: a link that a dropped board left connected would keep its limits.
        native.call("boardlink_set_time_limits", link, *limits)
        start = time.perf_counter()
        connected, error = native.call("Connect", link, address.encode("ascii"), port)
        if _log.isEnabledFor(_DEBUG):
            _log_call(f"connect on link {link}", f"{given}:{port}", connected, error, start)
        if not connected:
            native.call("Disconnect", link)  # a failed connect leaves its socket in the slot
            connect_ms = limits[0] or process_timeout_ms("BOARDLINK_CONNECT_TIMEOUT_MS")
            raise BoardError(error, operation, f"timed out (no connection within {_seconds_text(connect_ms)})"
                             if error == errno.ETIMEDOUT else None)
        board = Board(native, link, given, port, limits, address)
        with _links_lock:
            _links[link] = weakref.ref(board)
        _log.info("connected to %s:%d on link %d", given, port, link)
        return board
    except BaseException:
        _release_link(link)
        raise


class Board:
    """One board on one link of the library. Made by connect(); safe to use from several threads.

    Calls on different boards run in parallel, and a board that does not
    answer holds up only the threads that call on it; calls on one board wait
    for each other. Banks are 0 to 15, registers 0 to 2047, register values 0
    to 65535. Every method raises BoardError when the board does not answer or
    the connection fails, and ValueError or TypeError, with nothing sent, for
    bad arguments.
    """

    def __init__(self, native: Library, link: int, host: str, port: int, limits: Tuple[int, int] = (0, 0),
                 address: str = "") -> None:
        self._native = native
        self._address = (address or host).encode("ascii")
        # After a call that failed on the board's side the library has closed
        # the link's connection, and its next call would connect again first;
        # connecting here instead lets the message name the limit that ran
        # out: the connect's or the reply's, where the library's cause is the same.
        self._lost_step = False
        self._limits = limits  # in ms as the library has them; 0 for the process's
        self._functions = native.unchecked
        self._access = native.unchecked["AccessBoardRegister"]
        self._link = link
        self._host = host
        self._port = port
        self._closed = False
        self._answering = True  # False from a failed call to the next that succeeds, for the INFO log
        # Held by each call and by close(), so that once close() has returned
        # no call of this board reaches the link, which another board may take.
        # It also guards the output variables below, reused by every call.
        self._lock = threading.Lock()
        self._word = ctypes.c_uint16()
        self._reading = ctypes.c_double()
        self._byte = ctypes.c_uint8()
        self._word_pointer = ctypes.byref(self._word)
        self._reading_pointer = ctypes.byref(self._reading)
        self._byte_pointer = ctypes.byref(self._byte)
        # One module read at a time: a QSFP's page select holds between its transfers.
        self._module_lock = threading.Lock()
        # The module that module() or module_diagnostics() last read whole, for the pytest plugin's report.
        self._last_module: Optional[Module] = None

    @property
    def link(self) -> int:
        """The library's link number of this board."""
        return self._link

    @property
    def host(self) -> str:
        """The board's host as connect() was given it: a dotted quad or a host name."""
        return self._host

    @property
    def port(self) -> int:
        """The board's TCP port (for the board's port register see read_port_register)."""
        return self._port

    @property
    def closed(self) -> bool:
        return self._closed

    def __repr__(self) -> str:
        state = ", closed" if self._closed else ""
        return f"<boardlink.Board {self._host}:{self._port} on link {self._link}{state}>"

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        if not getattr(self, "_closed", True):
            warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)

    def set_time_limits(self, connect: Optional[float] = None, reply: Optional[float] = None) -> None:
        """Gives this board time limits of its own, in seconds (0.001 to 600, whole milliseconds).

        connect bounds a reconnect of the link after a failed exchange; reply
        bounds the send of each frame and then the wait for its reply. None
        takes the process's limit (configure(), the environment, else 3 s).
        Waits for a call in progress on the board, holds from its next call,
        and leaves other boards as they are: a test may give its board a short
        reply limit without touching any other test. ValueError or TypeError,
        changing nothing, for a bad value.
        """
        limits = (_limit_ms("connect", connect), _limit_ms("reply", reply))
        with self._lock:
            if self._closed:
                raise BoardError(errno.ENOTCONN, f"set the time limits on {self._host}:{self._port}",
                                 "the board was closed")
            succeeded, cause = self._native.call("boardlink_set_time_limits", self._link, *limits)
            if not succeeded:
                raise BoardError(cause, f"set the time limits on {self._host}:{self._port}")
            self._limits = limits

    @property
    def time_limits(self) -> Tuple[float, float]:
        """(connect, reply) in seconds: the limits in force on this board, its own or the process's."""
        return (self._limit_in_force(0) / 1000, self._limit_in_force(1) / 1000)

    def _limit_in_force(self, which: int) -> int:
        own = self._limits[which]
        return own or process_timeout_ms(("BOARDLINK_CONNECT_TIMEOUT_MS", "BOARDLINK_REPLY_TIMEOUT_MS")[which])

    def close(self) -> None:
        """Disconnects the board and frees its link, once a call in progress on it has returned. Closing again does nothing."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            start = time.perf_counter()
            closed, cause = self._native.call("Disconnect", self._link)
            if _log.isEnabledFor(_DEBUG):
                _log_call(f"disconnect link {self._link}", f"{self._host}:{self._port}", closed, cause, start)
        _release_link(self._link)

    def _call(self, name: str, arguments: Tuple[Any, ...], operation: Operation, *details: Any,
              output: Any = None) -> Any:
        """Calls the library's function on this board's link; returns output.value, read before another call may reuse it.

        The arguments must be checked already: most functions have no
        prototype here (Library.unchecked). On failure raises what _fail() says.
        """
        if _log.isEnabledFor(_DEBUG):
            return self._call_logged(self._functions[name], arguments, operation, details, output)
        with self._lock:
            if self._lost_step and not self._closed:
                self._reconnect(operation, details)
            if not self._closed and self._functions[name](self._link, *arguments):
                if not self._answering:
                    self._answers_again()
                return None if output is None else output.value
        self._fail(operation, *details)

    def _reconnect(self, operation: Operation, details: Tuple[Any, ...]) -> None:
        """Connects the link again after a call lost step, with the board's lock held; BoardError when it cannot."""
        start = time.perf_counter()
        connected, cause = self._native.call("Connect", self._link, self._address, self._port)
        if _log.isEnabledFor(_DEBUG):
            _log_call(f"reconnect link {self._link}", f"{self._host}:{self._port}", connected, cause, start)
        if not connected:
            raise BoardError(cause, self._on(operation, details),
                             f"timed out (no connection within {_seconds_text(self._limit_in_force(0))})"
                             if cause == errno.ETIMEDOUT else None)
        self._lost_step = False

    def _call_logged(self, function: Any, arguments: Tuple[Any, ...], operation: Operation, details: Tuple[Any, ...],
                     output: Any) -> Any:
        """_call() with its line in the log, made only when DEBUG is on for the "boardlink" logger."""
        start = time.perf_counter()
        with self._lock:
            closed = self._closed
            if not closed and self._lost_step:
                self._reconnect(operation, details)
            succeeded = not closed and bool(function(self._link, *arguments))
            value = None if output is None else output.value
        cause = errno.ENOTCONN if closed else 0 if succeeded else last_cause()
        _log_call(self._text(operation, details), f"{self._host}:{self._port}", succeeded, cause, start,
                  "the board was closed" if closed else None)
        if succeeded:
            if not self._answering:
                self._answers_again()
            return value
        self._fail(operation, *details)

    def _fail(self, operation: Operation, *details: Any) -> NoReturn:
        """Raises BoardError for the call that just failed on this thread, named operation.format(*details) or
        operation(*details): the text is made only now."""
        if self._closed:
            raise BoardError(errno.ENOTCONN, self._on(operation, details), "the board was closed")
        # The library leaves a cause after every failure, and ctypes keeps a
        # copy of it per thread, taken as the call returned.
        cause = last_cause()
        self._lost_step = cause not in (errno.EINVAL, errno.ENOTCONN)  # the two that send nothing
        if cause == errno.ETIMEDOUT:
            error = BoardError(cause, self._on(operation, details),
                               f"timed out (no reply within {_seconds_text(self._limit_in_force(1))})")
        else:
            error = BoardError(cause, self._on(operation, details))
        if self._answering:
            self._answering = False
            _log.info("%s:%d stopped answering: %s", self._host, self._port, error)
        raise error

    def _answers_again(self) -> None:
        self._answering = True
        _log.info("%s:%d answers again", self._host, self._port)

    def _on(self, operation: Operation, details: Tuple[Any, ...]) -> str:
        return f"{self._text(operation, details)} on {self._host}:{self._port}"

    @staticmethod
    def _text(operation: Operation, details: Tuple[Any, ...]) -> str:
        return operation.format(*details) if isinstance(operation, str) else operation(*details)

    # Registers

    def read_register(self, register: int, bank: int = 0) -> int:
        """Reads a 16-bit register."""
        # The hot path of the binding, with _call's steps written out.
        if type(register) is not int or not 0 <= register < REGISTERS_PER_BANK:
            register = _whole("register", register, 0, REGISTERS_PER_BANK - 1)
        if type(bank) is not int or not 0 <= bank < BANKS:
            bank = _bank(bank)
        if _log.isEnabledFor(_DEBUG):
            value: int = self._call_logged(self._access, (0, bank, register, self._word_pointer), _register_text,
                                           ("read", register, bank), self._word)
            return value
        with self._lock:
            if self._lost_step and not self._closed:
                self._reconnect(_register_text, ("read", register, bank))
            if not self._closed and self._access(self._link, 0, bank, register, self._word_pointer):
                if not self._answering:
                    self._answers_again()
                return self._word.value
        self._fail(_register_text, "read", register, bank)

    def write_register(self, register: int, value: int, bank: int = 0) -> None:
        """Writes a 16-bit register."""
        register = _whole("register", register, 0, REGISTERS_PER_BANK - 1)
        word = ctypes.c_uint16(_whole("value", value, 0, 0xFFFF))
        bank = _bank(bank)
        self._call("AccessBoardRegister", (1, bank, register, ctypes.byref(word)), _register_text, "write", register,
                   bank)

    # Supply, noise and port register

    def set_supply(self, value: int, bank: int = 0) -> None:
        """Sets the module supply in units of 10 mV, 0 to 65535 (330 is 3.30 V); see set_supply_volts for volts."""
        units = _whole("supply", value, 0, 0xFFFF)
        self._call("Set_Module_VCC", (_bank(bank), float(units)), "set the supply to {}", units)

    def set_supply_volts(self, volts: float, bank: int = 0) -> None:
        """Sets the module supply in volts, rounded to the nearest 10 mV (3.3 sets 330), 0 to 655.35."""
        units = _supply_volts(volts)
        self._call("Set_Module_VCC", (_bank(bank), float(units)), "set the supply to {}", units)

    def select_supply(self, selection: SupplySelection, bank: int = 0) -> None:
        """Sets the supply to one of three values: 0 is 3.15 V, 1 is 3.30 V, 2 is 3.45 V."""
        chosen = _whole("selection", selection, 0, len(SUPPLY_SELECTIONS) - 1)
        self._call("SetPower", (_bank(bank), chosen), "select supply {}", chosen)

    def set_noise_amplitude(self, amplitude: int, bank: int = 0) -> None:
        """Sets the amplitude of the noise on the supply (board units, 0 to 65535; 0 for none)."""
        amplitude = _whole("amplitude", amplitude, 0, 0xFFFF)
        self._call("Set_VCC_noise_amplitude", (_bank(bank), amplitude), "set the noise amplitude to {}", amplitude)

    def set_noise_frequency(self, frequency: int, bank: int = 0) -> None:
        """Sets the frequency of the noise on the supply (board units, 0 to 2**32 - 1)."""
        frequency = _whole("frequency", frequency, 0, 0xFFFFFFFF)
        self._call("Set_VCC_noise_frequency", (_bank(bank), frequency), "set the noise frequency to {}", frequency)

    def read_port_register(self, bank: int = 0) -> int:
        """Reads the board's port register (register 2)."""
        value: int = self._call("GetPort", (_bank(bank), self._word_pointer), "read the port register",
                                output=self._word)
        return value

    def write_port_register(self, value: int, bank: int = 0) -> None:
        """Writes the board's port register (register 2)."""
        value = _whole("value", value, 0, 0xFFFF)
        self._call("SetPort", (_bank(bank), value), "write the port register")

    # Monitors

    def readings(self, bank: int = 0) -> Readings:
        """Reads the nine monitors."""
        arguments = (_bank(bank), self._reading_pointer)
        values: Dict[str, float] = {}
        for field, function, monitor in _MONITORS:
            values[field] = self._call(function, arguments, "read {}", monitor, output=self._reading)
        return Readings(**{field: value if field.endswith("_volts") else int(value)  # type: ignore[arg-type]
                           for field, value in values.items()})

    # EEPROM

    def eeprom_read(self, address: int, count: int, bank: int = 0) -> bytes:
        """Reads count bytes of the EEPROM from address on (the EEPROM holds 65536 bytes)."""
        address, count = _eeprom_span(address, count)
        bank = _bank(bank)
        content = bytearray()
        for at in range(address, address + count):
            content.append(self._call("EEPROM_Read", (bank, at, self._byte_pointer), "read EEPROM byte {:#06x}", at,
                                      output=self._byte))
        return bytes(content)

    def eeprom_write(self, address: int, data: BytesLike, bank: int = 0) -> None:
        """Writes data into the EEPROM from address on, one byte after another."""
        content = _data(data, EEPROM_SIZE)
        address, _ = _eeprom_span(address, len(content))
        bank = _bank(bank)
        for at, value in enumerate(content, start=address):
            self._call("EEPROM_Write", (bank, at, value), "write EEPROM byte {:#06x}", at)

    # I2C

    def i2c_read(self, device: int, offset: int, count: int, first_flag: int = 1, last_flag: int = 1) -> bytes:
        """Reads count bytes (0 to 255) from the I2C device at its offset, in one transfer."""
        device, offset = _byte("device", device), _byte("offset", offset)
        count = _whole("count", count, 0, I2C_MAX_BYTES)
        first_flag, last_flag = _byte("first_flag", first_flag), _byte("last_flag", last_flag)
        buffer = (ctypes.c_uint8 * max(count, 1))()
        self._call("I2C_Read", (device, offset, count, buffer, first_flag, last_flag),
                   "read {} bytes from I2C device {:#04x} at offset {}", count, device, offset)
        return bytes(buffer[:count])

    def i2c_write(self, device: int, offset: int, data: BytesLike, first_flag: int = 1, last_flag: int = 1) -> None:
        """Writes data (up to 255 bytes) to the I2C device at its offset, in packets of 64."""
        device, offset = _byte("device", device), _byte("offset", offset)
        content = _data(data, I2C_MAX_BYTES)
        first_flag, last_flag = _byte("first_flag", first_flag), _byte("last_flag", last_flag)
        buffer = (ctypes.c_uint8 * max(len(content), 1)).from_buffer_copy(content.ljust(1, b"\0"))
        self._call("I2C_Write", (device, offset, buffer, len(content), first_flag, last_flag),
                   "write {} bytes to I2C device {:#04x} at offset {}", len(content), device, offset)

    # The plug-in module (SFP at 0xA0 and 0xA2, QSFP and CMIS modules at 0xA0)

    def _on_module_link(self, read: Callable[[int], Any], operation: str) -> Any:
        """read(link) of libboardlink_module on this board's link, one module read at a time."""
        with self._module_lock, self._lock:
            if not self._closed:
                try:
                    return read(self._link)
                except OSError:
                    pass
        self._fail(operation)

    def _decoded_module(self) -> Decoded:
        decoded: Decoded = self._on_module_link(_read_module, "read the module")
        return decoded

    def module_image(self) -> bytes:
        """The module's memory image: an SFP's A0h then A2h, a QSFP's lower page and upper pages 00h and 03h, a CMIS
        module's lower page and upper pages 00h, 01h, 02h, 10h and 11h, as boardsim can serve it back
        (docs/boardsim.md); boardlink._module.decode() decodes it."""
        image: bytes = self._on_module_link(_read_module_image, "read the module's memory")
        return image

    def _sound(self, decoded: Decoded) -> Module:
        operation = f"read the module on {self._host}:{self._port}"
        if decoded.module is None or decoded.condition != "decoded":
            raise ModuleError(decoded.condition, operation, decoded.problem, decoded.module)
        return decoded.module

    def module(self) -> Module:
        """Who made the module and what it is, with its checksums.

        Raises ModuleError (a BoardError) when the module is absent, its
        identifier is not an SFP's, a QSFP's or a CMIS module's, the read is short, a checksum
        does not match, the diagnostics give no answer, a QSFP's page select
        did not take, or a reading is one no module can measure (``module``
        then holds the identification that was read).
        """
        module = self._sound(self._decoded_module())
        self._last_module = module
        return module

    def module_diagnostics(self) -> ModuleDiagnostics:
        """The module's diagnostics in °C, V, mA and mW, with thresholds, flags and each lane's status.

        Raises ModuleError as module() does, and with condition "no-diagnostics"
        for a module that has none.
        """
        decoded = self._decoded_module()
        self._last_module = self._sound(decoded)
        if decoded.diagnostics is None:
            raise ModuleError("no-diagnostics", f"read the module on {self._host}:{self._port}",
                              "the module has no diagnostics")
        return decoded.diagnostics

    def module_power(self, low: bool, timeout: float = 10.0) -> str:
        """Asks a CMIS module (QSFP-DD, OSFP) for low power (low=True) or high power, through
        LowPwrRequestSW, and waits up to timeout seconds for ModuleLowPwr or ModuleReady.

        Returns the state reached. Raises ModuleError "absent" or "not-cmis"
        before writing anything, and "state-not-reached" when the module is in
        another state (ModuleFault, or still powering up) at the end of the wait.
        """
        operation = f"ask the module on {self._host}:{self._port} for {'low' if low else 'high'} power"
        if not (isinstance(timeout, (int, float)) and 0 < timeout <= 600):
            raise ValueError(f"timeout must be seconds from above 0 to 600, not {timeout!r}")
        with self._module_lock:
            identifier = self.i2c_read(0xA0, 0, 1)[0]
            if identifier == 0xFF:
                raise ModuleError("absent", operation, "no module: byte 0 at 0xa0 reads 0xff")
            if not is_cmis(identifier):
                raise ModuleError("not-cmis", operation, f"the module (identifier {identifier:#04x}) is not a CMIS "
                                  "module; only those have a low-power request")
            controls = self.i2c_read(0xA0, CMIS_CONTROLS_OFFSET, 1)[0]
            asked = controls | CMIS_LOW_POWER_REQUEST if low else controls & ~CMIS_LOW_POWER_REQUEST
            self.i2c_write(0xA0, CMIS_CONTROLS_OFFSET, bytes([asked]))
            wanted = "ModuleLowPwr" if low else "ModuleReady"
            deadline = time.monotonic() + timeout
            while True:
                state = cmis_state_name(self.i2c_read(0xA0, CMIS_STATE_OFFSET, 1)[0])
                if state in (wanted, "ModuleFault") or time.monotonic() >= deadline:
                    break
                time.sleep(0.02)
        if state != wanted:
            raise ModuleError("state-not-reached", operation, f"the module is in {state}, not {wanted}")
        return state

    # The board's own network settings

    def _read_network(self, setting: str) -> IPv4Address:
        text = ctypes.create_string_buffer(16)
        self._call(_NETWORK[setting][1], (text,), "read the board's {}", setting)
        return IPv4Address(text.value.decode("ascii"))

    def _write_network(self, setting: str, value: Address) -> None:
        text = str(_ipv4(setting, value))
        self._call(_NETWORK[setting][0], (text.encode("ascii"),), "set the board's {} to {}", setting, text)

    @property
    def address(self) -> IPv4Address:
        """The board's own IPv4 address; assign an IPv4Address or a dotted str to change it."""
        return self._read_network("address")

    @address.setter
    def address(self, value: Address) -> None:
        self._write_network("address", value)

    @property
    def mask(self) -> IPv4Address:
        """The board's network mask."""
        return self._read_network("mask")

    @mask.setter
    def mask(self, value: Address) -> None:
        self._write_network("mask", value)

    @property
    def gateway(self) -> IPv4Address:
        """The board's gateway."""
        return self._read_network("gateway")

    @gateway.setter
    def gateway(self, value: Address) -> None:
        self._write_network("gateway", value)


def _register_text(verb: str, register: int, bank: int) -> str:
    return f"{verb} register {register}" + (f" of bank {bank}" if bank else "")


def _eeprom_span(address: object, count: object) -> Tuple[int, int]:
    start = _whole("address", address, 0, EEPROM_SIZE - 1)
    length = _whole("count", count, 0, EEPROM_SIZE)
    if start + length > EEPROM_SIZE:
        raise ValueError(f"{length} bytes from address {start:#06x} run past the EEPROM's end ({EEPROM_SIZE} bytes)")
    return start, length


def api_revision() -> int:
    """The library's interface revision (4096)."""
    revision, _ = library().call("GetAPIRev")
    return int(revision)


def library_path() -> str:
    """Where the library was loaded from (loading it if need be)."""
    return library().origin
