"""boardctl on a terminal: a read that takes over a second shows how far it is on standard error."""
from __future__ import annotations

import os
import pty
import select
import subprocess
import time
from typing import TYPE_CHECKING, List

from conftest import BOARDCTL

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory


def on_a_terminal(arguments: List[str]) -> "tuple[int, str]":
    """Runs boardctl with standard error on a pseudo-terminal; its exit status and what the terminal showed."""
    controller, terminal = pty.openpty()
    process = subprocess.Popen([BOARDCTL, *arguments], stdout=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    shown = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal closed with the program
                break
            if not chunk:
                break
            shown += chunk
        elif process.poll() is not None:
            break
    os.close(controller)
    return process.wait(30), shown.decode(errors="replace")


def test_a_slow_read_shows_progress_and_a_quick_one_shows_nothing(boardsim: BoardsimFactory) -> None:
    slow, slower, quick = boardsim(3, options=["--fault", "0:delay=150", "--fault", "1:delay=1300",
                                               "--i2c-devices", "0xa0"]).addresses
    # Eight EEPROM bytes, two exchanges of 150 ms each: 2.4 s.
    status, shown = on_a_terminal(["--board", slow, "eeprom", "read", "0", "8"])
    assert status == 0
    assert "reading EEPROM [" in shown and "/8 bytes, " in shown, shown
    # One I2C frame held 1.3 s: a single call, so the bar comes from its own timer.
    status, shown = on_a_terminal(["--board", slower, "i2c", "read", "0xa0", "0", "16"])
    assert status == 0
    assert "reading I2C device 0xa0 [" in shown and "0/16 bytes, 1." in shown, shown
    # Under a second: quiet.
    for arguments in (["eeprom", "read", "0", "2"], ["eeprom", "read", "0", "64"]):
        board = slow if arguments[-1] == "2" else quick
        assert on_a_terminal(["--board", board, *arguments]) == (0, ""), arguments
