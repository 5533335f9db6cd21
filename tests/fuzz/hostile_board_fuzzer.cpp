// The library against a hostile board. The fuzzer's bytes choose which
// exported function is called, on which link, with which arguments, and how
// the board answers each frame: any bytes, from none to beyond the reply
// buffer's 1024, in pieces, after a delay, then staying open, closing,
// resetting the connection, or (rarely) staying silent. The fuzzer sets the
// library's reply bound to 250 ms rather than 3 s (BOARDLINK_REPLY_TIMEOUT_MS),
// so that a silence costs no more (the unit tests hold the 3 s); the board
// never pauses for more than about 1.5 ms. A model of every link and of every
// connection's byte stream predicts each call (before each frame the library
// drops what waits on the connection): a link whose exchange failed,
// or whose reply filled the 1024-byte reply buffer, loses step, its
// connection is closed when the call returns, and its next call connects
// again; a connection the board closed after a reply is found by the next
// call's drop, and that call connects again before its first frame. After
// every call the fuzzer checks:
//   - the result: true exactly when every exchange got the bytes it needs
//     and fewer than 1024, so a closed connection, missing bytes or a reply
//     that fills the buffer is never true; errno after false;
//   - each link's state (connected, out of step, ...) against the library's;
//   - every frame the board received, all 256 bytes, and the shared request
//     frame against a copy the model keeps;
//   - what the call wrote through its pointers: the reply's bytes where the
//     model knows them, the reply buffer's bytes as they stand otherwise,
//     nothing when an argument was refused, and never a byte outside the
//     caller's buffer (guards around every buffer, poisoned for ASan);
//   - how many reply bytes the library took from the connection;
//   - and at the end of every input that no socket is left open.
// HOSTILE_BOARD_TRACE=1 in the environment prints the calls of every input.
#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sanitizer/asan_interface.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "hostile_board.h"
#include "link/command_frame.h"
#include "link/link_table.h"
#include "link/time_limits.h"
#include "reference_dotted_quad.h"
#include "test_sockets.h"

namespace fuzzcheck {

namespace {

using std::chrono::microseconds;

constexpr std::uint16_t firstRefusedLink = 1024;
constexpr std::size_t replyCapacity = 1024;
constexpr int stepsPerInput = 48;
constexpr std::uint8_t untouched = 0xC3;  // what output buffers hold before a call
constexpr std::uint8_t allowsSilence = 0x5A;

// ---------------------------------------------------------------------------
// Caller's buffers

// Memory that a call may read or write, between two guards that nothing may
// touch: poisoned, so that AddressSanitizer stops at the first stray access,
// and filled with a pattern that is checked after the call.
class GuardedBuffer {
public:
    GuardedBuffer(std::size_t size, std::uint8_t fill) : size_(size), storage_(guard + size + guard, guardByte) {
        std::memset(data(), fill, size);
        ASAN_POISON_MEMORY_REGION(storage_.data(), guard);
        ASAN_POISON_MEMORY_REGION(data() + size, guard);
    }
    ~GuardedBuffer() { ASAN_UNPOISON_MEMORY_REGION(storage_.data(), storage_.size()); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    std::uint8_t* data() { return storage_.data() + guard; }
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(data());
    }
    std::size_t size() const { return size_; }

    bool guardsIntact() {
        ASAN_UNPOISON_MEMORY_REGION(storage_.data(), storage_.size());
        const auto isGuard = [](std::uint8_t byte) { return byte == guardByte; };
        return std::all_of(storage_.begin(), storage_.begin() + guard, isGuard) &&
               std::all_of(storage_.end() - guard, storage_.end(), isGuard);
    }
    bool holdsOnly(std::uint8_t fill) {
        return std::all_of(data(), data() + size_, [&](std::uint8_t byte) { return byte == fill; });
    }

private:
    static constexpr std::ptrdiff_t guard = 32;
    static constexpr std::uint8_t guardByte = 0xA5;
    std::size_t size_;
    std::vector<std::uint8_t> storage_;
};

// ---------------------------------------------------------------------------
// What the model predicts

enum class Outcome { succeeds, fails, unknown };

// One frame and its reply.
struct Exchange {
    Outcome outcome = Outcome::succeeds;
    int cause = 0;               // errno when it fails
    std::optional<Bytes> reply;  // the reply bytes the command takes, when known
};

// A whole call: true only when every exchange succeeded; after false, errno
// names the cause of one of the failures.
struct Expectation {
    Outcome outcome = Outcome::succeeds;
    std::set<int> causes;

    void add(const Exchange& exchange) {
        if (exchange.outcome == Outcome::succeeds) return;
        causes.insert(exchange.cause);
        if (exchange.outcome == Outcome::fails)
            outcome = Outcome::fails;
        else if (outcome == Outcome::succeeds)
            outcome = Outcome::unknown;
    }
    static Expectation refused() {
        Expectation expectation;
        expectation.add({Outcome::fails, EINVAL, {}});
        return expectation;
    }
};

// Every link that the fuzzer connects to a board connects to the one board,
// so a link out of step connects to it again.
struct LinkModel {
    enum class State { empty, unconnected, connected, outOfStep };
    State state = State::empty;
    int connection = -1;
};

// The byte stream from the board to the library on one connection.
struct ConnectionModel {
    Bytes sent;                    // every byte the board sent on it
    std::size_t consumedLow = 0;   // how many of them the library has taken:
    std::size_t consumedHigh = 0;  // at least low, at most high
    bool closedByBoard = false;
    bool settled = false;  // every byte sent has reached the library's socket
};

enum class Ending { stayOpen, close, reset, silence };

struct AnswerShape {
    std::size_t length = 0;
    Ending ending = Ending::stayOpen;
    std::size_t pieces = 1;
    microseconds gap{0};
    microseconds delay{0};
};

std::uint16_t wordOf(std::uint8_t low, std::uint8_t high) { return static_cast<std::uint16_t>(low | (high << 8)); }
std::uint16_t replyWord() {
    const boardlink::ReplyBuffer& reply = boardlink::sharedFrames.reply();
    return wordOf(reply[1], reply[2]);
}
std::uint16_t replyWord(const Bytes& reply) { return wordOf(reply[1], reply[2]); }

// Bits 0-10 register, 11-14 bank (with the register's own bits 11-14), 15 direction.
std::uint16_t addressWord(std::uint16_t reg, std::uint16_t bank, bool write) {
    const unsigned bankField = ((reg >> 11) | bank) & 0xFU;
    return static_cast<std::uint16_t>((reg & 0x7FFU) | (bankField << 11) | (write ? 0x8000U : 0U));
}

// The bytes that a socket's TCP has received, read or not.
std::uint64_t bytesArrived(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_bytes_received : 0;
}

// Sockets only: the sanitizers' runtime opens pipes to its symbolizer when it first needs it.
std::size_t openSockets() {
    std::size_t count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    while (const dirent* entry = ::readdir(directory)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) > 0) count += std::strncmp(target, "socket:", 7) == 0;
    }
    ::closedir(directory);
    return count;
}

