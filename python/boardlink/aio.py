"""Boards from asyncio: the synchronous API's calls, awaitable.

    import boardlink.aio

    async def main() -> None:
        async with boardlink.aio.connect("127.0.0.1:5000") as board:
            await board.select_supply(1)
            print((await board.readings()).vcc_volts)
        async with boardlink.aio.connect_many(["127.0.0.1:5000-5007"]) as fleet:
            print(await fleet.readings(deadline=1.0))

Every call runs the synchronous call on a bounded pool of threads shared by
the process (at most POOL_THREADS at once), so the event loop never waits on
a board: behaviour, results and errors are the synchronous API's. Calls on
one board run one after another. A call that is cancelled (by
asyncio.wait_for, a task's cancel(), ...) cannot be stopped inside the
library: it finishes in the background, its result dropped, and the board's
next call starts only once it has, so the link stays in step with the board.
"""
from __future__ import annotations

import asyncio
import functools
import threading
from concurrent.futures import ThreadPoolExecutor
from ipaddress import IPv4Address
from typing import (Any, Callable, Dict, Generator, Generic, Iterable, List, Mapping, Optional, Tuple,
                    TypeVar, Union)

from ._board import Address, Board, Readings, SupplySelection, connect as _connect_board
from ._errors import BoardError
from ._fleet import BoardName, Fleet, connect_many as _connect_fleet
from ._module import Module, ModuleDiagnostics

__all__ = ["POOL_THREADS", "AsyncBoard", "AsyncFleet", "connect", "connect_many"]

#: The most calls that run at once over every board and fleet of the process.
POOL_THREADS = 64

Result = TypeVar("Result")
Opened = TypeVar("Opened", "AsyncBoard", "AsyncFleet")

_pool: Optional[ThreadPoolExecutor] = None
_pool_lock = threading.Lock()


def _threads() -> ThreadPoolExecutor:
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = ThreadPoolExecutor(max_workers=POOL_THREADS, thread_name_prefix="boardlink-aio")
        return _pool


def _retrieved(future: "asyncio.Future[Any]") -> None:
    """Marks a dropped call's outcome as seen, so that asyncio does not warn of an exception never retrieved."""
    if not future.cancelled():
        future.exception()


def _close_dropped(future: "asyncio.Future[Any]") -> None:
    if not future.cancelled() and future.exception() is None:
        _threads().submit(future.result().close_now)


class _InTurn:
    """Runs one synchronous call at a time on the pool, a cancelled one to its end before the next."""

    def __init__(self) -> None:
        self._lock: Optional[asyncio.Lock] = None  # made in the loop that first uses it
        self._running: "Optional[asyncio.Future[Any]]" = None

    async def run(self, function: Callable[..., Result], *arguments: Any) -> Result:
        if self._lock is None:
            self._lock = asyncio.Lock()
        async with self._lock:
            if self._running is not None and not self._running.done():
                await asyncio.wait([self._running])  # a cancelled call, still running in its thread
            future = asyncio.get_running_loop().run_in_executor(_threads(), functools.partial(function, *arguments))
            future.add_done_callback(_retrieved)
            self._running = future
            # shield: cancelling the caller leaves the call running, and the next one waits for it above.
            result: Result = await asyncio.shield(future)
            return result


