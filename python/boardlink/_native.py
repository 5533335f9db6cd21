"""Finding the boardlink shared library, its prototypes, and the cause that a call left."""
from __future__ import annotations

import ctypes
import errno
import math
import os
import sys
import threading
from ctypes import POINTER, c_bool, c_char, c_char_p, c_double, c_float, c_int32, c_uint8, c_uint16, c_uint32
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union

from ._errors import LibraryError
from ._facts import (CONNECT_TIMEOUT_VARIABLE, DEFAULT_TIMEOUT_MS, FAILURE_CAUSES, LONGEST_TIMEOUT_MS,
                     REPLY_TIMEOUT_VARIABLE, TIMEOUT_RULE)

LIBRARY_VARIABLE = "BOARDLINK_LIBRARY"
API_REVISION = 4096

_byte_pointer = POINTER(c_uint8)
_text_buffer = POINTER(c_char)
_reading = POINTER(c_double)

# Result type and argument types of every function of boardlink.h, as the header declares them.
PROTOTYPES: Dict[str, Tuple[Any, Tuple[Any, ...]]] = {
    "GetAPIRev": (c_int32, ()),
    "Connect": (c_bool, (c_uint16, c_char_p, c_uint16)),
    "Disconnect": (c_bool, (c_uint16,)),
    "AccessBoardRegister": (c_bool, (c_uint16, c_uint16, c_uint16, c_uint16, POINTER(c_uint16))),
    "SetPort": (c_bool, (c_uint16, c_uint8, c_uint16)),
    "GetPort": (c_bool, (c_uint16, c_uint8, POINTER(c_uint16))),
    "SetPower": (c_bool, (c_uint16, c_uint8, c_uint16)),
    "Set_Module_VCC": (c_bool, (c_uint16, c_uint8, c_float)),
    "Set_VCC_noise_amplitude": (c_bool, (c_uint16, c_uint8, c_uint16)),
    "Set_VCC_noise_frequency": (c_bool, (c_uint16, c_uint8, c_uint32)),
    "GetCurrent_sens": (c_bool, (c_uint16, c_uint8, _reading)),
    "GetCurrent_sens_VCC1": (c_bool, (c_uint16, c_uint8, _reading)),
    "GetCurrent_sens_VCCTX": (c_bool, (c_uint16, c_uint8, _reading)),
    "GetCurrent_sens_VCCRX": (c_bool, (c_uint16, c_uint8, _reading)),
    "Get_VCC": (c_bool, (c_uint16, c_uint8, _reading)),
    "Get_VCC1": (c_bool, (c_uint16, c_uint8, _reading)),
    "Get_VCCTX": (c_bool, (c_uint16, c_uint8, _reading)),
    "Get_VCCRX": (c_bool, (c_uint16, c_uint8, _reading)),
    "Get_temperature": (c_bool, (c_uint16, c_uint8, _reading)),
    "EEPROM_Write": (c_bool, (c_uint16, c_uint8, c_uint16, c_uint8)),
    "EEPROM_Read": (c_bool, (c_uint16, c_uint8, c_uint16, _byte_pointer)),
    "I2C_Write": (c_bool, (c_uint16, c_uint8, c_uint8, _byte_pointer, c_uint8, c_uint8, c_uint8)),
    "I2C_Read": (c_bool, (c_uint16, c_uint8, c_uint8, c_uint8, _byte_pointer, c_uint8, c_uint8)),
    "ChangeIPConfiguration": (c_bool, (c_uint16, c_char_p)),
    "SetEthIPMask": (c_bool, (c_uint16, c_char_p)),
    "SetEthIPGateway": (c_bool, (c_uint16, c_char_p)),
    "readIPConfiguration": (c_bool, (c_uint16, _text_buffer)),
    "readIPMask": (c_bool, (c_uint16, _text_buffer)),
    "readGateway": (c_bool, (c_uint16, _text_buffer)),
    "boardlink_set_time_limits": (c_bool, (c_uint16, c_uint32, c_uint32)),
}

# What a call without a prototype passes as the function takes it: a Python
# int in range (as a C int), bytes (as a char pointer), a ctypes array or
# byref() (as a pointer).
_PASSED_AS_THEY_ARE = (c_uint8, c_uint16, c_char_p, POINTER(c_uint16), _byte_pointer, _text_buffer, _reading)

# On Windows the DLL leaves the cause in WSAGetLastError(), under Windows
# Sockets codes; errno there may belong to another C runtime than Python's.
# Python's errno names every one of the table's codes on Windows but
# WSA_NOT_ENOUGH_MEMORY, which is the system's ERROR_NOT_ENOUGH_MEMORY.
_CODES_NOT_IN_ERRNO = {"WSA_NOT_ENOUGH_MEMORY": 8}


