// The trace and the time limits that the environment sets. The library reads
// them once per process, at its first call, so every case runs in a child
// process of its own: GoogleTest's "threadsafe" death tests start the program
// anew for the statement, which sets the environment before its first call,
// reports what it found wrong on standard error and exits with 0 when it
// found nothing.
#include <gtest/gtest.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <arpa/inet.h>
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <pwd.h>
#  include <sys/resource.h>
#  include <sys/socket.h>
#  include <sys/stat.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board_fixture.h"

namespace boardtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Environment = std::vector<std::pair<std::string, std::string>>;

void setVariable(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    ::SetEnvironmentVariableA(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// What a child found wrong, each said on standard error as it is found.
class Findings {
public:
    void expect(bool holds, const std::string& what) {
        if (holds) return;
        ++count_;
        std::fprintf(stderr, "%s\n", what.c_str());
    }
    void expectEqual(const std::string& actual, const std::string& expected, const std::string& what) {
        expect(actual == expected, what + ":\n  actual:   " + actual + "\n  expected: " + expected);
    }
    int count() const { return count_; }

private:
    int count_ = 0;
};

// A folder of the child's own, for its trace file; removed when it ends.
class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device random;
        path = std::filesystem::temp_directory_path() / ("boardlink-trace-" + std::to_string(random()));
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::filesystem::path path;
};

// Runs the scenario in a child process whose environment holds the
// settings, and expects it to find nothing wrong and to leave on standard
// error what matches expectedError (a GoogleTest death-test pattern).
void inChildProcess(const Environment& environment, const std::function<void(Findings&)>& scenario,
                    const char* expectedError = "") {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (const auto& [name, value] : environment) setVariable(name, value);
            Findings findings;
            scenario(findings);
            std::fflush(stderr);
            std::_Exit(findings.count() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), expectedError);
}

std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A trace line without what changes from run to run: its time becomes TIME,
// a duration N us, a process number N, the board's port PORT.
std::string withoutVariableParts(const std::string& line, std::uint16_t port) {
    static const std::regex timed(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (.*)$)");
    std::smatch parts;
    if (!std::regex_match(line, parts, timed)) return "no time in front: " + line;
    std::string text = std::regex_replace(parts[1].str(), std::regex(R"(\| \d+ us \|)"), "| N us |");
    text = std::regex_replace(text, std::regex("process \\d+"), "process N");
    return std::regex_replace(text, std::regex("127\\.0\\.0\\.1:" + std::to_string(port) + " "), "127.0.0.1:PORT ");
}

void expectTraceLines(Findings& findings, const std::filesystem::path& file, std::uint16_t port,
                      const std::vector<std::string>& expected) {
    const std::vector<std::string> lines = linesOf(file);
    findings.expect(lines.size() == expected.size(),
                    "the trace has " + std::to_string(lines.size()) + " lines, not " + std::to_string(expected.size()));
    for (std::size_t i = 0; i < std::min(lines.size(), expected.size()); ++i)
        findings.expectEqual(withoutVariableParts(lines[i], port), expected[i], "trace line " + std::to_string(i + 1));
}

struct TracedCall {
    const char* what;
    std::function<bool()> call;
    bool succeeds;
};

