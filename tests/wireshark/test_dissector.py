"""The Wireshark dissector that the build writes from
tools/wireshark/boardlink.lua.in, run by tshark on captures that text2pcap
writes from known bytes."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# ctest names the dissector as built, and the Python package as built, whose
# module of the library's tables holds the register map.
DISSECTOR = Path(os.environ["BOARDLINK_DISSECTOR"])
sys.path.insert(0, os.environ["BOARDLINK_PYTHON_PACKAGE"])
from boardlink import _facts  # noqa: E402

CLIENT_PORT = 51000
BOARD_PORT = 20001  # the first port of the dissector's default range

FRAME_SIZE = 256


def frame(leading):
    """A request frame: its leading bytes, then zeros up to 256 bytes."""
    data = bytes.fromhex(leading)
    return data + bytes(FRAME_SIZE - len(data))


# One run of boardctl against boardsim (boardsim --boards 2 --fault
# 1:split=2/20), captured on loopback with tshark: supply set --bank 3 330;
# supply set 330; reg read 39; eeprom write 0x10 0xab; eeprom read 0x10;
# i2c write 0xa0 0x10 1 2 3; i2c read 0xa0 0x10 3; then on the second board
# reg read 39, whose reply came in two pieces, f0 4d and 03. Every request
# was 256 bytes, all zero after the bytes given here; the replies are whole.
MODULE_VCC_WRITE = frame("f0 00 00 00 35 98 4a 01")
MODULE_VCC_REPLY = bytes.fromhex("f0 4a 01")
VCC_READ = frame("f0 00 00 00 27")
VCC_REPLY = bytes.fromhex("f0 4d 03")
EEPROM_ADDRESS_WRITE = frame("f0 00 00 00 0a 80 10")
EEPROM_ADDRESS_REPLY = bytes.fromhex("f0 10 00")
# Bytes 6 and 7 still hold the address that the write before sent.
EEPROM_DATA_READ = frame("f0 00 00 00 0b 00 10")
EEPROM_DATA_REPLY = bytes.fromhex("f0 ab 00")
I2C_WRITE = frame("f1 07 00 03 10 01 01 03 a0 01 02 03")
I2C_WRITE_REPLY = bytes.fromhex("00")
I2C_READ = frame("f1 07 01 03 10 01 01 03 a0")
I2C_READ_REPLY = bytes.fromhex("01 02 03")


def to_board(data):
    return ("I", data)


def from_board(data):
    return ("O", data)


@pytest.fixture(autouse=True)
def wireshark_tools():
    """tshark and text2pcap: every test needs them, and CI must have them."""
    missing = [tool for tool in ("tshark", "text2pcap") if shutil.which(tool) is None]
    if not missing:
        return
    message = f"{' and '.join(missing)} not installed (scripts/setup.sh installs them)"
    if os.environ.get("CI"):
        pytest.fail(message)
    pytest.skip(message)


def write_capture(path, segments, client_port=CLIENT_PORT, board_port=BOARD_PORT):
    """One TCP stream on 127.0.0.1: I segments go to the board, O come from it."""
    lines = []
    for direction, data in segments:
        lines.append(direction)
        for offset in range(0, len(data), 16):
            lines.append(f"{offset:06x} " + data[offset:offset + 16].hex(" "))
    text = path.with_suffix(".txt")
    text.write_text("\n".join(lines) + "\n")
    subprocess.run(["text2pcap", "-q", "-D", "-4", "127.0.0.1,127.0.0.1", "-T", f"{client_port},{board_port}",
                    str(text), str(path)], check=True, capture_output=True)


def decode(capture, field_names, *options, home):
    """The rows of tshark -T fields for the packets that boardlink decodes."""
    # A HOME of its own keeps the user's Wireshark preferences and plugins out.
    environment = {key: value for key, value in os.environ.items() if not key.startswith("XDG_")}
    environment["HOME"] = str(home)
    # No display filter: with -2 the first pass then builds no protocol tree,
    # and the dissector must pair and reassemble without one.
    command = ["tshark", "-n", "-X", f"lua_script:{DISSECTOR}", "-r", str(capture), *options,
               "-T", "fields", "-E", "occurrence=a", "-e", "boardlink"]
    for name in field_names:
        command += ["-e", name]
    result = subprocess.run(command, capture_output=True, text=True, env=environment)
    assert result.returncode == 0, result.stderr
    assert "Lua" not in result.stderr, result.stderr
    rows = [line.split("\t") for line in result.stdout.splitlines()]
    # The first column, the text of the dissector's items, is empty where it
    # decoded nothing (a segment that only starts a frame).
    return [row[1:] for row in rows if row[0]]


REGISTER_FIELDS = ["frame.number", "boardlink.request", "boardlink.reply", "boardlink.direction", "boardlink.bank",
                   "boardlink.register", "boardlink.register_name", "boardlink.value"]
I2C_FIELDS = ["frame.number", "boardlink.request", "boardlink.reply", "boardlink.i2c.marker",
              "boardlink.i2c.direction", "boardlink.i2c.count", "boardlink.i2c.offset", "boardlink.i2c.first",
              "boardlink.i2c.last", "boardlink.i2c.count_again", "boardlink.i2c.device", "boardlink.i2c.data",
              "boardlink.i2c.status"]
PAIRING_FIELDS = ["frame.number", "boardlink.request", "boardlink.reply", "boardlink.request_in",
                  "boardlink.reply.offset", "boardlink.reply.length", "boardlink.register", "boardlink.value"]

# Each case: its segments in capture order, the fields asked for, and one
# row per packet that carries boardlink (several values of a field in one
# packet are joined by commas).
CASES = {
    "register read of VCC and its reply": (
        [to_board(VCC_READ), from_board(VCC_REPLY)],
        REGISTER_FIELDS,
        [["1", "1", "", "0", "0", "39", "VCC", ""],
         ["2", "", "1", "0", "0", "39", "VCC", "845"]],
    ),
    "register write in bank 3 and its reply": (
        [to_board(MODULE_VCC_WRITE), from_board(MODULE_VCC_REPLY)],
        REGISTER_FIELDS,
        [["1", "1", "", "1", "3", "53", "Module_VCC", "330"],
         ["2", "", "1", "1", "3", "53", "Module_VCC", "330"]],
    ),
    "I2C write packet and its status byte": (
        [to_board(I2C_WRITE), from_board(I2C_WRITE_REPLY)],
        I2C_FIELDS,
        [["1", "1", "", "7", "0", "3", "0x10", "0x01", "0x01", "3", "0xa0", "01 02 03", ""],
         ["2", "", "1", "", "0", "3", "0x10", "", "", "", "0xa0", "", "0x00"]],
    ),
    "I2C read and its data": (
        [to_board(I2C_READ), from_board(I2C_READ_REPLY)],
        I2C_FIELDS,
        [["1", "1", "", "7", "1", "3", "0x10", "0x01", "0x01", "3", "0xa0", "", ""],
         ["2", "", "1", "", "1", "3", "0x10", "", "", "", "0xa0", "01 02 03", ""]],
    ),
    "two requests, each answered in turn": (
        [to_board(EEPROM_ADDRESS_WRITE), from_board(EEPROM_ADDRESS_REPLY),
         to_board(EEPROM_DATA_READ), from_board(EEPROM_DATA_REPLY)],
        PAIRING_FIELDS,
        [["1", "1", "", "", "", "", "10", "16"],
         ["2", "", "1", "1", "0", "3", "10", "16"],
         ["3", "2", "", "", "", "", "11", ""],
         ["4", "", "2", "3", "0", "3", "11", "171"]],
    ),
    "a request split across two segments": (
        [to_board(VCC_READ[:100]), to_board(VCC_READ[100:]), from_board(VCC_REPLY)],
        PAIRING_FIELDS,
        [["2", "1", "", "", "", "", "39", ""],
         ["3", "", "1", "2", "0", "3", "39", "845"]],
    ),
    "a reply that arrives in two segments": (
        [to_board(VCC_READ), from_board(VCC_REPLY[:2]), from_board(VCC_REPLY[2:])],
        PAIRING_FIELDS,
        [["1", "1", "", "", "", "", "39", ""],
         ["2", "", "1", "1", "0", "2", "39", ""],
         ["3", "", "1", "1", "2", "3", "39", "845"]],
    ),
    # Both requests went out before any reply: all that the board sends then
    # is the second one's reply, as the library would take it.
    "two requests in one segment": (
        [to_board(EEPROM_ADDRESS_WRITE + EEPROM_DATA_READ), from_board(EEPROM_ADDRESS_REPLY),
         from_board(EEPROM_DATA_REPLY)],
        PAIRING_FIELDS,
        [["1", "1,2", "", "", "", "", "10,11", "16"],
         ["2", "", "2", "1", "0", "3", "11", "16"],
         ["3", "", "2", "1", "3", "6", "11", "16"]],
    ),
    # TCP hands this packet over twice: the first frame as reassembled, then
    # the second frame whole.
    "a segment that ends one request and carries the next": (
        [to_board(EEPROM_ADDRESS_WRITE[:100]), to_board(EEPROM_ADDRESS_WRITE[100:] + EEPROM_DATA_READ),
         from_board(EEPROM_DATA_REPLY)],
        PAIRING_FIELDS,
        [["2", "1,2", "", "", "", "", "10,11", "16"],
         ["3", "", "2", "2", "0", "3", "11", "171"]],
    ),
}


# Every case decodes alike in one pass (tshark's default) and in two, where
# the packets are shown again from what the first pass kept, as Wireshark
# shows them when one is selected.
@pytest.mark.parametrize("passes", [[], ["-2"]], ids=["one pass", "two passes"])
@pytest.mark.parametrize("case", CASES.keys())
def test_frames_decode_to_their_fields(case, passes, tmp_path):
    segments, field_names, expected = CASES[case]
    capture = tmp_path / "capture.pcap"
    write_capture(capture, segments)
    assert decode(capture, field_names, *passes, home=tmp_path) == expected


# Warnings where the order of frames breaks the pairing: a capture that
# starts inside a reply, and a request sent before the previous one had any
# reply (the library gave up waiting, or the requests went out together).
def test_frames_out_of_turn_are_flagged(tmp_path):
    capture = tmp_path / "capture.pcap"
    write_capture(capture, [from_board(VCC_REPLY), to_board(EEPROM_ADDRESS_WRITE + EEPROM_DATA_READ),
                            from_board(EEPROM_ADDRESS_REPLY)])
    fields = ["frame.number", "boardlink.request", "boardlink.reply", "boardlink.unpaired", "boardlink.unanswered",
              "_ws.expert.message"]
    assert decode(capture, fields, home=tmp_path) == [
        ["1", "", "", "1", "", "Board bytes before any request of the capture"],
        ["2", "1,2", "", "", "1", "Sent before request 1 had any reply"],
        ["3", "", "2", "", "", ""],
    ]


# Shown again, a request names the frame that its reply starts in.
def test_second_pass_links_requests_to_replies(tmp_path):
    capture = tmp_path / "capture.pcap"
    write_capture(capture, [to_board(EEPROM_ADDRESS_WRITE), from_board(EEPROM_ADDRESS_REPLY),
                            to_board(EEPROM_DATA_READ), from_board(EEPROM_DATA_REPLY[:1]),
                            from_board(EEPROM_DATA_REPLY[1:])])
    fields = ["frame.number", "boardlink.reply_in", "boardlink.request_in"]
    assert decode(capture, fields, "-2", home=tmp_path) == [
        ["1", "2", ""], ["2", "", "1"], ["3", "4", ""], ["4", "", "3"], ["5", "", "3"]]


# Which TCP ports the dissector takes: its default range, or instead the
# range that its preference sets, and any port through Decode As. A client port within
# the range does not turn its requests into replies.
@pytest.mark.parametrize("client_port, board_port, options, decoded", [
    (CLIENT_PORT, BOARD_PORT, [], True),
    (CLIENT_PORT, 39999, [], False),
    (CLIENT_PORT, 39999, ["-o", "boardlink.ports:39990-39999"], True),
    (CLIENT_PORT, BOARD_PORT, ["-o", "boardlink.ports:39990-39999"], False),
    (CLIENT_PORT, 39999, ["-d", "tcp.port==39999,boardlink"], True),
    (40500, BOARD_PORT, [], True),
], ids=["default range", "outside the range", "preference", "preference replaces the default", "Decode As",
       "client port in the range"])
def test_ports(client_port, board_port, options, decoded, tmp_path):
    capture = tmp_path / "capture.pcap"
    write_capture(capture, [to_board(VCC_READ), from_board(VCC_REPLY)], client_port, board_port)
    rows = decode(capture, ["boardlink.request", "boardlink.reply", "boardlink.value"], *options, home=tmp_path)
    assert rows == ([["1", "", ""], ["", "1", "845"]] if decoded else [])


# The dissector's names are the library's register map, no more and no less:
# a read of every register number decodes to the map's name or to none.
def test_register_names_are_the_library_map(tmp_path):
    library = {number: name for name, number in _facts.REGISTERS}
    assert library[39] == "VCC" and len(library) > 20
    capture = tmp_path / "capture.pcap"
    write_capture(capture, [to_board(frame(f"f0 00 00 00 {number & 0xFF:02x} {number >> 8:02x}"))
                            for number in range(2048)])
    rows = decode(capture, ["boardlink.register", "boardlink.register_name"], home=tmp_path)
    assert len(rows) == 2048
    assert {int(number): name for number, name in rows if name} == library
