"""boardlink.configure() and the log of every call through logging.getLogger("boardlink").

The library reads its settings once per process, so configure() is tried in
fresh interpreters of their own.
"""
from __future__ import annotations

import errno
import logging
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import TYPE_CHECKING, Iterator, Optional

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
    # connect() gives the link the process's limits before it connects.
    assert lines[1].endswith("link 0 - time limits connect 1500 ms (default), reply 200 ms (default) | ok"), lines
    assert f"127.0.0.1:{silent_peer} register read bank 0 reg 39 (VCC) | reply 0 bytes" in lines[3]
    assert lines[3].endswith("failed: timed out")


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
    messages = [record.getMessage() for record in caplog.records
                if record.name == "boardlink" and record.levelno == logging.DEBUG]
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
    assert [record.getMessage() for record in caplog.records if record.levelno != logging.DEBUG] == [
        f"connected to {board_text} on link {board.link}"]
    assert caplog.records[2].boardlink_board == board_text  # type: ignore[attr-defined]


def test_a_board_that_stops_and_starts_answering_is_logged_once_each_way_at_info(
        boardsim: BoardsimFactory, caplog: pytest.LogCaptureFixture) -> None:
    sim = boardsim()
    caplog.set_level(logging.INFO, logger="boardlink")
    with sim.connect(reply_timeout=0.2) as board:
        sim.control.set_faults(0, silent=True)
        for _ in range(2):
            with pytest.raises(boardlink.BoardError):
                board.read_register(39)
        sim.control.clear_faults(0)
        board.read_register(39)
        board.readings()
    board_text = f"127.0.0.1:{board.port}"
    assert [(record.levelno, record.getMessage()) for record in caplog.records] == [
        (logging.INFO, f"connected to {board_text} on link {board.link}"),
        (logging.INFO, f"{board_text} stopped answering: read register 39 on {board_text}: "
                       "timed out (no reply within 0.2 s)"),
        (logging.INFO, f"{board_text} answers again"),
    ]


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
    assert [record.getMessage() for record in caplog.records if record.name == "boardlink"] == [
        f"connected to {host}:{port} on link {board.link}"]  # a change of state, not a call


def test_one_board_has_a_short_reply_limit_and_the_others_keep_theirs(boardsim: BoardsimFactory) -> None:
    sim = boardsim(2, options=["--fault", "silent"])
    with sim.connect(0, reply_timeout=0.2) as short, sim.connect(1) as other:
        assert (short.time_limits, other.time_limits) == ((3.0, 0.2), (3.0, 3.0))
        start = time.monotonic()
        with pytest.raises(boardlink.BoardError) as caught:
            short.read_register(39)
        elapsed = time.monotonic() - start
        assert caught.value.errno == errno.ETIMEDOUT
        assert str(caught.value) == f"read register 39 on {sim.addresses[0]}: timed out (no reply within 0.2 s)"
        assert 0.2 <= elapsed < 2.0
        other.set_time_limits(reply=0.3)
        assert other.time_limits == (3.0, 0.3)
        start = time.monotonic()
        with pytest.raises(boardlink.BoardError, match="no reply within 0.3 s"):
            other.read_register(39)
        assert 0.3 <= time.monotonic() - start < 2.0
        other.set_time_limits()
        assert other.time_limits == (3.0, 3.0)
        for bad in (dict(reply=0), dict(reply=600.001), dict(connect="1"), dict(connect=True)):
            with pytest.raises((ValueError, TypeError)):
                other.set_time_limits(**bad)  # type: ignore[arg-type]
        assert other.time_limits == (3.0, 3.0)
    with pytest.raises(ValueError):
        sim.connect(0, connect_timeout=0)


@pytest.mark.parametrize("value, taken", [("200", 200), ("0000200", 200), ("200ms", None), ("600001", None),
                                          ("-5", None), ("", 3000)])
def test_the_library_boardctl_and_python_read_a_limit_variable_alike(value: str, taken: Optional[int],
                                                                    silent_peer: int, tmp_path: Path) -> None:
    """The library's trace, boardctl's message and Python's warning agree on each value."""
    trace = tmp_path / "trace.log"
    result = run_python(f"""
        import warnings, boardlink
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            boardlink.api_revision()
            boardlink.api_revision()
        for warning in caught:
            print(warning.message)
        with boardlink.connect("127.0.0.1", {silent_peer}):
            pass
        """, BOARDLINK_REPLY_TIMEOUT_MS=value, BOARDLINK_TRACE=str(trace))
    assert result.returncode == 0, result.stderr
    boardctl = subprocess.run([os.environ["BOARDLINK_BOARDCTL"], "--board", f"127.0.0.1:{silent_peer}", "reg", "read",
                               "39"], env={**os.environ, "BOARDLINK_REPLY_TIMEOUT_MS": value}, capture_output=True,
                              text=True, timeout=60)
    first_line = trace.read_text().splitlines()[0]
    rule = "a whole number from 1 to 600000"
    if taken is None:
        assert f'BOARDLINK_REPLY_TIMEOUT_MS "{value}" ignored: not {rule}; 3000 ms kept' in trace.read_text()
        assert result.stdout == f"BOARDLINK_REPLY_TIMEOUT_MS={value!r} is not {rule}: the library ignores it and " \
                                "waits 3000 ms\n", "one warning, however often the package is used"
        assert (boardctl.returncode, boardctl.stderr) == (
            2, f"boardctl: BOARDLINK_REPLY_TIMEOUT_MS: '{value}' is not {rule} (milliseconds)\n")
    else:
        assert first_line.endswith(f"reply bound {taken} ms")
        assert result.stdout == ""
        shown = f"{taken // 1000} s" if taken % 1000 == 0 else f"{taken} ms"
        assert (boardctl.returncode, boardctl.stderr) == (1, f"boardctl: read register 39: timed out (no reply within {shown})\n")
