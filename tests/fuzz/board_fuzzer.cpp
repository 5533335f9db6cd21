// boardsim's frame handling: an arbitrary byte stream (arbitrary frames, and
// frames built to reach every command) into one board, cut into arbitrary
// pieces. Checked twice:
//   - in-process: the byte stream through a FrameAssembler into a BoardModel;
//     every reply against a shadow of the board as docs/board-protocol.md
//     describes it (registers, monitors, EEPROM, I2C devices, unknown frames);
//   - over loopback: the same stream to a Simulator's board, optionally told
//     to answer in pieces, pad its replies beyond 1024 bytes, or close after
//     k frames; what comes back must be exactly the in-process replies, then
//     the end of the connection.
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boardsim/board_model.h"
#include "boardsim/frame_assembler.h"
#include "boardsim/simulator.h"
#include "test_sockets.h"

namespace {

namespace net = boardtest::net;
using Bytes = std::vector<std::uint8_t>;
using boardsim::CommandFrame;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "boardsim fuzz: %s\n", what.c_str());
    std::abort();
}

std::uint16_t wordOf(std::uint8_t low, std::uint8_t high) { return static_cast<std::uint16_t>(low | (high << 8)); }

// The board as its documentation tells it. Monitor readings with noise on
// the supply are random, so for those only the reply's shape is known.
class DocumentedBoard {
public:
    DocumentedBoard() {
        eeprom_.fill(0xFF);
        // Factory network settings of bank 0: 192.168.1.10, 255.255.255.0, 192.168.1.1.
        registers_[0][4] = wordOf(192, 168);
        registers_[0][3] = wordOf(1, 10);
        registers_[0][6] = wordOf(255, 255);
        registers_[0][5] = wordOf(255, 0);
        registers_[0][8] = wordOf(192, 168);
        registers_[0][7] = wordOf(1, 1);
    }

    // The reply, and whether every byte of it is known.
    Bytes answer(const CommandFrame& frame, bool& known) {
        known = true;
        if (frame[0] == 0xF0) return answerRegister(frame, known);
        if (frame[0] == 0xF1 && frame[2] == 1) return answerI2cRead(frame);
        if (frame[0] == 0xF1 && frame[2] == 0) return answerI2cWrite(frame);
        return {0xEE, frame[0], 0x00};
    }

private:
    struct Device {
        std::array<std::uint8_t, 256> memory{};
        std::uint8_t pointer = 0;
        bool open = false;
    };

    static bool isVoltage(unsigned number) { return number == 39 || number == 40 || number == 41 || number == 64; }
    static bool isCurrent(unsigned number) { return number == 36 || number == 37 || number == 38 || number == 65; }
    static bool isMonitor(unsigned number) { return number == 16 || isVoltage(number) || isCurrent(number); }

    Bytes answerRegister(const CommandFrame& frame, bool& known) {
        const std::uint16_t address = wordOf(frame[4], frame[5]);
        const unsigned bank = (address >> 11) & 0xFU;
        const unsigned number = address & 0x7FFU;
        auto& registers = registers_[bank];
        if ((address & 0x8000U) != 0 && !isMonitor(number)) {
            if (number == 11)
                eeprom_[registers[10]] = frame[6];
            else
                registers[number] = wordOf(frame[6], frame[7]);
        }
        std::uint16_t value = registers[number];
        if (number == 11) value = eeprom_[registers[10]];
        if (isMonitor(number)) value = reading(bank, number, known);
        return {0xF0, static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)};
    }

    std::uint16_t reading(unsigned bank, unsigned number, bool& known) const {
        if (number == 16) return 25;  // degrees Celsius, the default setting
        const std::uint16_t setpoint = registers_[bank][53];
        if (setpoint == 0) return 0;
        known = registers_[bank][57] == 0;  // noise on the supply
        if (isCurrent(number)) return 100;  // mA, the default load
        return static_cast<std::uint16_t>(std::min(std::lround(setpoint * 256.0 / 100.0), 65535L));
    }

    Device* device(std::uint8_t address) {
        switch (address & 0xFEU) {
            case 0xA0:
                return &devices_[0];
            case 0xA2:
                return &devices_[1];
            default:
                return nullptr;
        }
    }

    Bytes answerI2cRead(const CommandFrame& frame) {
        const Device* target = device(frame[8]);
        Bytes reply(std::max<std::size_t>(frame[3], 1), 0xFF);
        for (std::size_t i = 0; target != nullptr && i < reply.size(); ++i)
            reply[i] = target->memory[(frame[4] + i) % 256];
        return reply;
    }

    Bytes answerI2cWrite(const CommandFrame& frame) {
        Device* target = device(frame[8]);
        if (target == nullptr) return {0xFF};
        if (frame[5] != 0 || !target->open) target->pointer = frame[4];
        const std::size_t count = std::min<std::size_t>(frame[3], 247);  // the data bytes a frame holds
        for (std::size_t i = 0; i < count; ++i) target->memory[target->pointer++] = frame[9 + i];
        target->open = frame[6] == 0;
        return {0x00};
    }

    std::array<std::array<std::uint16_t, 2048>, 16> registers_{};
    std::array<std::uint8_t, 65536> eeprom_{};
    std::array<Device, 2> devices_{};
};