// ---------------------------------------------------------------------------
// Tables of the exported functions that share a shape

struct Monitor {
    const char* name;
    bool (*read)(uint16_t, uint8_t, double*);
    std::uint16_t reg;
    double divisor;
};
constexpr std::array monitors{
    Monitor{"GetCurrent_sens", GetCurrent_sens, 36, 1.0},
    Monitor{"GetCurrent_sens_VCC1", GetCurrent_sens_VCC1, 65, 1.0},
    Monitor{"GetCurrent_sens_VCCTX", GetCurrent_sens_VCCTX, 37, 1.0},
    Monitor{"GetCurrent_sens_VCCRX", GetCurrent_sens_VCCRX, 38, 1.0},
    Monitor{"Get_VCC", Get_VCC, 39, 256.0},
    Monitor{"Get_VCC1", Get_VCC1, 64, 256.0},
    Monitor{"Get_VCCTX", Get_VCCTX, 40, 256.0},
    Monitor{"Get_VCCRX", Get_VCCRX, 41, 256.0},
    Monitor{"Get_temperature", Get_temperature, 16, 1.0},
};

std::uint16_t supplyOfSelection(std::uint16_t selection) {
    constexpr std::array<std::uint16_t, 3> supplies{315, 330, 345};
    return selection < supplies.size() ? supplies[selection] : 0;
}
std::uint16_t asIs(std::uint16_t value) { return value; }

struct SingleWrite {
    const char* name;
    bool (*write)(uint16_t, uint8_t, uint16_t);
    std::uint16_t reg;
    std::uint16_t (*written)(std::uint16_t);
};
constexpr std::array singleWrites{
    SingleWrite{"SetPort", SetPort, 2, asIs},
    SingleWrite{"Set_VCC_noise_amplitude", Set_VCC_noise_amplitude, 57, asIs},
    SingleWrite{"SetPower", SetPower, 53, supplyOfSelection},
};

struct AddressSetting {
    const char* setterName;
    bool (*set)(uint16_t, const char*);
    const char* readerName;
    bool (*read)(uint16_t, char*);
    std::uint16_t highWord;
    std::uint16_t lowWord;
    bool lowWordWrittenFirst;
};
constexpr std::array addressSettings{
    AddressSetting{"ChangeIPConfiguration", ChangeIPConfiguration, "readIPConfiguration", readIPConfiguration, 3, 4,
                   true},
    AddressSetting{"SetEthIPMask", SetEthIPMask, "readIPMask", readIPMask, 5, 6, false},
    AddressSetting{"SetEthIPGateway", SetEthIPGateway, "readGateway", readGateway, 7, 8, false},
};

struct ConnectTarget {
    const char* address;
    enum class Port { board, refusing } port;
};
constexpr std::array connectTargets{
    ConnectTarget{"127.0.0.1", ConnectTarget::Port::board},
    ConnectTarget{"127.0.0.1", ConnectTarget::Port::board},
    ConnectTarget{"127.0.0.1", ConnectTarget::Port::board},
    ConnectTarget{"127.0.0.1", ConnectTarget::Port::refusing},
    ConnectTarget{"127.0.0.256", ConnectTarget::Port::board},
    ConnectTarget{"board-7", ConnectTarget::Port::board},
    ConnectTarget{"", ConnectTarget::Port::board},
    ConnectTarget{nullptr, ConnectTarget::Port::board},
};

constexpr std::array<std::uint16_t, 8> linkChoices{0, 0, 1, 1, 1023, 1024, 65535, 0};
constexpr std::array<std::uint16_t, 3> slotsUsed{0, 1, 1023};

// ---------------------------------------------------------------------------
// One input: a sequence of calls against the board

class Harness {
public:
    Harness(HostileBoard& board, std::uint16_t refusingPort, const std::uint8_t* data, std::size_t size)
        : board_(board), refusingPort_(refusingPort), input_(data, size) {
        mirror_ = boardlink::sharedFrames.request();
        // Even cut short, a silence costs more than the rest of an input: an
        // input gets one only when its last byte says so.
        silenceLeft_ = input_.ConsumeIntegral<std::uint8_t>() == allowsSilence ? 1 : 0;
    }

    void run() {
        for (int step = 0; step < stepsPerInput && input_.remaining_bytes() > 0; ++step) callOne();
        disconnectAll();
        if (std::getenv("HOSTILE_BOARD_TRACE") != nullptr) {
            for (const std::string& line : log_) std::fprintf(stderr, "  %s\n", line.c_str());
        }
    }

private:
    void callOne() {
        using Step = void (Harness::*)();
        static constexpr std::array<Step, 15> steps{
            &Harness::callConnect,  &Harness::callConnect,     &Harness::callDisconnect,  &Harness::callGetAPIRev,
            &Harness::callRegister, &Harness::callSingleWrite, &Harness::callModuleVcc,   &Harness::callNoiseFreq,
            &Harness::callGetPort,  &Harness::callMonitor,     &Harness::callEepromWrite, &Harness::callEepromRead,
            &Harness::callI2cWrite, &Harness::callI2cRead,     &Harness::callAddress,
        };
        (this->*steps[input_.ConsumeIntegralInRange<std::size_t>(0, steps.size() - 1)])();
    }

    // -- decoding ----------------------------------------------------------

    std::uint16_t pickLink() { return input_.PickValueInArray(linkChoices); }
    bool pickNull() { return input_.ConsumeIntegral<std::uint8_t>() < 8; }
    LinkModel& slot(std::uint16_t link) { return links_[link]; }

