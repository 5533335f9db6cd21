"""A user's script with each form that the package's types must take under mypy --strict (never run)."""
import asyncio
from typing import Dict, List, Union

import boardlink
import boardlink.aio
from boardlink.testing import Boards

entries: List[boardlink.BoardEntry] = boardlink.read_boards_file("rack.txt")
parsed = boardlink.parse_boards_file(b"127.0.0.1:5000 slot-1\n", "inline")
names: List[str] = [entry.label for entry in entries + parsed]

with boardlink.connect("127.0.0.1:5000") as board:
    board.select_supply(2)
    count: int = board.readings().current_raw + board.readings().temperature_raw

with boardlink.connect_many({"left": "127.0.0.1:5000", "right": ("127.0.0.1", 5001)}) as fleet:
    results: Dict[str, Union[boardlink.Readings, boardlink.BoardError]] = fleet.readings()
with boardlink.connect_many(["127.0.0.1:5000-5003", "127.0.0.2:9"] ) as ranged:
    ports: Dict[str, Union[int, boardlink.BoardError]] = ranged.map(lambda each: each.port)

try:
    boardlink.connect("no-such-host", 5000)
except OSError as error:
    print(error.errno)


async def main() -> int:
    async with boardlink.aio.connect("127.0.0.1", 5000) as one:
        await one.select_supply(1)
        value: int = await one.read_register(39)
    async with boardlink.aio.connect_many(entries) as many:
        found: Dict[str, Union[boardlink.Readings, boardlink.BoardError]] = await many.readings(deadline=1.0)
        board_of_many: boardlink.aio.AsyncBoard = await many.board("slot-1")
    other = await boardlink.aio.connect("127.0.0.1:5001")
    await other.close()
    return value + len(found) + board_of_many.port


def test_with_boards(boards: Boards) -> None:
    assert not boards.real or boards.boardsim is None
    for each in boards:
        each.select_supply(0)


asyncio.run(main())