class AsyncBoard:
    """One board, its calls awaitable; made by boardlink.aio.connect(). ``async with`` closes it.

    Methods are Board's, with the same arguments, results and errors;
    ``call(function)`` runs function(board) for anything else.
    """

    def __init__(self, board: Board) -> None:
        self._board = board
        self._turn = _InTurn()

    @property
    def board(self) -> Board:
        """The synchronous Board underneath."""
        return self._board

    @property
    def host(self) -> str:
        return self._board.host

    @property
    def port(self) -> int:
        return self._board.port

    @property
    def link(self) -> int:
        return self._board.link

    @property
    def closed(self) -> bool:
        return self._board.closed

    def __repr__(self) -> str:
        return f"<boardlink.aio.AsyncBoard {self._board.host}:{self._board.port} on link {self._board.link}>"

    async def __aenter__(self) -> "AsyncBoard":
        return self

    async def __aexit__(self, *exception: object) -> None:
        await self.close()

    async def call(self, function: Callable[[Board], Result]) -> Result:
        """function(board) on the pool, in turn with the board's other calls."""
        return await self._turn.run(function, self._board)

    async def close(self) -> None:
        """Closes the board once its calls, a cancelled one too, have ended."""
        await self._turn.run(self._board.close)

    def close_now(self) -> None:
        """Closes the board from a thread, waiting for a call in progress (as Board.close)."""
        self._board.close()

    async def set_time_limits(self, connect: Optional[float] = None, reply: Optional[float] = None) -> None:
        await self._turn.run(self._board.set_time_limits, connect, reply)

    async def read_register(self, register: int, bank: int = 0) -> int:
        return await self._turn.run(self._board.read_register, register, bank)

    async def write_register(self, register: int, value: int, bank: int = 0) -> None:
        await self._turn.run(self._board.write_register, register, value, bank)

    async def set_supply(self, value: int, bank: int = 0) -> None:
        await self._turn.run(self._board.set_supply, value, bank)

    async def set_supply_volts(self, volts: float, bank: int = 0) -> None:
        await self._turn.run(self._board.set_supply_volts, volts, bank)

    async def select_supply(self, selection: SupplySelection, bank: int = 0) -> None:
        await self._turn.run(self._board.select_supply, selection, bank)

    async def set_noise_amplitude(self, amplitude: int, bank: int = 0) -> None:
        await self._turn.run(self._board.set_noise_amplitude, amplitude, bank)

    async def set_noise_frequency(self, frequency: int, bank: int = 0) -> None:
        await self._turn.run(self._board.set_noise_frequency, frequency, bank)

    async def read_port_register(self, bank: int = 0) -> int:
        return await self._turn.run(self._board.read_port_register, bank)

    async def write_port_register(self, value: int, bank: int = 0) -> None:
        await self._turn.run(self._board.write_port_register, value, bank)

    async def readings(self, bank: int = 0) -> Readings:
        return await self._turn.run(self._board.readings, bank)

    async def eeprom_read(self, address: int, count: int, bank: int = 0) -> bytes:
        return await self._turn.run(self._board.eeprom_read, address, count, bank)

    async def eeprom_write(self, address: int, data: Union[bytes, bytearray, memoryview], bank: int = 0) -> None:
        await self._turn.run(self._board.eeprom_write, address, data, bank)

    async def i2c_read(self, device: int, offset: int, count: int, first_flag: int = 1, last_flag: int = 1) -> bytes:
        return await self._turn.run(self._board.i2c_read, device, offset, count, first_flag, last_flag)

    async def i2c_write(self, device: int, offset: int, data: Union[bytes, bytearray, memoryview],
                        first_flag: int = 1, last_flag: int = 1) -> None:
        await self._turn.run(self._board.i2c_write, device, offset, data, first_flag, last_flag)

    async def module(self) -> Module:
        return await self._turn.run(self._board.module)

    async def module_diagnostics(self) -> ModuleDiagnostics:
        return await self._turn.run(self._board.module_diagnostics)

    async def network(self) -> Tuple[IPv4Address, IPv4Address, IPv4Address]:
        """The board's own (address, mask, gateway)."""
        return await self._turn.run(lambda board: (board.address, board.mask, board.gateway), self._board)