    AnswerShape decodeShape(std::size_t needed) {
        AnswerShape shape;
        shape.length = needed;
        if (input_.remaining_bytes() == 0) return shape;
        const auto kind = input_.ConsumeIntegral<std::uint8_t>();
        const auto how = input_.ConsumeIntegral<std::uint8_t>();
        switch (kind & 7U) {
            case 0:
                shape.length = 0;
                break;
            case 1:
                shape.length = input_.ConsumeIntegralInRange<std::size_t>(0, needed - 1);
                break;
            case 5:
                shape.length = needed + input_.ConsumeIntegralInRange<std::size_t>(1, 16);
                break;
            case 6:
                shape.length = input_.ConsumeIntegralInRange<std::size_t>(0, replyCapacity);
                break;
            case 7:
                shape.length = input_.ConsumeIntegralInRange<std::size_t>(replyCapacity + 1, 1400);
                break;
            default:
                break;  // exactly what the command takes, the common case
        }
        const unsigned end = kind >> 3U;
        shape.ending = end < 24   ? Ending::stayOpen
                       : end < 28 ? Ending::close
                       : end < 30 ? Ending::reset
                                  : Ending::silence;
        shape.pieces = 1 + (how & 3U);
        shape.gap = microseconds(((how >> 2U) & 3U) * 150U);
        shape.delay = microseconds((how >> 4U) == 15U ? 1000 : 0);
        return shape;
    }

    Bytes decodeBytes(std::size_t length) {
        Bytes bytes = input_.ConsumeBytes<std::uint8_t>(std::min<std::size_t>(length, 8));
        const std::uint8_t seed = bytes.empty() ? 0x3C : bytes.back();
        for (std::size_t i = bytes.size(); i < length; ++i) bytes.push_back(static_cast<std::uint8_t>(seed + i * 37));
        return bytes;
    }

    Bytes decodeGreeting() {
        if (input_.remaining_bytes() == 0) return {};
        const auto how = input_.ConsumeIntegral<std::uint8_t>();
        return how >= 0xF0 ? decodeBytes((how & 0x0FU) * 3U + 1U) : Bytes{};
    }

    // Cut where the fuzzer says: a small first piece followed by a large one
    // makes the library receive at an offset into its reply buffer.
    std::vector<Bytes> split(const Bytes& reply, std::size_t pieces) {
        std::vector<std::size_t> cuts{0, reply.size()};
        for (std::size_t i = 1; i < pieces; ++i)
            cuts.push_back(input_.ConsumeIntegralInRange<std::size_t>(0, reply.size()));
        std::sort(cuts.begin(), cuts.end());
        std::vector<Bytes> result;
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            if (cuts[i] == cuts[i + 1]) continue;
            result.emplace_back(reply.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                                reply.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
        }
        return result;
    }

    // The first piece carries at least the first `first` bytes; the rest is cut as split() cuts.
    std::vector<Bytes> splitAfter(const Bytes& reply, std::size_t first, std::size_t pieces) {
        const auto cut = reply.begin() + static_cast<std::ptrdiff_t>(std::min(first, reply.size()));
        std::vector<Bytes> result{Bytes(reply.begin(), cut)};
        for (Bytes& piece : split(Bytes(cut, reply.end()), pieces - 1)) result.push_back(std::move(piece));
        return result;
    }

    std::string decodeAddressText() {
        const auto how = input_.ConsumeIntegral<std::uint8_t>();
        if (how >= 128) return input_.ConsumeRandomLengthString(24);
        std::string text;
        for (int field = 0; field < 4; ++field) {
            if (field > 0) text += '.';
            if ((how & 1U) != 0) text += ' ';
            text += std::to_string((how & 2U) != 0 ? input_.ConsumeIntegralInRange(0, 999)
                                                   : input_.ConsumeIntegral<std::uint8_t>());
            if ((how & 4U) != 0) text += '\t';
        }
        return text;
    }

    // -- the model of the request frame and the connections -----------------

    void putRegisterFields(std::uint16_t word) {
        mirror_[0] = boardlink::registerCommand;
        mirror_[4] = static_cast<std::uint8_t>(word & 0xFF);
        mirror_[5] = static_cast<std::uint8_t>(word >> 8);
    }

    void putI2cFields(std::uint8_t direction, std::uint8_t device, std::uint8_t offset, std::uint8_t count,
                      std::uint8_t first, std::uint8_t last) {
        const std::array<std::uint8_t, 9> fields{
            boardlink::i2cCommand, 7, direction, count, offset, first, last, count, device};
        std::copy(fields.begin(), fields.end(), mirror_.begin());
    }

    Exchange writeRegister(std::uint16_t link, std::uint16_t bank, std::uint16_t reg, std::uint16_t value) {
        putRegisterFields(addressWord(reg, bank, true));
        mirror_[6] = static_cast<std::uint8_t>(value & 0xFF);
        mirror_[7] = static_cast<std::uint8_t>(value >> 8);
        return exchange(link, 1);
    }

    Exchange readRegister(std::uint16_t link, std::uint16_t bank, std::uint16_t reg) {
        putRegisterFields(addressWord(reg, bank, false));
        return exchange(link, 3);
    }

    Exchange exchange(std::uint16_t link, std::size_t needed) {
        needed = std::max<std::size_t>(needed, 1);
        const LinkModel& linkModel = slot(link);
        if (linkModel.state != LinkModel::State::connected) return {Outcome::fails, ENOTCONN, {}};
        ConnectionModel& connection = connections_.at(linkModel.connection);
        const bool firstFrame = std::exchange(callSentNothing_, false);
        if (connection.closedByBoard && firstFrame) {
            // Nothing of the call went out yet, and the board's close has
            // reached the library's socket (settle waits for it): the drop
            // before the frame finds it, and the call connects again.
            connections_.erase(linkModel.connection);
            const int id = expectNewConnection();
            slot(link).connection = id;
            return answered(id, connections_.at(id), needed);
        }
        if (connection.closedByBoard) return onClosedConnection(connection, needed);
        return answered(linkModel.connection, connection, needed);
    }

