"""Failures: BoardError with the library's errno and the operation's name; bad arguments refused before sending."""
from __future__ import annotations

import errno
import math
import pickle
import re
import socket
import time
from ipaddress import IPv4Address
from pathlib import Path
from typing import Any, Callable

import pytest

import boardlink
from boardlink import _errors, _native
from boardlink.testing import BoardsimFactory

FAILURE_CAUSES = Path(__file__).resolve().parents[2] / "src" / "platform" / "failure_causes.h"


def test_causes_have_the_words_of_the_librarys_table() -> None:
    rows = re.findall(r'CAUSE\(\w+, (E\w+), \w+, "([^"]+)"\)', FAILURE_CAUSES.read_text())
    assert len(rows) > 5
    assert {getattr(errno, name): words for name, words in rows} == _errors._CAUSES
    assert boardlink.BoardError(errno.ECONNRESET, "read VCC").strerror == "connection closed by the board"
    # Windows Sockets codes are taken back to errno for every cause the table names.
    assert sorted(_native._WINDOWS_SOCKETS_CAUSES.values()) == sorted(_errors._CAUSES)


def test_refused_connection(refusing_port: int) -> None:
    port = refusing_port
    with pytest.raises(boardlink.BoardError) as caught:
        boardlink.connect("127.0.0.1", port)
    assert caught.value.errno == errno.ECONNREFUSED
    assert str(caught.value) == f"connect to 127.0.0.1:{port}: connection refused"
    assert isinstance(caught.value, OSError)


def test_board_that_does_not_answer_times_out(boardsim: BoardsimFactory) -> None:
    host, port = boardsim(options=["--fault", "silent"]).endpoints[0]
    with boardlink.connect(host, port) as board:
        with pytest.raises(boardlink.BoardError) as caught:
            board.read_register(39)
    assert caught.value.errno == errno.ETIMEDOUT
    assert str(caught.value) == f"read register 39 on {host}:{port}: timed out (no reply within 3 s)"
    assert caught.value.operation == f"read register 39 on {host}:{port}"