def windows_sockets_causes() -> Dict[int, int]:
    """The errno value of each Windows Sockets code that the library's table names (on Windows)."""
    causes = {}
    for _, posix, windows, _ in FAILURE_CAUSES:
        code = getattr(errno, windows, _CODES_NOT_IN_ERRNO.get(windows))
        if code is not None:
            causes[code] = getattr(errno, posix)
    return causes


def _load(name: str) -> ctypes.CDLL:
    if sys.platform == "win32":
        return ctypes.CDLL(name, use_last_error=True)
    return ctypes.CDLL(name, use_errno=True)


# ctypes keeps a copy of errno (on Windows of WSAGetLastError()) per thread,
# taken as each call returns: clear_cause() before a call and last_cause()
# after it read the cause that the call left on this thread.
if sys.platform == "win32":
    def clear_cause() -> None:
        ctypes.set_last_error(0)

    _WINDOWS_SOCKETS_CAUSES = windows_sockets_causes()

    def last_cause() -> int:
        code = ctypes.get_last_error()
        return _WINDOWS_SOCKETS_CAUSES.get(code, code)
else:
    def clear_cause() -> None:
        ctypes.set_errno(0)

    last_cause = ctypes.get_errno


class Library:
    """The loaded library and where it came from."""

    def __init__(self, handle: ctypes.CDLL, origin: str) -> None:
        self.origin = origin
        # Every function by name, with its prototype set.
        self.functions: Dict[str, Any] = {}
        # For callers that have checked every argument's range: the functions
        # whose arguments are all bytes, 16-bit numbers and pointers, with
        # their result type alone, as converting each argument by its
        # prototype costs as much again as the call; the others (a float, a
        # 32-bit number) with their prototype.
        self.unchecked: Dict[str, Any] = {}
        for name, (result, arguments) in PROTOTYPES.items():
            try:
                function = getattr(handle, name)
            except AttributeError:
                raise LibraryError(f"{origin} is not the boardlink library: it has no function {name}") from None
            function.restype = result
            function.argtypes = arguments
            self.functions[name] = function
            if all(argument in _PASSED_AS_THEY_ARE for argument in arguments):
                function = handle[name]  # a function object of its own
                function.restype = result
            self.unchecked[name] = function
        revision = self.functions["GetAPIRev"]()
        if revision != API_REVISION:
            raise LibraryError(f"{origin} has interface revision {revision}; this binding needs {API_REVISION}")

    def call(self, name: str, *arguments: Any) -> Tuple[Any, int]:
        """Calls a function; returns its result and the cause it left. Any thread may call at any time."""
        clear_cause()
        result = self.functions[name](*arguments)
        return result, last_cause()


def _file_names() -> List[str]:
    if sys.platform == "win32":
        return ["boardlink.dll"]
    if sys.platform == "darwin":
        return ["libboardlink.1.dylib", "libboardlink.dylib"]
    return ["libboardlink.so.1", "libboardlink.so"]


def _open(path: str, origin: str) -> Library:
    try:
        handle = _load(path)
    except OSError as error:
        raise LibraryError(f"cannot load {origin}: {error}") from error
    return Library(handle, origin)


def _find() -> Library:
    explicit = os.environ.get(LIBRARY_VARIABLE)
    if explicit:
        # The caller named the library: a wrong name is an error, never a reason to take another one.
        return _open(explicit, f"{explicit} (from {LIBRARY_VARIABLE})")
    looked = [f"{LIBRARY_VARIABLE} (not set)"]
    package_folder = Path(__file__).resolve().parent
    for name in _file_names():
        candidate = package_folder / name
        if candidate.exists():
            return _open(str(candidate), str(candidate))
        looked.append(str(candidate))
    for name in _file_names():
        try:
            handle = _load(name)
        except OSError:
            continue
        return Library(handle, f"{name} (system library path)")
    looked.append(f"the system library path ({', '.join(_file_names())})")
    raise LibraryError(
        "the boardlink library was not found; looked in: " + "; ".join(looked)
        + f". Set {LIBRARY_VARIABLE} to its path, put it beside the package, or install it (cmake --install)."
    )


_library: Library | None = None
_load_lock = threading.Lock()


def library() -> Library:
    """The library, found and loaded on first use."""
    global _library
    with _load_lock:
        if _library is None:
            _library = _find()
            _warn_of_ignored_variables()
        return _library


