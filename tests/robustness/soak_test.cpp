// The soak: many links against boards of boardsim that misbehave at random
// (slow replies, replies in pieces, connections closed after a few frames,
// silence, replies after the library's 3 s bound, replies beyond its
// 1024-byte buffer) and restart, for many thousands of commands. A link whose
// command fails is left to the library, which reconnects it at its next
// command. Every command that succeeds must hand back the value the board
// holds, the process must survive every close, and no descriptor may be left open.
//
// Bounded in commands and in time; the environment can make it longer:
//   BOARDLINK_SOAK_COMMANDS (default 50000), BOARDLINK_SOAK_SECONDS (default
//   150), BOARDLINK_SOAK_SEED (default 20261222).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "boardlink.h"
#include "boardsim/simulator.h"

namespace robustness {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the entries of /proc/self/fd whose names do not start with a dot, which leaves out "."
// and "..". The descriptor that opendir itself holds is counted too; it is there in the count
// before the soak and in the one after, so it cancels out when the two are compared. Gives 0 if
// the directory cannot be opened.
std::size_t openDescriptors() {
    std::size_t count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    while (const dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
    ::closedir(directory);
    return count;
}

// The fallback serves only a variable that is not set. One that is set but does not begin with a
// decimal number gives 0, as strtoul reports no error here; digits followed by other text give the
// digits.
unsigned long fromEnvironment(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoul(text, nullptr, 10) : fallback;
}

// What one board holds, as far as the soak knows. An empty value is unknown:
// a write whose result was false may or may not have reached the board.
class BoardShadow {
public:
    using Key = std::pair<unsigned, unsigned>;  // bank, register

    // After a restart: registers and I2C memory as at start; the EEPROM keeps its file.
    void restart() {
        // With no entry left, reg() falls back to the factory values, so the registers become
        // known again, even those that a failed write had made unknown. eeprom_ is left alone, and
        // an unknown byte in it stays unknown.
        registers_.clear();
        i2c_.fill(std::uint8_t{0});
    }

    // Three cases: no entry means never written since the start, so the factory value holds; an
    // entry with a value is the last known write; an entry without one is unknown, and check()
    // then skips the comparison. Only the low four bits of the bank count, so banks 0x35 and 0x05
    // share registers. setReg() must mask in the same way.
    std::optional<std::uint16_t> reg(unsigned bank, unsigned number) const {
        const auto found = registers_.find({bank & 0xFU, number});
        return found != registers_.end() ? found->second : factoryValue(bank & 0xFU, number);
    }
    void setReg(unsigned bank, unsigned number, std::optional<std::uint16_t> value) {
        registers_[{bank & 0xFU, number}] = value;
    }

    // An address never written reads as 0xFF. The key has no bank, so a byte written through one
    // bank is expected back through any other.
    std::optional<std::uint8_t> eeprom(std::uint16_t address) const {
        const auto found = eeprom_.find(address);
        return found != eeprom_.end() ? found->second : std::optional<std::uint8_t>{0xFF};
    }
    void setEeprom(std::uint16_t address, std::optional<std::uint8_t> value) { eeprom_[address] = value; }

    // Returns a reference, so the write path assigns through it and the read path reads it.
    // Offsets wrap at 256: a transfer of 10 bytes from offset 250 ends in bytes 0 to 3.
    std::optional<std::uint8_t>& i2c(std::size_t offset) { return i2c_[offset % i2c_.size()]; }

private:
    // Registers that hold something other than 0 on a fresh board: the six words that
    // networkCommand() reads and writes, in bank 0 only. The same register numbers in another bank
    // start at 0.
    static std::uint16_t factoryValue(unsigned bank, unsigned number) {
        constexpr std::array<std::pair<unsigned, std::uint16_t>, 6> network{
            {{4, 0xA8C0}, {3, 0x0A01}, {6, 0xFFFF}, {5, 0x00FF}, {8, 0xA8C0}, {7, 0x0101}}};
        for (const auto& [reg, value] : network)
            if (bank == 0 && number == reg) return value;
        return 0;
    }

    std::map<Key, std::optional<std::uint16_t>> registers_;
    std::map<std::uint16_t, std::optional<std::uint8_t>> eeprom_;
    // Bytes start out unknown, so I2C reads are not compared until the byte has been written or
    // the board has restarted, which sets them to a known 0.
    std::array<std::optional<std::uint8_t>, 256> i2c_{};
};

// One simulated board and what the soak expects of it. Both limits below are counted in commands
// of the whole soak, not of this board and not in time.
struct Board {
    // 0 only for the first start. The constructor then keeps the port the simulator reports, and
    // later starts ask for that same port, so the links find the board again after a restart.
    std::uint16_t port = 0;
    std::filesystem::path eepromDir;
    std::unique_ptr<boardsim::Simulator> simulator;  // none while the board is down
    BoardShadow shadow;
    // Replies in pieces: the library takes one byte of a write's 3-byte reply,
    // so the rest can arrive later and be taken as the next command's reply
    // (which the library cannot tell), and values read on the link cannot be
    // trusted until it reconnects.
    bool inPieces = false;
    std::uint64_t episodeEnds = 0;  // command count at which the fault stops
    std::uint64_t downUntil = 0;    // command count at which a restarted board comes up
};

// The soak's view of one link. A failed command leaves connected true, because the library
// reconnects by itself; it is cleared only when Connect fails or when an episode of replies in
// pieces ends, and the next use then goes through reconnect().
struct Link {
    std::uint16_t number = 0;
    std::size_t board = 0;
    bool connected = false;
    // Set by written() and eepromCommand() while the board answers in pieces; cleared by a new
    // Connect or by a failed command. While it is set, check() compares nothing and written()
    // records the value as unknown.
    bool outOfStep = false;   // bytes of an earlier reply may wait in its socket
    bool lastFailed = false;  // so the library reconnects it before the next command
};

struct Figures {
    std::uint64_t commands = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t valuesChecked = 0;
    std::uint64_t connects = 0;
    std::uint64_t connectsRefused = 0;
    std::uint64_t commandsAfterAFailure = 0;  // each reconnected its link first
    std::map<std::string, std::uint64_t> faults;
    std::map<int, std::uint64_t> failures;  // by errno
    std::vector<std::string> wrongValues;
};

class Soak {
public:
    // Starts the boards and spreads the links over them in turn, but connects none: a link is
    // connected when run() first picks it. The process id in the directory name keeps soaks
    // running at the same time from sharing EEPROM files. Link numbers go up in steps of 7 and
    // stay distinct for up to 1024 links, since 7 and 1024 have no common factor.
    Soak(std::size_t boards, std::size_t links, std::uint64_t seed) : random_(seed) {
        const auto root = std::filesystem::temp_directory_path() / ("boardlink-soak-" + std::to_string(::getpid()));
        for (std::size_t i = 0; i < boards; ++i) {
            auto& board = boards_.emplace_back();
            board.eepromDir = root / std::to_string(i);
            std::filesystem::create_directories(board.eepromDir);
            start(board);
            board.port = board.simulator->port(0);
        }
        for (std::size_t i = 0; i < links; ++i)
            links_.push_back({static_cast<std::uint16_t>(i * 7 % 1024), i % boards});
        root_ = root;
    }

    // The order matters: the links are closed first, then the boards stop, and only then is the
    // directory removed, because a stopping simulator still saves its EEPROM there. The error code
    // overload keeps a failed removal from throwing out of the destructor.
    ~Soak() {
        for (Link& link : links_) Disconnect(link.number);
        boards_.clear();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // One pass ends the faults that are due, perhaps starts one, and sends one command on a random
    // link. The bounds are tested between passes, so a pass in which unanswered() sends commands
    // of its own can go a little past them.
    void run(std::uint64_t commands, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (figures_.commands < commands && Clock::now() < deadline) {
            endEpisodes();
            maybeInjectFault();
            Link& link = links_[pick(links_.size())];
            // The board is down and refused the link. No command is counted; the next pass picks
            // again, and commands on links to other boards bring the count up to this board's
            // downUntil.
            if (!link.connected && !reconnect(link)) continue;
            command(link);
        }
        for (Board& board : boards_)
            if (!board.simulator) start(board);
    }

    const Figures& figures() const { return figures_; }

private:
    // Gives 0 to count - 1, so count must be at least 1: with 0 the upper bound would wrap around.
    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }
    bool chance(double probability) { return std::bernoulli_distribution(probability)(random_); }
    template <typename T>
    T any() {
        // Draws as unsigned and narrows afterwards, because the standard does not allow
        // uniform_int_distribution over 8-bit types such as std::uint8_t. The upper bound is the
        // largest T, so the cast loses nothing.
        return static_cast<T>(std::uniform_int_distribution<unsigned>(0, std::numeric_limits<T>::max())(random_));
    }

    // -- boards and links -------------------------------------------------

    void start(Board& board) {
        boardsim::SimulatorConfig config;
        config.firstPort = board.port;
        config.eepromDir = board.eepromDir;
        config.seed = 1;
        // The port was just given up by the board that stopped; a moment may pass before it can be taken again.
        for (int attempt = 0;; ++attempt) {
            try {
                board.simulator = std::make_unique<boardsim::Simulator>(config);
                return;
            } catch (const boardsim::StartError&) {
                // Gives up after 51 attempts with 50 pauses of 20 ms between them, about 1 s in
                // all, and lets the StartError through. Other exceptions are not retried.
                if (attempt == 50) throw;
                std::this_thread::sleep_for(20ms);
            }
        }
    }

    // Connects a link whose connected flag is false. A refusal is in order only while the board is
    // down, so a failure with any other cause, or from a board that is up, fails the test. A new
    // connection has no old bytes waiting, hence outOfStep is cleared.
    bool reconnect(Link& link) {
        ++figures_.connects;
        // Cleared first so that the value tested below comes from this Connect and not from an
        // earlier failure.
        errno = 0;
        link.connected = Connect(link.number, "127.0.0.1", boards_[link.board].port);
        link.outOfStep = false;
        if (!link.connected) {
            ++figures_.connectsRefused;
            EXPECT_EQ(errno, ECONNREFUSED) << "Connect to a board that is down";
            EXPECT_FALSE(boards_[link.board].simulator) << "Connect failed to a board that is up";
        }
        return link.connected;
    }

    // -- faults -----------------------------------------------------------

    void maybeInjectFault() {
        // On average one pass in 150 gets this far. One of the eight draws below then does
        // nothing, and a board that is down or still within an episode is left as it is, so two
        // faults never overlap by choice on one board.
        if (!chance(1.0 / 150)) return;
        const std::size_t index = pick(boards_.size());
        Board& board = boards_[index];
        if (!board.simulator || board.inPieces || board.episodeEnds > figures_.commands) return;
        boardsim::Faults faults;
        std::string kind;
        switch (pick(8)) {
            case 0:
                faults.replyDelay = std::chrono::milliseconds(1 + pick(5));
                kind = "reply delayed 1-5 ms";
                break;
            case 1:
                faults.replyPieces = 2 + pick(5);
                faults.piecePause = std::chrono::milliseconds(pick(3));
                board.inPieces = true;
                kind = "reply in 2-6 pieces";
                break;
            case 2:
                faults.closeAfterFrames = static_cast<std::uint32_t>(1 + pick(5));
                kind = "connection closed after 1-5 frames";
                break;
            case 3:
                faults.oversizeReply = 1025 + pick(2000);
                kind = "reply padded beyond 1024 bytes";
                break;
            case 4:
                restart(board);
                return;
            case 5:
                unanswered(index, {.stopAnswering = true}, "silence (no reply)");
                return;
            case 6:
                unanswered(index, {.replyDelay = 3500ms}, "reply 3.5 s late");
                return;
            default:
                return;  // a while without faults
        }
        ++figures_.faults[kind];
        board.simulator->setFaults(0, faults);
        // Reached only by the four faults that last: replies delayed, in pieces or padded, and
        // closed connections. They run for 30 to 149 further commands, counted over all boards, so
        // only some of those meet the fault.
        board.episodeEnds = figures_.commands + 30 + pick(120);
    }

    void endEpisodes() {
        for (std::size_t i = 0; i < boards_.size(); ++i) {
            Board& board = boards_[i];
            // The board comes up at the same port with its saved EEPROM, while its shadow was
            // already reset when it went down.
            if (!board.simulator && board.downUntil <= figures_.commands) {
                start(board);
                continue;
            }
            if (!board.simulator || board.episodeEnds != figures_.commands) continue;
            board.simulator->setFaults(0, {});
            if (board.inPieces) {
                // Bytes of earlier replies may wait in its links' sockets: start them afresh.
                board.inPieces = false;
                // Clearing connected sends the next use of these links through reconnect(), which
                // also clears outOfStep. From then on their values are checked again.
                for (Link& link : links_)
                    if (link.board == i) link.connected = false;
            }
        }
    }

    // Takes the board down for 5 to 44 commands; endEpisodes() brings it back. Its links keep
    // connected true, so their next commands meet the closed connection or, while the board is
    // down, a refusal, which command() accepts only in that state.
    void restart(Board& board) {
        ++figures_.faults["board restarted"];
        board.simulator.reset();  // saves its EEPROM
        board.shadow.restart();
        board.inPieces = false;
        board.episodeEnds = 0;
        board.downUntil = figures_.commands + 5 + pick(40);
    }

    // A board that does not answer within the library's 3 s bound, because it
    // answers nothing or answers late, costs 3 s a command, so the soak shows
    // each kind twice only. On one of its links, a read fails; the late reply
    // (the temperature, 25) would be taken as the next read's on the same
    // connection, so the next command reads the port, which holds another value.
    void unanswered(std::size_t index, const boardsim::Faults& faults, const std::string& kind) {
        // A reference into the map, so that raising it below is remembered for the next call with
        // this kind.
        int& shown = unansweredShown_[kind];
        if (shown == 2) return;
        Board& board = boards_[index];
        for (Link& link : links_) {
            // Looks for the first link of this board that is connected or can be; only that one is
            // used, as each path after this line leaves the loop.
            if (link.board != index || (!link.connected && !reconnect(link))) continue;
            ++shown;
            ++figures_.faults[kind];
            // Between 0x1000 and 0x1FFF, so it can never equal the 25 of the late reply. If
            // GetPort took that reply for its own, check() would see 25 where the shadow holds,
            // say, 0x1234.
            const std::uint16_t port = static_cast<std::uint16_t>(0x1000 + pick(0x1000));
            ++figures_.commands;
            if (!SetPort(link.number, 0, port)) {
                ++figures_.failures[errno];
                break;
            }
            ++figures_.succeeded;
            // Register 2 of the bank is where the shadow keeps the port, as in portCommand(). It
            // must be recorded before the fault is set, since the GetPort below is checked against
            // it.
            board.shadow.setReg(0, 2, written(link, board, true, port));
            board.simulator->setFaults(0, faults);
            std::uint16_t value = 0;
            errno = 0;
            ++figures_.commands;
            EXPECT_FALSE(AccessBoardRegister(link.number, 0, 0, 16, &value));
            EXPECT_EQ(errno, ETIMEDOUT) << kind;
            ++figures_.failures[errno];
            link.lastFailed = true;
            // The fault ends before the next command, so that GetPort gets a prompt answer on the
            // connection the library opens anew, and a wrong value can only come from the earlier
            // read.
            board.simulator->setFaults(0, {});
            ++figures_.commands;
            ++figures_.commandsAfterAFailure;
            if (GetPort(link.number, 0, &value)) {
                ++figures_.succeeded;
                check(link, "GetPort after a reply that did not come in time", board.shadow.reg(0, 2), value);
            }
            link.lastFailed = false;
            break;
        }
    }

    // -- commands ---------------------------------------------------------

    void command(Link& link) {
        Board& board = boards_[link.board];
        ++figures_.commands;
        if (link.lastFailed) ++figures_.commandsAfterAFailure;
        // A command that fails without setting a cause is then counted under 0, which the test at
        // the end does not accept.
        errno = 0;
        bool succeeded = false;
        switch (pick(8)) {
            case 0:
                succeeded = portCommand(link, board);
                break;
            case 1:
                succeeded = registerCommand(link, board);
                break;
            case 2:
                succeeded = supplyCommand(link, board);
                break;
            case 3:
                succeeded = frequencyCommand(link, board);
                break;
            case 4:
                succeeded = eepromCommand(link, board);
                break;
            case 5:
                succeeded = i2cCommand(link, board);
                break;
            case 6:
                succeeded = networkCommand(link, board);
                break;
            default:
                succeeded = monitorCommand(link, board);
                break;
        }
        link.lastFailed = !succeeded;
        if (succeeded) {
            ++figures_.succeeded;
            return;
        }
        // errno must be read here, before anything else can change it.
        ++figures_.failures[errno];
        if (errno == ECONNREFUSED) {
            EXPECT_FALSE(board.simulator) << "the library's reconnect failed to a board that is up";
        }
        // The library has closed the connection, and with it any bytes that came late.
        link.outOfStep = false;
    }

    template <typename T>
    static std::string shown(const T& value) {
        if constexpr (std::is_same_v<T, std::string>)
            return value;
        else
            return std::to_string(value);
    }

    template <typename T>
    void check(const Link& link, const char* what, std::optional<T> expected, T got) {
        if (link.outOfStep || !expected) return;
        ++figures_.valuesChecked;
        if (*expected == got) return;
        figures_.wrongValues.push_back(std::string(what) + " on link " + std::to_string(link.number) + ": " +
                                       shown(got) + " where the board holds " + shown(*expected));
    }

    // What the board holds after a write: unknown when the write failed (it
    // may still have reached the board) or may have taken an earlier reply's
    // bytes for its own (the board may not have taken it yet).
    template <typename T>
    std::optional<T> written(Link& link, const Board& board, bool succeeded, T value) {
        const bool known = succeeded && !link.outOfStep;
        if (board.inPieces) link.outOfStep = true;  // the rest of its reply may come later
        return known ? std::optional<T>{value} : std::nullopt;
    }

    bool portCommand(Link& link, Board& board) {
        BoardShadow& shadow = board.shadow;
        const auto bank = any<std::uint8_t>();
        if (chance(0.5)) {
            const auto value = any<std::uint16_t>();
            const bool ok = SetPort(link.number, bank, value);
            shadow.setReg(bank, 2, written(link, board, ok, value));
            return ok;
        }
        std::uint16_t value = 0;
        const bool ok = GetPort(link.number, bank, &value);
        if (ok) check(link, "GetPort", shadow.reg(bank, 2), value);
        return ok;
    }

    bool registerCommand(Link& link, Board& board) {
        BoardShadow& shadow = board.shadow;
        const auto bank = static_cast<std::uint16_t>(pick(16));
        // Registers 100 to 131 are used by no other command here, so these values change only
        // through this method. With 16 banks that makes 512 places, few enough for reads to meet
        // earlier writes.
        const auto number = static_cast<std::uint16_t>(100 + pick(32));
        std::uint16_t value = any<std::uint16_t>();
        if (chance(0.5)) {
            const bool ok = AccessBoardRegister(link.number, 1, bank, number, &value);
            shadow.setReg(bank, number, written(link, board, ok, value));
            return ok;
        }
        const bool ok = AccessBoardRegister(link.number, 0, bank, number, &value);
        if (ok) check(link, "AccessBoardRegister", shadow.reg(bank, number), value);
        return ok;
    }

    // Both ways of setting the supply end in register 53, which monitorCommand() takes as the
    // setpoint. SetPower picks one of four fixed values; Set_Module_VCC takes the value itself.
    bool supplyCommand(Link& link, Board& board) {
        BoardShadow& shadow = board.shadow;
        const auto bank = any<std::uint8_t>();
        if (chance(0.5)) {
            const auto selection = static_cast<std::uint16_t>(pick(4));
            const bool ok = SetPower(link.number, bank, selection);
            const std::array<std::uint16_t, 4> supplies{315, 330, 345, 0};
            shadow.setReg(bank, 53, written(link, board, ok, supplies[selection]));
            return ok;
        }
        const auto value = static_cast<std::uint16_t>(pick(1000));
        // The added 0.75 shows that the fraction is cut off and not rounded: 330.75 must be stored
        // as 330, where rounding would give 331. Values below 1000 with .75 are exact in a float.
        const bool ok = Set_Module_VCC(link.number, bank, static_cast<float>(value) + 0.75F);
        shadow.setReg(bank, 53, written(link, board, ok, value));
        return ok;
    }

    bool frequencyCommand(Link& link, Board& board) {
        BoardShadow& shadow = board.shadow;
        const auto bank = any<std::uint8_t>();
        if (chance(0.5)) {
            const auto frequency = std::uniform_int_distribution<std::uint32_t>()(random_);
            const bool ok = Set_VCC_noise_frequency(link.number, bank, frequency);
            const bool inStep = !link.outOfStep;
            // The 32-bit frequency is split over two registers, high word first: 0x00012345 gives
            // 0x0001 in register 58 and 0x2345 in register 59. A read below fetches just one of
            // the two.
            shadow.setReg(bank, 58, written(link, board, ok && inStep, static_cast<std::uint16_t>(frequency >> 16)));
            shadow.setReg(bank, 59, written(link, board, ok && inStep, static_cast<std::uint16_t>(frequency & 0xFFFF)));
            return ok;
        }
        std::uint16_t value = 0;
        const unsigned number = chance(0.5) ? 58 : 59;
        const bool ok = AccessBoardRegister(link.number, 0, bank, static_cast<std::uint16_t>(number), &value);
        if (ok) check(link, "noise frequency word", shadow.reg(bank, number), value);
        return ok;
    }

    bool eepromCommand(Link& link, Board& board) {
        BoardShadow& shadow = board.shadow;
        const auto bank = any<std::uint8_t>();
        // 64 addresses from 0 to 64323, spread over nearly the whole 16-bit range yet few enough
        // that reads often meet an earlier write.
        const auto address = static_cast<std::uint16_t>(pick(64) * 1021);
        if (chance(0.5)) {
            const auto byte = any<std::uint8_t>();
            const bool ok = EEPROM_Write(link.number, bank, address, byte);
            shadow.setEeprom(address, written(link, board, ok, byte));
            return ok;
        }
        std::uint8_t byte = 0;
        if (board.inPieces) link.outOfStep = true;  // the read follows a write of the address
        const bool ok = EEPROM_Read(link.number, bank, address, &byte);
        if (ok) check(link, "EEPROM_Read", shadow.eeprom(address), byte);
        return ok;
    }

    // Device 0xA0. Mostly one packet; a full packet costs a 10 ms pause.
    bool i2cCommand(Link& link, Board& board) {
        BoardShadow& shadow = board.shadow;
        const auto offset = any<std::uint8_t>();
        // Nine times in ten 1 to 63 bytes, otherwise 64 to 103, which takes more than one packet's
        // worth or exactly one full packet.
        const auto length = static_cast<std::uint8_t>(chance(0.9) ? 1 + pick(63) : 64 + pick(40));
        if (chance(0.5)) {
            std::vector<std::uint8_t> data(length);
            for (auto& byte : data) byte = any<std::uint8_t>();
            const bool ok = I2C_Write(link.number, 0xA0, offset, data.data(), length, 1, 1);
            const bool inStep = !link.outOfStep;
            for (std::size_t i = 0; i < length; ++i)
                shadow.i2c(offset + i) = written(link, board, ok && inStep, data[i]);
            return ok;
        }
        std::vector<std::uint8_t> data(length);
        const bool ok = I2C_Read(link.number, 0xA0, offset, length, data.data(), 0, 0);
        // Bytes are checked one by one, so a range that is partly unknown is still compared where
        // it is known, and one read can add many to valuesChecked.
        for (std::size_t i = 0; ok && i < length; ++i) check(link, "I2C_Read", shadow.i2c(offset + i), data[i]);
        return ok;
    }

    bool networkCommand(Link& link, Board& board) {
        BoardShadow& shadow = board.shadow;
        // One row for each address setting: its two library functions and the two registers of
        // bank 0 that hold it.
        struct Setting {
            bool (*set)(uint16_t, const char*);
            bool (*read)(uint16_t, char*);
            unsigned highWord;
            unsigned lowWord;
        };
        constexpr std::array<Setting, 3> settings{{{ChangeIPConfiguration, readIPConfiguration, 3, 4},
                                                   {SetEthIPMask, readIPMask, 5, 6},
                                                   {SetEthIPGateway, readGateway, 7, 8}}};
        const Setting& setting = settings[pick(settings.size())];
        if (chance(0.5)) {
            const std::array<std::uint8_t, 4> quad{any<std::uint8_t>(), any<std::uint8_t>(), any<std::uint8_t>(),
                                                   any<std::uint8_t>()};
            // Room for four numbers of three digits, three dots and the closing zero: 15
            // characters and 1.
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", quad[0], quad[1], quad[2], quad[3]);
            const bool ok = setting.set(link.number, text);
            // The first two numbers go into the low word and the last two into the high word, the
            // earlier one in the low byte. Numbers 1, 2, 3 and 4 give low 0x0201 and high 0x0403;
            // the read below takes them apart in the same way.
            const auto low = static_cast<std::uint16_t>(quad[0] | quad[1] << 8);
            const auto high = static_cast<std::uint16_t>(quad[2] | quad[3] << 8);
            const bool inStep = !link.outOfStep;
            shadow.setReg(0, setting.lowWord, written(link, board, ok && inStep, low));
            shadow.setReg(0, setting.highWord, written(link, board, ok && inStep, high));
            return ok;
        }
        char text[16] = {};
        const bool ok = setting.read(link.number, text);
        const auto low = shadow.reg(0, setting.lowWord);
        const auto high = shadow.reg(0, setting.highWord);
        // The text needs both words, so it is compared only if neither is unknown.
        if (ok && low && high) {
            char expected[16];
            std::snprintf(expected, sizeof expected, "%u.%u.%u.%u", *low & 0xFFU, *low >> 8U, *high & 0xFFU,
                          *high >> 8U);
            check(link, "address text", std::optional<std::string>{expected}, std::string(text));
        }
        return ok;
    }

    // Without noise on the supply, the monitors follow the setpoint exactly.
    bool monitorCommand(Link& link, Board& board) {
        BoardShadow& shadow = board.shadow;
        const auto bank = any<std::uint8_t>();
        // No expected value is negative, so a call that succeeds without storing a reading is
        // caught by check().
        double reading = -1.0;
        const auto setpoint = shadow.reg(bank, 53);
        switch (pick(3)) {
            case 0: {
                const bool ok = Get_VCC(link.number, bank, &reading);
                std::optional<double> expected;
                // The setpoint counts hundredths of a volt and the reading comes in steps of 1/256
                // V. For 330: 330 * 256 / 100 = 844.8, rounded to 845, and 845 / 256 = 3.30078125.
                // Division by 256 is exact in a double, so comparing for equality works.
                if (setpoint) expected = std::round(*setpoint * 256.0 / 100.0) / 256.0;
                if (ok) check(link, "Get_VCC", expected, reading);
                return ok;
            }
            case 1: {
                const bool ok = GetCurrent_sens(link.number, bank, &reading);
                std::optional<double> expected;
                if (setpoint) expected = *setpoint == 0 ? 0.0 : 100.0;  // mA, the default load
                if (ok) check(link, "GetCurrent_sens", expected, reading);
                return ok;
            }
            default: {
                const bool ok = Get_temperature(link.number, bank, &reading);
                // Does not depend on the setpoint, so it is checked even when register 53 is
                // unknown.
                if (ok) check(link, "Get_temperature", std::optional<double>{25.0}, reading);
                return ok;
            }
        }
    }

    // The one source of random choices, seeded by the constructor; adding or moving a draw changes
    // what a given seed does from there on.
    std::mt19937_64 random_;
    std::vector<Board> boards_;
    std::vector<Link> links_;
    std::filesystem::path root_;
    Figures figures_;
    std::map<std::string, int> unansweredShown_;
};

// Builds the report that the test prints whether it passes or fails; the failures are told by the
// text of their errno.
std::string summary(const Figures& figures, double seconds) {
    std::string text = "soak: " + std::to_string(figures.commands) + " commands in " +
                       std::to_string(static_cast<int>(seconds)) + " s, " + std::to_string(figures.succeeded) +
                       " succeeded, " + std::to_string(figures.valuesChecked) + " values checked, " +
                       std::to_string(figures.connects) + " connects (" + std::to_string(figures.connectsRefused) +
                       " refused while a board was down), " + std::to_string(figures.commandsAfterAFailure) +
                       " commands after a failure, " + std::to_string(figures.wrongValues.size()) +
                       " wrong values\n  faults:";
    for (const auto& [kind, count] : figures.faults) text += " " + kind + " " + std::to_string(count) + ";";
    text += "\n  failures:";
    for (const auto& [cause, count] : figures.failures)
        text += " " + std::string(std::strerror(cause)) + " " + std::to_string(count) + ";";
    return text;
}

TEST(Soak, EverySuccessHandsBackWhatTheBoardHoldsThroughFaultsAndRestarts) {
    const std::uint64_t commands = fromEnvironment("BOARDLINK_SOAK_COMMANDS", 50000);
    const std::chrono::seconds limit(fromEnvironment("BOARDLINK_SOAK_SECONDS", 150));
    const std::uint64_t seed = fromEnvironment("BOARDLINK_SOAK_SEED", 20261222);
    boardsim::raiseOpenFileLimit();
    // Taken before the first board starts, so that sockets and files opened by the soak show up in
    // the second count.
    const std::size_t descriptors = openDescriptors();
    const auto started = Clock::now();
    Figures figures;
    {
        // Six boards with eight links each. The inner block ends the soak, closing links and
        // boards, before the descriptors are counted again; the figures are copied out because
        // they go with it.
        Soak soak(6, 48, seed);
        soak.run(commands, limit);
        figures = soak.figures();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%s\n  seed %llu\n", summary(figures, seconds).c_str(), static_cast<unsigned long long>(seed));

    for (const std::string& wrong : figures.wrongValues) ADD_FAILURE() << wrong;
    for (const auto& [cause, count] : figures.failures) {
        // These causes fit the faults set above: closed connections, no answer in time, replies
        // too long, and boards that are down. Any other cause, 0 included, fails the test.
        EXPECT_TRUE(cause == ECONNRESET || cause == ETIMEDOUT || cause == EMSGSIZE || cause == ECONNREFUSED)
            << count << " failures with " << std::strerror(cause);
    }
    // Guards against a soak that passes because hardly anything was compared, for instance if most
    // values had become unknown or most commands had failed.
    EXPECT_GT(figures.valuesChecked, figures.commands / 4);
    EXPECT_EQ(openDescriptors(), descriptors) << "descriptors left open";
}

}  // namespace
}  // namespace robustness
