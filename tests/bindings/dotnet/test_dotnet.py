"""The .NET binding's test program under Mono against boardsim.

The program, Boardlink.dll and its .config go into a folder of their own,
and libboardlink.so.1 and libboardlink_module.so.1 alone into another on
LD_LIBRARY_PATH, as a machine with the runtime package and without the
-dev package has it.
"""
from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import TYPE_CHECKING

import pytest

sys.path.insert(0, os.environ["BOARDLINK_PYTHON_PACKAGE"])  # the package as the build wrote it
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
pytest_plugins = ["boardlink.testing", "loopback_ports"]

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory


def run_under_mono(program: str, tmp_path: Path, *arguments: str, found_by: str = "LD_LIBRARY_PATH"
                   ) -> "subprocess.CompletedProcess[str]":
    """Runs the program from a folder of its own with Boardlink.dll and its .config beside it, the library
    found by the dynamic loader's LD_LIBRARY_PATH, by BOARDLINK_LIBRARY, or (neither) in the build tree."""
    application, libraries = tmp_path / "application", tmp_path / "lib"
    application.mkdir(exist_ok=True)
    libraries.mkdir(exist_ok=True)
    assembly = Path(os.environ["BOARDLINK_DOTNET_ASSEMBLY"])
    for file in (Path(program), assembly, assembly.with_name(assembly.name + ".config")):
        shutil.copy(file, application)
    runtime = Path(os.environ["BOARDLINK_RUNTIME_LIBRARY"])
    assert runtime.name == "libboardlink.so.1"
    shutil.copy(runtime, libraries)
    shutil.copy(os.environ["BOARDLINK_MODULE_RUNTIME_LIBRARY"], libraries)
    environment = {key: value for key, value in os.environ.items() if not key.startswith("BOARDLINK_")}
    environment.pop("LD_LIBRARY_PATH", None)
    if found_by == "LD_LIBRARY_PATH":
        environment["LD_LIBRARY_PATH"] = str(libraries)
    elif found_by == "BOARDLINK_LIBRARY":
        environment["BOARDLINK_LIBRARY"] = str(libraries / runtime.name)
    return subprocess.run([os.environ["BOARDLINK_MONO"], str(application / Path(program).name), *arguments],
                          capture_output=True, text=True, timeout=60, env=environment)


BOARDS = """
boards = 3
[[board]]
boards = 2
module = { type = "sfp", vendor = "DOTNET VENDOR" }
"""


def test_the_binding_reads_and_writes_a_board_and_reports_failures(boardsim: BoardsimFactory, tmp_path: Path,
                                                                   refusing_port: int) -> None:
    config = tmp_path / "boards.toml"
    config.write_text(BOARDS)
    sim = boardsim(config=config, options=["--fault", "1:silent"])
    (host, port), (_, silent_port), (_, module_port) = sim.endpoints
    documents = tmp_path / "module"
    result = run_under_mono(os.environ["BOARDLINK_DOTNET_TESTS"], tmp_path, os.environ["BOARDLINK_HEADER"], host,
                            str(port), str(silent_port), str(refusing_port), str(module_port),
                            str(documents))
    assert (result.returncode, result.stdout) == (0, "all checks passed\n"), result.stderr
    identification = json.loads(documents.with_suffix(".identification").read_text())
    both = json.loads(documents.with_suffix(".both").read_text())
    assert (identification["type"], identification["vendor"]) == ("sfp", "DOTNET VENDOR")
    assert both["identification"]["vendor"] == "DOTNET VENDOR" and "diagnostics" in both


@pytest.mark.parametrize("found_by", ["LD_LIBRARY_PATH", "BOARDLINK_LIBRARY", "the build tree"])
def test_the_pages_example_reads_a_board_and_names_a_failure(boardsim: BoardsimFactory, tmp_path: Path,
                                                             found_by: str, refusing_port: int) -> None:
    host, port = boardsim(1).endpoints[0]
    result = run_under_mono(os.environ["BOARDLINK_DOTNET_EXAMPLE"], tmp_path, host, str(port), found_by=found_by)
    assert (result.returncode, result.stderr) == (0, "")
    assert re.fullmatch(r"VCC 3\.(29|30|31) V, temperature \d+ \(raw\), board address \d+\.\d+\.\d+\.\d+\n",
                        result.stdout), result.stdout
    closed = refusing_port
    refused = run_under_mono(os.environ["BOARDLINK_DOTNET_EXAMPLE"], tmp_path, host, str(closed))
    assert (refused.returncode, refused.stdout, refused.stderr) == (
        1, "", f"connect to {host}:{closed}: connection refused (ConnectionRefused, code 111)\n")
