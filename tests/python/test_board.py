"""Each family of Board methods against boardsim, and what reaches the wire through the recording peer."""
from __future__ import annotations

import dataclasses
from ipaddress import IPv4Address
from typing import Any, Callable, List

import pytest

import boardlink
from boardlink.testing import BoardsimFactory

VOLT_STEP = 1 / 256  # the voltage monitors count in 1/256 V


@pytest.mark.parametrize("register, bank, value", [(100, 0, 0x1234), (100, 5, 0xBEEF), (2047, 15, 0xFFFF), (0, 1, 0)])
def test_registers_keep_what_is_written_in_each_bank(board: boardlink.Board, register: int, bank: int,
                                                     value: int) -> None:
    other_bank = (bank + 1) % 16
    board.write_register(register, value, bank=bank)
    board.write_register(register, value ^ 0xFFFF, bank=other_bank)
    assert board.read_register(register, bank=bank) == value
    assert board.read_register(register, bank=other_bank) == value ^ 0xFFFF


def test_port_register(board: boardlink.Board) -> None:
    board.write_port_register(0xA55A)
    assert board.read_port_register() == 0xA55A
    assert board.read_register(2) == 0xA55A
    board.write_port_register(0x0102, bank=4)
    assert board.read_port_register(bank=4) == 0x0102
    assert board.read_port_register() == 0xA55A


@pytest.mark.parametrize("choose, setpoint", [
    (lambda board: board.select_supply(0), 315),
    (lambda board: board.select_supply(1), 330),
    (lambda board: board.select_supply(2), 345),
    (lambda board: board.set_supply(500), 500),
    (lambda board: board.set_supply(0), 0),
    # Volts round to the nearest 10 mV: 3.3 is 329.99999999999994 units in binary.
    (lambda board: board.set_supply_volts(3.3), 330),
    (lambda board: board.set_supply_volts(3.2949), 329),
    (lambda board: board.set_supply_volts(5), 500),
    (lambda board: board.set_supply_volts(0.0), 0),
])
def test_supply_setpoint_and_the_voltages_that_follow_it(board: boardlink.Board,
                                                         choose: Callable[[boardlink.Board], None],
                                                         setpoint: int) -> None:
    choose(board)
    assert board.read_register(53) == setpoint
    readings = board.readings()
    for volts in (readings.vcc_volts, readings.vcc1_volts, readings.vcctx_volts, readings.vccrx_volts):
        assert volts == pytest.approx(setpoint / 100, abs=VOLT_STEP)


def test_supply_in_another_bank(board: boardlink.Board) -> None:
    board.select_supply(2, bank=3)
    assert board.read_register(53, bank=3) == 345
    assert board.read_register(53) == 0


def test_readings_are_one_immutable_record(boardsim: BoardsimFactory) -> None:
    host, port = boardsim(options=["--load", "250", "--temperature", "40"]).endpoints[0]
    with boardlink.connect(host, port) as board:
        off = board.readings()
        board.select_supply(1)
        on = board.readings()
    assert (off.current_raw, off.vcc_volts, off.temperature_raw) == (0, 0, 40)
    assert (on.current_raw, on.current_vcc1_raw, on.current_vcctx_raw, on.current_vccrx_raw) == (250, 250, 250, 250)
    assert on.temperature_raw == 40
    assert on.vcc_volts == pytest.approx(3.30, abs=VOLT_STEP)
    with pytest.raises(dataclasses.FrozenInstanceError):
        on.vcc_volts = 0.0  # type: ignore[misc]


def test_noise_settings_are_stored(board: boardlink.Board) -> None:
    board.set_noise_amplitude(20)
    board.set_noise_frequency(0x12345678)
    assert [board.read_register(number) for number in (57, 58, 59)] == [20, 0x1234, 0x5678]


def test_eeprom_bytes(board: boardlink.Board) -> None:
    serial = b"SN-0042\x00\xff\x7f!"
    board.eeprom_write(0x10000 - len(serial), serial)  # up to the last byte
    assert board.eeprom_read(0x10000 - len(serial), len(serial)) == serial
    board.eeprom_write(0x0100, bytearray(b"ab"))
    board.eeprom_write(0x0102, memoryview(b"cd"))
    assert board.eeprom_read(0x00FF, 6) == b"\xffabcd\xff"  # boardsim's EEPROM starts erased
    assert board.eeprom_read(0x0100, 0) == b""
    board.eeprom_write(0x0100, b"")
    assert board.eeprom_read(0x0100, 1) == b"a"


def test_i2c_bytes(board: boardlink.Board) -> None:
    block = bytes(range(255))
    board.i2c_write(0xA0, 0, block)  # four packets
    assert board.i2c_read(0xA0, 0, 255) == block
    board.i2c_write(0xA2, 16, b"\x01\x02\x03")
    assert board.i2c_read(0xA2, 15, 5) == b"\x00\x01\x02\x03\x00"
    assert board.i2c_read(0xA2, 16, 0) == b""
    assert board.i2c_read(0x50, 0, 8) == b"\xff" * 8  # no device there