    // The board answers the frame. Every outcome is kept certain. A reply
    // that might or might not complete what the command needs (that depends
    // on how much the exchange before took) is made to complete it. A reply
    // that might fill the 1024-byte reply buffer is made either to fill it
    // surely, when nothing that waits can complete the command, its first
    // piece bringing the bytes to 1024 whatever waited, or else short enough
    // not to. When neither can be (a command that needs many bytes after a
    // reply of which the library took an unknown part), the board sends
    // nothing and closes, so that nothing of the call waits for its outcome.
    Exchange answered(int id, ConnectionModel& connection, std::size_t needed) {
        const AnswerShape shape = decodeShape(needed);
        const std::size_t before = connection.sent.size();
        // Before its frame the library drops what waits: everything sent, once
        // it has all arrived; otherwise some part of what it had not taken.
        // Never more than a reply buffer's worth, as no earlier exchange left
        // that many behind.
        if (connection.settled) connection.consumedLow = before;
        connection.consumedHigh = before;
        connection.settled = false;
        const std::size_t pendingLow = before - connection.consumedHigh;
        const std::size_t pendingHigh = before - connection.consumedLow;
        std::size_t length = shape.length;
        const bool fills = pendingHigh < needed && pendingHigh + length >= replyCapacity;
        if (fills) length = std::max(length, replyCapacity - pendingLow);
        if (!fills && pendingHigh + length >= replyCapacity) length = replyCapacity - 1 - pendingHigh;
        if (!fills && pendingLow + length < needed && pendingHigh + length >= needed) length = needed - pendingLow;
        if (!fills && pendingHigh + length >= replyCapacity) return closedUncertain(id, connection);
        const bool completes = !fills && pendingLow + length >= needed;

        BoardAnswer answer;
        answer.expected = mirror_;
        answer.delay = shape.delay;
        answer.gap = shape.gap;
        Exchange result;
        if (fills) {
            // A reset might drop bytes not yet read, and with them the full buffer.
            answer.then = shape.ending == Ending::stayOpen ? BoardAnswer::Then::stayOpen : BoardAnswer::Then::close;
            result = {Outcome::fails, EMSGSIZE, {}};
        } else if (completes) {
            answer.then = shape.ending == Ending::close ? BoardAnswer::Then::close : BoardAnswer::Then::stayOpen;
        } else if (shape.ending == Ending::reset) {
            answer.then = BoardAnswer::Then::reset;
            result = {Outcome::fails, ECONNRESET, {}};
        } else if (shape.ending == Ending::silence && silenceLeft_ > 0) {
            --silenceLeft_;
            answer.then = BoardAnswer::Then::stayOpen;
            result = {Outcome::fails, ETIMEDOUT, {}};
        } else {
            answer.then = BoardAnswer::Then::close;
            result = {Outcome::fails, ECONNRESET, {}};
        }
        const Bytes reply = decodeBytes(length);
        answer.pieces =
            fills ? splitAfter(reply, replyCapacity - pendingLow, shape.pieces) : split(reply, shape.pieces);
        const BoardAnswer::Then then = answer.then;
        board_.expectFrame(id, std::move(answer));

        connection.sent.insert(connection.sent.end(), reply.begin(), reply.end());
        const std::size_t total = connection.sent.size();
        if (fills || completes) {
            if (connection.consumedLow == connection.consumedHigh) {
                const auto from = connection.sent.begin() + static_cast<std::ptrdiff_t>(connection.consumedLow);
                result.reply = Bytes(from, from + static_cast<std::ptrdiff_t>(needed));
            }
        }
        if (fills) {
            connection.consumedLow += replyCapacity;
            connection.consumedHigh += replyCapacity;
        } else if (completes) {
            connection.consumedLow += needed;
            connection.consumedHigh = std::min(connection.consumedHigh + replyCapacity - 1, total);
        } else if (then == BoardAnswer::Then::reset) {
            connection.consumedHigh = total;  // a reset may drop what was not read yet
        } else {
            connection.consumedLow = connection.consumedHigh = total;  // read until the end or the time-out
        }
        connection.closedByBoard = then != BoardAnswer::Then::stayOpen;
        return result;
    }

    // The board takes the frame, sends nothing and closes: the command
    // succeeds from what waited, or fails when that is too little.
    Exchange closedUncertain(int id, ConnectionModel& connection) {
        BoardAnswer answer;
        answer.expected = mirror_;
        answer.then = BoardAnswer::Then::close;
        board_.expectFrame(id, std::move(answer));
        connection.consumedHigh = connection.sent.size();
        connection.closedByBoard = true;
        return {Outcome::unknown, ECONNRESET, {}};
    }

    // The frame reaches nobody; what the board sent before it closed may still
    // be waiting in the library's socket.
    static Exchange onClosedConnection(ConnectionModel& connection, std::size_t needed) {
        const std::size_t pendingHigh = connection.sent.size() - connection.consumedLow;
        connection.consumedHigh = connection.sent.size();
        return {pendingHigh < needed ? Outcome::fails : Outcome::unknown, ECONNRESET, {}};
    }

    void retire(std::uint16_t link) {
        LinkModel& linkModel = slot(link);
        if (linkModel.state == LinkModel::State::connected) connections_.erase(linkModel.connection);
        linkModel = {};
    }

    // A new connection to the board, which greets it with what the input says.
    int expectNewConnection() {
        const int id = nextConnection_++;
        Bytes greeting = decodeGreeting();
        connections_[id] = {greeting, 0, 0, false, false};
        board_.expectConnection(std::move(greeting));
        return id;
    }

    // A call on a link whose arguments pass: a link out of step connects
    // again first. Whether the call lost step is known from its result, as
    // every exchange's failure fails the call.
    void openCall(std::uint16_t link) {
        LinkModel& linkModel = slot(link);
        if (linkModel.state == LinkModel::State::outOfStep)
            linkModel = {LinkModel::State::connected, expectNewConnection()};
        callLink_ = link;
        callOnConnection_ = linkModel.state == LinkModel::State::connected;
        callSentNothing_ = true;
    }

    void closeCall(bool result) {
        if (!callLink_) return;
        LinkModel& linkModel = slot(*callLink_);
        if (callOnConnection_ && !result) {
            connections_.erase(linkModel.connection);
            linkModel = {LinkModel::State::outOfStep, -1};
        }
        callLink_.reset();
    }

    // -- after every call ---------------------------------------------------

