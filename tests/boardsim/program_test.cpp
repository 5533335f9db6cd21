// The boardsim program: options, startup line, signals, EEPROM files.
#include <arpa/inet.h>
#include <boardlink.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* loopback = "127.0.0.1";

// Who runs the program. Root may write any file whatever its mode, so what
// depends on the user's rights runs as nobody when the tests run as root
// (as in CI); any other user has no such rights and runs it as itself.
struct User {
    uid_t uid;
    gid_t gid;
};

User unprivilegedUser() {
    if (::geteuid() != 0) return {::geteuid(), ::getegid()};
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? User{nobody->pw_uid, nobody->pw_gid} : User{65534, 65534};
}

// boardsim run as a child process, its standard output and error on pipes.
class Program {
public:
    explicit Program(const std::vector<std::string>& arguments, std::optional<User> user = std::nullopt) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> words{BOARDSIM_PROGRAM};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const bool switchUser = user && user->uid != ::geteuid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe between fork and exec.
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0))
                ::_exit(126);
            ::execve(BOARDSIM_PROGRAM, argv.data(), environ);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        stdout_ = out[0];
        stderr_ = err[0];
    }

    ~Program() {
        if (pid_ > 0 && !exitStatus_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
        ::close(stderr_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The first line on standard output, once it is there.
    std::optional<std::string> firstLine(Clock::duration limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (out_.find('\n') == std::string::npos) {
            if (Clock::now() > deadline || !readSome(stdout_, out_, deadline)) return std::nullopt;
        }
        return out_.substr(0, out_.find('\n'));
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status, or -1 when it has not ended within the limit.
    int exitStatus(Clock::duration limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (!exitStatus_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (Clock::now() > deadline) {
                return -1;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return *exitStatus_;
    }

    // All of standard output or error, after the program has ended.
    std::string allOutput() { return drain(stdout_, out_); }
    std::string allErrors() { return drain(stderr_, err_); }

    // Whether standard error has said text within the limit.
    bool errorsSay(const std::string& text, Clock::duration limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (err_.find(text) == std::string::npos)
            if (Clock::now() > deadline || !readSome(stderr_, err_, deadline)) return false;
        return true;
    }

private:
    static bool readSome(int fd, std::string& into, Clock::time_point deadline) {
        pollfd ready{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    static std::string drain(int fd, std::string& into) {
        while (readSome(fd, into, Clock::now() + 5s)) {
        }
        return into;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string out_, err_;
    std::optional<int> exitStatus_;
};

std::vector<std::uint16_t> portsOf(const std::string& readyLine, const std::string& host) {
    std::vector<std::uint16_t> ports;
    const std::regex entry(" " + std::regex_replace(host, std::regex("\\."), "\\.") + ":([0-9]+)");
    for (auto it = std::sregex_iterator(readyLine.begin(), readyLine.end(), entry); it != std::sregex_iterator(); ++it)
        ports.push_back(static_cast<std::uint16_t>(std::stoi((*it)[1])));
    return ports;
}

std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A loopback socket that listens, so that its port is taken.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(fd_, 1);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port = 0;

private:
    int fd_;
};

struct BadOptions {
    std::string name;
    std::vector<std::string> arguments;
    std::string named;  // what the error line must mention
};

void PrintTo(const BadOptions& options, std::ostream* out) { *out << options.name; }

class ProgramRefuses : public testing::TestWithParam<BadOptions> {};

TEST_P(ProgramRefuses, BadOptionsWithOneLineAndStatusTwo) {
    Program program(GetParam().arguments);
    ASSERT_EQ(program.exitStatus(), 2);
    const std::string errors = program.allErrors();
    EXPECT_EQ(lineCount(errors), 1u) << errors;
    EXPECT_EQ(errors.rfind("boardsim: ", 0), 0u) << errors;
    EXPECT_NE(errors.find(GetParam().named), std::string::npos) << errors;
    EXPECT_EQ(program.allOutput(), "");
}

const BadOptions badOptions[] = {
    BadOptions{"MissingPort", {}, "--port is required"},
    BadOptions{"PortNotANumber", {"--port", "abc"}, "--port"},
    BadOptions{"PortTooHigh", {"--port", "70000"}, "--port"},
    BadOptions{"NoBoards", {"--port", "0", "--boards", "0"}, "--boards"},
    BadOptions{"BoardsBeyondTheLastPort", {"--port", "65535", "--boards", "2"}, "--boards"},
    BadOptions{"UnknownOption", {"--port", "0", "--bogus"}, "--bogus"},
    BadOptions{"ListenOnAName", {"--port", "0", "--listen", "example.com"}, "--listen"},
    BadOptions{"NegativeSeed", {"--port", "0", "--seed", "-1"}, "--seed"},
    BadOptions{"MissingEepromDir", {"--port", "0", "--eeprom-dir", "/nonexistent/boardsim"}, "--eeprom-dir"},
    BadOptions{"FaultOnAMissingBoard", {"--port", "0", "--fault", "1:delay=5"}, "--fault '1:delay=5'"},
    BadOptions{"FaultWithoutANumber", {"--port", "0", "--fault", "delay=soon"}, "--fault 'delay=soon'"},
    BadOptions{"UnknownFault", {"--port", "0", "--fault", "explode"}, "--fault 'explode'"},
    BadOptions{"LoadNotANumber", {"--port", "0", "--load", "lots"}, "--load 'lots'"},
    BadOptions{"TwoI2cDevicesAtOneAddress", {"--port", "0", "--i2c-devices", "0xA0,0xA1"}, "--i2c-devices"},
};

INSTANTIATE_TEST_SUITE_P(Options, ProgramRefuses, testing::ValuesIn(badOptions),
                         [](const testing::TestParamInfo<BadOptions>& test) { return test.param.name; });

TEST(Program, ReadyLineNamesEveryBoardAndTheBoardsAnswer) {
    Program program({"--port", "0", "--boards", "3"});
    const auto line = program.firstLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(std::regex_match(*line, std::regex("boardsim ready:( 127\\.0\\.0\\.1:[0-9]+){3}"))) << *line;
    const auto ports = portsOf(*line, loopback);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(std::set(ports.begin(), ports.end()).size(), 3u);
    for (std::uint16_t board = 0; board < 3; ++board) {
        ASSERT_TRUE(Connect(board, loopback, ports[board]));
        ASSERT_TRUE(SetPort(board, 0, static_cast<std::uint16_t>(100 + board)));
    }
    for (std::uint16_t board = 0; board < 3; ++board) {
        std::uint16_t value = 0;
        ASSERT_TRUE(GetPort(board, 0, &value));
        EXPECT_EQ(value, 100 + board);
        Disconnect(board);
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitStatus(), 0);
    EXPECT_EQ(program.allOutput(), *line + "\n");
    EXPECT_EQ(program.allErrors(), "");
}

TEST(Program, VersionNeedsNoOtherOption) {
    Program program({"--version"});
    EXPECT_EQ(program.exitStatus(), 0);
    EXPECT_EQ(program.allOutput(), "boardsim 1.0.0\n");
    EXPECT_EQ(program.allErrors(), "");
}

class ProgramStops : public testing::TestWithParam<int> {};

TEST_P(ProgramStops, CleanlyOnTheSignal) {
    Program program({"--port", "0", "--boards", "2"});
    ASSERT_TRUE(program.firstLine());
    program.signal(GetParam());
    EXPECT_EQ(program.exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramStops, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& test) {
                             return test.param == SIGINT ? "Sigint" : "Sigterm";
                         });

TEST(Program, BoardsTakeConsecutivePorts) {
    // Below the range that the system hands out to outgoing connections, a
    // pair of free ports is found by trying: another program may hold one.
    std::mt19937 random(std::random_device{}());
    std::string errors;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto first = static_cast<std::uint16_t>(20000 + random() % 10000);
        Program program({"--port", std::to_string(first), "--boards", "2"});
        const auto line = program.firstLine();
        if (!line) {
            errors = program.allErrors();
            continue;
        }
        EXPECT_EQ(*line,
                  "boardsim ready: 127.0.0.1:" + std::to_string(first) + " 127.0.0.1:" + std::to_string(first + 1));
        return;
    }
    FAIL() << "found no two free consecutive ports; last: " << errors;
}

TEST(Program, TakenPortIsReportedAsSuch) {
    Listener taken;
    Program program({"--port", std::to_string(taken.port)});
    EXPECT_EQ(program.exitStatus(), 1);
    EXPECT_EQ(program.allErrors(),
              "boardsim: port " + std::to_string(taken.port) + " on 127.0.0.1 is already in use (board 0)\n");
    EXPECT_EQ(program.allOutput(), "");
}

TEST(Program, ListensOnTheAddressItIsGiven) {
    Program program({"--port", "0", "--listen", "127.0.0.2"});
    const auto line = program.firstLine();
    ASSERT_TRUE(line);
    const auto ports = portsOf(*line, "127.0.0.2");
    ASSERT_EQ(ports.size(), 1u) << *line;
    ASSERT_TRUE(Connect(0, "127.0.0.2", ports[0]));
    std::uint16_t value = 1;
    EXPECT_TRUE(GetPort(0, 0, &value));
    Disconnect(0);
}

TEST(Program, TraceGoesToStandardError) {
    Program program({"--port", "0", "--trace"});
    const auto line = program.firstLine();
    ASSERT_TRUE(line);
    ASSERT_TRUE(Connect(0, loopback, portsOf(*line, loopback).at(0)));
    std::uint16_t value = 0;
    ASSERT_TRUE(GetPort(0, 0, &value));
    Disconnect(0);
    program.signal(SIGTERM);
    ASSERT_EQ(program.exitStatus(), 0);
    EXPECT_EQ(program.allOutput(), *line + "\n");
    const std::string trace = program.allErrors();
    EXPECT_NE(trace.find("board 0 conn 1 <- register read bank 0 reg 2 (Port)\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("board 0 conn 1 -> 3 bytes: f0 00 00\n"), std::string::npos) << trace;
}

TEST(Program, FaultsAndSettingsFromTheCommandLine) {
    Program program(
        {"--port", "0", "--boards", "2", "--fault", "1:close-after=1", "--load", "0:250", "--temperature", "1:40"});
    const auto line = program.firstLine();
    ASSERT_TRUE(line);
    const auto ports = portsOf(*line, loopback);
    ASSERT_EQ(ports.size(), 2u);
    ASSERT_TRUE(Connect(0, loopback, ports[0]));
    ASSERT_TRUE(Connect(1, loopback, ports[1]));

    double reading = 0;
    ASSERT_TRUE(SetPower(0, 0, 1));
    ASSERT_TRUE(GetCurrent_sens(0, 0, &reading));
    EXPECT_EQ(reading, 250.0);
    ASSERT_TRUE(Get_temperature(0, 0, &reading));
    EXPECT_EQ(reading, 25.0);

    ASSERT_TRUE(Get_temperature(1, 0, &reading));
    EXPECT_EQ(reading, 40.0);
    EXPECT_FALSE(Get_temperature(1, 0, &reading));
    EXPECT_EQ(errno, ECONNRESET);
    Disconnect(0);
    Disconnect(1);
}

TEST(Program, EepromIsSavedOnTheStopSignalAndLoadedAgain) {
    const boardtest::TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::vector<std::string> arguments{"--port", "0", "--eeprom-dir", folder.path.string()};
    {
        Program program(arguments);
        const auto line = program.firstLine();
        ASSERT_TRUE(line);
        ASSERT_TRUE(Connect(0, loopback, portsOf(*line, loopback).at(0)));
        ASSERT_TRUE(EEPROM_Write(0, 0, 0x0100, 0x6B));
        Disconnect(0);
        program.signal(SIGTERM);  // before the delayed save would have run
        ASSERT_EQ(program.exitStatus(), 0);
    }
    Program program(arguments);
    const auto line = program.firstLine();
    ASSERT_TRUE(line);
    ASSERT_TRUE(Connect(0, loopback, portsOf(*line, loopback).at(0)));
    std::uint8_t byte = 0;
    ASSERT_TRUE(EEPROM_Read(0, 0, 0x0100, &byte));
    EXPECT_EQ(byte, 0x6B);
    Disconnect(0);
}

// A folder for EEPROM files that the unprivileged user owns.
class EepromFolder : public boardtest::TempFolder {
public:
    explicit EepromFolder(User owner) : owner_(owner) {
        if (!path.empty()) giveAway(path, 0755);
    }

    // A file of the unprivileged user's in the folder, of 65536 bytes of fill.
    std::filesystem::path file(const std::string& name, mode_t mode, char fill = 'e') const {
        const std::filesystem::path made = path / name;
        std::ofstream(made, std::ios::binary) << std::string(65536, fill);
        giveAway(made, mode);
        return made;
    }

    void giveAway(const std::filesystem::path& made, mode_t mode) const {
        EXPECT_EQ(::chmod(made.c_str(), mode), 0) << made;
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown(made.c_str(), owner_.uid, owner_.gid), 0) << made;
        }
    }

private:
    User owner_;
};

struct RefusedEepromSetup {
    std::string name;
    std::function<void(const EepromFolder&)> prepare;
    std::string said;  // after "boardsim: EEPROM ", with FOLDER for the folder's path
};

void PrintTo(const RefusedEepromSetup& setup, std::ostream* out) { *out << setup.name; }

class ProgramRefusesEeprom : public testing::TestWithParam<RefusedEepromSetup> {};

// Every file and the folder are checked before any board listens; the user
// learns what to mend, and no file is touched.
TEST_P(ProgramRefusesEeprom, SetupWithStatusTwoBeforeListening) {
    const User user = unprivilegedUser();
    EepromFolder folder(user);
    ASSERT_FALSE(folder.path.empty());
    GetParam().prepare(folder);
    Program program({"--port", "0", "--boards", "2", "--eeprom-dir", folder.path.string()}, user);
    ASSERT_EQ(program.exitStatus(), 2);
    const std::string said = std::regex_replace(GetParam().said, std::regex("FOLDER"), folder.path.string());
    EXPECT_EQ(program.allErrors(), "boardsim: EEPROM " + said + "\n");
    EXPECT_EQ(program.allOutput(), "");
}

const RefusedEepromSetup refusedEepromSetups[] = {
    {"SymbolicLink",
     [](const EepromFolder& folder) {
         std::filesystem::create_symlink(folder.file("secret", 0644), folder.path / "board-0001.eeprom");
     },
     "file FOLDER/board-0001.eeprom is a symbolic link; boardsim takes only a file of its own"},
    {"ReadOnlyFile", [](const EepromFolder& folder) { folder.file("board-0000.eeprom", 0444); },
     "file FOLDER/board-0000.eeprom is not one this user may write, and every change is saved there: "
     "Permission denied"},
    {"ReadOnlyFolder", [](const EepromFolder& folder) { folder.giveAway(folder.path, 0555); },
     "folder FOLDER is not one this user may write, and every change is saved there: Permission denied"},
    {"FolderInTheFilesPlace",
     [](const EepromFolder& folder) { std::filesystem::create_directory(folder.path / "board-0001.eeprom"); },
     "file FOLDER/board-0001.eeprom is not a regular file"},
};

INSTANTIATE_TEST_SUITE_P(Setups, ProgramRefusesEeprom, testing::ValuesIn(refusedEepromSetups),
                         [](const testing::TestParamInfo<RefusedEepromSetup>& test) { return test.param.name; });

// A save that fails (the folder turned read-only while boardsim ran) keeps
// the change: boardsim says so, tries again at stop, and exits 1 only when
// the change is still lost then. It once cleared the change before writing,
// lost it without a word and exited 0.
TEST(Program, EepromChangeThatCannotBeSavedIsKeptAndTriedAgainAtStop) {
    for (const bool writableAgainBeforeStop : {true, false}) {
        SCOPED_TRACE(writableAgainBeforeStop ? "folder writable again before the stop" : "folder read-only at stop");
        const User user = unprivilegedUser();
        EepromFolder folder(user);
        ASSERT_FALSE(folder.path.empty());
        const std::filesystem::path file = folder.file("board-0000.eeprom", 0644);
        Program program({"--port", "0", "--eeprom-dir", folder.path.string()}, user);
        const auto line = program.firstLine();
        ASSERT_TRUE(line) << program.allErrors();
        folder.giveAway(folder.path, 0555);
        ASSERT_TRUE(Connect(0, loopback, portsOf(*line, loopback).at(0)));
        ASSERT_TRUE(EEPROM_Write(0, 0, 0x0042, 0x17));
        Disconnect(0);
        const std::string failed =
            "boardsim: board 0: cannot save the EEPROM (kept, and tried again after the "
            "next change and at stop): cannot create a file beside " +
            file.string() + ": Permission denied";
        ASSERT_TRUE(program.errorsSay(failed)) << program.allErrors();
        if (writableAgainBeforeStop) folder.giveAway(folder.path, 0755);
        program.signal(SIGTERM);
        EXPECT_EQ(program.exitStatus(), writableAgainBeforeStop ? 0 : 1);
        const std::string errors = program.allErrors();
        const bool toldLost =
            errors.find("boardsim: board 0: EEPROM changes lost: cannot create a file beside") != std::string::npos;
        EXPECT_EQ(toldLost, !writableAgainBeforeStop) << errors;
        std::ifstream saved(file, std::ios::binary);
        std::string content(65536, '\0');
        ASSERT_TRUE(saved.read(content.data(), static_cast<std::streamsize>(content.size())));
        EXPECT_EQ(content[0x42], writableAgainBeforeStop ? '\x17' : 'e');
    }
}

}  // namespace
