"""The systemd units of tools/systemd: systemd-analyze verifies them and
rates their hardening, and the command each starts, with the shipped
configuration file's settings, runs.

systemd need not run as PID 1 for either. The units name /usr/bin's
programs; here they name the build's, and the manual pages they cite are
the build's.
"""
from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path
from typing import Dict, Iterator, List

import pytest

UNITS = Path(__file__).resolve().parents[2] / "tools" / "systemd"
PROGRAMS = {"/usr/bin/boardctl": os.environ["BOARDLINK_BOARDCTL"], "/usr/bin/boardsim": os.environ["BOARDLINK_BOARDSIM"]}
SERVICES = ["boardctl-metrics.service", "boardsim.service"]


@pytest.fixture
def units(tmp_path: Path) -> Iterator[Dict[str, Path]]:
    manuals = tmp_path / "man" / "man1"
    manuals.mkdir(parents=True)
    for page in Path(os.environ["BOARDLINK_MANUAL_DIR"]).glob("*.1.gz"):
        shutil.copy(page, manuals)
    copies = {}
    for service in SERVICES:
        text = (UNITS / service).read_text()
        for installed, built in PROGRAMS.items():
            text = text.replace(installed, built)
        copies[service] = tmp_path / service
        copies[service].write_text(text)
    yield copies


def analyze(*arguments: str, manuals: Path) -> "subprocess.CompletedProcess[str]":
    environment = dict(os.environ, MANPATH=str(manuals), SYSTEMD_LOG_LEVEL="warning")
    return subprocess.run(["systemd-analyze", *arguments], capture_output=True, text=True, timeout=60, env=environment)


def test_systemd_analyze_verifies_the_units_and_rates_them_hardened(units: Dict[str, Path], tmp_path: Path) -> None:
    verified = analyze("verify", *map(str, units.values()), manuals=tmp_path / "man")
    assert (verified.returncode, verified.stdout + verified.stderr) == (0, "")
    for service, unit in units.items():
        # The exposure runs from 0 (can do nothing) to 10 (can do anything), "OK" below 3; the
        # threshold counts tenths: at most 2.0 here.
        rated = analyze("security", "--offline=true", "--threshold=20", str(unit), manuals=tmp_path / "man")
        assert rated.returncode == 0, service + rated.stdout[-300:]


def exec_start(service: str, settings: Dict[str, str]) -> List[str]:
    """The unit's ExecStart with ${NAME} and $NAME expanded as systemd expands them."""
    line = re.search(r"^ExecStart=(.*)$", (UNITS / service).read_text(), re.M)
    assert line
    words = []
    for word in line.group(1).split():
        if re.fullmatch(r"\$\w+", word):  # $NAME: split into words, dropped when empty
            words += shlex.split(settings.get(word[1:], ""))
        else:
            words.append(re.sub(r"\$\{(\w+)\}", lambda m: settings[m.group(1)], word))
    return [PROGRAMS.get(words[0], words[0]), *words[1:]]


def shipped_settings(name: str) -> Dict[str, str]:
    settings = {}
    for line in (UNITS / name).read_text().splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            settings[key] = value
    return settings


def first_line(process: "subprocess.Popen[str]") -> str:
    assert process.stdout is not None
    return process.stdout.readline()


def test_the_units_commands_run_with_the_shipped_settings(tmp_path: Path) -> None:
    # boardsim's unit: the shipped options, on free ports, with its state folder.
    settings = shipped_settings("boardsim.conf")
    settings["BOARDSIM_OPTIONS"] = re.sub(r"(--port|--control) \d+", r"\1 0", settings["BOARDSIM_OPTIONS"])
    settings["STATE_DIRECTORY"] = str(tmp_path / "state")
    (tmp_path / "state").mkdir()
    sim = subprocess.Popen(exec_start("boardsim.service", settings), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
    try:
        ready = first_line(sim)
        assert ready.startswith("boardsim ready: 127.0.0.1:") and ready.count("127.0.0.1:") >= 8, ready
        boards = re.findall(r"127\.0\.0\.1:\d+", ready)[:8]

        # boardctl metrics' unit: the shipped settings, with a boards file of those boards.
        settings = shipped_settings("metrics.conf")
        assert settings["LISTEN"] == "127.0.0.1:9464"
        settings["LISTEN"] = "127.0.0.1:0"
        settings["BOARDS_FILE"] = str(tmp_path / "boards.txt")
        Path(settings["BOARDS_FILE"]).write_text((UNITS / "boards.txt").read_text() + "".join(
            f"{board} slot{i}\n" for i, board in enumerate(boards)))
        metrics = subprocess.Popen(exec_start("boardctl-metrics.service", settings), stdout=subprocess.PIPE, text=True)
        try:
            assert "serving the readings of 8 boards at http://127.0.0.1:" in first_line(metrics)
        finally:
            metrics.terminate()
            assert metrics.wait(30) == 0  # SIGTERM, as systemctl stop sends it
        # The EEPROM goes to the state folder, the one place the unit lets boardsim write.
        subprocess.run([PROGRAMS["/usr/bin/boardctl"], "--board", boards[0], "eeprom", "write", "0", "0x42"],
                       check=True, timeout=30)
    finally:
        sim.terminate()
        assert sim.wait(30) == 0
    assert (tmp_path / "state" / "board-0000.eeprom").read_bytes()[:1] == b"\x42"