    void finishCall(const std::string& call, const Expectation& expected, bool result, int cause) {
        log_.push_back(call + " -> " + (result ? "true" : "false, " + std::string(std::strerror(cause))));
        closeCall(result);
        settle();
        if (expected.outcome == Outcome::succeeds && !result)
            fail(call + " returned false although the board gave every byte it needs");
        if (expected.outcome == Outcome::fails && result)
            fail(call +
                 " returned true although an argument was refused, the link had no connection, or the "
                 "board closed, reset, fell silent or gave too few bytes");
        if (!result && expected.outcome != Outcome::succeeds && !expected.causes.contains(cause))
            fail(call + ": errno " + std::to_string(cause) + " is none of the causes expected");
        checkRequestFrame(call);
    }

    // Waits for the board to do all it was told and for its bytes to reach each
    // open link's socket, then learns how many wait there, and so exactly how
    // many the library took.
    void settle() {
        if (!board_.settle(std::chrono::seconds(10))) fail(board_.fault());
        if (const std::string fault = board_.fault(); !fault.empty()) fail(fault);
        for (auto& [link, linkModel] : links_) {
            checkLinkState(link, linkModel);
            if (linkModel.state != LinkModel::State::connected) continue;
            ConnectionModel& connection = connections_.at(linkModel.connection);
            const int saved = errno;
            const int socket = boardlink::linkSlot(link).connection.socket;
            if (connection.closedByBoard) {
                // The close reaches the library's socket before the next call,
                // so that call's drop surely finds it.
                awaitPeerClosed(socket);
                errno = saved;
                continue;
            }
            const std::size_t total = connection.sent.size();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (bytesArrived(socket) < total) {
                if (std::chrono::steady_clock::now() > deadline) fail("the board's bytes did not reach the library");
                std::this_thread::sleep_for(microseconds(20));
            }
            int pending = 0;
            if (::ioctl(socket, FIONREAD, &pending) != 0) fail("FIONREAD on a library socket");
            errno = saved;
            const auto waiting = static_cast<std::size_t>(pending);
            if (waiting > total || total - waiting < connection.consumedLow ||
                total - waiting > connection.consumedHigh)
                fail("link " + std::to_string(link) + ": the library took " + std::to_string(total - waiting) + " of " +
                     std::to_string(total) + " reply bytes, expected between " +
                     std::to_string(connection.consumedLow) + " and " + std::to_string(connection.consumedHigh));
            connection.consumedLow = connection.consumedHigh = total - waiting;
            connection.settled = true;
        }
    }

    void checkLinkState(std::uint16_t link, const LinkModel& linkModel) {
        using boardlink::SlotState;
        // Indexed by LinkModel::State.
        constexpr std::array<std::pair<SlotState, const char*>, 4> slotStateOf{{{SlotState::empty, "empty"},
                                                                                {SlotState::unconnected, "unconnected"},
                                                                                {SlotState::connected, "connected"},
                                                                                {SlotState::outOfStep, "out of step"}}};
        const auto& [expected, name] = slotStateOf[static_cast<std::size_t>(linkModel.state)];
        const SlotState actual = boardlink::linkSlot(link).connection.state;
        if (actual != expected)
            fail("link " + std::to_string(link) + " should be " + name + ", but its slot state is " +
                 std::to_string(static_cast<int>(actual)) + " (SlotState, link/link_table.h)");
    }

    void checkRequestFrame(const std::string& call) {
        if (mirrorUncertain_) {
            mirror_ = boardlink::sharedFrames.request();
            mirrorUncertain_ = false;
            return;
        }
        const auto differs = std::mismatch(mirror_.begin(), mirror_.end(), boardlink::sharedFrames.request().begin());
        if (differs.first != mirror_.end())
            fail(call + ": request frame byte " + std::to_string(differs.first - mirror_.begin()) +
                 " differs from the model");
    }

    void checkGuards(GuardedBuffer& buffer, const std::string& call) {
        if (!buffer.guardsIntact()) fail(call + " wrote outside the caller's buffer");
    }

