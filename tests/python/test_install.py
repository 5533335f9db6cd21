"""The package README's example, the wheel that the build makes and its offline install, and the package's type hints."""
from __future__ import annotations

import os
import subprocess
import sysconfig
import zipfile
from pathlib import Path
from typing import Dict

import boardlink
from boardlink.testing import BoardsimFactory
from conftest import LIBRARY, PACKAGE_DIR, SOURCE_DIR, required_environment

WHEEL = required_environment("BOARDLINK_WHEEL")

EXAMPLE = SOURCE_DIR / "examples" / "first_board.py"
EXAMPLE_OUTPUT = ("VCC 3.301 V, supply current 100, board 192.168.1.10\n"
                  "EEPROM at 0x0100: SN-0042\n"
                  "I2C device 0xA0: 00000000\n")


def user_environment() -> Dict[str, str]:
    """The environment of a user who installed the package: no source tree, no BOARDLINK_LIBRARY."""
    return {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "BOARDLINK_LIBRARY")}


def test_the_package_readme_shows_the_example_as_it_stands() -> None:
    assert EXAMPLE.read_text() in (SOURCE_DIR / "python" / "README.md").read_text()


def test_the_example_runs_from_the_built_package(boardsim: BoardsimFactory) -> None:
    host, port = boardsim().endpoints[0]
    environment = dict(user_environment(), PYTHONPATH=str(PACKAGE_DIR), BOARDLINK_LIBRARY=LIBRARY)
    result = subprocess.run(["/usr/bin/python3", str(EXAMPLE), host, str(port)], env=environment,
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, EXAMPLE_OUTPUT), result.stderr


def test_the_wheel_carries_the_library_and_names_its_platform() -> None:
    # It once carried the x86_64 library, copied in by hand, under a tag for any platform.
    wheel = Path(WHEEL)
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert wheel.name == f"boardlink-{boardlink.__version__}-py3-none-{platform}.whl"
    with zipfile.ZipFile(wheel) as archive:
        carried = [Path(name) for name in archive.namelist() if Path(name).name == "libboardlink.so.1"]
        assert len(carried) == 1 and carried[0].parent.name == "boardlink", archive.namelist()
        assert archive.read(str(carried[0])) == Path(LIBRARY).read_bytes()
        assert "Root-Is-Purelib: false" in archive.read(f"boardlink-{boardlink.__version__}.dist-info/WHEEL").decode()


def test_offline_install_of_the_wheel_into_a_venv_takes_the_library_along(boardsim: BoardsimFactory, tmp_path: Path) -> None:
    venv = tmp_path / "venv"
    environment = user_environment()
    commands = [
        ["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
        [str(venv / "bin" / "pip"), "install", "--no-index", "--disable-pip-version-check", WHEEL],
    ]
    for command in commands:
        result = subprocess.run(command, env=environment, cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
    installed = subprocess.run([str(venv / "bin" / "python"), "-c",
                                "import boardlink, pathlib; print(pathlib.Path(boardlink.__file__).parent)\n"
                                "print(boardlink.library_path())"],
                               env=environment, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    package, library = map(Path, installed.stdout.split())
    assert package.is_relative_to(venv) and (package / "py.typed").is_file(), installed.stderr
    assert library == package / "libboardlink.so.1"
    host, port = boardsim().endpoints[0]
    result = subprocess.run([str(venv / "bin" / "python"), str(EXAMPLE), host, str(port)], env=environment,
                            cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, EXAMPLE_OUTPUT), result.stderr


def test_type_hints_pass_a_strict_check(tmp_path: Path) -> None:
    environment = dict(user_environment(), MYPYPATH=str(PACKAGE_DIR))
    result = subprocess.run(
        ["/usr/bin/python3", "-m", "mypy", "--strict", "--python-version", "3.9", "--cache-dir", str(tmp_path),
         str(PACKAGE_DIR / "boardlink"), str(EXAMPLE)],
        env=environment, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