// The trace of a fixed session against the golden file golden/trace-session.txt,
// its variable parts masked, so that a change of the format shows as a
// difference. BOARDLINK_UPDATE_GOLDEN=1 writes the trace as it is now into
// the golden file instead.
TEST(Trace, AFixedSessionGivesTheGoldenTrace) {
    inChildProcess({}, [](Findings& findings) {
        ScratchFolder folder;
        const auto file = folder.path / "trace.log";
        setVariable("BOARDLINK_TRACE", file.string());
        setVariable("BOARDLINK_REPLY_TIMEOUT_MS", "200");
        FakeBoard board;
        constexpr std::uint16_t link = 3;
        board.setRegister(39, 0x034D);
        std::uint16_t word = 330;
        double volts = 0.0;
        std::uint8_t data[70] = {1, 2, 3};
        for (std::size_t i = 3; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i);

        const std::vector<TracedCall> calls{
            {"Connect", [&] { return Connect(link, "127.0.0.1", board.port()); }, true},
            {"a register write", [&] { return AccessBoardRegister(link, 1, 3, 53, &word); }, true},
            {"a monitor read", [&] { return Get_VCC(link, 0, &volts); }, true},
            {"a register that the map does not name", [&] { return AccessBoardRegister(link, 0, 15, 2047, &word); },
             true},
            {"an I2C write of two packets", [&] { return I2C_Write(link, 0xA0, 0x10, data, 70, 1, 1); }, true},
            {"an I2C read longer than a line shows", [&] { return I2C_Read(link, 0xA2, 0x20, 20, data, 1, 1); }, true},
            {"a read whose board closes the connection, taking the reply buffer's bytes",
             [&] {
                 board.script(Answer::close());
                 return Get_VCC(link, 0, &volts);
             },
             false},
            {"the next call, which connects again", [&] { return GetPort(link, 0, &word); }, true},
            {"a read that a silent board lets time out",
             [&] {
                 board.script(Answer::silence());
                 return AccessBoardRegister(link, 0, 0, 1, &word);
             },
             false},
            {"Disconnect", [&] { return Disconnect(link); }, true},
            {"Disconnect again", [&] { return Disconnect(link); }, false},
            {"a read on no connection", [&] { return Get_VCC(link, 0, &volts); }, false},
        };

        for (const TracedCall& traced : calls)
            findings.expect(traced.call() == traced.succeeds, std::string(traced.what) + ": unexpected result");

        if (std::getenv("BOARDLINK_UPDATE_GOLDEN") != nullptr) {
            std::ofstream golden(TRACE_GOLDEN, std::ios::binary);
            for (const std::string& line : linesOf(file)) golden << withoutVariableParts(line, board.port()) << '\n';
        }
        expectTraceLines(findings, file, board.port(), linesOf(TRACE_GOLDEN));
    });
}

// Each line is one write, so that lines of threads that call at once never
// mix, and the threads' first calls read the settings once between them.
TEST(Trace, LinesOfThreadsThatMakeTheFirstCallAtOnceStayWhole) {
    inChildProcess({}, [](Findings& findings) {
        ScratchFolder folder;
        const auto file = folder.path / "trace.log";
        setVariable("BOARDLINK_TRACE", file.string());
        FakeBoard board;
        constexpr int threads = 8;
        constexpr int reads = 25;
        std::atomic<int> waiting{threads};
        std::atomic<int> failures{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            callers.emplace_back([&, t] {
                const auto link = static_cast<std::uint16_t>(t);
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                if (!Connect(link, "127.0.0.1", board.port())) ++failures;
                std::uint16_t value = 0;
                for (int i = 0; i < reads; ++i)
                    if (!AccessBoardRegister(link, 0, 0, 39, &value)) ++failures;
                if (!Disconnect(link)) ++failures;
            });
        }
        for (std::thread& caller : callers) caller.join();
        findings.expect(failures == 0, std::to_string(failures.load()) + " calls failed");

        const std::regex whole(
            R"(link [0-7] 127\.0\.0\.1:PORT (connect|disconnect|register read bank 0 reg 39 \(VCC\) \| reply 3 bytes: f0 00 00 \| value 0 \(0x0000\)) \| N us \| ok)");
        const std::vector<std::string> lines = linesOf(file);
        findings.expect(lines.size() == 1 + threads * (reads + 2), std::to_string(lines.size()) + " lines");
        int starts = 0;
        for (const std::string& line : lines) {
            const std::string text = withoutVariableParts(line, board.port());
            if (text.starts_with("boardlink: trace on")) {
                ++starts;
                continue;
            }
            findings.expect(std::regex_match(text, whole), "not a whole line: " + line);
        }
        findings.expect(starts == 1, std::to_string(starts) + " lines say that the trace is on");
    });
}