// A frame aimed at what the board understands, or any 256 bytes.
CommandFrame decodeFrame(FuzzedDataProvider& input) {
    CommandFrame frame{};
    const auto kind = input.ConsumeIntegral<std::uint8_t>();
    const Bytes bytes = input.ConsumeBytes<std::uint8_t>(kind < 32 ? frame.size() : 12);
    std::copy(bytes.begin(), bytes.end(), frame.begin());
    if (kind < 32) return frame;
    constexpr std::array<std::uint16_t, 12> notable{2, 3, 10, 11, 16, 36, 39, 53, 57, 64, 2047, 0x7FF};
    constexpr std::array<std::uint8_t, 4> devices{0xA0, 0xA1, 0xA2, 0x50};
    if (kind < 160) {
        frame[0] = 0xF0;
        const std::uint16_t number = input.PickValueInArray(notable);
        const auto address = static_cast<std::uint16_t>(number | (frame[5] & 0xF8U) << 8);
        frame[4] = static_cast<std::uint8_t>(address & 0xFF);
        frame[5] = static_cast<std::uint8_t>(address >> 8);
    } else {
        frame[0] = 0xF1;
        frame[2] = static_cast<std::uint8_t>(frame[2] & 1U);
        frame[8] = input.PickValueInArray(devices);
    }
    return frame;
}

struct Stream {
    Bytes bytes;
    std::vector<std::size_t> cuts;  // where the stream goes out in separate sends
};

Stream decodeStream(FuzzedDataProvider& input) {
    Stream stream;
    while (input.remaining_bytes() > 0 && stream.bytes.size() < 64 * 256) {
        if (input.ConsumeBool()) {
            const CommandFrame frame = decodeFrame(input);
            stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
        } else {
            const Bytes raw = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 300));
            stream.bytes.insert(stream.bytes.end(), raw.begin(), raw.end());
        }
        stream.cuts.push_back(stream.bytes.size() -
                              input.ConsumeIntegralInRange<std::size_t>(0, 255) % (stream.bytes.size() + 1));
    }
    stream.cuts.push_back(stream.bytes.size());
    std::sort(stream.cuts.begin(), stream.cuts.end());
    return stream;
}

struct Reply {
    Bytes bytes;
    bool known;  // false for a monitor reading with noise on the supply
};

// In-process: every reply of the model, checked against the documentation.
std::vector<Reply> answerInProcess(const Stream& stream) {
    boardsim::BoardModel model(7);
    DocumentedBoard documented;
    boardsim::FrameAssembler assembler;
    std::vector<Reply> replies;
    std::size_t from = 0;
    for (const std::size_t to : stream.cuts) {
        assembler.feed(std::span(stream.bytes.data() + from, to - from), [&](const CommandFrame& frame) {
            Bytes reply;
            model.answer(frame, reply);
            bool known = true;
            const Bytes expected = documented.answer(frame, known);
            if (reply.size() != expected.size() || reply[0] != expected[0] || (known && reply != expected)) {
                char head[64];
                std::snprintf(head, sizeof head, "frame %zu (%02X %02X %02X %02X %02X %02X)", replies.size(), frame[0],
                              frame[2], frame[3], frame[4], frame[5], frame[8]);
                fail(std::string(head) + ": the reply is not the documented one");
            }
            replies.push_back({std::move(reply), known});
        });
        from = to;
    }
    if (assembler.pendingBytes() != stream.bytes.size() % boardsim::commandFrameSize) fail("frames lost in assembly");
    return replies;
}

// A thousand connections a second, each ending in TIME_WAIT on this side, can
// leave the system short of local ports for a moment: that alone is retried.
// A connect that libFuzzer's timer (SIGALRM) interrupts is waited for.
int connectTo(std::uint16_t port) {
    for (int attempt = 0;; ++attempt) {
        const int socket = net::connectToLoopback(port);
        if (socket >= 0) return socket;
        const int cause = errno;
        if (cause != EADDRNOTAVAIL || attempt == 100) fail("connect to boardsim: " + std::string(std::strerror(cause)));
        ::usleep(10000);
    }
}

