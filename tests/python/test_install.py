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
RACK_EXAMPLE = SOURCE_DIR / "examples" / "rack_ramp.py"
TYPED_USER_SCRIPT = Path(__file__).resolve().parent / "typed_user_script.py"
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


def test_the_rack_example_ramps_a_boards_file_with_one_silent_board(boardsim: BoardsimFactory, tmp_path: Path) -> None:
    sim = boardsim(boards=3)
    sim.control.set_faults(2, silent=True)
    rack = tmp_path / "rack.txt"
    rack.write_text(f"{sim.addresses[0]} left\n{sim.addresses[1]}\n{sim.addresses[2]} quiet timeout=200\n")
    environment = dict(user_environment(), PYTHONPATH=str(PACKAGE_DIR), BOARDLINK_LIBRARY=LIBRARY)
    result = subprocess.run(["/usr/bin/python3", str(RACK_EXAMPLE), str(rack)], env=environment,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    quiet = f"quiet=failed: read VCC on {sim.addresses[2]}: timed out (no reply within 0.2 s)"
    lines = result.stdout.splitlines()
    assert [line.split(" quiet=")[0] for line in lines] == [
        f"left={volts} {sim.addresses[1]}={volts}" for volts in ("3.15 V", "3.30 V", "3.45 V")]
    assert all(line.endswith(quiet) for line in lines), result.stdout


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


def strict_type_check(tmp_path: Path, *paths: Path) -> "subprocess.CompletedProcess[str]":
    environment = dict(user_environment(), MYPYPATH=str(PACKAGE_DIR))
    return subprocess.run(["/usr/bin/python3", "-m", "mypy", "--strict", "--python-version", "3.9", "--cache-dir",
                           str(tmp_path), *map(str, paths)], env=environment, capture_output=True, text=True,
                          timeout=300)


def test_type_hints_pass_a_strict_check(tmp_path: Path) -> None:
    result = strict_type_check(tmp_path, PACKAGE_DIR / "boardlink", EXAMPLE, RACK_EXAMPLE, TYPED_USER_SCRIPT)
    assert result.returncode == 0, result.stdout + result.stderr


# Each line a mistake that the types must catch: (code, what mypy says of it).
MISTAKES = [
    ('boardlink.connect("127.0.0.1:5000").select_supply(3)', 'Argument 1 to "select_supply"'),
    ('boardlink.connect("127.0.0.1:5000").set_supply(3.3)', 'Argument 1 to "set_supply"'),
    ('boardlink.connect_many([5000])', 'List item 0 has incompatible type "int"'),
    ('boardlink.connect(5000)', 'No overload variant of "connect"'),
    ('boardlink.aio.connect("127.0.0.1:5000").read_register(39)', '"_Opening[AsyncBoard]" has no attribute'),
    ('boardlink.connect("127.0.0.1:5000").module_diagnostics().reading("temprature")', 'Argument 1 to "reading"'),
]


def test_type_hints_catch_a_users_mistakes(tmp_path: Path) -> None:
    script = tmp_path / "mistakes.py"
    script.write_text("import boardlink\nimport boardlink.aio\n" + "\n".join(code for code, _ in MISTAKES) + "\n")
    result = strict_type_check(tmp_path, script)
    for line, (_, said) in enumerate(MISTAKES, start=3):
        assert any(f"{script.name}:{line}: error:" in found and said in found
                   for found in result.stdout.splitlines()), f"line {line}: {said}\n{result.stdout}"
