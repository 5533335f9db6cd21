"""A write that failed during a partition must never reach the board later.

The library's bounds are 1 s here (tests/network/CMakeLists.txt). While the
partition lasts, the kernel retransmits an unacknowledged frame at about 0.2,
0.6, 1.4, 3.0, 6.2 and 12.6 s after it was sent; a connection closed in the
ordinary way keeps doing so after the close, and its frame lands once the
network heals. A connection closed abortively drops it.
"""
from __future__ import annotations

import errno
import time

import boardlink
import pytest

REGISTER = 500
PARTITION_SECONDS = 4.0
WATCH_SECONDS = 10.0



def test_a_write_that_failed_in_a_partition_never_lands_after_the_heal(client):
    network = client
    sim = network.start_boardsim(1)
    with boardlink.connect(*sim.endpoints[0]) as board:
        board.write_register(REGISTER, 0x0000)
        network.partition()
        cut = time.monotonic()
        with pytest.raises(boardlink.BoardError) as failed:
            board.write_register(REGISTER, 0x1111)
        assert failed.value.errno == errno.ETIMEDOUT
        time.sleep(max(0.0, cut + PARTITION_SECONDS - time.monotonic()))
        network.heal()
        healed = time.monotonic()

        board.write_register(REGISTER, 0x2222)  # connects again, and succeeds
        seen = {}
        while time.monotonic() < healed + WATCH_SECONDS:
            seen.setdefault(board.read_register(REGISTER), round(time.monotonic() - cut, 1))
            time.sleep(0.05)
    with network.board_control(sim) as control:
        held = control.read_register(0, REGISTER)
    assert list(seen) == [0x2222] and held == 0x2222, (
        f"values read after the heal, with the first time each was seen (s after the partition began): "
        f"{ {hex(v): t for v, t in seen.items()} }; the board holds {held:#06x}")
