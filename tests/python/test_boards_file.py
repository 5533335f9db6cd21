"""Boards files and board lists as boardctl reads them, held to the table that boardctl's tests read too."""
from __future__ import annotations

import json
import os
import socket
from pathlib import Path
from typing import Any, Dict, List

import pytest

import boardlink
from boardlink import BoardEntry, BoardsFileError, parse_boards_file

CASES = json.loads((Path(__file__).resolve().parents[1] / "data" / "boards_file_cases.json").read_text())
UNRESOLVABLE = {board["host"] for case in CASES["accepted"] for board in case["boards"]
                if board.get("resolves") is False}


def content(case: Dict[str, Any]) -> bytes:
    return case["file"].encode() if "file" in case else bytes.fromhex(case["file_hex"])


@pytest.mark.parametrize("case", CASES["accepted"], ids=[case["why"] for case in CASES["accepted"]])
def test_accepted_lines_mean_what_the_table_says(case: Dict[str, Any]) -> None:
    expected = [BoardEntry(board["host"], board["port"], board["name"], board["timeout_ms"],
                           f"rack.txt line {board['line']}") for board in case["boards"]]
    assert parse_boards_file(content(case), "rack.txt") == expected


@pytest.mark.parametrize("case", CASES["refused"], ids=[case.get("why", case["message"]) for case in CASES["refused"]])
def test_refused_lines_say_what_the_table_says(case: Dict[str, Any]) -> None:
    with pytest.raises(BoardsFileError) as refused:
        parse_boards_file(content(case), "rack.txt")
    assert (refused.value.line, refused.value.reason) == (case["line"], case["message"])
    assert str(refused.value) == f"rack.txt line {case['line']}: {case['message']}"


@pytest.fixture
def resolver_without(monkeypatch: pytest.MonkeyPatch) -> None:
    """The table's unresolvable hosts fail as the resolver fails them, without asking any name server."""
    real = socket.getaddrinfo

    def getaddrinfo(host: Any, *rest: Any, **named: Any) -> Any:
        if host in UNRESOLVABLE:
            raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
        return real(host, *rest, **named)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)


def test_a_fleet_from_a_boards_file_keys_results_by_name_and_fails_only_the_unresolved_board(
        boardsim: Any, tmp_path: Path, resolver_without: None) -> None:
    sim = boardsim(boards=3)
    ports = [port for _, port in sim.endpoints]
    rack = tmp_path / "rack.txt"
    rack.write_text(f"127.0.0.1:{ports[0]} first timeout=2000\n"
                    f"no-such-board.test:{ports[1]} second\n"
                    f"127.0.0.1:{ports[1]}-{ports[1]} timeout=900\n"
                    f"127.0.0.1:{ports[2]}\n")
    with boardlink.connect_many(boardlink.read_boards_file(rack)) as fleet:
        assert fleet.boards == ["first", "second", f"127.0.0.1:{ports[1]}", f"127.0.0.1:{ports[2]}"]
        assert fleet.board("first").time_limits == (2.0, 2.0)
        assert fleet.board(f"127.0.0.1:{ports[1]}").time_limits == (0.9, 0.9)
        results = fleet.map(lambda board: board.port)
    assert results["first"] == ports[0]
    assert results[f"127.0.0.1:{ports[2]}"] == ports[2]
    failed = results["second"]
    assert isinstance(failed, boardlink.BoardError) and isinstance(failed, OSError)
    assert str(failed).startswith(f"look up no-such-board.test ({rack} line 2): ")
    assert "Name or service not known" in str(failed)


@pytest.mark.parametrize("boards, expected", [
    (["127.0.0.1:5-7"], ["127.0.0.1:5", "127.0.0.1:6", "127.0.0.1:7"]),
    (["127.0.0.1:5, 127.0.0.2:6"], ["127.0.0.1:5", "127.0.0.2:6"]),
    ([("127.0.0.1", 5), BoardEntry("127.0.0.1", 6, "slot")], ["127.0.0.1:5", "slot"]),
    ({"left": "127.0.0.1:5", "right": ("127.0.0.1", 6)}, ["left", "right"]),
])
def test_connect_many_takes_ranges_lists_entries_and_names(boards: Any, expected: List[str],
                                                            monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(boardlink.Fleet, "map", lambda self, function, deadline=None: {})  # nothing is connected
    with boardlink.connect_many(boards) as fleet:
        assert fleet.boards == expected


@pytest.mark.parametrize("boards, message", [
    (["127.0.0.1:7-5"], "'127.0.0.1:7-5' is a range whose first port is above its last"),
    (["127.0.0.1:5", "127.0.0.1:4-6"], "board 127.0.0.1:5 is named twice"),
    (["127.000.0.1:5", "127.0.0.1:5"], "board 127.0.0.1:5 is the same board as 127.000.0.1:5"),
    ({"": "127.0.0.1:5"}, "name '' must be printable UTF-8 without control characters"),
    ([BoardEntry("127.0.0.1", 5, "a"), BoardEntry("127.0.0.1", 6, "a")], "name 'a' is given to two boards"),
    ([BoardEntry("127.0.0.1", 5, "127.0.0.1:6"), "127.0.0.1:6"], "name '127.0.0.1:6' is given to two boards"),
    ({"bad\x1bname": "127.0.0.1:5"}, "name 'bad\\x1bname' must be printable UTF-8 without control characters"),
])
def test_connect_many_refuses_what_would_make_two_results_one(boards: Any, message: str) -> None:
    with pytest.raises(ValueError) as refused:
        boardlink.connect_many(boards)
    assert str(refused.value) == message


def test_read_boards_file_refuses_what_is_no_list_of_boards(tmp_path: Path) -> None:
    large = tmp_path / "large.txt"
    large.write_bytes(b"#" * (1 << 20) + b"\n")
    with pytest.raises(ValueError, match="larger than 1 MiB"):
        boardlink.read_boards_file(large)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # would wait for a writer, then be read without end
    for not_a_file in (tmp_path, fifo):
        with pytest.raises(ValueError, match="not a regular file"):
            boardlink.read_boards_file(not_a_file)
    with pytest.raises(FileNotFoundError):
        boardlink.read_boards_file(tmp_path / "missing.txt")
