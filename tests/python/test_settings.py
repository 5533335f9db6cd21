"""boardlink.configure() and the log of every call through logging.getLogger("boardlink").

The library reads its settings once per process, so configure() is tried in
fresh interpreters of their own.
"""
from __future__ import annotations

import logging
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
from pathlib import Path
from typing import TYPE_CHECKING, Iterator

import pytest

import boardlink
from conftest import SOURCE_DIR

if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory


def run_python(code: str, **environment: str) -> subprocess.CompletedProcess[str]:
    """Runs code in a fresh interpreter that imports boardlink from the source tree, with no setting in its environment."""
    variables = {key: value for key, value in os.environ.items() if not key.startswith("BOARDLINK_")}
    variables["BOARDLINK_LIBRARY"] = os.environ["BOARDLINK_LIBRARY"]
    variables["PYTHONPATH"] = str(SOURCE_DIR / "python")
    variables.update(environment)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=variables, capture_output=True,
                          text=True, timeout=60)


@pytest.fixture
def silent_peer() -> Iterator[int]:
    """A loopback port whose listener accepts connections and never answers."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    accepted = []

    def accept() -> None:
        while True:
            try:
                accepted.append(listener.accept()[0])
            except OSError:
                return

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield int(listener.getsockname()[1])
    try:
        listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    listener.close()
    thread.join(5)
    for connection in accepted:
        connection.close()


def test_configure_sets_the_reply_bound_and_the_trace(silent_peer: int, tmp_path: Path) -> None:
    trace = tmp_path / "trace.log"
    result = run_python(f"""
        import errno, time, boardlink
        boardlink.configure(reply_timeout=0.2, connect_timeout=1.5, trace={str(trace)!r})
        with boardlink.connect("127.0.0.1", {silent_peer}) as board:
            start = time.monotonic()
            try:
                board.read_register(39)
            except boardlink.BoardError as error:
                assert error.errno == errno.ETIMEDOUT, error
            else:
                raise AssertionError("the read succeeded")
            print(round(time.monotonic() - start, 3))
        """)
    assert result.returncode == 0, result.stderr
    assert 0.2 <= float(result.stdout) < 2.0
    lines = trace.read_text().splitlines()
    assert lines[0].endswith("connect bound 1500 ms, reply bound 200 ms"), lines
    assert f"127.0.0.1:{silent_peer} register read bank 0 reg 39 (VCC) | reply 0 bytes" in lines[2]
    assert lines[2].endswith("failed: timed out")


def test_configure_leaves_out_what_it_is_not_given_and_none_restores_the_default(tmp_path: Path) -> None:
    result = run_python("""
        import os, boardlink
        boardlink.configure(connect_timeout=2)
        print(os.environ.get("BOARDLINK_CONNECT_TIMEOUT_MS"), os.environ.get("BOARDLINK_REPLY_TIMEOUT_MS"))
        boardlink.configure(reply_timeout=None, trace=None)
        print(os.environ.get("BOARDLINK_REPLY_TIMEOUT_MS"), os.environ.get("BOARDLINK_TRACE"))
        """, BOARDLINK_REPLY_TIMEOUT_MS="700", BOARDLINK_TRACE=str(tmp_path / "trace.log"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["2000 700", "None None"]


def test_configure_refuses_bad_values_and_changes_nothing() -> None:
    result = run_python("""
        import os, boardlink
        cases = [dict(reply_timeout=0), dict(reply_timeout=0.0004), dict(reply_timeout=-1),
                 dict(connect_timeout=600.001), dict(connect_timeout=float("nan")), dict(reply_timeout="3"),
                 dict(reply_timeout=True), dict(trace=""), dict(trace=3), dict(connect_timeout=1, reply_timeout=0)]
        for arguments in cases:
            try:
                boardlink.configure(**arguments)
            except (ValueError, TypeError) as error:
                print(type(error).__name__)
            else:
                print("taken", arguments)
        print(sorted(key for key in os.environ if key.startswith("BOARDLINK_") and key != "BOARDLINK_LIBRARY"))
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:11] == ["ValueError"] * 5 + ["TypeError"] * 2 + ["ValueError", "TypeError",
                                                                                      "ValueError", "[]"]


def test_configure_once_the_library_is_loaded_raises() -> None:
    result = run_python("""
        import os, boardlink
        boardlink.api_revision()
        try:
            boardlink.configure(reply_timeout=1)
        except RuntimeError as error:
            print(error)
        print(os.environ.get("BOARDLINK_REPLY_TIMEOUT_MS"))
        """)
    assert result.returncode == 0, result.stderr
    assert "must come before the library is loaded" in result.stdout
    assert result.stdout.splitlines()[-1] == "None"


def test_every_call_is_logged_at_debug(boardsim: BoardsimFactory, caplog: pytest.LogCaptureFixture) -> None:
    host, port = boardsim().endpoints[0]
    caplog.set_level(logging.DEBUG, logger="boardlink")
    with boardlink.connect(host, port) as board:
        board.read_register(39)
        board.write_register(2, 0x1234)
        board.close()
        with pytest.raises(boardlink.BoardError):
            board.read_register(39)
    board_text = f"{host}:{port}"
    messages = [record.getMessage() for record in caplog.records if record.name == "boardlink"]
    expected = [
        rf"connect on link {board.link} on {board_text}: ok in \d+ us",
        rf"read register 39 on {board_text}: ok in \d+ us",
        rf"write register 2 on {board_text}: ok in \d+ us",
        rf"disconnect link {board.link} on {board_text}: ok in \d+ us",
        rf"read register 39 on {board_text}: failed: the board was closed \(ENOTCONN\) in \d+ us",
    ]
    assert len(messages) == len(expected), messages
    for message, pattern in zip(messages, expected):
        assert re.fullmatch(pattern, message), message
    assert all(record.levelno == logging.DEBUG for record in caplog.records)
    assert caplog.records[1].boardlink_board == board_text  # type: ignore[attr-defined]


def test_a_failed_call_logs_its_cause(refusing_port: int, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, logger="boardlink")
    with pytest.raises(boardlink.BoardError):
        boardlink.connect("127.0.0.1", refusing_port)
    assert any(record.getMessage().startswith("connect on link ")
               and f"127.0.0.1:{refusing_port}: failed: connection refused (ECONNREFUSED)" in record.getMessage()
               for record in caplog.records)


def test_nothing_is_formatted_unless_debug_is_on(boardsim: BoardsimFactory, caplog: pytest.LogCaptureFixture,
                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    host, port = boardsim().endpoints[0]
    caplog.set_level(logging.INFO, logger="boardlink")
    formatted = []
    original = boardlink.Board._text

    def counted(*parts: object) -> str:
        formatted.append(parts)
        return original(*parts)  # type: ignore[arg-type]

    monkeypatch.setattr(boardlink.Board, "_text", staticmethod(counted))
    with boardlink.connect(host, port) as board:
        board.read_register(39)
        board.write_register(2, 1)
        board.readings()
        board.i2c_read(0xA0, 0, 4)
    assert formatted == []
    assert [record for record in caplog.records if record.name == "boardlink"] == []
