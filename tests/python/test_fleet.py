"""connect_many() and Fleet: many boards at once, one that fails never stopping the rest."""
from __future__ import annotations

import errno
import socket
import threading
import time
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterator, List

import pytest

import boardlink

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory

FRAME_SIZE = 256
REPLY_BOUND_SECONDS = 3.0


def texts(endpoints: List[Any]) -> List[str]:
    return [f"{host}:{port}" for host, port in endpoints]


def test_one_silent_board_among_eight_costs_one_reply_bound(boardsim: BoardsimFactory) -> None:
    boards = boardsim(8, options=["--fault", "5:silent"]).addresses
    with boardlink.connect_many(boards) as fleet:
        assert fleet.boards == boards
        fleet.map(lambda board: board.select_supply(1))
        started = time.monotonic()
        readings = fleet.readings()
        elapsed = time.monotonic() - started
    assert fleet.closed
    assert list(readings) == boards
    silent = readings[boards[5]]
    assert isinstance(silent, boardlink.BoardError)
    assert silent.errno == errno.ETIMEDOUT
    assert str(silent) == f"read VCC on {boards[5]}: timed out (no reply within 3 s)"
    for board in boards[:5] + boards[6:]:
        answered = readings[board]
        assert isinstance(answered, boardlink.Readings), board
        assert answered.vcc_volts == pytest.approx(3.30, abs=1 / 256)
        assert answered.current_raw > 0
    # The seven others were read while the silent one was waited for: one
    # bound in all, with room for a loaded machine, never one per board.
    assert elapsed < 2 * REPLY_BOUND_SECONDS