TEST(Trace, GoesToStandardErrorWhenAsked) {
    inChildProcess(
        {{"BOARDLINK_TRACE", "stderr"}},
        [](Findings& findings) {
            FakeBoard board;
            findings.expect(Connect(0, "127.0.0.1", board.port()), "Connect failed");
            Disconnect(0);
        },
        "link 0 127\\.0\\.0\\.1:.* connect \\| .* us \\| ok");
}

// The library goes on as if no trace were asked for: nothing on standard
// error, no file made.
TEST(Trace, AFileThatCannotBeOpenedLeavesTheLibraryWorkingAndSilent) {
    inChildProcess(
        {},
        [](Findings& findings) {
            ScratchFolder folder;
            const auto file = folder.path / "no such folder" / "trace.log";
            setVariable("BOARDLINK_TRACE", file.string());
            FakeBoard board;
            board.setRegister(39, 0x1234);
            std::uint16_t value = 0;
            findings.expect(Connect(0, "127.0.0.1", board.port()), "Connect failed");
            findings.expect(AccessBoardRegister(0, 0, 0, 39, &value) && value == 0x1234, "the read failed");
            findings.expect(Disconnect(0), "Disconnect failed");
            findings.expect(!std::filesystem::exists(file), "the trace file was made");
        },
        "^$");
}

// Settings set after the first call change nothing: neither the trace nor a bound.
TEST(Trace, TheSettingsAreReadOnceAtTheFirstCall) {
    inChildProcess({}, [](Findings& findings) {
        ScratchFolder folder;
        const auto file = folder.path / "trace.log";
        Disconnect(0);  // the first call: no trace, the default bounds
        setVariable("BOARDLINK_TRACE", file.string());
        setVariable("BOARDLINK_REPLY_TIMEOUT_MS", "1");
        FakeBoard board;
        board.script(Answer::delayed(100ms, {0xF0, 0x34, 0x12}));
        std::uint16_t value = 0;
        findings.expect(Connect(0, "127.0.0.1", board.port()), "Connect failed");
        findings.expect(AccessBoardRegister(0, 0, 0, 39, &value) && value == 0x1234,
                        "a reply 100 ms late did not come within the 3 s that the first call read");
        findings.expect(Disconnect(0), "Disconnect failed");
        findings.expect(!std::filesystem::exists(file), "a trace set after the first call was written");
    });
}

// Fails, with its cause left, after between `atLeast` and `under`.
void expectTimedOut(Findings& findings, const std::function<bool()>& call, Clock::duration atLeast,
                    Clock::duration under) {
    const auto start = Clock::now();
    clearCause();
    const bool succeeded = call();
    const int cause = lastCause();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    findings.expect(!succeeded, "the call succeeded");
    findings.expect(cause == ETIMEDOUT, "the cause is " + std::to_string(cause) + ", not ETIMEDOUT");
    findings.expect(elapsed >= atLeast && elapsed < under,
                    "the call gave up after " + std::to_string(elapsed.count()) + " ms");
}

void expectSilentBoardTimesOut(Findings& findings, Clock::duration atLeast, Clock::duration under) {
    FakeBoard board;
    board.script(Answer::silence());
    findings.expect(Connect(0, "127.0.0.1", board.port()), "Connect failed");
    std::uint16_t value = 0;
    expectTimedOut(
        findings, [&] { return AccessBoardRegister(0, 0, 0, 39, &value); }, atLeast, under);
    Disconnect(0);
}

TEST(TimeLimits, AReplyBoundOf200MsEndsTheWaitForASilentBoard) {
    inChildProcess({{"BOARDLINK_REPLY_TIMEOUT_MS", "200"}},
                   [](Findings& findings) { expectSilentBoardTimesOut(findings, 200ms, 2s); });
}

