"""Racks as boardctl names them: HOST:PORT texts, port ranges, comma lists and boards files.

The rules here are boardctl's (tools/boardctl/board_list.cpp), and a table of
cases in the repository (tests/data/boards_file_cases.json) holds both
readers to them: whitespace is a blank, a tab or a carriage return, lines end
at a line feed, and nothing else splits a line.
"""
from __future__ import annotations

import os
import re
import stat
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple, Union

#: A list of boards is a few lines each: more than this is a wrong file.
LARGEST_BOARDS_FILE = 1 << 20
LONGEST_TIMEOUT_MS = 600000

_NOT_AN_ADDRESS = " is not HOST:PORT with HOST a host name or dotted quad and PORT 1 to 65535, such as 127.0.0.1:5000"
_BLANKS = re.compile(rb"[ \t\r]+")
_DIGITS = re.compile(r"[0-9]+")
_QUAD_FIELD = re.compile(r"[0-9]{1,3}")
_LABEL = re.compile(r"(?!-)[A-Za-z0-9-]{1,63}(?<!-)")

PathLike = Union[str, "os.PathLike[str]"]


def _character_at(raw: bytes, at: int) -> int:
    """The length of the UTF-8 sequence of one printable character at raw[at] (1 to 4 bytes), or 0 for a
    control character (C0, DEL, C1) or bytes that are not UTF-8 (overlong, a surrogate, above U+10FFFF,
    cut short): boardctl's rule, byte for byte."""
    lead = raw[at]
    if lead < 0x80:
        return 1 if lead >= 0x20 and lead != 0x7F else 0
    length = 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else 4 if 0xF0 <= lead <= 0xF4 else 0
    if length == 0 or at + length > len(raw) or any(byte & 0xC0 != 0x80 for byte in raw[at + 1:at + length]):
        return 0
    second = raw[at + 1]
    if (lead == 0xE0 and second < 0xA0) or (lead == 0xED and second > 0x9F) or (lead == 0xF0 and second < 0x90) \
            or (lead == 0xF4 and second > 0x8F) or (lead == 0xC2 and second < 0xA0):
        return 0
    return length


def _unprintable_at(raw: bytes) -> Optional[int]:
    """Where raw stops being printable UTF-8, or None."""
    at = 0
    while at < len(raw):
        length = _character_at(raw, at)
        if length == 0:
            return at
        at += length
    return None


def printable(raw: Union[bytes, str]) -> str:
    """Text from a file as a terminal may show it: each byte that is no printable character, and the
    backslash, as \\xNN (as boardctl shows it)."""
    if isinstance(raw, str):
        try:
            data = raw.encode("utf-8", "surrogateescape")  # a line's bytes, as it was decoded
        except UnicodeEncodeError:
            data = raw.encode("utf-8", "surrogatepass")
    else:
        data = raw
    shown, at = [], 0
    while at < len(data):
        length = 0 if data[at] == 0x5C else _character_at(data, at)
        if length:
            shown.append(data[at:at + length].decode("utf-8"))
            at += length
        else:
            shown.append(f"\\x{data[at]:02x}")
            at += 1
    return "".join(shown)


def _quoted(text: Union[bytes, str]) -> str:
    """As boardctl quotes what it was given: between apostrophes, shown as a terminal may show it."""
    return f"'{printable(text)}'"


class BoardsFileError(ValueError):
    """A line of a boards file that boardctl would refuse too: ``file``, ``line`` and ``reason`` say which and why."""

    def __init__(self, file: str, line: int, reason: str) -> None:
        super().__init__(f"{printable(file)} line {line}: {reason}")
        self.file = file
        self.line = line
        self.reason = reason


@dataclass(frozen=True)
class BoardEntry:
    """One board of a rack: where it is, its NAME and its own time limit, and the line that named it."""

    host: str  #: as written: a dotted quad or a host name, looked up when the board is connected
    port: int
    name: Optional[str] = None
    timeout_ms: Optional[int] = None  #: the board's own connect and reply limit, over the process's
    source: Optional[str] = None  #: "rack.txt line 3" for a board from a boards file

    @property
    def address(self) -> str:
        """"HOST:PORT"."""
        return f"{self.host}:{self.port}"

    @property
    def label(self) -> str:
        """How a fleet keys the board's results: its NAME, else HOST:PORT."""
        return self.name if self.name is not None else self.address


def is_dotted_quad(text: str) -> bool:
    fields = text.split(".")
    return len(fields) == 4 and all(_QUAD_FIELD.fullmatch(field) and int(field) <= 255 for field in fields)


def is_host_name(text: str) -> bool:
    """Labels of ASCII letters, digits and inner hyphens between single dots; the last not all digits
    ("1.2.3" is an address of some other form, which the resolver would take as one)."""
    if not 0 < len(text) <= 253:
        return False
    labels = text.split(".")
    return all(_LABEL.fullmatch(label) for label in labels) and not labels[-1].isdigit()


def _port(text: str) -> Optional[int]:
    if not _DIGITS.fullmatch(text):
        return None
    port = int(text)
    return port if 1 <= port <= 0xFFFF else None


def parse_address(text: str) -> Optional[Tuple[str, int]]:
    """(host, port) of "HOST:PORT", or None when the text is not one."""
    host, colon, port_text = text.rpartition(":")
    port = _port(port_text)
    if not colon or port is None or not (is_dotted_quad(host) or is_host_name(host)):
        return None
    return host, port


