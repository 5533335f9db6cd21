"""Many boards at once: connect_many() and Fleet."""
from __future__ import annotations

import errno
import math
import threading
from concurrent.futures import Future, ThreadPoolExecutor
from concurrent.futures import wait as wait_for
from typing import Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Tuple, TypeVar, Union

from ._board import MAX_LINKS, Address, Board, Readings, _connect, _whole
from ._boards_file import BoardEntry, _printable_name, is_dotted_quad, is_host_name, parse_board_list
from ._errors import BoardError
from ._native import milliseconds

#: With no jobs given, every board at once up to this many (as boardctl does).
DEFAULT_MOST_JOBS = 64

# A board as named by the caller: "HOST:PORT" (or a range "HOST:FIRST-LAST",
# or a comma list of them), a (host, port) pair, or a BoardEntry of a boards file.
BoardName = Union[str, Tuple[Address, int], BoardEntry]
Result = TypeVar("Result")


def _entries(board: object, name: Optional[str] = None) -> List[BoardEntry]:
    """The boards that one item of connect_many's boards names; ValueError or TypeError for anything else."""
    if isinstance(board, BoardEntry):
        return [board]
    if isinstance(board, str):
        found = parse_board_list(board)
        if name is not None and len(found) != 1:
            raise ValueError(f"name {name!r} is given to {len(found)} boards")
        return [BoardEntry(host, port, name) for host, port in found]
    if isinstance(board, tuple) and len(board) == 2:
        host = board[0] if isinstance(board[0], str) else str(board[0])
        return [BoardEntry(host, _whole("port", board[1], 1, 0xFFFF), name)]
    raise TypeError(f"board must be a 'HOST:PORT' str, a (host, port) pair or a BoardEntry, not {board!r}")


def _named(boards: Union[Iterable[BoardName], Mapping[str, Union[str, Tuple[Address, int]]]]) -> Dict[str, BoardEntry]:
    """Every board by the key of its results (its NAME, else HOST:PORT), in order; ValueError for two
    boards that would share a key or an address."""
    if isinstance(boards, Mapping):
        for name in boards:
            if not isinstance(name, str) or not name or _printable_name(name.encode("utf-8", "surrogatepass")) is None:
                raise ValueError(f"name {name!r} must be printable UTF-8 without control characters")
        entries = [entry for name, board in boards.items() for entry in _entries(board, name)]
    else:
        entries = [entry for board in boards for entry in _entries(board)]
    members: Dict[str, BoardEntry] = {}
    addresses = set()
    places: Dict[Tuple[str, int], str] = {}  # a dotted quad as the library takes it: 127.000.0.1 is 127.0.0.1
    for entry in entries:
        if not (is_dotted_quad(entry.host) or is_host_name(entry.host)):
            raise ValueError(f"host must be a dotted IPv4 address such as '192.168.1.10' or a host name, "
                             f"not {entry.host!r}")
        place = (".".join(str(int(field)) for field in entry.host.split(".")) if is_dotted_quad(entry.host)
                 else entry.host.lower(), entry.port)
        if place in places:
            earlier = places[place]
            raise ValueError(f"board {entry.address} is named twice" if earlier == entry.address
                             else f"board {entry.address} is the same board as {earlier}")
        places[place] = entry.address
        addresses.add(entry.address)
        if entry.label in members:
            raise ValueError(f"name {entry.label!r} is given to two boards")
        members[entry.label] = entry
    for entry in entries:
        if entry.name is not None and entry.name != entry.address and entry.name in addresses:
            raise ValueError(f"name {entry.name!r} is given to two boards")
    return members


class _Member:
    """One board of a fleet: its link once connected, else the BoardError of its last connect."""

    def __init__(self, entry: BoardEntry, connect_timeout: Optional[float] = None,
                 reply_timeout: Optional[float] = None) -> None:
        self.entry = entry
        own = None if entry.timeout_ms is None else entry.timeout_ms / 1000  # the file's limit holds over the call's
        self.connect_timeout = connect_timeout if own is None else own
        self.reply_timeout = reply_timeout if own is None else own
        self.board: Optional[Board] = None
        self.error: Optional[BoardError] = None
        self.lock = threading.Lock()  # one connect at a time, and none after close
        # The call that missed a deadline and still runs: no other call starts on the link until it ends.
        self.late: "Optional[Future[object]]" = None

    def connected(self) -> Board:
        """The board, connecting first if it is not; raises the BoardError of a connect that fails."""
        with self.lock:
            if self.board is None:
                try:
                    self.board = _connect(self.entry.host, self.entry.port, None, self.connect_timeout,
                                          self.reply_timeout, self.entry.source)
                    self.error = None
                except BoardError as error:
                    self.error = error
                    raise
            return self.board

    def close(self) -> None:
        with self.lock:
            if self.board is not None:
                self.board.close()