TEST(TimeLimits, ABadReplyBoundKeepsThreeSeconds) {
    inChildProcess({{"BOARDLINK_REPLY_TIMEOUT_MS", "0"}},
                   [](Findings& findings) { expectSilentBoardTimesOut(findings, 2900ms, 10s); });
}

// What the library takes and what it ignores, as the trace tells it.
TEST(TimeLimits, OnlyWholeNumbersFrom1To600000AreTaken) {
    const std::vector<std::pair<std::string, std::string>> taken{{"1", "1"}, {"600000", "600000"}, {"0250", "250"}};
    for (const auto& [given, expected] : taken) {
        const std::string value = given;
        const std::string milliseconds = expected;
        SCOPED_TRACE(value);
        inChildProcess({{"BOARDLINK_CONNECT_TIMEOUT_MS", value}, {"BOARDLINK_REPLY_TIMEOUT_MS", value}},
                       [&](Findings& findings) {
                           ScratchFolder folder;
                           setVariable("BOARDLINK_TRACE", (folder.path / "trace.log").string());
                           Disconnect(0);
                           expectTraceLines(findings, folder.path / "trace.log", 0,
                                            {"boardlink: trace on, process N, connect bound " + milliseconds +
                                                 " ms, reply bound " + milliseconds + " ms",
                                             "link 0 - disconnect | N us | failed: not connected"});
                       });
    }

    const std::vector<std::string> ignored{
        "abc", "0", "600001", "-200", " 200", "200 ", "20.5", "0x100", "+200", "99999999999999999999", "200ms"};
    for (const std::string& value : ignored) {
        SCOPED_TRACE(value);
        inChildProcess(
            {{"BOARDLINK_CONNECT_TIMEOUT_MS", value}, {"BOARDLINK_REPLY_TIMEOUT_MS", value}}, [&](Findings& findings) {
                ScratchFolder folder;
                setVariable("BOARDLINK_TRACE", (folder.path / "trace.log").string());
                Disconnect(0);
                const std::string why = " ignored: not a whole number from 1 to 600000; 3000 ms kept";
                expectTraceLines(findings, folder.path / "trace.log", 0,
                                 {"boardlink: trace on, process N, connect bound 3000 ms, reply bound 3000 ms",
                                  "boardlink: BOARDLINK_CONNECT_TIMEOUT_MS \"" + value + "\"" + why,
                                  "boardlink: BOARDLINK_REPLY_TIMEOUT_MS \"" + value + "\"" + why,
                                  "link 0 - disconnect | N us | failed: not connected"});
            });
    }
}