// Sends the first `length` bytes of the stream piece by piece while reading
// whatever comes back, then ends the sending half and reads until boardsim
// closes. Bounded in time.
Bytes exchangeOverLoopback(const Stream& stream, std::size_t length, std::uint16_t port) {
    const int socket = connectTo(port);
    Bytes received;
    std::size_t sent = 0;
    std::size_t piece = 0;
    bool halfClosed = false;
    for (int idleRounds = 0; idleRounds < 2000;) {
        if (sent == length && !halfClosed) {
            ::shutdown(socket, SHUT_WR);
            halfClosed = true;
        }
        while (piece < stream.cuts.size() && stream.cuts[piece] <= sent) ++piece;
        const bool toSend = sent < length;
        pollfd watched{socket, static_cast<short>(POLLIN | (toSend ? POLLOUT : 0)), 0};
        if (::poll(&watched, 1, 5) <= 0) {
            ++idleRounds;
            continue;
        }
        if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::uint8_t chunk[8192];
            const long n = net::receiveWithoutWaiting(socket, chunk, sizeof chunk);
            if (n < 0) break;  // boardsim closed
            if (n > 0) received.insert(received.end(), chunk, chunk + n);
        }
        if (toSend && (watched.revents & POLLOUT) != 0) {
            const std::size_t end = std::min(piece < stream.cuts.size() ? stream.cuts[piece] : length, length);
            const long n = net::sendWithoutWaiting(socket, stream.bytes.data() + sent, end - sent);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0)
                fail("boardsim refused bytes: " + std::to_string(errno));
        }
    }
    net::closeSocket(socket);
    return received;
}

// One simulator for every input, its board made new for each: a simulator
// started per input starts a thread per input, and AddressSanitizer keeps
// about 180 bytes for every thread that has ever run (50,000 inputs of one
// seed held 47 MB), so that the fuzzer's memory followed the inputs run
// rather than its corpus.
boardsim::Simulator& freshBoard(const boardsim::Faults& faults) {
    static boardsim::Simulator simulator({.seed = 7});
    simulator.withBoard(0, [&faults](boardsim::BoardAccess& board) {
        board.model = boardsim::BoardModel(7);
        board.faults = faults;
        board.counters = boardsim::BoardCounters{};
    });
    return simulator;
}

void checkOverLoopback(std::uint8_t how, const Stream& stream, const std::vector<Reply>& replies) {
    boardsim::Faults faults;
    faults.replyPieces = 1 + (how & 3U);
    if ((how & 4U) != 0) faults.oversizeReply = 1025 + (how >> 3U) * 30U;
    const bool closeEarly = (how & 0x80U) != 0 && !replies.empty();
    if (closeEarly) faults.closeAfterFrames = 1 + static_cast<std::uint32_t>(how % replies.size());
    // A board that closes with frames still unread resets the connection and
    // may drop replies it had not sent yet: so it gets no more than it answers.
    const std::size_t answered = closeEarly ? *faults.closeAfterFrames : replies.size();
    const std::size_t length = closeEarly ? answered * boardsim::commandFrameSize : stream.bytes.size();

    boardsim::Simulator& simulator = freshBoard(faults);
    const Bytes received = exchangeOverLoopback(stream, length, simulator.port(0));
    std::size_t at = 0;
    for (std::size_t i = 0; i < answered; ++i) {
        Bytes reply = replies[i].bytes;
        if (faults.oversizeReply > reply.size()) reply.resize(faults.oversizeReply, 0x55);
        if (received.size() < at + reply.size())
            fail("over loopback only " + std::to_string(received.size()) + " reply bytes came back, for " +
                 std::to_string(answered) + " frames");
        const auto got = received.begin() + static_cast<std::ptrdiff_t>(at);
        // Noise on the supply comes from a generator seeded per board: there
        // only the reply's shape is compared.
        const bool same = replies[i].known ? std::equal(reply.begin(), reply.end(), got) : *got == reply[0];
        if (!same) fail("over loopback the reply to frame " + std::to_string(i) + " differs from the model's");
        at += reply.size();
    }
    if (received.size() != at) fail("over loopback more bytes came back than the frames' replies");
    if (simulator.counters(0).framesReceived != answered) fail("boardsim counted another number of frames");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto faults = input.ConsumeIntegral<std::uint8_t>();
    const Stream stream = decodeStream(input);
    const std::vector<Reply> replies = answerInProcess(stream);
    checkOverLoopback(faults, stream, replies);
    return 0;
}