# configure()'s arguments, by the environment variables that the library reads at its first call.
_TIMEOUT_VARIABLES = {
    "connect_timeout": CONNECT_TIMEOUT_VARIABLE,
    "reply_timeout": REPLY_TIMEOUT_VARIABLE,
}
TRACE_VARIABLE = "BOARDLINK_TRACE"
_LONGEST_MS = LONGEST_TIMEOUT_MS
#: DEFAULT_TIMEOUT_MS, and TIMEOUT_RULE (how messages state the rule of the
#: time-limit variables), are the library's own (src/shared/time_limit_rule.h).


def parse_milliseconds(text: str) -> Optional[int]:
    """A time-limit variable's value as the library takes it, or None for one that it ignores.

    Decimal digits alone (no sign, blank, point or unit), leading zeros taken,
    1 to 600000; the rule of src/shared/time_limit_rule.h, which boardctl shares.
    """
    if not text or not all("0" <= c <= "9" for c in text):
        return None
    value = int(text)
    return value if 1 <= value <= _LONGEST_MS else None


def _bound_in(variable: str) -> int:
    value = parse_milliseconds(os.environ.get(variable, ""))
    return DEFAULT_TIMEOUT_MS if value is None else value


# The process's bounds as the environment held them when the library was loaded.
_process_bounds: Dict[str, int] = {}


def process_timeout_ms(variable: str) -> int:
    """The process's bound that the variable sets: its value, or 3000 when unset, empty or ignored."""
    return _process_bounds.get(variable) or _bound_in(variable)


def _warn_of_ignored_variables() -> None:
    """Says once, as the library is loaded, which time-limit variable it will ignore (a library does not print)."""
    import warnings

    for variable in _TIMEOUT_VARIABLES.values():
        _process_bounds[variable] = _bound_in(variable)
        text = os.environ.get(variable, "")
        if text and parse_milliseconds(text) is None:
            warnings.warn(f"{variable}={text!r} is not {TIMEOUT_RULE}: the library ignores it and waits "
                          f"{DEFAULT_TIMEOUT_MS} ms", RuntimeWarning, stacklevel=4)


class _Unset:
    def __repr__(self) -> str:
        return "unchanged"


_UNSET: Any = _Unset()


def milliseconds(name: str, seconds: object) -> int:
    """A time limit in seconds as whole milliseconds, 1 to 600000; TypeError or ValueError otherwise."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(seconds).__name__}")
    whole = round(seconds * 1000) if math.isfinite(seconds) else 0
    if not 1 <= whole <= _LONGEST_MS:
        raise ValueError(f"{name} must be from 0.001 to {_LONGEST_MS // 1000} seconds, not {seconds!r}")
    return whole


def configure(*, connect_timeout: Optional[float] = _UNSET, reply_timeout: Optional[float] = _UNSET,
              trace: Union[None, str, "os.PathLike[str]"] = _UNSET) -> None:
    """Sets the library's time limits for the whole process, and its trace; only before the library is loaded.

    One board's limits, at any time: connect(..., reply_timeout=...) or Board.set_time_limits().

    connect_timeout bounds a connect, reply_timeout the send of each frame and
    the wait for its reply, in seconds (0.001 to 600, whole milliseconds; 3 by
    default). trace is "stderr", a file to append trace lines to, or None for
    none. An argument left out keeps what the environment says; None for a
    time limit restores the default. They go into the environment variables
    that the library reads (BOARDLINK_CONNECT_TIMEOUT_MS, BOARDLINK_REPLY_TIMEOUT_MS,
    BOARDLINK_TRACE), which child processes inherit. Raises RuntimeError once
    the library is loaded (by connect() or api_revision()), and ValueError or
    TypeError, changing nothing, for a bad argument.
    """
    changes: Dict[str, Optional[str]] = {}
    for name, seconds in (("connect_timeout", connect_timeout), ("reply_timeout", reply_timeout)):
        if seconds is not _UNSET:
            changes[_TIMEOUT_VARIABLES[name]] = None if seconds is None else str(milliseconds(name, seconds))
    if trace is not _UNSET:
        if trace is not None and not isinstance(trace, (str, os.PathLike)):
            raise TypeError(f"trace must be None, 'stderr' or a path, not {type(trace).__name__}")
        path = None if trace is None else os.fspath(trace)
        if path == "":
            raise ValueError("trace must be None, 'stderr' or a path, not ''")
        changes[TRACE_VARIABLE] = path
    with _load_lock:
        if _library is not None:
            raise RuntimeError("boardlink.configure() must come before the library is loaded (here from "
                               f"{_library.origin}): the library reads its settings once, at its first call")
        for variable, value in changes.items():
            if value is None:
                os.environ.pop(variable, None)
            else:
                os.environ[variable] = value