#if !defined(_WIN32)
// A listener whose queue of connections is full drops further attempts, so
// that a connect to it waits until its bound runs out.
void expectConnectToAFullQueueTimesOut(Findings& findings) {
    std::uint16_t port = 0;
    const net::Socket listener = net::listenOnLoopback(port, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(queued.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    std::this_thread::sleep_for(50ms);
    expectTimedOut(
        findings, [&] { return Connect(0, "127.0.0.1", port); }, 200ms, 2s);
    Disconnect(0);
    for (const int socket : queued) ::close(socket);
    net::closeSocket(listener);
}

TEST(TimeLimits, AConnectBoundOf200MsEndsTheWaitForABoardThatNeverAccepts) {
    inChildProcess({{"BOARDLINK_CONNECT_TIMEOUT_MS", "200"}}, expectConnectToAFullQueueTimesOut);
}

TEST(LinkTimeLimits, AConnectBoundSetBeforeConnectEndsItsWait) {
    inChildProcess({}, [](Findings& findings) {
        findings.expect(boardlink_set_time_limits(0, 200, 0), "boardlink_set_time_limits failed");
        expectConnectToAFullQueueTimesOut(findings);
    });
}
#endif

#if !defined(_WIN32)
// What the trace must never write to or wait for. Each case prepares the
// named path in a folder that anyone may write (mode 0777, as /tmp is), then
// makes a Connect, a read and a Disconnect, which must all end well within
// their bounds, and checks which file, if any, received lines.
struct RefusedTrace {
    const char* name;
    // Makes what BOARDLINK_TRACE names; returns the file whose size must not
    // change (empty for none). Runs in the child, before its first call.
    std::function<std::filesystem::path(const std::filesystem::path& folder, const std::filesystem::path& named)>
        prepare;
};

// The read end of the FIFO that has a reader, in the child; it must read nothing.
int fifoReader = -1;

void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

TEST(Trace, NeverWritesThroughALinkIntoAFifoADeviceOrAnotherUsersFile) {
    const RefusedTrace table[] = {
        {"a FIFO with no reader",
         [](const auto&, const auto& named) {
             ::mkfifo(named.c_str(), 0600);
             return std::filesystem::path();
         }},
        {"a FIFO with a reader",
         [](const auto&, const auto& named) {
             ::mkfifo(named.c_str(), 0600);
             fifoReader = ::open(named.c_str(), O_RDONLY | O_NONBLOCK);
             return std::filesystem::path();
         }},
        {"a symbolic link to the user's own file",
         [](const auto& folder, const auto& named) {
             const auto target = folder / "target.log";
             writeFile(target, "kept\n");
             std::filesystem::permissions(target,
                                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
             std::filesystem::create_symlink(target, named);
             return target;
         }},
        {"a device", [](const auto&, const auto&) { return std::filesystem::path(); }},
        {"a file of another user, mode 0666",
         [](const auto&, const auto& named) {
             writeFile(named, "theirs\n");
             ::chmod(named.c_str(), 0666);
             const passwd* nobody = ::getpwnam("nobody");
             if (nobody != nullptr) ::chown(named.c_str(), nobody->pw_uid, nobody->pw_gid);
             return named;
         }},
    };
    for (const RefusedTrace& c : table) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name).find("another user") != std::string::npos && ::geteuid() != 0) {
            std::fprintf(stderr, "skipped %s: only root can make a file of another user\n", c.name);
            continue;
        }
        inChildProcess(
            {},
            [&](Findings& findings) {
                ::alarm(10);  // a call that waits for ever ends the child, which then fails
                ScratchFolder folder;
                std::filesystem::permissions(folder.path, std::filesystem::perms::all);
                const bool device = std::string(c.name) == "a device";
                const auto named = device ? std::filesystem::path("/dev/null") : folder.path / "trace.log";
                const std::filesystem::path watched = c.prepare(folder.path, named);
                const auto sizeBefore = watched.empty() ? 0 : std::filesystem::file_size(watched);
                setVariable("BOARDLINK_TRACE", named.string());
                FakeBoard board;
                board.setRegister(39, 0x1234);
                std::uint16_t value = 0;
                const auto start = Clock::now();
                findings.expect(Connect(0, "127.0.0.1", board.port()), "Connect failed");
                findings.expect(AccessBoardRegister(0, 0, 0, 39, &value) && value == 0x1234, "the read failed");
                findings.expect(Disconnect(0), "Disconnect failed");
                findings.expect(Clock::now() - start < 2s, "the calls took 2 s or more");
                if (!watched.empty())
                    findings.expect(std::filesystem::file_size(watched) == sizeBefore, "the trace wrote into it");
                char byte = 0;
                if (fifoReader >= 0)
                    findings.expect(::read(fifoReader, &byte, 1) <= 0, "the trace wrote into the FIFO");
                if (!device) {
                    std::size_t entries = 0;
                    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path))
                        ++entries;
                    findings.expect(entries == (std::string(c.name).find("link") != std::string::npos ? 2U : 1U),
                                    "the trace made a file");
                }
            },
            "^(skipped.*)?$");
    }
}

