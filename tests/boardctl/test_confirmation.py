"""The risky writes, net set and eeprom load: on a terminal (a pseudo-terminal
here) they ask first, naming the boards; --yes and no terminal do not ask."""
from __future__ import annotations

import os
import pty
import select
import subprocess
import time
from pathlib import Path
from typing import TYPE_CHECKING, List, Optional, Tuple

from conftest import BOARDCTL

if TYPE_CHECKING:
    from boardlink.testing import Boardsim, BoardsimFactory

QUESTION_END = "; continue? [y/N] "


def on_terminal(arguments: List[str], answer: Optional[str]) -> Tuple[int, str]:
    """Runs boardctl with a pseudo-terminal as its standard input and output;
    types answer once the question is out. Returns the status and all it wrote."""
    master, slave = pty.openpty()
    process = subprocess.Popen([BOARDCTL, *arguments], stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    written = b""
    answered = answer is None
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the program has ended and closed the terminal
                    break
                if not chunk:
                    break
                written += chunk
            if not answered and QUESTION_END in written.decode(errors="replace"):
                os.write(master, (answer + "\n").encode())
                answered = True
            if process.poll() is not None and not ready:
                break
        status = process.wait(30)
    finally:
        os.close(master)
    return status, written.decode(errors="replace").replace("\r\n", "\n")


def frames(sim: Boardsim, board: int = 0) -> int:
    return int(sim.control.board(board)["counters"]["frames"])


def test_a_declined_net_set_names_the_board_and_sends_nothing(boardsim: BoardsimFactory) -> None:
    sim = boardsim()
    board = sim.addresses[0]
    status, text = on_terminal(["--board", board, "net", "set", "--ip", "10.214.0.9"], "n")
    assert status == 2
    assert f"boardctl: set the network settings of {board} to address 10.214.0.9{QUESTION_END}" in text
    assert "net set: not confirmed; nothing was sent" in text
    assert frames(sim) == 0


def test_a_confirmed_net_set_goes_ahead(boardsim: BoardsimFactory) -> None:
    sim = boardsim()
    status, text = on_terminal(["--board", sim.addresses[0], "net", "set", "--gateway", "10.214.0.1"], "yes")
    assert (status, QUESTION_END in text) == (0, True), text
    assert (sim.control.read_register(0, 8), sim.control.read_register(0, 7)) == (10 | 214 << 8, 0 | 1 << 8)


def test_eeprom_load_names_every_board(boardsim: BoardsimFactory, tmp_path: Path) -> None:
    sim = boardsim(2)
    for address in sim.addresses:
        (tmp_path / f"{address.replace(':', '_')}.bin").write_bytes(bytes(65536))
    status, text = on_terminal(["--board", ",".join(sim.addresses), "eeprom", "load", "--bank", "2",
                                str(tmp_path / "{board}.bin")], "")
    assert status == 2
    assert (f"replace the whole EEPROM (bank 2) of 2 boards: {sim.addresses[0]} and {sim.addresses[1]}"
            f"{QUESTION_END}") in text
    assert frames(sim, 0) == frames(sim, 1) == 0


def test_yes_and_no_terminal_do_not_ask(boardsim: BoardsimFactory) -> None:
    sim = boardsim()
    arguments = ["--board", sim.addresses[0], "net", "set", "--mask", "255.255.0.0"]
    status, text = on_terminal([*arguments, "--yes"], None)
    assert (status, text) == (0, "")
    result = subprocess.run([BOARDCTL, *arguments], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert frames(sim) == 4