def test_each_time_out_names_the_limit_that_ran_out() -> None:
    """A read that gets no reply names the reply limit; the next call connects again first, to a board that no
    longer accepts (its backlog is full), and names the connect limit."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        with boardlink.connect("127.0.0.1", port, connect_timeout=1, reply_timeout=0.3) as board:
            accepted, _ = listener.accept()
            with accepted, pytest.raises(boardlink.BoardError) as silent:
                board.read_register(39)
            assert str(silent.value) == f"read register 39 on 127.0.0.1:{port}: timed out (no reply within 0.3 s)"
            with socket.create_connection(("127.0.0.1", port)):  # fills the backlog, never accepted
                start = time.monotonic()
                with pytest.raises(boardlink.BoardError) as unaccepted:
                    board.read_register(39)
                elapsed = time.monotonic() - start
    assert unaccepted.value.errno == errno.ETIMEDOUT
    assert str(unaccepted.value) == f"read register 39 on 127.0.0.1:{port}: timed out (no connection within 1 s)"
    assert 1.0 <= elapsed < 3.0


def test_board_that_closes_the_connection(boardsim: BoardsimFactory) -> None:
    host, port = boardsim(options=["--fault", "close-after=2"]).endpoints[0]
    with boardlink.connect(host, port) as board:
        board.write_register(7, 1, bank=2)
        with pytest.raises(boardlink.BoardError) as caught:
            board.eeprom_read(0x0040, 4)  # the board closes after the address write
    assert caught.value.errno == errno.ECONNRESET
    assert str(caught.value) == f"read EEPROM byte 0x0040 on {host}:{port}: connection closed by the board"


def test_closed_board_refuses_every_call(board: boardlink.Board) -> None:
    board.close()
    board.close()  # closing twice does nothing
    assert board.closed
    with pytest.raises(boardlink.BoardError) as caught:
        board.readings()
    assert caught.value.errno == errno.ENOTCONN
    assert str(caught.value).endswith(": the board was closed")


def test_board_error_survives_pickling() -> None:
    error = boardlink.BoardError(errno.ETIMEDOUT, "read register 39 on 127.0.0.1:5000")
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.errno, str(copy)) == (boardlink.BoardError, errno.ETIMEDOUT, str(error))


# Calls with a bad argument, and the error each must raise without sending anything.
BAD_CALLS: list[tuple[str, Callable[[boardlink.Board], Any], type[Exception]]] = [
    ("register above 2047", lambda b: b.read_register(2048), ValueError),
    ("negative register", lambda b: b.read_register(-1), ValueError),
    ("register as float", lambda b: b.read_register(39.0), TypeError),
    ("register as bool", lambda b: b.read_register(True), TypeError),
    ("bank 16", lambda b: b.read_register(39, bank=16), ValueError),
    ("bank as str", lambda b: b.readings(bank="0"), TypeError),
    ("value above 16 bits", lambda b: b.write_register(100, 0x10000), ValueError),
    ("value as str", lambda b: b.write_register(100, "1"), TypeError),
    # set_supply takes units of 10 mV: 3.3 once set 3 (0.03 V) without a word.
    ("supply as float", lambda b: b.set_supply(3.3), TypeError),
    ("supply as a whole float", lambda b: b.set_supply(330.0), TypeError),
    ("supply -1", lambda b: b.set_supply(-1), ValueError),
    ("supply 65536", lambda b: b.set_supply(65536), ValueError),
    ("supply beyond a float", lambda b: b.set_supply(10 ** 400), ValueError),
    ("supply as str", lambda b: b.set_supply("330"), TypeError),
    ("supply volts NaN", lambda b: b.set_supply_volts(math.nan), ValueError),
    ("supply volts infinite", lambda b: b.set_supply_volts(math.inf), ValueError),
    ("supply volts negative", lambda b: b.set_supply_volts(-0.01), ValueError),
    ("supply volts above 655.35", lambda b: b.set_supply_volts(655.36), ValueError),
    ("supply volts as str", lambda b: b.set_supply_volts("3.3"), TypeError),
    ("supply volts as bool", lambda b: b.set_supply_volts(True), TypeError),
    ("supply selection 3", lambda b: b.select_supply(3), ValueError),
    ("noise amplitude above 16 bits", lambda b: b.set_noise_amplitude(0x10000), ValueError),
    ("noise frequency above 32 bits", lambda b: b.set_noise_frequency(2 ** 32), ValueError),
    ("port register above 16 bits", lambda b: b.write_port_register(70000), ValueError),
    ("EEPROM read past the end", lambda b: b.eeprom_read(0xFFFF, 2), ValueError),
    ("EEPROM address above 16 bits", lambda b: b.eeprom_read(0x10000, 0), ValueError),
    ("EEPROM negative count", lambda b: b.eeprom_read(0, -1), ValueError),
    ("EEPROM write past the end", lambda b: b.eeprom_write(0xFFFF, b"ab"), ValueError),
    ("EEPROM data as str", lambda b: b.eeprom_write(0, "ab"), TypeError),
    ("EEPROM data as list", lambda b: b.eeprom_write(0, [1, 2]), TypeError),
    ("I2C write of 256 bytes", lambda b: b.i2c_write(0xA0, 0, bytes(256)), ValueError),
    ("I2C read of 256 bytes", lambda b: b.i2c_read(0xA0, 0, 256), ValueError),
    ("I2C device above a byte", lambda b: b.i2c_read(0x1A0, 0, 1), ValueError),
    ("I2C offset above a byte", lambda b: b.i2c_write(0xA0, 256, b"x"), ValueError),
    ("I2C flag above a byte", lambda b: b.i2c_read(0xA0, 0, 1, first_flag=256), ValueError),
    ("I2C data as int", lambda b: b.i2c_write(0xA0, 0, 5), TypeError),
    ("address of three fields", lambda b: setattr(b, "address", "1.2.3"), ValueError),
    ("mask field above 255", lambda b: setattr(b, "mask", "300.1.2.3"), ValueError),
    ("gateway of five fields", lambda b: setattr(b, "gateway", "1.2.3.4.5"), ValueError),
    ("address as int", lambda b: setattr(b, "address", 0x0A000001), TypeError),
]


@pytest.mark.parametrize("call, error", [case[1:] for case in BAD_CALLS], ids=[case[0] for case in BAD_CALLS])
def test_bad_arguments_are_refused_before_anything_is_sent(recording_peer: Any,
                                                           call: Callable[[boardlink.Board], Any],
                                                           error: type[Exception]) -> None:
    with boardlink.connect("127.0.0.1", recording_peer.port) as board:
        with pytest.raises(error):
            call(board)
        board.read_register(0)  # answered only after the peer has seen every frame sent before it
    assert len(recording_peer.frames) == 1


# None of these hosts is looked up: each is refused first (a name that would
# need a name server must never be tried here).
@pytest.mark.parametrize("host, port, link, error", [
    ("bad name!", 5000, None, ValueError),
    ("1.2.3", 5000, None, ValueError),  # the resolver would take it as 1.2.0.3
    ("-board", 5000, None, ValueError),
    ("127.0.0.256", 5000, None, ValueError),
    ("::1", 5000, None, ValueError),
    (0x7F000001, 5000, None, TypeError),
    ("127.0.0.1", 0, None, ValueError),
    ("127.0.0.1", 65536, None, ValueError),
    ("127.0.0.1", "5000", None, TypeError),
    ("127.0.0.1", 5000, 1024, ValueError),
    ("127.0.0.1", 5000, -1, ValueError),
])
def test_bad_connect_arguments(host: Any, port: Any, link: Any, error: type[Exception]) -> None:
    with pytest.raises(error):
        boardlink.connect(host, port, link=link)


def test_a_host_that_does_not_resolve_is_a_board_error_with_the_resolvers_cause(
        monkeypatch: pytest.MonkeyPatch) -> None:
    def getaddrinfo(host: Any, *rest: Any, **named: Any) -> Any:
        # Answered here: no name server is asked.
        raise socket.gaierror(socket.EAI_NONAME if host == "gone" else socket.EAI_AGAIN, "the resolver's own words")

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    for host, error in (("gone", errno.EHOSTUNREACH), ("later", errno.EAGAIN)):
        with pytest.raises(OSError) as caught:
            boardlink.connect(host, 5000)
        assert isinstance(caught.value, boardlink.BoardError) and caught.value.errno == error
        assert str(caught.value) == f"look up {host}: the resolver's own words"


@pytest.mark.parametrize("given", ["127.0.0.1:{}", "127.000.000.001:{}", "localhost:{}"])
def test_connect_takes_host_colon_port_as_connect_many_does(recording_peer: Any, given: str) -> None:
    with boardlink.connect(given.format(recording_peer.port)) as board:
        assert (board.host, board.port) == (given.split(":")[0], recording_peer.port)
        board.read_register(0)
    with pytest.raises(ValueError, match="'HOST:PORT'"):
        boardlink.connect("127.0.0.1")


def test_host_may_be_an_ipv4_address(recording_peer: Any) -> None:
    with boardlink.connect(IPv4Address("127.0.0.1"), recording_peer.port) as board:
        assert board.host == "127.0.0.1"


def test_host_may_be_a_name_that_is_looked_up_first(recording_peer: Any, refusing_port: int) -> None:
    with boardlink.connect("localhost", recording_peer.port) as board:
        assert board.host == "localhost"
        board.read_register(0)
    assert len(recording_peer.frames) == 1
    with pytest.raises(boardlink.BoardError) as caught:
        boardlink.connect("localhost", refusing_port)
    assert str(caught.value) == f"connect to localhost:{refusing_port}: connection refused"
