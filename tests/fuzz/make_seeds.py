#!/usr/bin/env python3
"""Writes the seed corpora of fuzz_hostile_board and fuzz_boardsim, one file
per scenario:

    tests/fuzz/make_seeds.py tests/fuzz/corpus

Both fuzzers read their input through libFuzzer's FuzzedDataProvider:
integers from the end of the input, byte strings from the front. The writers
below encode a scenario the same way, in the order hostile_board_fuzzer.cpp
and board_fuzzer.cpp consume it. Any bytes are a valid input; seeds only
start the fuzzers where the interesting behaviour is, so a seed that no longer
decodes exactly as written after a change of a fuzzer still serves.
"""
import pathlib
import sys

STEPS = ["connect", "connect_too", "disconnect", "apirev", "register", "single_write", "module_vcc",
         "noise_freq", "get_port", "monitor", "eeprom_write", "eeprom_read", "i2c_write", "i2c_read", "address"]
LINKS = [0, 0, 1, 1, 1023, 1024, 65535, 0]
TARGETS = ["board", "board", "board", "refusing", "127.0.0.256", "board-7", "empty", "null"]
LENGTHS = {"none": 0, "short": 1, "exact": 2, "more": 5, "up_to_1024": 6, "beyond_1024": 7}
ENDINGS = {"stay": 0, "close": 24, "reset": 28, "silence": 30}
NOT_NULL = 0xFF


class Answer:
    """How the board answers one frame."""

    def __init__(self, length="exact", ending="stay", size=0, pieces=1, gap=0, cuts=(), payload=b""):
        self.length, self.ending, self.size = length, ending, size
        self.pieces, self.gap, self.cuts, self.payload = pieces, gap, cuts, payload


