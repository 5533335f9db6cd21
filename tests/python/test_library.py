"""Finding the shared library (BOARDLINK_LIBRARY, beside the package, the system path) and its prototypes."""
from __future__ import annotations

import ctypes
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, Optional, Tuple

import pytest

from boardlink import _native
from conftest import LIBRARY, PACKAGE_DIR, SOURCE_DIR

SHOW_ORIGIN = "import boardlink; print(boardlink.library_path())"


def run_python(code: str, package_parent: Path, variable: Optional[str] = None,
               system_path: Optional[Path] = None) -> subprocess.CompletedProcess[str]:
    """Runs code in a fresh interpreter that imports boardlink from package_parent."""
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("BOARDLINK_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    environment["PYTHONPATH"] = str(package_parent)
    if variable is not None:
        environment["BOARDLINK_LIBRARY"] = variable
    if system_path is not None:
        environment["LD_LIBRARY_PATH"] = str(system_path)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, timeout=60)


@pytest.fixture
def package_copy(tmp_path: Path) -> Path:
    """A copy of the package, without a library beside it; returns the folder that holds it."""
    shutil.copytree(PACKAGE_DIR / "boardlink", tmp_path / "site" / "boardlink",
                    ignore=shutil.ignore_patterns("__pycache__", "libboardlink*"))
    return tmp_path / "site"


def put_library(folder: Path) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / "libboardlink.so.1"
    shutil.copy(LIBRARY, target)
    return target


def system_has_library() -> bool:
    probe = "import ctypes\ntry:\n ctypes.CDLL('libboardlink.so.1')\nexcept OSError:\n raise SystemExit(1)"
    environment = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    return subprocess.run([sys.executable, "-c", probe], env=environment).returncode == 0


def test_the_variable_comes_first(package_copy: Path, tmp_path: Path) -> None:
    put_library(package_copy / "boardlink")
    result = run_python(SHOW_ORIGIN, package_copy, variable=LIBRARY, system_path=put_library(tmp_path / "lib").parent)
    assert result.stdout.strip() == f"{LIBRARY} (from BOARDLINK_LIBRARY)", result.stderr


def test_beside_the_package_comes_before_the_system_path(package_copy: Path, tmp_path: Path) -> None:
    beside = put_library(package_copy / "boardlink")
    result = run_python(SHOW_ORIGIN, package_copy, system_path=put_library(tmp_path / "lib").parent)
    assert result.stdout.strip() == str(beside), result.stderr


def test_the_system_path_comes_last(package_copy: Path, tmp_path: Path) -> None:
    system_copy = put_library(tmp_path / "lib")
    code = SHOW_ORIGIN + "; print(open('/proc/self/maps').read())"
    result = run_python(code, package_copy, system_path=system_copy.parent)
    origin, maps = result.stdout.split("\n", 1)
    assert origin == "libboardlink.so.1 (system library path)", result.stderr
    assert str(system_copy) in maps


def test_not_found_says_where_it_looked(package_copy: Path, tmp_path: Path) -> None:
    if system_has_library():
        pytest.skip("a boardlink library is installed on this machine's library path")
    result = run_python(SHOW_ORIGIN, package_copy, system_path=tmp_path)
    beside = package_copy / "boardlink"
    assert "boardlink.LibraryError: the boardlink library was not found; looked in: BOARDLINK_LIBRARY (not set); " \
           f"{beside / 'libboardlink.so.1'}; {beside / 'libboardlink.so'}; " \
           "the system library path (libboardlink.so.1, libboardlink.so)." in result.stderr


def test_a_named_library_that_fails_is_not_replaced_by_another(package_copy: Path, tmp_path: Path) -> None:
    put_library(package_copy / "boardlink")
    missing = tmp_path / "nowhere" / "libboardlink.so"
    result = run_python(SHOW_ORIGIN, package_copy, variable=str(missing))
    assert f"boardlink.LibraryError: cannot load {missing} (from BOARDLINK_LIBRARY)" in result.stderr


def test_another_library_is_named_as_such(package_copy: Path) -> None:
    result = run_python(SHOW_ORIGIN, package_copy, variable="libm.so.6")
    assert "libm.so.6 (from BOARDLINK_LIBRARY) is not the boardlink library: it has no function GetAPIRev" \
        in result.stderr


def test_the_library_is_loaded_once_on_first_use(package_copy: Path) -> None:
    code = ("import sys, boardlink; loaded = lambda: any('libboardlink' in line for line in open('/proc/self/maps'))\n"
            "print(loaded()); boardlink.api_revision(); print(loaded())")
    result = run_python(code, package_copy, variable=LIBRARY)
    assert result.stdout.split() == ["False", "True"], result.stderr


# C types of the header as ctypes spells them.
C_TYPES: Dict[str, object] = {
    "bool": ctypes.c_bool, "int32_t": ctypes.c_int32, "uint8_t": ctypes.c_uint8, "uint16_t": ctypes.c_uint16,
    "uint32_t": ctypes.c_uint32, "float": ctypes.c_float, "const char *": ctypes.c_char_p,
    "char *": ctypes.POINTER(ctypes.c_char), "uint8_t *": ctypes.POINTER(ctypes.c_uint8),
    "const uint8_t *": ctypes.POINTER(ctypes.c_uint8), "uint16_t *": ctypes.POINTER(ctypes.c_uint16),
    "double *": ctypes.POINTER(ctypes.c_double),
}


def header_prototypes() -> Dict[str, Tuple[object, Tuple[object, ...]]]:
    header = (SOURCE_DIR / "include" / "boardlink.h").read_text()
    prototypes = {}
    for result, name, arguments in re.findall(r"BOARDLINK_API\s+(\w+)\s+(\w+)\(([^)]*)\);", header):
        types = []
        for argument in arguments.split(","):
            argument = " ".join(argument.split())
            if argument != "void":
                declared = re.fullmatch(r"(const )?(\w+)( \*)?\s*\w+", argument.replace(" *", " * "))
                assert declared, argument
                types.append(C_TYPES[f"{declared[1] or ''}{declared[2]}{declared[3] or ''}".strip()])
        prototypes[name] = (C_TYPES[result], tuple(types))
    return prototypes


def test_every_prototype_matches_the_header() -> None:
    expected = header_prototypes()
    assert len(expected) == 29 + 1  # the interface and boardlink_set_time_limits
    assert _native.PROTOTYPES == expected