// A board that closed the connection after its reply, while the link was
// idle: the next read connects again within the call and succeeds, and the
// trace shows the one reconnect before that read's line.
TEST(Trace, AConnectionClosedWhileIdleShowsOneReconnectBeforeTheRead) {
    inChildProcess({}, [](Findings& findings) {
        ScratchFolder folder;
        const auto file = folder.path / "trace.log";
        setVariable("BOARDLINK_TRACE", file.string());
        FakeBoard board;
        board.setRegister(39, 0x1234);
        board.script(Answer{{{0xF0, 0x11, 0x22}}, {}, {}, Answer::Then::close});
        std::uint16_t value = 0;
        findings.expect(Connect(0, "127.0.0.1", board.port()), "Connect failed");
        findings.expect(AccessBoardRegister(0, 0, 0, 39, &value), "the first read failed");
        findings.expect(board.waitForClosed(0, 5s), "the board did not close");
        std::this_thread::sleep_for(20ms);  // the close reaches the library's socket
        findings.expect(AccessBoardRegister(0, 0, 0, 39, &value) && value == 0x1234, "the read after the close failed");
        Disconnect(0);
        const std::vector<std::string> lines = linesOf(file);
        const auto reconnects = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find(" reconnect | ") != std::string::npos;
        });
        findings.expect(reconnects == 1, std::to_string(reconnects) + " reconnect lines");
        findings.expect(lines.size() == 6 && lines[3].find(" reconnect | ") != std::string::npos &&
                            lines[3].find("| ok") != std::string::npos &&
                            lines[4].find("register read bank 0 reg 39") != std::string::npos,
                        "the reconnect does not come, ok, just before the read's line");
    });
}

// Gathered lines are the process's own: a child made by fork that exits
// (running the exit's flush) never writes its parent's lines a second time.
TEST(Trace, AForkedChildNeverWritesItsParentsGatheredLines) {
    inChildProcess({}, [](Findings& findings) {
        ScratchFolder folder;
        const auto file = folder.path / "trace.log";
        setVariable("BOARDLINK_TRACE", file.string());
        FakeBoard board;
        std::uint16_t value = 0;
        findings.expect(Connect(0, "127.0.0.1", board.port()), "Connect failed");
        findings.expect(AccessBoardRegister(0, 0, 0, 39, &value), "the read failed");  // gathered, not yet written
        const pid_t child = ::fork();
        if (child == 0) std::exit(0);
        int status = 0;
        ::waitpid(child, &status, 0);
        Disconnect(0);
        const std::vector<std::string> lines = linesOf(file);
        const auto reads = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("register read bank 0 reg 39") != std::string::npos;
        });
        findings.expect(reads == 1, std::to_string(reads) + " lines of the one read");
    });
}

// A trace file that takes only a part of a write (here it reaches the
// process's size limit mid-line) drops the lines not written whole, and
// the next write, once the file takes it, says how many.
TEST(Trace, ALineWrittenOnlyInPartCountsAsDropped) {
    inChildProcess({}, [](Findings& findings) {
        ScratchFolder folder;
        const auto file = folder.path / "trace.log";
        setVariable("BOARDLINK_TRACE", file.string());
        ::signal(SIGXFSZ, SIG_IGN);
        FakeBoard board;
        findings.expect(Connect(0, "127.0.0.1", board.port()), "Connect failed");
        rlimit unlimited{};
        ::getrlimit(RLIMIT_FSIZE, &unlimited);
        const rlimit cut{static_cast<rlim_t>(std::filesystem::file_size(file) + 100), unlimited.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &cut);
        std::uint16_t value = 0;
        findings.expect(AccessBoardRegister(0, 0, 0, 39, &value), "the read failed");
        findings.expect(Disconnect(0), "Disconnect failed");  // writes the read's line and its own, cut at 100 bytes
        ::setrlimit(RLIMIT_FSIZE, &unlimited);
        findings.expect(Connect(0, "127.0.0.1", board.port()), "Connect failed");
        Disconnect(0);
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        findings.expect(text.find("boardlink: 2 trace lines dropped: the output could not take them at once\n") !=
                            std::string::npos,
                        "no note of the two lines cut short: " + text);
    });
}