class Fleet:
    """Boards driven at once, made by connect_many(); a ``with`` block closes every link.

    Results come as a dict from each board, by its NAME or else as the text
    "HOST:PORT", in the order given, to what its call returned or to the
    BoardError it raised. A board that
    could not be connected stays in the fleet: each call tries to connect it
    again, and its result is the BoardError of that connect until it answers.
    """

    def __init__(self, members: Dict[str, _Member], jobs: int) -> None:
        self._members = members
        self._pool = ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="boardlink-fleet")
        self._closed = False

    @property
    def boards(self) -> List[str]:
        """Every board of the fleet by its key (NAME, else "HOST:PORT"), in the order given."""
        return list(self._members)

    @property
    def closed(self) -> bool:
        return self._closed

    def __len__(self) -> int:
        return len(self._members)

    def __iter__(self) -> Iterator[str]:
        return iter(self._members)

    def __repr__(self) -> str:
        state = ", closed" if self._closed else ""
        return f"<boardlink.Fleet of {len(self._members)} boards{state}>"

    def __enter__(self) -> "Fleet":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def board(self, board: str) -> Board:
        """The Board of one board of the fleet (its NAME or "HOST:PORT"), connected; raises its connect's BoardError."""
        if self._closed:
            raise ValueError("the fleet is closed")
        return self._members[board].connected()

    def map(self, function: Callable[[Board], Result],
            deadline: Optional[float] = None) -> Dict[str, Union[Result, BoardError]]:
        """Calls function(board) on every board at once and returns what each call gave, or its BoardError.

        With a deadline (seconds), returns by then: a board whose call is not
        done gives a BoardError with errno ETIMEDOUT that says it was late; its
        call goes on in the background, and what it gives is dropped. Until it
        ends, no other call starts on that board: later calls give a
        BoardError with errno EBUSY that says it is still busy. Any other
        exception that a call raises is raised here, once every call that
        ended in time has ended.
        """
        if self._closed:
            raise ValueError("the fleet is closed")
        if deadline is not None and (isinstance(deadline, bool) or not isinstance(deadline, (int, float))
                                     or not math.isfinite(deadline) or deadline <= 0):
            raise ValueError(f"deadline must be a number of seconds above 0, not {deadline!r}")

        def run(member: _Member) -> Union[Result, BoardError]:
            try:
                return function(member.connected())
            except BoardError as error:
                return error

        results: Dict[str, Union[Result, BoardError]] = {}
        futures: "Dict[str, Future[Union[Result, BoardError]]]" = {}
        for board, member in self._members.items():
            if member.late is not None and not member.late.done():
                results[board] = BoardError(errno.EBUSY, f"call on {board}",
                                            "still busy with a call that missed an earlier deadline")
                continue
            member.late = None
            futures[board] = self._pool.submit(run, member)
        wait_for(futures.values(), timeout=deadline)
        raised: Optional[BaseException] = None
        for board, future in futures.items():
            if not future.done():
                self._members[board].late = future  # type: ignore[assignment]
                results[board] = BoardError(errno.ETIMEDOUT, f"call on {board}",
                                            f"late: no result within the deadline of {deadline:g} s")
                continue
            try:
                results[board] = future.result()
            except Exception as error:  # raised below, once every call has ended
                raised = raised or error
        if raised is not None:
            raise raised
        return {board: results[board] for board in self._members}

    def readings(self, bank: int = 0, deadline: Optional[float] = None) -> Dict[str, Union[Readings, BoardError]]:
        """The nine monitors of every board, read at once: a dict from board to Readings or BoardError.

        deadline: as map()'s; a board that is late or still busy gives its BoardError.
        """
        return self.map(lambda board: board.readings(bank), deadline=deadline)

    def close(self) -> None:
        """Waits for calls under way, then closes every link. Closing again does nothing."""
        if self._closed:
            return
        self._closed = True
        self._pool.shutdown(wait=True)
        for member in self._members.values():
            member.close()


def connect_many(boards: Union[Iterable[BoardName], Mapping[str, Union[str, Tuple[Address, int]]]],
                 jobs: Optional[int] = None, *, connect_timeout: Optional[float] = None,
                 reply_timeout: Optional[float] = None) -> Fleet:
    """Connects to every board at once and returns them as a Fleet; use it in a ``with`` block.

    boards: "HOST:PORT" texts, port ranges ("127.0.0.1:21001-21004") and comma
    lists of them as boardctl's --board takes them, (host, port) pairs, the
    BoardEntry list of read_boards_file(), or a dict from NAME to "HOST:PORT".
    Results are keyed by each board's NAME, else by "HOST:PORT". jobs: how
    many boards are driven at once (default every board, up to 64).
    connect_timeout and reply_timeout: every board's own limits, in seconds,
    as connect() takes them (None keeps the process's); a boards file's
    timeout=MS holds over them for its board. A board that cannot be reached,
    or whose host name does not resolve, does not stop the rest: it stays in
    the fleet, its results being the BoardError of its connect. ValueError or
    TypeError, with nothing connected, for a board that is not HOST:PORT, one
    named twice, a NAME given twice, or more boards than the library's 1024
    links.
    """
    members = {key: _Member(entry, connect_timeout, reply_timeout) for key, entry in _named(boards).items()}
    if not members:
        raise ValueError("connect_many needs at least one board")
    if len(members) > MAX_LINKS:
        raise ValueError(f"{len(members)} boards named; the library has {MAX_LINKS} links")
    for name, seconds in (("connect_timeout", connect_timeout), ("reply_timeout", reply_timeout)):
        if seconds is not None:
            milliseconds(name, seconds)  # a bad limit is refused before any connect
    workers = min(len(members), DEFAULT_MOST_JOBS) if jobs is None else _whole("jobs", jobs, 1, MAX_LINKS)
    fleet = Fleet(members, workers)
    try:
        fleet.map(lambda board: None)  # connects every board at once
    except BaseException:
        fleet.close()
        raise
    return fleet