class AsyncFleet:
    """Boards driven at once, made by boardlink.aio.connect_many(); ``async with`` closes every link.

    Results are the synchronous Fleet's: a dict by each board's NAME or
    HOST:PORT to what its call gave or its BoardError; deadline as Fleet.map's.
    """

    def __init__(self, fleet: Fleet) -> None:
        self._fleet = fleet
        self._turn = _InTurn()
        self._boards: Dict[str, AsyncBoard] = {}

    @property
    def fleet(self) -> Fleet:
        """The synchronous Fleet underneath."""
        return self._fleet

    @property
    def boards(self) -> List[str]:
        return self._fleet.boards

    def __len__(self) -> int:
        return len(self._fleet)

    def __repr__(self) -> str:
        return f"<boardlink.aio.AsyncFleet of {len(self._fleet)} boards>"

    async def __aenter__(self) -> "AsyncFleet":
        return self

    async def __aexit__(self, *exception: object) -> None:
        await self.close()

    async def board(self, board: str) -> AsyncBoard:
        """One board of the fleet by its key, connected; raises its connect's BoardError."""
        found = await self._turn.run(self._fleet.board, board)
        if board not in self._boards or self._boards[board].board is not found:
            self._boards[board] = AsyncBoard(found)
        return self._boards[board]

    async def map(self, function: Callable[[Board], Result],
                  deadline: Optional[float] = None) -> Dict[str, Union[Result, BoardError]]:
        """function(board) on every board at once, as Fleet.map()."""
        return await self._turn.run(self._fleet.map, function, deadline)

    async def readings(self, bank: int = 0, deadline: Optional[float] = None) -> Dict[str, Union[Readings, BoardError]]:
        return await self._turn.run(self._fleet.readings, bank, deadline)

    async def close(self) -> None:
        await self._turn.run(self._fleet.close)

    def close_now(self) -> None:
        """Closes every link from a thread, waiting for calls under way (as Fleet.close)."""
        self._fleet.close()


class _Opening(Generic[Opened]):
    """What connect() and connect_many() return: awaited, the board or fleet; in ``async with``, closed after."""

    def __init__(self, open_: Callable[[], Opened]) -> None:
        self._open: Callable[[], Opened] = open_
        self._opened: Optional[Opened] = None

    def __await__(self) -> Generator[Any, None, Opened]:
        return self._start().__await__()

    async def _start(self) -> Opened:
        # Connecting blocks too: it runs on the pool like every call.
        future = asyncio.get_running_loop().run_in_executor(_threads(), self._open)
        try:
            opened: Opened = await asyncio.shield(future)
        except asyncio.CancelledError:
            future.add_done_callback(_close_dropped)  # the connect goes on: what it opens is closed
            raise
        return opened

    async def __aenter__(self) -> Opened:
        self._opened = await self._start()
        return self._opened

    async def __aexit__(self, *exception: object) -> None:
        if self._opened is not None:
            await self._opened.close()


def connect(host: Address, port: Optional[int] = None, link: Optional[int] = None, *,
            connect_timeout: Optional[float] = None, reply_timeout: Optional[float] = None) -> _Opening[AsyncBoard]:
    """boardlink.connect(), awaitable: ``board = await connect(...)`` or ``async with connect(...) as board``."""
    def opened() -> AsyncBoard:
        if port is None:
            if not isinstance(host, str):
                raise TypeError(f"connect takes a host and a port, or 'HOST:PORT', not {host!r}")
            return AsyncBoard(_connect_board(host, link=link, connect_timeout=connect_timeout,
                                             reply_timeout=reply_timeout))
        return AsyncBoard(_connect_board(host, port, link, connect_timeout=connect_timeout,
                                         reply_timeout=reply_timeout))
    return _Opening(opened)


def connect_many(boards: Union[Iterable[BoardName], Mapping[str, Union[str, Tuple[Address, int]]]],
                 jobs: Optional[int] = None, *, connect_timeout: Optional[float] = None,
                 reply_timeout: Optional[float] = None) -> _Opening[AsyncFleet]:
    """boardlink.connect_many(), awaitable: ``async with connect_many([...]) as fleet``."""
    listed = boards if isinstance(boards, Mapping) else list(boards)  # read now, in the caller's thread
    return _Opening(lambda: AsyncFleet(_connect_fleet(listed, jobs, connect_timeout=connect_timeout,
                                                      reply_timeout=reply_timeout)))

