"""Partitions and resets between a client and boardsim, from several threads.

The library's bounds are 1 s each here (tests/network/CMakeLists.txt), so a
call that reconnects and exchanges one frame waits at most 3 s.
"""
from __future__ import annotations

import errno
import threading
import time

import boardlink
import pytest

from conftest import mark_healed, run_workload

BOUND = 1.0
LONGEST_CALL = 3 * BOUND + 0.5  # a reconnect, the send and the reply, and some slack for a busy machine
THREADS = 8


def test_a_partition_amid_reads_and_writes_of_several_threads(client):
    sim = client.start_boardsim(THREADS)
    healed = threading.Event()

    def faults() -> None:
        time.sleep(2)
        client.partition()
        time.sleep(4)
        client.heal()
        mark_healed(healed)

    figures = run_workload(sim.endpoints, 12, healed, faults)
    print(f"partition of 4 s, {THREADS} threads: {figures}")
    assert not figures.wrong, figures.wrong[:10]
    assert figures.failed > 0, "the partition failed no call"
    assert set(figures.failures) <= {"ETIMEDOUT"}, figures.failures
    assert figures.longest <= LONGEST_CALL, figures
    assert len(figures.recovered_after) == THREADS, "a link did not recover after the heal"
    assert max(figures.recovered_after) <= LONGEST_CALL, figures


def test_resets_fail_calls_at_once_and_links_recover_after(client):
    sim = client.start_boardsim(THREADS)
    healed = threading.Event()

    def faults() -> None:
        time.sleep(1)
        client.reset_connections()
        time.sleep(2)
        client.heal()
        mark_healed(healed)

    figures = run_workload(sim.endpoints, 6, healed, faults)
    print(f"resets for 2 s, {THREADS} threads: {figures}")
    assert not figures.wrong, figures.wrong[:10]
    assert figures.failed > 0, "the resets failed no call"
    # A reset connection fails the call; reconnecting meets a reset too (refused).
    assert set(figures.failures) <= {"ECONNRESET", "ECONNREFUSED"}, figures.failures
    assert figures.longest <= BOUND, figures
    assert len(figures.recovered_after) == THREADS, "a link did not recover after the heal"


def board_connections(network, sim) -> int:
    port = sim.endpoints[0][1]
    return network.established(network.board, f"( sport = :{port} )")


# Behind a partition the client's resets never arrive: idle connections, and
# those whose reply the client never acknowledged, stay open on the board
# unless keep-alive (and its user timeout) gives them up.
@pytest.mark.parametrize("keepalive, freed", [("2,1,2", True), ("off", False)], ids=["keepalive", "off"])
def test_boardsim_frees_the_connections_of_a_client_gone_behind_a_partition(client, keepalive, freed):
    sim = client.start_boardsim(1, ["--keepalive", keepalive])
    boards = [boardlink.connect(*sim.endpoints[0]) for _ in range(8)]
    try:
        for board in boards:
            board.read_register(500)
        assert board_connections(client, sim) == 8

        client.partition(to_board=False)  # the board takes the frames; its replies are lost
        threads = [threading.Thread(target=lambda b=board: pytest.raises(boardlink.BoardError, b.read_register, 500))
                   for board in boards[4:]]
        for thread in threads:
            thread.start()
        time.sleep(0.3)
        client.partition(from_board=False)  # now both ways: the resets of the failed links are lost too
        for thread in threads:
            thread.join()
        gone = time.monotonic()
        # Keep-alive of 2 s idle and 2 probes 1 s apart: 4 s, and as long for an unacknowledged reply.
        while time.monotonic() < gone + 8 and board_connections(client, sim) > 0:
            time.sleep(0.2)
        left = board_connections(client, sim)
        print(f"--keepalive {keepalive}: {left} of 8 connections left on the board "
              f"{time.monotonic() - gone:.1f} s after the client's links failed")
        assert (left == 0) == freed, left
    finally:
        for board in boards:
            board.close()


# What keep-alive in the library would have to improve on: an idle link whose
# board restarted behind a partition fails its first call after the heal at
# once (the board answers the frame with a reset) and works from the next
# call; an idle link whose board did not restart goes on as if nothing
# happened, where keep-alive shorter than the partition would have broken it.
@pytest.mark.parametrize("restart", [True, False], ids=["board-restarted", "board-kept"])
def test_an_idle_link_after_a_partition(client, restart):
    sim = client.start_boardsim(1)
    host, port = sim.endpoints[0]
    with boardlink.connect(host, port) as board:
        board.write_register(500, 0x1234)
        client.partition()
        if restart:
            sim.stop()
            sim = client.start_boardsim(1, ["--port", str(port)])
        time.sleep(6)
        client.heal()
        start = time.monotonic()
        if restart:
            with pytest.raises(boardlink.BoardError) as failed:
                board.read_register(500)
            took = time.monotonic() - start
            assert failed.value.errno == errno.ECONNRESET
            assert board.read_register(500) == 0, "the restarted board starts with its registers at 0"
        else:
            assert board.read_register(500) == 0x1234
            took = time.monotonic() - start
        print(f"{'restarted' if restart else 'kept'} board: the first call after the heal took {took * 1000:.1f} ms")
        assert took < BOUND
