"""Memory images of modules served by boardsim (module = { memory = FILE }) and
read through boardctl: a capture read back identical, the decoder's documents
over the wire as over the image, and hostile modules (pulled mid-read, NaN
coefficients, a page select that does not take) never shown as decoded nor
exported by metrics, whose page promtool accepts."""
from __future__ import annotations

import json
import re
import shutil
import subprocess
import threading
from pathlib import Path
from typing import TYPE_CHECKING, Dict, List

import pytest

from conftest import BOARDCTL, Programs, first_line

if TYPE_CHECKING:
    from boardlink.testing import Boardsim, BoardsimFactory

IMAGES = Path(__file__).resolve().parents[1] / "module" / "images"
HOSTILE = ["sfp-pulled-during-read", "sfp-nan-coefficients", "qsfp-stuck-page-select", "sfp-external-beyond"]


def boardctl(*arguments: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([BOARDCTL, *arguments], capture_output=True, text=True, timeout=60)


def serving(boardsim: BoardsimFactory, tmp_path: Path, modules: List[str]) -> Boardsim:
    """boardsim with one board per module: an image's name, or a module table as TOML."""
    lines = [f"boards = {len(modules)}"]
    for index, module in enumerate(modules):
        table = module if module.startswith("{") else f'{{ memory = "{IMAGES / (module + ".bin")}" }}'
        lines += ["[[board]]", f"boards = {index}", f"module = {table}"]
    config = tmp_path / "boards.toml"
    config.write_text("\n".join(lines) + "\n")
    return boardsim(config=config)


@pytest.mark.parametrize("name", ["sfp-rate-ff", "qsfp28-rate-ff", "qsfp-dac"])
def test_a_captured_memory_is_served_and_read_back_identical(boardsim: BoardsimFactory, tmp_path: Path,
                                                             name: str) -> None:
    sim = serving(boardsim, tmp_path, [name])
    captured = tmp_path / "captured.bin"
    dumped = boardctl("--board", sim.addresses[0], "module", "dump", "--image", str(captured))
    assert dumped.returncode == 0, dumped.stderr
    assert captured.read_bytes() == (IMAGES / f"{name}.bin").read_bytes()
    # Over the wire, with the page select, as from the image alone.
    stored = json.loads((IMAGES / f"{name}.json").read_text())
    for command, part in (("show", "identification"), ("diag", "diagnostics")):
        shown = boardctl("--board", sim.addresses[0], "--json", "module", command)
        assert shown.returncode == 0, shown.stderr
        assert json.loads(shown.stdout) == stored[part]


def test_hostile_modules_are_not_decoded_and_metrics_export_none_of_their_readings(
        boardsim: BoardsimFactory, programs: Programs, tmp_path: Path) -> None:
    sim = serving(boardsim, tmp_path, HOSTILE + ["sfp-internal"])
    diag = boardctl("--board", ",".join(sim.addresses), "--json", "module", "diag")
    assert diag.returncode == 1
    conditions = [json.loads(line)["condition"] for line in diag.stdout.splitlines()]
    assert conditions == ["no-answer", "implausible", "page-not-selected", "implausible", "decoded"]

    page = scrape_once(programs, sim.addresses)
    for index, board in enumerate(sim.addresses):
        readings = [line for line in page.splitlines()
                    if re.match(r"boardlink_module_(temperature|supply|bias|tx_power|rx_power)_", line)
                    and f'board="{board}"' in line]
        assert bool(readings) == (index == len(HOSTILE)), (board, readings)
    check_with_promtool(page, tmp_path)


def scrape_once(programs: Programs, boards: List[str]) -> str:
    arguments = [BOARDCTL, "metrics", "--listen", "127.0.0.1:0", "--scrape-timeout", "5"]
    for board in boards:
        arguments += ["--board", board]
    metrics = programs.start(*arguments, stdout=subprocess.PIPE)
    found = re.search(r"http://127\.0\.0\.1:(\d+)/metrics", first_line(metrics))
    assert found, "boardctl metrics did not say where it serves"
    return get_page(int(found.group(1)))


def get_page(port: int) -> str:
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", "/metrics")
        return connection.getresponse().read().decode()
    finally:
        connection.close()


def check_with_promtool(page: str, tmp_path: Path) -> None:
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed; scripts/setup.sh installs Prometheus")
    checked = subprocess.run([promtool, "check", "metrics"], input=page, capture_output=True, text=True, timeout=60)
    # promtool's lint reports style (exit 3 with problems listed); a page it cannot parse is exit 1.
    assert checked.returncode != 1, checked.stdout + checked.stderr
    assert "error while linting" not in checked.stdout + checked.stderr


def test_a_module_pulled_and_put_back_while_scraped_never_exports_a_bad_value(
        boardsim: BoardsimFactory, programs: Programs, tmp_path: Path) -> None:
    sim = serving(boardsim, tmp_path, ['{ type = "sfp" }', '{ type = "qsfp" }'])
    shown = boardctl("--board", ",".join(sim.addresses), "--json", "module", "show")
    assert [json.loads(line)["serial_number"] for line in shown.stdout.splitlines()] == ["BS0000000", "BS0000001"], \
        "modules given by type are told apart by the board's index"
    arguments = [BOARDCTL, "metrics", "--listen", "127.0.0.1:0", "--scrape-timeout", "5",
                 "--board", sim.addresses[0], "--board", sim.addresses[1]]
    metrics = programs.start(*arguments, stdout=subprocess.PIPE)
    found = re.search(r"http://127\.0\.0\.1:(\d+)/metrics", first_line(metrics))
    assert found
    done = threading.Event()

    def pull_and_put_back() -> None:
        while not done.is_set():
            for board in (0, 1):
                sim.control.set_module(board, present=False)
                sim.control.set_module(board, present=True)

    puller = threading.Thread(target=pull_and_put_back)
    puller.start()
    try:
        pages = [get_page(int(found.group(1))) for _ in range(40)]
    finally:
        done.set()
        puller.join()
    # What boardsim's modules measure: about 25 degrees, the board's supply, a few mA and mW.
    bounds: Dict[str, float] = {"temperature_celsius": 100, "supply_volts": 6.6, "bias_amperes": 0.131,
                                "tx_power_watts": 0.0066, "rx_power_watts": 0.0066}
    for page in pages:
        for line in page.splitlines():
            match = re.match(r"boardlink_module_(\w+?)\{[^}]*\} (\S+)$", line)
            if match and match.group(1) in bounds:
                assert 0 <= float(match.group(2)) <= bounds[match.group(1)], line
