#!/usr/bin/env python3
"""Writes the CMIS images of the golden corpus (tests/module/images/cmis-*.bin),
byte by byte from the memory map, with the values that tests check by hand.

An image is the lower page, then upper pages 00h, 01h, 02h, 10h and 11h
(bank 0), 128 bytes each; a module of flat memory stops after page 00h.
Run it from anywhere; then BOARDLINK_UPDATE_GOLDEN=1 on module_images_tests
writes the documents beside the images, to be reviewed as code.
"""
from __future__ import annotations

import struct
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

IMAGES = Path(__file__).resolve().parent / "images"
UPPER_PAGES = (0x00, 0x01, 0x02, 0x10, 0x11)


class Memory:
    """A lower page and upper pages, each addressed as the module numbers its bytes (upper: 128-255)."""

    def __init__(self) -> None:
        self.lower = bytearray(128)
        self.pages: Dict[int, bytearray] = {page: bytearray(128) for page in UPPER_PAGES}

    def put(self, page: Optional[int], at: int, data: bytes) -> None:
        target, start = (self.lower, at) if page is None else (self.pages[page], at - 128)
        target[start:start + len(data)] = data

    def byte(self, page: Optional[int], at: int, value: int) -> None:
        self.put(page, at, bytes([value]))

    def word(self, page: Optional[int], at: int, value: int, signed: bool = False) -> None:
        self.put(page, at, struct.pack(">h" if signed else ">H", value))

    def text(self, page: int, at: int, size: int, value: str) -> None:
        self.put(page, at, value.ljust(size).encode("ascii"))

    def checksum(self, page: int, first: int, last: int, at: int, wrong: bool = False) -> None:
        total = sum(self.pages[page][first - 128:last - 128 + 1]) + (1 if wrong else 0)
        self.byte(page, at, total & 0xFF)

    def image(self, flat: bool) -> bytes:
        pages = (0x00,) if flat else UPPER_PAGES
        return bytes(self.lower) + b"".join(bytes(self.pages[page]) for page in pages)


def identification(memory: Memory, identifier: int, vendor: Tuple[str, bytes, str, str, str, str, str],
                   power: Tuple[int, int], connector: int, technology: int, cable: int = 0) -> None:
    name, oui, part, revision, serial, date, clei = vendor
    memory.byte(None, 0, identifier)
    memory.byte(0x00, 128, identifier)
    memory.text(0x00, 129, 16, name)
    memory.put(0x00, 145, oui)
    memory.text(0x00, 148, 16, part)
    memory.text(0x00, 164, 2, revision)
    memory.text(0x00, 166, 16, serial)
    memory.text(0x00, 182, 8, date)
    memory.text(0x00, 190, 10, clei)
    power_class, quarter_watts = power
    memory.byte(0x00, 200, (power_class - 1) << 5)
    memory.byte(0x00, 201, quarter_watts)
    memory.byte(0x00, 202, cable)
    memory.byte(0x00, 203, connector)
    memory.byte(0x00, 212, technology)


def lower_page(memory: Memory, state: int, media_type: int, applications: Sequence[bytes], flat: bool,
               temperature: int, supply: int) -> None:
    memory.byte(None, 1, 0x52)  # CMIS 5.2
    memory.byte(None, 2, 0x80 if flat else 0x00)
    memory.byte(None, 3, state << 1 | 1)
    memory.word(None, 14, temperature, signed=True)
    memory.word(None, 16, supply)
    memory.byte(None, 85, media_type)
    for number, descriptor in enumerate(applications):
        memory.put(None, 86 + 4 * number, descriptor)
    if len(applications) < 8:
        memory.byte(None, 86 + 4 * len(applications), 0xFF)


def page01(memory: Memory, lengths: Tuple[int, int, int, int, int], wavelength: int, tolerance: int,
           banks: int, multiplier: int, wrong: bool = False) -> None:
    memory.put(0x01, 128, bytes([2, 7, 1, 3]))  # firmware 2.7, hardware 1.3
    memory.put(0x01, 132, bytes(lengths))
    memory.word(0x01, 138, wavelength)
    memory.word(0x01, 140, tolerance)
    memory.byte(0x01, 142, banks)
    memory.byte(0x01, 151, 0x10)  # RX power as an average
    memory.byte(0x01, 159, 0x03)
    memory.byte(0x01, 160, 0x07 | multiplier << 3)
    memory.checksum(0x01, 130, 254, 255, wrong)


def page02(memory: Memory, levels: List[Tuple[int, Tuple[int, int, int, int]]]) -> None:
    for at, values in levels:
        for i, value in enumerate(values):
            memory.word(0x02, at + 2 * i, value, signed=at == 128)
    memory.checksum(0x02, 128, 254, 255)


def lanes(memory: Memory, data_path: int, tx_power: Sequence[int], bias: Sequence[int],
          rx_power: Sequence[int], flags: Dict[int, int]) -> None:
    for lane in range(8):
        memory.word(0x11, 154 + 2 * lane, tx_power[lane])
        memory.word(0x11, 170 + 2 * lane, bias[lane])
        memory.word(0x11, 186 + 2 * lane, rx_power[lane])
    memory.put(0x11, 128, bytes([data_path << 4 | data_path] * 4))
    for at, bits in flags.items():
        memory.byte(0x11, at, bits)