def test_network_settings_as_ipv4_addresses(board: boardlink.Board) -> None:
    assert all(isinstance(value, IPv4Address) for value in (board.address, board.mask, board.gateway))
    board.address = "192.168.7.20"
    board.mask = IPv4Address("255.255.240.0")
    board.gateway = " 10.0.0.1 ".strip()
    assert (board.address, board.mask, board.gateway) == (
        IPv4Address("192.168.7.20"), IPv4Address("255.255.240.0"), IPv4Address("10.0.0.1"))


def test_interface_revision() -> None:
    assert boardlink.api_revision() == 4096


def _register_word(register: int, bank: int, write: bool) -> bytes:
    return (register | bank << 11 | (0x8000 if write else 0)).to_bytes(2, "little")


def _register_frame(register: int, bank: int = 0, value: int | None = None) -> dict[int, int]:
    """The bytes that a register access puts into its frame, by position."""
    word = _register_word(register, bank, value is not None)
    frame = {0: 0xF0, 4: word[0], 5: word[1]}
    if value is not None:
        frame.update({6: value & 0xFF, 7: value >> 8})
    return frame


def _i2c_frame(direction: int, device: int, offset: int, count: int, first: int, last: int,
               data: bytes = b"") -> dict[int, int]:
    frame = {0: 0xF1, 1: 7, 2: direction, 3: count, 4: offset, 5: first, 6: last, 7: count, 8: device}
    frame.update({9 + index: byte for index, byte in enumerate(data)})
    return frame


# What each call must put on the wire: every argument in its place.
WIRE_CASES = [
    ("read_register", lambda b: b.read_register(100, bank=3), [_register_frame(100, 3)]),
    ("write_register", lambda b: b.write_register(2047, 0xBEEF, bank=15), [_register_frame(2047, 15, 0xBEEF)]),
    ("write_port_register", lambda b: b.write_port_register(0x0304, bank=2), [_register_frame(2, 2, 0x0304)]),
    ("set_noise_frequency", lambda b: b.set_noise_frequency(0x12345678, bank=1),
     [_register_frame(58, 1, 0x1234), _register_frame(59, 1, 0x5678)]),
    ("set_noise_amplitude", lambda b: b.set_noise_amplitude(700, bank=1), [_register_frame(57, 1, 700)]),
    ("eeprom_write", lambda b: b.eeprom_write(0x1234, b"\xab", bank=0),
     [_register_frame(10, 0, 0x1234), _register_frame(11, 0, 0xAB)]),
    ("i2c_read", lambda b: b.i2c_read(0xA2, 7, 5, first_flag=0x11, last_flag=0x22),
     [_i2c_frame(1, 0xA2, 7, 5, 0x11, 0x22)]),
    ("i2c_write", lambda b: b.i2c_write(0xA0, 9, b"\x01\x02\x03", first_flag=0x33, last_flag=0x44),
     [_i2c_frame(0, 0xA0, 9, 3, 0x33, 0x44, b"\x01\x02\x03")]),
    ("readings", lambda b: b.readings(bank=6),
     [_register_frame(number, 6) for number in (39, 64, 40, 41, 36, 65, 37, 38, 16)]),
]


@pytest.mark.parametrize("call, expected", [case[1:] for case in WIRE_CASES], ids=[case[0] for case in WIRE_CASES])
def test_arguments_reach_the_board_in_their_places(recording_peer: Any, call: Callable[[boardlink.Board], Any],
                                                   expected: List[dict[int, int]]) -> None:
    with boardlink.connect("127.0.0.1", recording_peer.port) as board:
        call(board)
    assert len(recording_peer.frames) == len(expected)
    for frame, places in zip(recording_peer.frames, expected):
        assert {position: frame[position] for position in places} == places


def test_each_reading_comes_from_its_own_monitor(recording_peer: Any) -> None:
    # The peer answers each register read with the register's number as the value's high byte.
    recording_peer.answer = lambda frame: bytes([0, 0, frame[4]]) + bytes(252)
    with boardlink.connect("127.0.0.1", recording_peer.port) as board:
        readings = board.readings()
    assert dataclasses.asdict(readings) == {
        "vcc_volts": 39.0, "vcc1_volts": 64.0, "vcctx_volts": 40.0, "vccrx_volts": 41.0,
        "current_raw": 36 * 256, "current_vcc1_raw": 65 * 256, "current_vcctx_raw": 37 * 256,
        "current_vccrx_raw": 38 * 256, "temperature_raw": 16 * 256,
    }
    assert all(type(value) is int for name, value in dataclasses.asdict(readings).items() if name.endswith("_raw"))