// In a folder that anyone may write, the trace makes its file for the
// user's eyes only.
TEST(Trace, MakesItsFileWithModeSixHundred) {
    inChildProcess({}, [](Findings& findings) {
        ScratchFolder folder;
        std::filesystem::permissions(folder.path, std::filesystem::perms::all);
        const auto file = folder.path / "trace.log";
        setVariable("BOARDLINK_TRACE", file.string());
        FakeBoard board;
        findings.expect(Connect(0, "127.0.0.1", board.port()), "Connect failed");
        Disconnect(0);
        struct stat status {};
        findings.expect(::stat(file.c_str(), &status) == 0 && (status.st_mode & 07777) == 0600,
                        "the trace file is not of mode 0600");
        findings.expect(linesOf(file).size() == 3, "the trace file does not hold its three lines");
    });
}

// A pipe that nobody reads fills after some 64 KiB of lines; the calls go on
// without waiting, the lines that did not fit are dropped, and the first
// line that goes out once there is room says how many.
TEST(Trace, ToAStandardErrorThatNobodyReadsDropsLinesAndNeverWaits) {
    inChildProcess({{"BOARDLINK_TRACE", "stderr"}}, [](Findings& findings) {
        ::alarm(30);  // a call that waits for ever ends the child, which then fails
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return findings.expect(false, "no pipe");
        const int savedError = ::dup(STDERR_FILENO);
        ::dup2(pipeEnds[1], STDERR_FILENO);
        FakeBoard board;
        board.setRegister(39, 0x1234);
        bool allRead = Connect(0, "127.0.0.1", board.port());
        const auto start = Clock::now();
        constexpr int reads = 2000;  // some 250 KB of lines
        for (int i = 0; i < reads && allRead; ++i) {
            std::uint16_t value = 0;
            allRead = AccessBoardRegister(0, 0, 0, 39, &value) && value == 0x1234;
        }
        const auto elapsed = Clock::now() - start;
        // Room again: read what the pipe holds, then one more line goes out.
        ::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
        std::string held;
        char chunk[4096];
        for (long n; (n = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
            held.append(chunk, static_cast<std::size_t>(n));
        Disconnect(0);
        std::string after;
        for (long n; (n = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
            after.append(chunk, static_cast<std::size_t>(n));
        ::dup2(savedError, STDERR_FILENO);
        findings.expect(allRead, "a read failed");
        findings.expect(elapsed < 20s, "2000 reads took 20 s or more");
        findings.expect(held.size() < 80000 && held.size() > 1000,
                        "the pipe held " + std::to_string(held.size()) + " bytes");
        static const std::regex dropped(
            R"(boardlink: (\d+) trace lines dropped: the output could not take them at once\n.*disconnect \| \d+ us \| ok\n$)");
        std::smatch parts;
        findings.expect(std::regex_search(after, parts, dropped),
                        "no note of the dropped lines before the next line: " + after);
        if (!parts.empty()) {
            const std::size_t linesHeld = static_cast<std::size_t>(std::count(held.begin(), held.end(), '\n'));
            findings.expect(std::stoul(parts[1].str()) + linesHeld == reads + 2,
                            "held and dropped lines do not add up to the connect and the reads");
        }
    });
}
#endif

// One link's bounds over the process's reply bound of 1500 ms: a silent
// board's read gives up after 100 ms on a link with 100 ms, and after 1500 ms
// on a link with the process's.
TEST(LinkTimeLimits, RefusedValuesConnectReconnectAndDisconnect) {
    inChildProcess({{"BOARDLINK_REPLY_TIMEOUT_MS", "1500"}}, [](Findings& findings) {
        ScratchFolder folder;
        const auto file = folder.path / "trace.log";
        setVariable("BOARDLINK_TRACE", file.string());
        FakeBoard board;
        constexpr std::uint16_t link = 5;
        std::uint16_t value = 0;
        const auto silentRead = [&] {
            board.script(Answer::silence());
            return AccessBoardRegister(link, 0, 0, 39, &value);
        };
        const auto ownBound = [&] { expectTimedOut(findings, silentRead, 100ms, 1400ms); };
        const auto processBound = [&] { expectTimedOut(findings, silentRead, 1500ms, 10s); };
        const auto refused = [&](std::uint16_t onLink, std::uint32_t connectMs, std::uint32_t replyMs) {
            clearCause();
            const bool set = boardlink_set_time_limits(onLink, connectMs, replyMs);
            findings.expect(!set && lastCause() == EINVAL, "a refused value was taken: " + std::to_string(onLink) +
                                                               " " + std::to_string(connectMs) + " " +
                                                               std::to_string(replyMs));
        };
        const auto connect = [&] { findings.expect(Connect(link, "127.0.0.1", board.port()), "Connect failed"); };

        refused(1024, 0, 100);
        findings.expect(boardlink_set_time_limits(link, 0, 100), "set before Connect failed");
        refused(link, 600001, 0);
        refused(link, 0, 600001);
        connect();
        ownBound();  // set before Connect, refusals after it changed nothing
        ownBound();  // the reconnect of a link that lost step keeps it
        connect();
        ownBound();  // and so does Connect again
        findings.expect(Disconnect(link), "Disconnect failed");
        connect();
        processBound();  // Disconnect restored the process's
        findings.expect(boardlink_set_time_limits(link, 0, 100), "set while connected failed");
        ownBound();  // from the link's next exchange
        findings.expect(boardlink_set_time_limits(link, 0, 0), "set back to the process's failed");
        processBound();
        Disconnect(link);

        std::vector<std::string> limitLines;
        for (const std::string& line : linesOf(file))
            if (line.find(" time limits ") != std::string::npos)
                limitLines.push_back(withoutVariableParts(line, board.port()));
        findings.expect(limitLines.size() == 5, std::to_string(limitLines.size()) + " time limits lines, not 5");
        if (limitLines.size() < 5) return;
        findings.expectEqual(limitLines[0], "link 5 - time limits connect 3000 ms (default), reply 100 ms | ok",
                             "before Connect");
        findings.expectEqual(limitLines[1],
                             "link 5 - time limits connect 600001 ms, reply 1500 ms (default) | failed: argument "
                             "refused",
                             "refused");
        findings.expectEqual(limitLines[4],
                             "link 5 127.0.0.1:PORT time limits connect 3000 ms (default), reply 1500 ms (default) "
                             "| ok",
                             "back to the process's");
    });
}

// Two silent boards, one on a link with 200 ms, one on a link with the
// process's 3 s, waited for at once: each gives up after its own bound.
TEST(LinkTimeLimits, TwoLinksEachKeepTheirOwnBound) {
    inChildProcess({}, [](Findings& findings) {
        FakeBoard shortBoard;
        FakeBoard defaultBoard;
        shortBoard.script(Answer::silence());
        defaultBoard.script(Answer::silence());
        findings.expect(boardlink_set_time_limits(1, 200, 200), "boardlink_set_time_limits failed");
        findings.expect(Connect(1, "127.0.0.1", shortBoard.port()) && Connect(2, "127.0.0.1", defaultBoard.port()),
                        "Connect failed");
        Findings shortFindings;
        std::thread shortWait([&] {
            double volts = 0;
            expectTimedOut(
                shortFindings, [&] { return Get_VCC(1, 0, &volts); }, 200ms, 2s);
        });
        double volts = 0;
        expectTimedOut(
            findings, [&] { return Get_VCC(2, 0, &volts); }, 2900ms, 10s);
        shortWait.join();
        findings.expect(shortFindings.count() == 0, "the link with 200 ms did not keep its bound");
        Disconnect(1);
        Disconnect(2);
    });
}

}  // namespace
}  // namespace boardtest