    void awaitPeerClosed(int socket) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            pollfd watched{socket, POLLRDHUP, 0};
            if (::poll(&watched, 1, 1) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
            if (std::chrono::steady_clock::now() > deadline) fail("the board's close did not reach the library");
        }
    }

    [[noreturn]] void fail(const std::string& what) {
        std::fprintf(stderr, "hostile board: %s\ncalls of this input:\n", what.c_str());
        for (const std::string& line : log_) std::fprintf(stderr, "  %s\n", line.c_str());
        std::abort();
    }

    static std::string describe(const char* name, std::initializer_list<long long> arguments) {
        std::string text = std::string(name) + "(";
        for (const long long argument : arguments) text += (text.back() == '(' ? "" : ", ") + std::to_string(argument);
        return text + ")";
    }

    // -- the calls ----------------------------------------------------------

    void callConnect() {
        const std::uint16_t link = pickLink();
        const ConnectTarget target = input_.PickValueInArray(connectTargets);
        const bool toBoard = target.port == ConnectTarget::Port::board && target.address != nullptr &&
                             std::strcmp(target.address, "127.0.0.1") == 0;
        const std::uint16_t port = target.port == ConnectTarget::Port::board ? board_.port() : refusingPort_;
        // An address that is not an IPv4 address is refused before the slot changes.
        const bool validAddress = target.address != nullptr && std::strcmp(target.address, "127.0.0.1") == 0;
        Expectation expected;
        if (link >= firstRefusedLink || !validAddress) {
            expected = Expectation::refused();
        } else {
            retire(link);
            if (toBoard) {
                slot(link) = {LinkModel::State::connected, expectNewConnection()};
            } else {
                slot(link) = {LinkModel::State::unconnected, -1};
                expected.add({Outcome::fails, ECONNREFUSED, {}});
            }
        }
        errno = 0;
        const bool result = Connect(link, target.address, port);
        const int cause = errno;
        finishCall("Connect(" + std::to_string(link) + ", " + (target.address ? target.address : "null") + ", " +
                       std::to_string(port) + ")",
                   expected, result, cause);
    }

    void callDisconnect() {
        const std::uint16_t link = pickLink();
        Expectation expected;
        if (link >= firstRefusedLink)
            expected = Expectation::refused();
        else if (slot(link).state == LinkModel::State::empty)
            expected.add({Outcome::fails, ENOTCONN, {}});
        if (link < firstRefusedLink) retire(link);
        errno = 0;
        const bool result = Disconnect(link);
        const int cause = errno;
        finishCall(describe("Disconnect", {link}), expected, result, cause);
    }

    void callGetAPIRev() {
        if (GetAPIRev() != 4096) fail("GetAPIRev is not 4096");
    }

    void callRegister() {
        const std::uint16_t link = pickLink();
        const auto writeFlag = input_.ConsumeBool() ? std::uint16_t{0} : input_.ConsumeIntegral<std::uint16_t>();
        const auto bank = input_.ConsumeIntegral<std::uint16_t>();
        const auto reg = input_.ConsumeIntegral<std::uint16_t>();
        const auto value = input_.ConsumeIntegral<std::uint16_t>();
        const bool null = pickNull();
        const std::string call = describe("AccessBoardRegister", {link, writeFlag, bank, reg, value});
        if (writeFlag != 0) {
            GuardedBuffer in(sizeof value, 0);
            std::memcpy(in.data(), &value, sizeof value);
            const bool refused = null || link >= firstRefusedLink;
            Expectation expected = refused ? Expectation::refused() : Expectation{};
            if (!refused) {
                openCall(link);
                expected.add(writeRegister(link, bank, reg, value));
            }
            errno = 0;
            const bool result = AccessBoardRegister(link, writeFlag, bank, reg, null ? nullptr : in.as<uint16_t>());
            const int cause = errno;
            finishCall(call, expected, result, cause);
            checkGuards(in, call);
            if (*in.as<uint16_t>() != value) fail(call + " changed the value it was to write");
            return;
        }
        readInto<std::uint16_t>(call, link, bank, reg, null, asIs,
                                [&](std::uint16_t* out) { return AccessBoardRegister(link, 0, bank, reg, out); });
    }

    // A function that reads one register into *out: checked against the reply.
    template <typename T, typename Convert, typename Call>
    void readInto(const std::string& call, std::uint16_t link, std::uint16_t bank, std::uint16_t reg, bool null,
                  Convert convert, Call callFunction) {
        GuardedBuffer out(sizeof(T), untouched);
        Expectation expected = Expectation::refused();
        std::optional<Exchange> read;
        if (!null && link < firstRefusedLink) {
            openCall(link);
            read = readRegister(link, bank, reg);
            expected = {};
            expected.add(*read);
        }
        errno = 0;
        const bool result = callFunction(null ? nullptr : out.as<T>());
        const int cause = errno;
        finishCall(call, expected, result, cause);
        checkGuards(out, call);
        if (!read) {
            if (!out.holdsOnly(untouched)) fail(call + " wrote its output although an argument was refused");
            return;
        }
        const T value = *out.as<T>();
        if (value != convert(replyWord())) fail(call + ": the value is not reply bytes 1 and 2 as they stand");
        if (read->reply && value != convert(replyWord(*read->reply))) fail(call + ": the value is not the board's");
    }

    void callGetPort() {
        const std::uint16_t link = pickLink();
        const auto bank = input_.ConsumeIntegral<std::uint8_t>();
        const bool null = pickNull();
        readInto<std::uint16_t>(describe("GetPort", {link, bank}), link, bank, 2, null, asIs,
                                [&](std::uint16_t* out) { return GetPort(link, bank, out); });
    }

    void callMonitor() {
        const Monitor monitor = input_.PickValueInArray(monitors);
        const std::uint16_t link = pickLink();
        const auto bank = input_.ConsumeIntegral<std::uint8_t>();
        const bool null = pickNull();
        const auto reading = [&](std::uint16_t raw) { return static_cast<double>(raw) / monitor.divisor; };
        readInto<double>(describe(monitor.name, {link, bank}), link, bank, monitor.reg, null, reading,
                         [&](double* out) { return monitor.read(link, bank, out); });
    }

    void callSingleWrite() {
        const SingleWrite function = input_.PickValueInArray(singleWrites);
        const std::uint16_t link = pickLink();
        const auto bank = input_.ConsumeIntegral<std::uint8_t>();
        const auto value = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<std::uint16_t>(0, 4)
                                                : input_.ConsumeIntegral<std::uint16_t>();
        Expectation expected = link >= firstRefusedLink ? Expectation::refused() : Expectation{};
        if (link < firstRefusedLink) {
            openCall(link);
            expected.add(writeRegister(link, bank, function.reg, function.written(value)));
        }
        errno = 0;
        const bool result = function.write(link, bank, value);
        const int cause = errno;
        finishCall(describe(function.name, {link, bank, value}), expected, result, cause);
    }

    void callModuleVcc() {
        constexpr std::array<float, 10> notable{-1.0F,    -0.5F,    0.0F, 3.3F,     329.99F,
                                                65535.9F, 65536.0F, NAN,  INFINITY, -INFINITY};
        const std::uint16_t link = pickLink();
        const auto bank = input_.ConsumeIntegral<std::uint8_t>();
        float voltage = 0.0F;
        if (input_.ConsumeBool()) {
            voltage = input_.PickValueInArray(notable);
        } else {
            const auto bits = input_.ConsumeIntegral<std::uint32_t>();
            std::memcpy(&voltage, &bits, sizeof voltage);
        }
        // Truncation toward zero lands in 0 to 65535 exactly for these.
        const bool accepted = voltage > -1.0F && voltage < 65536.0F && link < firstRefusedLink;
        Expectation expected = accepted ? Expectation{} : Expectation::refused();
        if (accepted) {
            openCall(link);
            expected.add(writeRegister(link, bank, 53, static_cast<std::uint16_t>(static_cast<long>(voltage))));
        }
        errno = 0;
        const bool result = Set_Module_VCC(link, bank, voltage);
        const int cause = errno;
        finishCall("Set_Module_VCC(" + std::to_string(link) + ", " + std::to_string(bank) + ", " +
                       std::to_string(voltage) + ")",
                   expected, result, cause);
    }

    void callNoiseFreq() {
        const std::uint16_t link = pickLink();
        const auto bank = input_.ConsumeIntegral<std::uint8_t>();
        const auto frequency = input_.ConsumeIntegral<std::uint32_t>();
        Expectation expected = link >= firstRefusedLink ? Expectation::refused() : Expectation{};
        if (link < firstRefusedLink) {
            openCall(link);
            expected.add(writeRegister(link, bank, 58, static_cast<std::uint16_t>(frequency >> 16)));
            expected.add(writeRegister(link, bank, 59, static_cast<std::uint16_t>(frequency & 0xFFFF)));
        }
        errno = 0;
        const bool result = Set_VCC_noise_frequency(link, bank, frequency);
        const int cause = errno;
        finishCall(describe("Set_VCC_noise_frequency", {link, bank, frequency}), expected, result, cause);
    }

    // The data access goes out only after the address write succeeded.
    void callEepromWrite() {
        const std::uint16_t link = pickLink();
        const auto bank = input_.ConsumeIntegral<std::uint8_t>();
        const auto address = input_.ConsumeIntegral<std::uint16_t>();
        const auto byte = input_.ConsumeIntegral<std::uint8_t>();
        Expectation expected = link >= firstRefusedLink ? Expectation::refused() : Expectation{};
        if (link < firstRefusedLink) {
            openCall(link);
            const Exchange addressWrite = writeRegister(link, bank, 10, address);
            expected.add(addressWrite);
            if (addressWrite.outcome != Outcome::fails) {
                mirrorUncertain_ = addressWrite.outcome == Outcome::unknown;
                expected.add(writeRegister(link, bank, 11, byte));
            }
        }
        errno = 0;
        const bool result = EEPROM_Write(link, bank, address, byte);
        const int cause = errno;
        finishCall(describe("EEPROM_Write", {link, bank, address, byte}), expected, result, cause);
    }

    void callEepromRead() {
        const std::uint16_t link = pickLink();
        const auto bank = input_.ConsumeIntegral<std::uint8_t>();
        const auto address = input_.ConsumeIntegral<std::uint16_t>();
        const bool null = pickNull();
        const std::string call = describe("EEPROM_Read", {link, bank, address});
        GuardedBuffer out(1, untouched);
        const bool refused = null || link >= firstRefusedLink;
        Expectation expected = refused ? Expectation::refused() : Expectation{};
        std::optional<Exchange> addressWrite;
        std::optional<Exchange> read;
        if (!refused) {
            openCall(link);
            addressWrite = writeRegister(link, bank, 10, address);
            expected.add(*addressWrite);
            if (addressWrite->outcome != Outcome::fails) {
                mirrorUncertain_ = addressWrite->outcome == Outcome::unknown;
                read = readRegister(link, bank, 11);
                expected.add(*read);
            }
        }
        errno = 0;
        const bool result = EEPROM_Read(link, bank, address, null ? nullptr : out.data());
        const int cause = errno;
        finishCall(call, expected, result, cause);
        checkGuards(out, call);
        const std::uint8_t byte = *out.data();
        const bool readSent = read && addressWrite->outcome == Outcome::succeeds;
        const bool maybeSent = read && addressWrite->outcome == Outcome::unknown;
        if (!readSent && !maybeSent && byte != untouched) fail(call + " wrote the byte without reading it");
        const std::uint8_t replyByte = boardlink::sharedFrames.reply()[1];
        if (readSent && byte != replyByte) fail(call + ": the byte is not reply byte 1 as it stands");
        if (maybeSent && byte != untouched && byte != replyByte) fail(call + ": a byte from nowhere");
        if (readSent && read->reply && byte != (*read->reply)[1]) fail(call + ": the byte is not the board's");
    }

    void callI2cWrite() {
        const std::uint16_t link = pickLink();
        const auto device = input_.ConsumeIntegral<std::uint8_t>();
        const auto offset = input_.ConsumeIntegral<std::uint8_t>();
        const auto lengthByte = input_.ConsumeIntegral<std::uint8_t>();
        // Mostly below 64: every full packet costs a 10 ms pause.
        const auto length =
            static_cast<std::uint8_t>(lengthByte >= 0xF0 ? 64U + (lengthByte & 0x0FU) * 12U : lengthByte & 0x3FU);
        const auto first = input_.ConsumeIntegral<std::uint8_t>();
        const auto last = input_.ConsumeIntegral<std::uint8_t>();
        const bool null = length > 0 && pickNull();
        const Bytes data = decodeBytes(length);
        GuardedBuffer in(length, 0);
        std::copy(data.begin(), data.end(), in.data());
        // Every link number above 1023 is refused, even for no bytes at all.
        const bool refused = null || link >= firstRefusedLink;
        Expectation expected = refused ? Expectation::refused() : Expectation{};
        if (!refused && length > 0) openCall(link);
        for (std::size_t start = 0; !refused && start < length; start += 64) {
            const auto count = static_cast<std::uint8_t>(std::min<std::size_t>(64, length - start));
            putI2cFields(0, device, offset, count, start == 0 ? first : 0, start + count == length ? last : 0);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(start), count, mirror_.begin() + 9);
            expected.add(exchange(link, 1));
        }
        const std::string call = describe("I2C_Write", {link, device, offset, length, first, last});
        errno = 0;
        const bool result = I2C_Write(link, device, offset, null ? nullptr : in.data(), length, first, last);
        const int cause = errno;
        finishCall(call, expected, result, cause);
        checkGuards(in, call);
        if (!std::equal(data.begin(), data.end(), in.data())) fail(call + " changed the caller's data");
    }

    void callI2cRead() {
        const std::uint16_t link = pickLink();
        const auto device = input_.ConsumeIntegral<std::uint8_t>();
        const auto offset = input_.ConsumeIntegral<std::uint8_t>();
        const auto length = input_.ConsumeIntegral<std::uint8_t>();
        const auto first = input_.ConsumeIntegral<std::uint8_t>();
        const auto last = input_.ConsumeIntegral<std::uint8_t>();
        const bool null = length > 0 && pickNull();
        const std::string call = describe("I2C_Read", {link, device, offset, length, first, last});
        GuardedBuffer out(length, untouched);
        Expectation expected = Expectation::refused();
        std::optional<Exchange> read;
        if (!null && link < firstRefusedLink) {
            openCall(link);
            putI2cFields(1, device, offset, length, first, last);
            read = exchange(link, length);
            expected = {};
            expected.add(*read);
        }
        errno = 0;
        const bool result = I2C_Read(link, device, offset, length, null ? nullptr : out.data(), first, last);
        const int cause = errno;
        finishCall(call, expected, result, cause);
        checkGuards(out, call);
        if (!read) {
            if (!out.holdsOnly(untouched)) fail(call + " wrote its buffer although an argument was refused");
            return;
        }
        if (!std::equal(out.data(), out.data() + length, boardlink::sharedFrames.reply().begin()))
            fail(call + ": the data are not the reply buffer's first bytes as they stand");
        if (read->reply && !std::equal(out.data(), out.data() + length, read->reply->begin()))
            fail(call + ": the data are not the board's");
    }

    void callAddress() {
        const AddressSetting setting = input_.PickValueInArray(addressSettings);
        if (input_.ConsumeBool())
            setAddress(setting);
        else
            readAddress(setting);
    }

    void setAddress(const AddressSetting& setting) {
        const std::uint16_t link = pickLink();
        const bool null = pickNull();
        const std::string text = decodeAddressText();
        const std::size_t length = std::strlen(text.c_str());  // the library sees the text up to its first NUL
        GuardedBuffer in(length + 1, 0);
        std::memcpy(in.data(), text.c_str(), length + 1);
        const auto quad = referenceDottedQuad(std::string_view(text.c_str(), length));
        const bool refused = null || !quad || link >= firstRefusedLink;
        Expectation expected = refused ? Expectation::refused() : Expectation{};
        if (!refused) {
            openCall(link);
            const std::uint16_t low = wordOf((*quad)[0], (*quad)[1]);
            const std::uint16_t high = wordOf((*quad)[2], (*quad)[3]);
            const bool lowFirst = setting.lowWordWrittenFirst;
            expected.add(writeRegister(link, 0, lowFirst ? setting.lowWord : setting.highWord, lowFirst ? low : high));
            expected.add(writeRegister(link, 0, lowFirst ? setting.highWord : setting.lowWord, lowFirst ? high : low));
        }
        const std::string call = std::string(setting.setterName) + "(" + std::to_string(link) + ", \"" +
                                 std::string(text.c_str(), length) + "\")";
        errno = 0;
        const bool result = setting.set(link, null ? nullptr : reinterpret_cast<const char*>(in.data()));
        const int cause = errno;
        finishCall(call, expected, result, cause);
        checkGuards(in, call);
    }

    void readAddress(const AddressSetting& setting) {
        constexpr std::size_t bufferSize = 16;
        const std::uint16_t link = pickLink();
        const bool null = pickNull();
        const std::string call = describe(setting.readerName, {link});
        GuardedBuffer out(bufferSize, untouched);
        Expectation expected = Expectation::refused();
        std::optional<Exchange> lowRead;
        std::optional<Exchange> highRead;
        if (!null && link < firstRefusedLink) {
            openCall(link);
            lowRead = readRegister(link, 0, setting.lowWord);
            highRead = readRegister(link, 0, setting.highWord);
            expected = {};
            expected.add(*lowRead);
            expected.add(*highRead);
        }
        errno = 0;
        const bool result = setting.read(link, null ? nullptr : reinterpret_cast<char*>(out.data()));
        const int cause = errno;
        finishCall(call, expected, result, cause);
        checkGuards(out, call);
        if (!lowRead) {
            if (!out.holdsOnly(untouched)) fail(call + " wrote its buffer although an argument was refused");
            return;
        }
        const auto* text = reinterpret_cast<const char*>(out.data());
        const std::size_t length = strnlen(text, bufferSize);
        if (length == bufferSize) fail(call + ": no terminator within 16 bytes");
        const auto quad = referenceDottedQuad(std::string_view(text, length));
        if (!quad) fail(call + ": \"" + std::string(text, length) + "\" is not a dotted quad");
        char canonical[bufferSize];
        std::snprintf(canonical, sizeof canonical, "%u.%u.%u.%u", (*quad)[0], (*quad)[1], (*quad)[2], (*quad)[3]);
        if (std::strcmp(canonical, text) != 0) fail(call + ": \"" + text + "\" is not in its plain decimal form");
        if (wordOf((*quad)[2], (*quad)[3]) != replyWord())
            fail(call + ": the high word is not the reply's as it stands");
        if (lowRead->reply && wordOf((*quad)[0], (*quad)[1]) != replyWord(*lowRead->reply))
            fail(call + ": the low word is not the board's");
        if (highRead->reply && wordOf((*quad)[2], (*quad)[3]) != replyWord(*highRead->reply))
            fail(call + ": the high word is not the board's");
    }

    // -- end of the input ---------------------------------------------------

    void disconnectAll() {
        for (const std::uint16_t link : slotsUsed) {
            const bool holdsSocket = slot(link).state != LinkModel::State::empty;
            retire(link);
            if (Disconnect(link) != holdsSocket)
                fail("Disconnect(" + std::to_string(link) + ") at the end of the input");
        }
        board_.closeAll();
    }

    HostileBoard& board_;
    std::uint16_t refusingPort_;
    FuzzedDataProvider input_;
    CommandFrame mirror_{};
    bool mirrorUncertain_ = false;
    int silenceLeft_ = 0;
    std::map<std::uint16_t, LinkModel> links_;
    std::optional<std::uint16_t> callLink_;  // the link of the call under way, once its arguments passed
    bool callOnConnection_ = false;
    bool callSentNothing_ = false;  // no frame of the call under way has gone out yet
    std::map<int, ConnectionModel> connections_;
    int nextConnection_ = 0;
    std::vector<std::string> log_;
};

}  // namespace

}  // namespace fuzzcheck

// Before any call into the library, which reads its settings at the first one.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    ::setenv("BOARDLINK_REPLY_TIMEOUT_MS", "250", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzcheck::HostileBoard board;
    static std::uint16_t refusingPort = 0;
    // Bound but not listening: connecting to it is refused, and as long as the
    // socket stays, nothing else can take the port.
    static const int refusingSocket = boardtest::net::bindLoopback(refusingPort);
    static const std::size_t sockets = fuzzcheck::openSockets();
    (void)refusingSocket;

    fuzzcheck::Harness(board, refusingPort, data, size).run();
    if (fuzzcheck::openSockets() != sockets) {
        std::fprintf(stderr, "hostile board: %zu sockets open after the input, %zu before\n", fuzzcheck::openSockets(),
                     sockets);
        std::abort();
    }
    return 0;
}
