"""boardlink.aio: the synchronous calls awaited, bounded when a board is silent, and cancellation."""
from __future__ import annotations

import asyncio
import errno
import threading
import time
from typing import Any, Dict, List

import pytest

import boardlink
import boardlink.aio
from boardlink.testing import BoardsimFactory


def test_eight_boards_with_one_silent_fail_only_that_one(boardsim: BoardsimFactory) -> None:
    sim = boardsim(boards=8)
    sim.control.set_faults(5, silent=True)

    async def each_board() -> List[Any]:
        boards = [await boardlink.aio.connect(address, reply_timeout=0.3) for address in sim.addresses]
        try:
            return await asyncio.gather(*(board.readings() for board in boards), return_exceptions=True)
        finally:
            await asyncio.gather(*(board.close() for board in boards))

    async def as_a_fleet() -> Dict[str, Any]:
        async with boardlink.aio.connect_many(sim.addresses) as fleet:
            return await fleet.readings(deadline=2.0)

    results = asyncio.run(each_board())
    assert [type(result) for result in results] == [boardlink.Readings] * 5 + [boardlink.BoardError] + \
        [boardlink.Readings] * 2
    assert results[5].errno == errno.ETIMEDOUT and "no reply within 0.3 s" in str(results[5])
    by_board = asyncio.run(as_a_fleet())
    assert list(by_board) == sim.addresses
    late = sim.addresses[5]
    failure = by_board[late]
    assert isinstance(failure, boardlink.BoardError) and failure.errno == errno.ETIMEDOUT
    assert all(isinstance(by_board[address], boardlink.Readings) for address in sim.addresses if address != late)


def test_a_cancelled_call_ends_before_the_board_takes_another(boardsim: BoardsimFactory) -> None:
    sim = boardsim()
    release = threading.Event()
    order: List[str] = []

    def slow(board: boardlink.Board) -> None:
        order.append("slow starts")
        release.wait(10)
        order.append("slow ends")

    def next_call(board: boardlink.Board) -> int:
        order.append("next starts")
        return board.read_register(2)

    async def scenario() -> int:
        async with boardlink.aio.connect(sim.addresses[0]) as board:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(board.call(slow), 0.05)
            following = asyncio.create_task(board.call(next_call))
            await asyncio.sleep(0.1)
            assert order == ["slow starts"]  # the next call waits for the cancelled one
            release.set()
            return await following

    sim.control.write_register(0, 2, 0x0140)
    assert asyncio.run(scenario()) == 0x0140
    assert order == ["slow starts", "slow ends", "next starts"]


def test_a_silent_board_cancelled_stays_usable_for_the_next_call(boardsim: BoardsimFactory) -> None:
    sim = boardsim()

    async def scenario() -> int:
        async with boardlink.aio.connect(sim.addresses[0], reply_timeout=0.5) as board:
            sim.control.set_faults(0, silent=True)
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(board.read_register(39), 0.05)
            sim.control.clear_faults(0)
            return await board.read_register(2)  # after the cancelled read has timed out in its thread

    sim.control.write_register(0, 2, 0x5A5A)
    started = time.monotonic()
    assert asyncio.run(scenario()) == 0x5A5A
    assert time.monotonic() - started >= 0.5  # it did wait for the cancelled read's own time limit


def test_errors_are_the_synchronous_apis(refusing_port: int) -> None:
    async def scenario() -> None:
        with pytest.raises(boardlink.BoardError) as caught:
            await boardlink.aio.connect("127.0.0.1", refusing_port)
        assert caught.value.errno == errno.ECONNREFUSED
        with pytest.raises(ValueError):
            await boardlink.aio.connect_many(["127.0.0.1:9-8"])

    asyncio.run(scenario())