# Thresholds in counts: 1/256 degrees, 100 uV, 0.1 uW, 2 uA.
OPTICAL_LEVELS = [(128, (75 * 256, -5 * 256, 70 * 256, 0)), (136, (36300, 29700, 34650, 31350)),
                  (176, (31623, 1000, 25119, 1585)), (184, (7500, 1000, 6500, 1500)),
                  (192, (31623, 316, 25119, 501))]


def qsfp_dd_400g(latched: bool = False, bad_checksum: bool = False) -> Memory:
    memory = Memory()
    lower_page(memory, 3, 0x01, [bytes([0x11, 0x10, 0x88, 0x01]), bytes([0x0D, 0x09, 0x44, 0x11])], False,
               temperature=round(41.5 * 256), supply=33012)
    identification(memory, 0x18, ("ACME OPTICS", b"\x00\x90\x65", "QDD-400G-SR8", "B1", "AC24110042",
                                  "24110312", "WMOTW00BRA"), (5, 40), 0x28, 0x00)
    memory.checksum(0x00, 128, 221, 222)
    page01(memory, (0, 0, 50, 35, 0), round(850 / 0.05), round(10 / 0.005), 0, 0, wrong=bad_checksum)
    page02(memory, OPTICAL_LEVELS)
    lanes(memory, 4, [6310 + 100 * lane for lane in range(8)], [3200 + 50 * lane for lane in range(8)],
          [5012 - 200 * lane for lane in range(8)], {})
    if latched:
        memory.byte(None, 8, 0x01)    # module state changed
        memory.byte(None, 9, 0x01 | 0x80)  # temperature high alarm, supply low warning
        lanes(memory, 4, [6310 + 100 * lane for lane in range(8)], [3200 + 50 * lane for lane in range(8)],
              [5012 - 200 * lane for lane in range(8)],
              {135: 0x04, 136: 0x08, 137: 0x10, 140: 0x04, 147: 0x81, 148: 0x80, 150: 0x81})
    return memory


def osfp_800g() -> Memory:
    memory = Memory()
    lower_page(memory, 1, 0x02, [bytes([0x11, 0x1D, 0x88, 0x01])], False,
               temperature=round(-3.25 * 256), supply=32950)
    identification(memory, 0x19, ("OSFP WORKS", b"\x00\x17\x6a", "OSFP-800G-DR8", "02", "OW2501A0007",
                                  "250117  ", "OSFPCLEI01"), (7, 60), 0x27, 0x06)
    memory.checksum(0x00, 128, 221, 222)
    page01(memory, (0x45, 0, 0, 0, 0), round(1311 / 0.05), round(6.5 / 0.005), 1, 1)
    page02(memory, [(128, (80 * 256, -10 * 256, 75 * 256, -5 * 256)), (136, (36000, 30000, 35000, 31000)),
                    (176, (50119, 1259, 39811, 1995)), (184, (25000, 2500, 22500, 5000)),
                    (192, (50119, 398, 39811, 631))])
    lanes(memory, 1, [0] * 8, [0] * 8, [0] * 8, {})  # in ModuleLowPwr: data paths deactivated
    return memory


def passive_copper() -> Memory:
    memory = Memory()
    lower_page(memory, 3, 0x03, [bytes([0x11, 0x01, 0x88, 0x01])], True, temperature=0, supply=33000)
    identification(memory, 0x18, ("CABLE CO", b"\x00\x02\xc9", "QDD-DAC-2M", "A0", "CC2300099",
                                  "23061501", "          "), (1, 1), 0x23, 0x0A, cable=0x40 | 2)
    memory.put(0x00, 204, bytes([4, 5, 8, 13]))
    memory.checksum(0x00, 128, 221, 222)
    return memory


def flat_optical() -> Memory:
    memory = Memory()
    lower_page(memory, 3, 0x01, [bytes([0x11, 0x10, 0x88, 0x01])], True, temperature=round(30.25 * 256),
               supply=32800)
    identification(memory, 0x1E, ("FLAT LTD", b"\x00\x00\x5e", "Q112-AOC-5M", "01", "FL0001",
                                  "26010100", "FLATCLEI00"), (4, 32), 0x23, 0x00, cable=0x40 | 5)
    memory.checksum(0x00, 128, 221, 222)
    return memory


def main() -> None:
    written = {
        "cmis-qsfp-dd-400g-sr8": qsfp_dd_400g().image(False),
        "cmis-osfp-800g-dr8": osfp_800g().image(False),
        "cmis-passive-copper": passive_copper().image(True),
        "cmis-flat-memory": flat_optical().image(True),
        "cmis-bad-page-checksum": qsfp_dd_400g(bad_checksum=True).image(False),
        "cmis-latched-flags": qsfp_dd_400g(latched=True).image(False),
    }
    for name, data in written.items():
        (IMAGES / f"{name}.bin").write_bytes(data)


if __name__ == "__main__":
    main()