class Provided:
    """FuzzedDataProvider, backwards."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()

    def integer(self, value, top, bottom=0):
        """What ConsumeIntegralInRange(bottom, top) reads as value."""
        span, width = top - bottom, 0
        while width < 64 and (span >> width) > 0:
            width += 8
        for shift in range(width - 8, -8, -8):
            self.back.append(((value - bottom) >> shift) & 0xFF)

    def byte(self, value):
        self.integer(value, 255)

    def word(self, value):
        self.integer(value, 0xFFFF)

    def pick(self, index, choices):
        self.integer(index, choices - 1)

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


class Seed(Provided):
    """An input of fuzz_hostile_board: calls of the library and the board's answers."""

    def __init__(self, silence=False):
        super().__init__()
        self.state = {}  # link: "connected", "unconnected" or "out of step"; empty when absent
        self.alive = {}  # link: its connection is open on the board's side
        self.failed = False  # an exchange of the call under way failed
        self.integer(0x5A if silence else 0, 255)

    # -- the board's answers ----------------------------------------------

    def open_call(self, link):
        """A call whose arguments pass: a link out of step connects again, and the board greets it with nothing."""
        if self.state.get(link) == "out of step":
            self.byte(0)
            self.state[link] = "connected"
            self.alive[link] = True
        self.failed = False

    def close_call(self, link):
        """A call of which an exchange failed leaves its link out of step, its connection closed."""
        if self.failed and self.state.get(link) == "connected":
            self.state[link] = "out of step"
            self.alive[link] = False

    def answer(self, link, needed, answer):
        """One exchange, and whether it succeeds; the board answers only on a connection it keeps open."""
        if self.state.get(link) != "connected" or not self.alive.get(link):
            self.failed = True
            return False
        length = {"none": 0, "short": answer.size, "exact": needed, "more": needed + answer.size,
                  "up_to_1024": answer.size, "beyond_1024": answer.size}[answer.length]
        self.byte(LENGTHS[answer.length] | ENDINGS[answer.ending] << 3)
        self.byte((answer.pieces - 1) | answer.gap << 2)
        ranges = {"short": (needed - 1, 0), "more": (16, 1), "up_to_1024": (1024, 0), "beyond_1024": (1400, 1025)}
        if answer.length in ranges:
            self.integer(answer.size, *ranges[answer.length])
        payload = bytes(answer.payload[:8]).ljust(min(length, 8), b"\x5a")
        self.front += payload
        # A reply that fills the reply buffer has its first 1024 bytes in one piece; the rest is cut.
        fills = length >= 1024
        for cut in answer.cuts:
            self.integer(cut, length - 1024 if fills else length)
        completes = needed <= length < 1024
        if fills:
            self.alive[link] = answer.ending == "stay"
        elif completes:
            self.alive[link] = answer.ending != "close"
        else:
            self.alive[link] = answer.ending == "silence"
        self.failed = self.failed or not completes
        return completes

    # -- the calls, each as the fuzzer decodes it -------------------------

    def step(self, name):
        self.pick(STEPS.index(name), len(STEPS))

    def link(self, link):
        self.pick(LINKS.index(link), len(LINKS))

    def connect(self, link=0, target="board", greeting=b""):
        self.step("connect")
        self.link(link)
        self.pick(TARGETS.index(target), len(TARGETS))
        if link >= 1024 or target not in ("board", "refusing"):
            return  # refused before the slot changes
        to_board = target == "board"
        self.state[link] = "connected" if to_board else "unconnected"
        self.alive[link] = to_board
        if to_board:
            self.byte(0xF0 | (len(greeting) - 1) // 3 if greeting else 0)
            self.front += greeting[:8]

    def disconnect(self, link=0):
        self.step("disconnect")
        self.link(link)
        self.state.pop(link, None)
        self.alive.pop(link, None)

    def get_port(self, link=0, bank=0, answer=None):
        self.step("get_port")
        self.link(link)
        self.byte(bank)
        self.byte(NOT_NULL)
        if link < 1024:
            self.open_call(link)
            self.answer(link, 3, answer or Answer())
            self.close_call(link)

    def register(self, link=0, write=False, bank=0, number=1, value=0, answer=None):
        self.step("register")
        self.link(link)
        self.byte(0 if write else 1)
        if write:
            self.word(1)
        self.word(bank)
        self.word(number)
        self.word(value)
        self.byte(NOT_NULL)
        if link < 1024:
            self.open_call(link)
            self.answer(link, 1 if write else 3, answer or Answer())
            self.close_call(link)

    def set_port(self, link=0, value=0x1234, answer=None):
        self.step("single_write")
        self.pick(0, 3)
        self.link(link)
        self.byte(0)
        self.byte(0)  # not one of the small values
        self.word(value)
        if link < 1024:
            self.open_call(link)
            self.answer(link, 1, answer or Answer())
            self.close_call(link)

    def module_vcc(self, link=0, notable=4, answer=None):
        self.step("module_vcc")
        self.link(link)
        self.byte(0)
        self.byte(1)
        self.pick(notable, 10)
        if notable in (1, 2, 3, 4, 5) and link < 1024:  # the values within 0 to 65535
            self.open_call(link)
            self.answer(link, 1, answer or Answer())
            self.close_call(link)

    def noise_freq(self, link=0, frequency=65536, answers=(None, None)):
        self.step("noise_freq")
        self.link(link)
        self.byte(0)
        self.integer(frequency, 0xFFFFFFFF)
        if link < 1024:
            self.open_call(link)
            for answer in answers:
                self.answer(link, 1, answer or Answer())
            self.close_call(link)

    def monitor(self, which=4, link=0, answer=None):
        self.step("monitor")
        self.pick(which, 9)
        self.link(link)
        self.byte(0)
        self.byte(NOT_NULL)
        if link < 1024:
            self.open_call(link)
            self.answer(link, 3, answer or Answer())
            self.close_call(link)

    def eeprom_write(self, link=0, address=0x0123, value=0xAB, answers=(None, None)):
        self.step("eeprom_write")
        self.link(link)
        self.byte(0)
        self.word(address)
        self.byte(value)
        if link < 1024:
            self.open_call(link)
            if self.answer(link, 1, answers[0] or Answer()):
                self.answer(link, 1, answers[1] or Answer())
            self.close_call(link)

    def eeprom_read(self, link=0, address=0x0123, answers=(None, None)):
        self.step("eeprom_read")
        self.link(link)
        self.byte(0)
        self.word(address)
        self.byte(NOT_NULL)
        if link < 1024:
            self.open_call(link)
            if self.answer(link, 1, answers[0] or Answer()):
                self.answer(link, 3, answers[1] or Answer())
            self.close_call(link)

    def i2c_write(self, link=0, length=0x20, answers=()):
        """length is the byte the fuzzer reads: 0xF0 + k writes 64 + 12k bytes, others their low six bits."""
        self.step("i2c_write")
        self.link(link)
        for field in (0xA0, 0x10, length, 1, 1):  # device, offset, length, first and last flags
            self.byte(field)
        length = 64 + (length & 0x0F) * 12 if length >= 0xF0 else length & 0x3F
        if length > 0:
            self.byte(NOT_NULL)
        self.front += bytes(range(min(length, 8)))
        if link < 1024 and length > 0:
            self.open_call(link)
            for packet in range((length + 63) // 64):
                self.answer(link, 1, answers[packet] if packet < len(answers) else Answer())
            self.close_call(link)

    def i2c_read(self, link=0, length=200, answer=None):
        self.step("i2c_read")
        self.link(link)
        for field in (0xA0, 0x10, length, 0, 0):
            self.byte(field)
        if length > 0:
            self.byte(NOT_NULL)
        if link < 1024:
            self.open_call(link)
            self.answer(link, max(length, 1), answer or Answer())
            self.close_call(link)

    def set_address(self, which=0, link=0, fields=(192, 168, 1, 10), text=None):
        self.step("address")
        self.pick(which, 3)
        self.byte(1)
        self.link(link)
        self.byte(NOT_NULL)
        if text is not None:
            self.byte(0x80)
            self.front += text.encode() + b"\\x"
            return
        self.byte(0)
        for field in fields:
            self.byte(field)
        if link < 1024:
            self.open_call(link)
            for _ in range(2):
                self.answer(link, 1, Answer())
            self.close_call(link)

    def read_address(self, which=0, link=0, answers=(None, None)):
        self.step("address")
        self.pick(which, 3)
        self.byte(0)
        self.link(link)
        self.byte(NOT_NULL)
        if link < 1024:
            self.open_call(link)
            for answer in answers:
                self.answer(link, 3, answer or Answer())
            self.close_call(link)

    def apirev(self):
        self.step("apirev")


def hostile_board_scenarios():
    seed = Seed()
    seed.connect()
    seed.get_port(answer=Answer(payload=b"\xf0\x34\x12"))
    yield "connect_and_read", seed

    seed = Seed()
    seed.connect()
    seed.register(write=True, number=0x0800, value=0xBEEF)
    seed.register(bank=17, number=0x8001)
    seed.set_port()
    seed.module_vcc()
    seed.noise_freq()
    seed.monitor()
    seed.eeprom_write()
    seed.eeprom_read()
    seed.i2c_write(length=0xF6)  # 136 bytes: three packets
    seed.i2c_read()
    seed.set_address(which=1, fields=(255, 255, 255, 0))
    seed.set_address(which=2, text="1.2.3")
    seed.read_address(which=2)
    seed.apirev()
    seed.disconnect()
    yield "every_function", seed

    seed = Seed()
    seed.connect()
    seed.i2c_read(length=200, answer=Answer("beyond_1024", size=1300, pieces=3, gap=1, cuts=[100]))
    seed.get_port()  # connects again
    seed.get_port(answer=Answer("up_to_1024", size=700))
    seed.get_port(answer=Answer("up_to_1024", size=1024))
    seed.noise_freq(answers=(Answer("beyond_1024", size=1100), None))  # the second write on the same connection
    seed.get_port()
    yield "oversized_reply_then_reads", seed

    seed = Seed()
    seed.connect()
    seed.get_port(answer=Answer(pieces=3, gap=2, cuts=[1, 2], payload=b"\xf0\xcd\xab"))
    seed.read_address(answers=(Answer(pieces=2, gap=3, cuts=[2]), Answer("more", size=5)))
    yield "replies_in_pieces", seed

    seed = Seed()
    seed.connect()
    seed.get_port(answer=Answer("short", size=1, ending="close"))
    seed.get_port()
    seed.connect()
    seed.eeprom_read(answers=(Answer(), Answer("none", ending="close")))
    seed.connect()
    seed.get_port()
    yield "closed_mid_reply_then_reconnect", seed

    seed = Seed()
    seed.connect()
    seed.noise_freq(answers=(Answer("none", ending="reset"), None))
    seed.get_port()
    yield "reset_between_two_writes", seed

    seed = Seed()
    seed.connect()
    seed.get_port(answer=Answer("more", size=8, ending="close"))
    seed.get_port()
    seed.get_port()
    seed.i2c_write(length=0xFA)  # 184 bytes
    yield "bytes_left_after_a_close", seed

    seed = Seed()
    seed.connect(greeting=bytes(range(1, 8)))
    seed.get_port()
    seed.eeprom_write(answers=(Answer("none", ending="close"), None))
    yield "bytes_before_any_frame", seed

    seed = Seed(silence=True)
    seed.connect()
    seed.get_port(answer=Answer("short", size=2, ending="silence"))
    seed.get_port()
    yield "silence_then_a_late_command", seed

    seed = Seed()
    seed.connect(0)
    seed.connect(1)
    seed.connect(1023, target="refusing")
    seed.connect(1024)
    seed.get_port(1)
    seed.get_port(1023)
    seed.get_port(1024)
    seed.i2c_read(1024, length=4)
    seed.get_port(0)
    seed.disconnect(1)
    seed.get_port(1)
    yield "several_links", seed

    seed = Seed()
    for target in ["127.0.0.256", "board-7", "empty", "null", "refusing"]:
        seed.connect(0, target)
    seed.get_port()
    seed.disconnect()
    seed.disconnect()
    yield "connects_that_fail", seed


REGISTERS = [2, 3, 10, 11, 16, 36, 39, 53, 57, 64, 2047, 0x7FF]
DEVICES = [0xA0, 0xA1, 0xA2, 0x50]


class Stream(Provided):
    """An input of fuzz_boardsim: a byte stream into one board, and its faults."""

    def __init__(self, pieces=1, oversize=0, faults=None):
        super().__init__()
        if faults is None:
            faults = (pieces - 1) | (4 | (oversize - 1025) // 30 << 3 if oversize else 0)
        self.byte(faults)

    def register(self, number, bank=0, write=False, value=0, cut=0):
        self.byte(1)
        self.byte(32)
        self.front += bytes([0, 0, 0, 0, 0, bank << 3 | (0x80 if write else 0), value & 0xFF, value >> 8, 0, 0, 0, 0])
        self.integer(REGISTERS.index(number), len(REGISTERS) - 1)
        self.byte(cut)

    def i2c(self, device, read, count, offset=0, first=0, last=0, data=(), cut=0):
        self.byte(1)
        self.byte(160)
        self.front += bytes([0, 0, 1 if read else 0, count, offset, first, last, count, 0] + list(data[:3])).ljust(12, b"\0")
        self.integer(DEVICES.index(device), len(DEVICES) - 1)
        self.byte(cut)

    def frame(self, frame, cut=0):
        self.byte(1)
        self.byte(0)
        self.front += bytes(frame).ljust(256, b"\0")
        self.byte(cut)

    def raw(self, data, cut=0):
        self.byte(0)
        self.integer(len(data), 300, 1)
        self.front += bytes(data)
        self.byte(cut)


def boardsim_scenarios():
    stream = Stream()
    stream.register(2, write=True, value=0x1234)
    stream.register(2)
    yield "register_write_and_read", stream

    stream = Stream()
    stream.register(53, bank=3, write=True, value=330)
    stream.register(39, bank=3)
    stream.register(36, bank=3)
    stream.register(16)
    stream.register(39, bank=3, write=True, value=7)
    stream.register(57, bank=3, write=True, value=50)
    stream.register(64, bank=3)
    yield "supply_and_monitors", stream

    stream = Stream()
    stream.register(10, write=True, value=0x0123)
    stream.register(11, write=True, value=0xAB)
    stream.register(11)
    stream.register(3)
    yield "eeprom_and_network_words", stream

    stream = Stream()
    stream.i2c(0xA0, read=False, count=3, offset=0xFE, first=1, data=[1, 2, 3])
    stream.i2c(0xA1, read=False, count=2, offset=0x40, last=1, data=[4, 5])
    stream.i2c(0xA0, read=True, count=8, offset=0xFE)
    stream.i2c(0xA2, read=True, count=0)
    stream.i2c(0x50, read=False, count=1, first=1, last=1, data=[9])
    stream.i2c(0x50, read=True, count=4)
    yield "i2c_devices", stream

    stream = Stream()
    stream.frame([0x42, 1, 2, 3])
    stream.frame([0xF1, 7, 2, 4])
    stream.frame([0xF1, 7, 0, 250, 0, 1, 1, 250, 0xA0] + [0x77] * 247)
    yield "unknown_and_oversized_frames", stream

    stream = Stream()
    stream.raw(bytes([0xF0]) + bytes(150), cut=100)
    stream.raw(bytes(106) + bytes([0xF0, 0, 0, 0, 2, 0]), cut=1)
    stream.raw(bytes(200))
    yield "frames_across_pieces_and_a_half_frame", stream

    stream = Stream(pieces=4, oversize=1025 + 30 * 3)
    stream.register(2, write=True, value=0xBEEF)
    stream.i2c(0xA0, read=True, count=200)
    yield "replies_in_pieces_and_beyond_1024", stream

    # Bit 7: close after 1 + (this byte modulo the frames sent) frames, so the
    # first of three; bit 0: replies in two pieces.
    stream = Stream(faults=0x81)
    for number in (2, 3, 10):
        stream.register(number)
    yield "close_after_frames", stream


def main():
    corpora = pathlib.Path(sys.argv[1])
    for fuzzer, scenarios in (("fuzz_hostile_board", hostile_board_scenarios), ("fuzz_boardsim", boardsim_scenarios)):
        folder = corpora / fuzzer
        folder.mkdir(parents=True, exist_ok=True)
        for name, seed in scenarios():
            (folder / name).write_bytes(seed.bytes())


if __name__ == "__main__":
    main()
