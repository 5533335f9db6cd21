"""Link numbers: free link selection, the 1024-link limit, releasing links; several boards driven from threads."""
from __future__ import annotations

import errno
import gc
import os
import threading
import time
from typing import List

import pytest

import boardlink
from boardlink.testing import BoardsimFactory


def test_the_lowest_free_link_is_taken_and_closing_frees_it(boardsim: BoardsimFactory) -> None:
    host, port = boardsim().endpoints[0]
    with boardlink.connect(host, port) as first, boardlink.connect(host, port) as second:
        assert (first.link, second.link) == (0, 1)
        first.close()
        with boardlink.connect(host, port) as third:
            assert third.link == 0
    with boardlink.connect(host, port, link=700) as chosen:
        assert chosen.link == 700
        with pytest.raises(ValueError, match="link 700 is in use"):
            boardlink.connect(host, port, link=700)
        chosen.write_register(100, 7)
    with boardlink.connect(host, port) as after:
        assert after.link == 0


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_a_failed_connect_frees_its_link_and_its_socket(refusing_port: int) -> None:
    port = refusing_port
    before = open_descriptors()
    for _ in range(2):
        with pytest.raises(boardlink.BoardError):
            boardlink.connect("127.0.0.1", port, link=5)
    assert open_descriptors() == before


def test_closing_closes_the_socket(boardsim: BoardsimFactory) -> None:
    host, port = boardsim().endpoints[0]
    before = open_descriptors()
    with boardlink.connect(host, port):
        assert open_descriptors() == before + 1
    assert open_descriptors() == before


def test_a_dropped_board_warns_and_frees_its_link(boardsim: BoardsimFactory) -> None:
    host, port = boardsim().endpoints[0]
    board = boardlink.connect(host, port, link=9)
    with pytest.warns(ResourceWarning, match="unclosed"):
        del board
        gc.collect()
    with boardlink.connect(host, port, link=9) as again:  # replaces the dropped board's socket
        again.write_register(100, 1)
        assert again.read_register(100) == 1


def test_all_1024_links_and_no_more(boardsim: BoardsimFactory) -> None:
    host, port = boardsim().endpoints[0]
    boards = [boardlink.connect(host, port) for _ in range(boardlink.MAX_LINKS)]
    try:
        assert [board.link for board in boards] == list(range(boardlink.MAX_LINKS))
        with pytest.raises(boardlink.BoardError) as caught:
            boardlink.connect(host, port)
        assert caught.value.errno == errno.EMFILE
        assert str(caught.value) == f"connect to {host}:{port}: all 1024 links are in use"
        boards[517].close()
        boards[517] = boardlink.connect(host, port)
        assert boards[517].link == 517
        boards[1023].write_register(100, 1023)
        assert boards[1023].read_register(100) == 1023
    finally:
        for board in boards:
            board.close()


def test_threads_drive_several_boards_at_once(boardsim: BoardsimFactory) -> None:
    # The library shares one command frame among all links: the threads'
    # frames must not mix, or the data would not match.
    count = 6
    endpoints = boardsim(count).endpoints
    failures: List[str] = []
    start = threading.Barrier(count)

    def drive(index: int, host: str, port: int) -> None:
        try:
            with boardlink.connect(host, port) as board:
                start.wait()
                for round_number in range(40):
                    pattern = bytes((index * 37 + round_number + position) % 256 for position in range(100))
                    board.write_register(200, index << 8 | round_number)
                    board.i2c_write(0xA0, 0, pattern)
                    board.eeprom_write(index * 16, pattern[:3])
                    if board.read_register(200) != index << 8 | round_number:
                        failures.append(f"board {index}: register in round {round_number}")
                    if board.i2c_read(0xA0, 0, 100) != pattern:
                        failures.append(f"board {index}: I2C in round {round_number}")
                    if board.eeprom_read(index * 16, 3) != pattern[:3]:
                        failures.append(f"board {index}: EEPROM in round {round_number}")
        except Exception as error:  # reported below, with the thread's board
            failures.append(f"board {index}: {error!r}")

    threads = [threading.Thread(target=drive, args=(index, *endpoint)) for index, endpoint in enumerate(endpoints)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
        assert not thread.is_alive()
    assert failures == []


def test_a_silent_board_holds_up_only_the_thread_that_waits_on_it(boardsim: BoardsimFactory) -> None:
    endpoints = boardsim(3, options=["--fault", "2:silent"]).endpoints
    boards = [boardlink.connect(host, port) for host, port in endpoints]
    healthy, silent = boards[:2], boards[2]
    outcome: List[Any] = []

    def wait_on_silence() -> None:
        start = time.monotonic()
        try:
            silent.read_register(39)
        except boardlink.BoardError as error:
            outcome.append((error.errno, time.monotonic() - start))

    def drive(board: boardlink.Board, index: int) -> None:
        for round_number in range(100):
            board.write_register(300, index << 8 | round_number)
            if board.read_register(300) != index << 8 | round_number:
                outcome.append(f"board {index}: register in round {round_number}")

    try:
        waiting = threading.Thread(target=wait_on_silence)
        waiting.start()
        time.sleep(0.2)  # the silent board's read is in its wait
        drivers = [threading.Thread(target=drive, args=(board, index)) for index, board in enumerate(healthy)]
        for driver in drivers:
            driver.start()
        for driver in drivers:
            driver.join(10)
        # 400 calls take milliseconds; the silent read waits 3 s.
        assert waiting.is_alive(), "the healthy boards' calls waited for the silent board"
        waiting.join(10)
        assert len(outcome) == 1, outcome
        cause, waited = outcome[0]
        assert cause == errno.ETIMEDOUT and waited >= 2.9
    finally:
        for board in boards:
            board.close()