@pytest.fixture
def late_listener() -> Iterator[socket.socket]:
    """A loopback socket, bound and not listening (so connections are refused) until the test calls listen()."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        yield listener


def answer_every_frame(listener: socket.socket) -> threading.Thread:
    """Answers each frame of one connection with 255 zero bytes, as a board with every register 0 would."""

    def serve() -> None:
        connection, _ = listener.accept()
        with connection:
            pending = b""
            while True:
                received = connection.recv(4096)
                if not received:
                    return
                pending += received
                while len(pending) >= FRAME_SIZE:
                    pending = pending[FRAME_SIZE:]
                    connection.sendall(bytes(255))

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return thread


def test_a_board_that_cannot_be_reached_stays_in_the_fleet_until_it_answers(
        boardsim: BoardsimFactory, late_listener: socket.socket) -> None:
    good = boardsim().addresses[0]
    late = f"127.0.0.1:{late_listener.getsockname()[1]}"
    with boardlink.connect_many([good, ("127.0.0.1", late_listener.getsockname()[1])]) as fleet:
        assert fleet.boards == [good, late]
        first = fleet.readings()
        assert isinstance(first[good], boardlink.Readings)
        refused = first[late]
        assert isinstance(refused, boardlink.BoardError)
        assert refused.errno == errno.ECONNREFUSED
        assert str(refused) == f"connect to {late}: connection refused"
        with pytest.raises(boardlink.BoardError, match="connection refused"):
            fleet.board(late)

        late_listener.listen(1)
        serving = answer_every_frame(late_listener)
        second = fleet.readings()
        assert isinstance(second[good], boardlink.Readings)
        assert second[late] == boardlink.Readings(*[0.0] * 9)
        assert fleet.board(late).port == late_listener.getsockname()[1]
    serving.join(10)
    assert not serving.is_alive(), "closing the fleet closes the late board's link too"


def test_map_runs_on_every_board_at_once_and_keeps_their_order(boardsim: BoardsimFactory) -> None:
    endpoints = boardsim(6).endpoints
    together = threading.Barrier(6, timeout=30)  # breaks unless all six calls are under way at once

    def meet(board: boardlink.Board) -> int:
        together.wait()
        board.write_register(100, board.port % 65536)
        return board.read_register(100)

    with boardlink.connect_many(reversed(endpoints)) as fleet:
        results = fleet.map(meet)
        assert list(results) == texts(list(reversed(endpoints)))
        assert list(results.values()) == [port for _, port in reversed(endpoints)]

        # jobs=2: two calls at a time, never more.
        with boardlink.connect_many(texts(endpoints), jobs=2) as pairs:
            two = threading.Barrier(2, timeout=30)
            lock = threading.Lock()
            active: List[int] = [0, 0]  # under way now, most at once

            def in_pairs(board: boardlink.Board) -> None:
                with lock:
                    active[0] += 1
                    active[1] = max(active)
                two.wait()
                with lock:
                    active[0] -= 1

            assert set(pairs.map(in_pairs).values()) == {None}
            assert active[1] == 2

        # Only a BoardError is a board's result; any other exception is the caller's.
        def broken(board: boardlink.Board) -> None:
            raise RuntimeError(f"a fault in the test's own code on {board.port}")

        with pytest.raises(RuntimeError, match="a fault in the test's own code"):
            fleet.map(broken)
        assert all(isinstance(value, boardlink.Readings) for value in fleet.readings().values())
    with pytest.raises(ValueError, match="closed"):
        fleet.readings()


@pytest.mark.parametrize("boards, error, message", [
    ([], ValueError, "at least one board"),
    (["127.0.0.1"], ValueError, "'127.0.0.1' is not HOST:PORT"),
    (["127.0.0.1:"], ValueError, "'127.0.0.1:' is not HOST:PORT"),
    (["127.0.0.1:70000"], ValueError, "PORT 1 to 65535"),
    ([("127.0.0.1", "5000")], TypeError, "port must be an integer"),
    ([5000], TypeError, "'HOST:PORT' str, a \\(host, port\\) pair or a BoardEntry"),
    (["bad name!:5000"], ValueError, "host name"),
    (["127.0.0.1:5000", ("127.0.0.1", 5000)], ValueError, "named twice"),
    ([f"127.0.0.1:{port}" for port in range(1, 1026)], ValueError, "1025 boards named"),
])
def test_bad_boards_are_refused_before_anything_is_connected(boards: List[Any], error: type,
                                                             message: str) -> None:
    with pytest.raises(error, match=message):
        boardlink.connect_many(boards)


def test_readings_with_a_deadline_report_a_late_board_then_busy_while_the_others_keep_time(
        boardsim: BoardsimFactory) -> None:
    """Eight boards: one answers each read 800 ms late (nine reads: 7.2 s), one is silent with its own 300 ms."""
    boards = boardsim(8, options=["--fault", "3:delay=800", "--fault", "6:silent"]).addresses
    late, silent = boards[3], boards[6]
    deadline, margin = 1.0, 1.0
    with boardlink.connect_many(boards) as fleet:
        fleet.board(silent).set_time_limits(reply=0.3)
        rounds = []
        for _ in range(3):
            started = time.monotonic()
            rounds.append(fleet.readings(deadline=deadline))
            assert time.monotonic() - started < deadline + margin, "a round waited past its deadline"
        # map() takes the same deadline, and keeps the late board busy while its reads go on.
        assert fleet.map(lambda board: board.port, deadline=deadline)[late].errno == errno.EBUSY
        assert fleet.map(lambda board: board.port)[boards[0]] == int(boards[0].rsplit(":", 1)[1])
        with pytest.raises(ValueError):
            fleet.readings(deadline=0)
    for index, readings in enumerate(rounds):
        assert list(readings) == boards
        assert isinstance(readings[late], boardlink.BoardError)
        assert readings[late].errno == (errno.ETIMEDOUT if index == 0 else errno.EBUSY)
        assert str(readings[late]).startswith(f"call on {late}: " + ("late: " if index == 0 else "still busy"))
        assert isinstance(readings[silent], boardlink.BoardError)
        assert str(readings[silent]) == f"read VCC on {silent}: timed out (no reply within 0.3 s)"
        for board in set(boards) - {late, silent}:
            assert isinstance(readings[board], boardlink.Readings), (index, board, readings[board])


def test_a_plan_runs_over_a_fleet_by_its_boards_names(boardsim: BoardsimFactory, tmp_path: Path) -> None:
    from boardlink import qualify
    addresses = boardsim(2).addresses
    plan = tmp_path / "plan.toml"
    plan.write_text('[[step]]\nname = "off"\nsupply = "off"\nsamples = 1\n')
    with boardlink.connect_many({"left": addresses[0], "right": addresses[1]}) as fleet:
        results = qualify.run(plan, fleet)  # the boardctl that BOARDLINK_BOARDCTL names
    assert [(board.name, board.board, board.passed) for board in results.boards] == \
        [("left", addresses[0], True), ("right", addresses[1], True)]