def _parse_range(text: str, refuse: "type[ValueError]" = ValueError) -> Optional[List[Tuple[str, int]]]:
    """Every (host, port) of "HOST:FIRST-LAST", or None when the text is not a range."""
    colon, dash = text.rfind(":"), text.rfind("-")
    if colon < 0 or dash < colon:
        return None
    first = parse_address(text[:dash])
    last = parse_address(text[:colon + 1] + text[dash + 1:])
    if first is None or last is None:
        return None
    if last[1] < first[1]:
        raise refuse(f"{_quoted(text)} is a range whose first port is above its last")
    return [(first[0], port) for port in range(first[1], last[1] + 1)]


def parse_board_list(text: str) -> List[Tuple[str, int]]:
    """(host, port) of each board of "HOST:PORT", "HOST:FIRST-LAST" or a comma list of them, in order.

    ValueError naming the entry that is not one.
    """
    boards: List[Tuple[str, int]] = []
    for entry in text.split(","):
        entry = entry.strip(" \t\r")
        found = _parse_range(entry)
        if found is None:
            address = parse_address(entry)
            if address is None:
                raise ValueError(f"{_quoted(entry)}{_NOT_AN_ADDRESS}")
            found = [address]
        boards += found
    return boards


def _printable_name(raw: bytes) -> Optional[str]:
    """The NAME as text, or None when it is not UTF-8 or holds a control character (C0, DEL or C1)."""
    return None if _unprintable_at(raw) is not None else raw.decode("utf-8")


def _milliseconds(text: str) -> Optional[int]:
    if not _DIGITS.fullmatch(text):
        return None
    value = int(text)
    return value if 1 <= value <= LONGEST_TIMEOUT_MS else None


def _parse_line(fields: List[bytes], refuse: "type[ValueError]") -> List[BoardEntry]:
    """The boards of one line's words; raises refuse(reason) for a line boardctl refuses."""
    # The address is ASCII when it is one at all; anything else is refused, shown as boardctl shows it.
    where = fields[0].decode("utf-8", errors="surrogateescape")
    addresses = _parse_range(where, refuse)
    single = parse_address(where) if addresses is None else None
    if addresses is None and single is None:
        raise refuse(f"{_quoted(fields[0])}{_NOT_AN_ADDRESS}")
    name: Optional[str] = None
    timeout: Optional[int] = None
    for field in fields[1:]:
        if field.startswith(b"timeout="):
            value = field[len(b"timeout="):]
            if timeout is not None:
                raise refuse("timeout= given twice")
            timeout = _milliseconds(value.decode("utf-8", errors="surrogateescape"))
            if timeout is None:
                raise refuse(f"timeout: {_quoted(value)} is not a whole number from 1 to {LONGEST_TIMEOUT_MS} "
                             "(milliseconds)")
        elif name is None:
            at = _unprintable_at(field)
            if at is not None:
                raise refuse(f"NAME {_quoted(field)} is not printable UTF-8 (byte {at + 1} is a control character "
                             "or not UTF-8)")
            name = field.decode("utf-8")
        else:
            raise refuse("more than HOST:PORT, a NAME and timeout=MS")
    if addresses is not None and name is not None:
        raise refuse("a range of ports takes no NAME: give a named board a line of its own")
    return [BoardEntry(host, port, name, timeout) for host, port in (addresses or [single])]  # type: ignore[list-item]


class _LineRefused(ValueError):
    pass


def parse_boards_file(content: Union[bytes, str], file: str = "<boards>") -> List[BoardEntry]:
    """The boards of a boards file's content, in order: one "HOST:PORT [NAME] [timeout=MS]" (or
    "HOST:FIRST-LAST [timeout=MS]") per line, '#' to the end of a line a comment.

    file is how entries and errors name it. BoardsFileError for a line that
    boardctl would refuse, and for a NAME given to two boards.
    """
    data = content.encode("utf-8") if isinstance(content, str) else bytes(content)
    entries: List[BoardEntry] = []
    named: Dict[str, int] = {}
    for number, line in enumerate(data.split(b"\n"), start=1):
        fields = [field for field in _BLANKS.split(line.split(b"#", 1)[0]) if field]
        if not fields:
            continue
        try:
            found = _parse_line(fields, _LineRefused)
        except _LineRefused as refused:
            raise BoardsFileError(file, number, str(refused)) from None
        source = f"{file} line {number}"
        for entry in found:
            if entry.name is not None:
                if entry.name in named:
                    raise BoardsFileError(file, number,
                                          f"NAME {_quoted(entry.name)} is line {named[entry.name]}'s already")
                named[entry.name] = number
            entries.append(BoardEntry(entry.host, entry.port, entry.name, entry.timeout_ms, source))
    return entries


def read_boards_file(path: PathLike) -> List[BoardEntry]:
    """The boards of a boards file, as boardctl --boards-file reads it (docs/boards-file.md).

    A regular file of at most 1 MiB; OSError when it cannot be read,
    BoardsFileError for a line that boardctl would refuse. A file with no
    board gives an empty list.
    """
    shown = os.fspath(path)
    # Not blocking: a FIFO would wait for a writer before its type is known.
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise ValueError(f"{shown} is not a regular file")  # a FIFO or a device would be read without end
    with open(descriptor, "rb") as opened:
        content = opened.read(LARGEST_BOARDS_FILE + 1)
    if len(content) > LARGEST_BOARDS_FILE:
        raise ValueError(f"{shown} is larger than 1 MiB, more than any list of boards needs")
    return parse_boards_file(content, shown)
