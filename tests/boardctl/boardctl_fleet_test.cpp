// boardctl driving several boardsim boards with one command: output per
// board in the order they were named, a board that fails among good ones,
// and monitor rounds on a steady period.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "boardctl_run.h"
#include "fake_board.h"
#include "running_boardsim.h"
#include "temp_folder.h"

namespace boardctltest {
namespace {

using nlohmann::json;

constexpr int exitBoardFailure = 1;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) found.push_back(line);
    return found;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> found;
    std::istringstream stream(line);
    for (std::string word; stream >> word;) found.push_back(word);
    return found;
}

// The arguments with --board for each board in front.
std::vector<std::string> onBoards(const std::vector<std::string>& boards, std::vector<std::string> arguments) {
    std::vector<std::string> front;
    for (const std::string& board : boards) front.insert(front.end(), {"--board", board});
    arguments.insert(arguments.begin(), front.begin(), front.end());
    return arguments;
}

// The board column of a table: each address padded to the widest, and to "board".
std::string cell(const std::string& board, const std::vector<std::string>& boards) {
    std::size_t width = std::string("board").size();
    for (const std::string& each : boards) width = std::max(width, each.size());
    return board + std::string(width - board.size(), ' ');
}

std::vector<std::string> addresses(const RunningBoardsim& boardsim, std::size_t count) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < count; ++i) found.push_back(boardsim.board(i));
    return found;
}

TEST(BoardctlFleet, ThreeBoardsReportEachInTheOrderNamed) {
    RunningBoardsim boardsim(3);
    const std::vector<std::string> boards = addresses(boardsim, 3);

    // A write says ok per board; each board took it.
    const ProgramResult written = boardctl(onBoards(boards, {"reg", "write", "2", "0x1234"}));
    ASSERT_EQ(written.exitStatus, 0) << written.err;
    EXPECT_EQ(written.err, "");
    std::string okLines;
    for (const std::string& board : boards) okLines += cell(board, boards) + "  ok\n";
    EXPECT_EQ(written.out, okLines);
    for (const std::string& board : boards)
        EXPECT_EQ(boardctl(onBoard(board, {"reg", "read", "2"})).out, "0x1234 (4660)\n") << board;

    // A read is one row per board; from BOARDCTL_BOARD as a comma-separated list too.
    std::string rows;
    for (const std::string& board : boards) rows += cell(board, boards) + "  0x1234 (4660)\n";
    EXPECT_EQ(boardctl(onBoards(boards, {"reg", "read", "2"})).out, rows);
    const ProgramResult fromEnvironment =
        boardctl({"reg", "read", "2"}, {"BOARDCTL_BOARD=" + boards[0] + "," + boards[1] + "," + boards[2]});
    EXPECT_EQ(fromEnvironment.exitStatus, 0) << fromEnvironment.err;
    EXPECT_EQ(fromEnvironment.out, rows);

    // With --json, one object per board and line, each with its board.
    const std::vector<std::string> documents = lines(boardctl(onBoards(boards, {"--json", "reg", "read", "2"})).out);
    ASSERT_EQ(documents.size(), 3u);
    for (std::size_t i = 0; i < boards.size(); ++i)
        EXPECT_EQ(json::parse(documents[i]),
                  (json{{"bank", 0}, {"register", 2}, {"value", 0x1234}, {"board", boards[i]}}));

    // A hex dump is the one board's dump, a block per board under a line that names it.
    ASSERT_EQ(boardctl(onBoard(boards[1], {"eeprom", "write", "0x10", "0x41"})).exitStatus, 0);
    std::string blocks;
    for (const std::string& board : boards) {
        const std::string alone = boardctl(onBoard(board, {"eeprom", "read", "0x10"})).out;
        EXPECT_NE(alone.find(board == boards[1] ? " 41 " : " ff "), std::string::npos) << alone;
        blocks += (blocks.empty() ? "==> " : "\n==> ") + board + " <==\n" + alone;
    }
    EXPECT_EQ(boardctl(onBoards(boards, {"eeprom", "read", "0x10"})).out, blocks);

    // monitor: a header, then one row per board, one column per reading.
    ASSERT_EQ(boardctl(onBoard(boards[2], {"supply", "set", "330"})).exitStatus, 0);
    const std::vector<std::string> table = lines(boardctl(onBoards(boards, {"monitor"})).out);
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(words(table[0]), (std::vector<std::string>{"board", "VCC", "(V)", "VCCTX", "(V)", "VCCRX", "(V)", "VCC1",
                                                         "(V)", "I_sens", "(raw)", "I_VCCTX", "(raw)", "I_VCCRX",
                                                         "(raw)", "I_VCC1", "(raw)", "Temp", "(raw)"}));
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const std::vector<std::string> row = words(table[i + 1]);
        ASSERT_EQ(row.size(), 10u) << table[i + 1];
        EXPECT_EQ(row[0], boards[i]);
        EXPECT_EQ(row[1], i == 2 ? "3.301" : "0.000") << "only the last board's supply is on";
    }
    EXPECT_EQ(boardsim.stop(), 0);
}

TEST(BoardctlFleet, AFailingBoardIsNamedWhileTheGoodOnesStillReport) {
    RunningBoardsim boardsim(2);
    const boardtest::RefusingPort nothingListens;
    const std::string refused = "127.0.0.1:" + std::to_string(nothingListens.port());
    const std::vector<std::string> boards{boardsim.board(0), refused, boardsim.board(1)};
    const boardtest::TempFolder folder;
    const std::string boardsFile = (folder.path / "rack.txt").string();
    std::ofstream(boardsFile) << "# rack 7\n"
                              << boards[0] << " slot-1\n"
                              << boards[1] << " slot-2   # pulled out\n\n"
                              << boards[2] << " slot-3\n";

    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "--boards-file" : "--board");
        const auto on = [&](std::vector<std::string> arguments) {
            if (!fromFile) return onBoards(boards, std::move(arguments));
            arguments.insert(arguments.begin(), {"--boards-file", boardsFile});
            return arguments;
        };
        const std::string label = fromFile ? refused + " (slot-2)" : refused;
        // Every multi-board command has a row (a block, a JSON line) for every board, the failed one too.
        const std::vector<std::vector<std::string>> commands{
            {"port", "get"}, {"monitor"},        {"supply", "select", "1"}, {"reg", "read", "2"},
            {"net", "show"}, {"module", "diag"}, {"module", "show"}};
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(testing::PrintToString(command));
            const ProgramResult result = boardctl(on(command));
            EXPECT_EQ(result.exitStatus, exitBoardFailure);
            // These boards have no module: the good ones fail too, but after their row.
            if (command[0] == "module")
                EXPECT_NE(result.err.find("boardctl: " + label + ": connect: connection refused\n"), std::string::npos);
            else
                EXPECT_EQ(result.err, "boardctl: " + label + ": connect: connection refused\n");
            const std::vector<std::string> out = lines(result.out);
            if (command == std::vector<std::string>{"module", "show"}) {  // a block per board
                EXPECT_NE(result.out.find("==> " + label + " <==\nfailed: connect: connection refused\n"),
                          std::string::npos)
                    << result.out;
                continue;
            }
            const bool header = command[0] == "monitor" || command[0] == "module" || command[0] == "net";
            ASSERT_EQ(out.size(), (header ? 1 : 0) + 3u) << result.out;
            const std::size_t first = header ? 1 : 0;
            EXPECT_TRUE(out[first].starts_with(boards[0] + " ")) << out[first];
            EXPECT_TRUE(out[first + 1].starts_with(boards[1] + " ")) << out[first + 1];
            EXPECT_TRUE(out[first + 1].ends_with("  failed: connect: connection refused")) << out[first + 1];
            EXPECT_TRUE(out.back().starts_with(boards[2] + " ")) << out.back();
            if (fromFile) {
                EXPECT_EQ(words(out[first])[1], "slot-1") << "the name column follows the board's";
            }

            std::vector<std::string> withJson = command;
            withJson.insert(withJson.begin(), "--json");
            const std::vector<std::string> documents = lines(boardctl(on(withJson)).out);
            ASSERT_EQ(documents.size(), 3u) << testing::PrintToString(documents);
            const json failed = json::parse(documents[1]);
            EXPECT_EQ(failed["board"], boards[1]);
            EXPECT_EQ(failed["error"]["errno"], "ECONNREFUSED") << failed;
            EXPECT_EQ(failed["error"]["message"], "connect: connection refused") << failed;
        }
    }
    EXPECT_EQ(boardsim.stop(), 0);
}

TEST(BoardctlFleet, SixtyFourBoardsTakeAWriteAndReadBackWithAnyNumberOfJobs) {
    RunningBoardsim boardsim(64);
    const boardtest::TempFolder folder;
    const std::string boardsFile = (folder.path / "boards.txt").string();
    {
        std::ofstream file(boardsFile);
        for (std::size_t i = 0; i < 64; ++i) file << boardsim.board(i) << " module-" << i << '\n';
    }
    const ProgramResult written = boardctl({"--boards-file", boardsFile, "--json", "supply", "set", "330"});
    ASSERT_EQ(written.exitStatus, 0) << written.err;
    ASSERT_EQ(lines(written.out).size(), 64u);

    for (const char* jobs : {"1", "7", "64"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const ProgramResult read = boardctl({"--boards-file", boardsFile, "--jobs", jobs, "--json", "monitor"});
        ASSERT_EQ(read.exitStatus, 0) << read.err;
        const std::vector<std::string> documents = lines(read.out);
        ASSERT_EQ(documents.size(), 64u);
        for (std::size_t i = 0; i < documents.size(); ++i) {
            const json document = json::parse(documents[i]);
            EXPECT_EQ(document["board"], boardsim.board(i));
            EXPECT_EQ(document["name"], "module-" + std::to_string(i));
            EXPECT_NEAR(document["volts"]["VCC"], 3.30, 1.0 / 256) << i;
        }
    }
    EXPECT_EQ(boardsim.stop(), 0);
}

// A socket per board: under a login's soft limit of 1024 open files, the
// last of 1024 boards once failed with "too many open files".
TEST(BoardctlFleet, AThousandBoardsFitALoginsLimitOfOpenFiles) {
    RunningBoardsim boardsim(1024);  // raises its own limit
    const boardtest::TempFolder folder;
    const std::string boardsFile = (folder.path / "boards.txt").string();
    {
        std::ofstream file(boardsFile);
        for (std::size_t i = 0; i < 1024; ++i) file << boardsim.board(i) << '\n';
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit login = saved;
    login.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &login), 0);
    const ProgramResult read = boardctl({"--boards-file", boardsFile, "--json", "port", "get"});  // inherits it
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(read.exitStatus, 0);
    EXPECT_EQ(read.err, "");
    EXPECT_EQ(lines(read.out).size(), 1024u);
    EXPECT_EQ(boardsim.stop(), 0);
}

// Each EEPROM image goes to, or comes from, the file of its own board.
TEST(BoardctlFleet, EepromImagesGoToAFileForEachBoard) {
    RunningBoardsim boardsim(2);
    const std::vector<std::string> boards = addresses(boardsim, 2);
    const boardtest::TempFolder folder;
    const std::string pattern = (folder.path / "image-{board}.bin").string();
    const auto fileOf = [&](const std::string& board) {
        std::string hostPort = board;
        hostPort[hostPort.rfind(':')] = '_';
        return (folder.path / ("image-" + hostPort + ".bin")).string();
    };
    for (std::size_t i = 0; i < boards.size(); ++i)
        std::ofstream(fileOf(boards[i]), std::ios::binary) << std::string(65536, static_cast<char>('a' + i));
    const ProgramResult loaded = boardctl(onBoards(boards, {"eeprom", "load", pattern}));
    ASSERT_EQ(loaded.exitStatus, 0) << loaded.err;
    for (std::size_t i = 0; i < boards.size(); ++i)
        EXPECT_EQ(json::parse(boardctl(onBoard(boards[i], {"--json", "eeprom", "read", "0x8000"})).out)["bytes"],
                  json::array({'a' + i}));

    const std::string dumpPattern = (folder.path / "dump-{board}.bin").string();
    ASSERT_EQ(boardctl(onBoards(boards, {"eeprom", "dump", dumpPattern})).exitStatus, 0);
    for (std::size_t i = 0; i < boards.size(); ++i) {
        std::string dumped = fileOf(boards[i]);
        dumped.replace(dumped.rfind("image-"), 6, "dump-");
        std::ifstream file(dumped, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(bytes == std::string(65536, static_cast<char>('a' + i))) << dumped;
    }
    EXPECT_EQ(boardsim.stop(), 0);
}

// "2026-12-23T20:51:03.123Z" as seconds since the epoch.
double secondsOf(const std::string& time) {
    std::tm utc{};
    const char* rest = ::strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
    if (rest == nullptr) ADD_FAILURE() << time;
    return static_cast<double>(::timegm(&utc)) + (rest ? std::atof(rest) : 0.0);
}

// Round k starts k periods after the first, never before. The first starts
// after boardctl does, and each row is stamped, to the millisecond, with its
// round's scheduled start, so no row of round k is stamped before boardctl's
// start plus k periods.
TEST(BoardctlFleet, MonitorRoundsNeverStartBeforeTheirTime) {
    RunningBoardsim boardsim(3);
    const std::vector<std::string> boards = addresses(boardsim, 3);
    const double period = 0.2;
    const double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const ProgramResult result = boardctl(onBoards(boards, {"monitor", "--csv", "--watch", "0.2", "--count", "5"}));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> log = lines(result.out);
    ASSERT_EQ(log.size(), 1 + 5 * boards.size());
    for (std::size_t row = 1; row < log.size(); ++row) {
        const auto round = static_cast<double>((row - 1) / boards.size());
        const double time = secondsOf(log[row].substr(0, log[row].find(',')));
        EXPECT_GE(time, started + round * period - 0.001) << log[row];  // the stamps are whole milliseconds
    }

    // Rounds that take longer than the period are said on standard error:
    // the first, then how many starts the run of them missed in all.
    RunningBoardsim slow(2, {"--fault", "delay=10"});  // nine reads of 10 ms: at least 90 ms a round
    const ProgramResult late =
        boardctl(onBoards(addresses(slow, 2), {"monitor", "--watch", "50ms", "--deadline", "30", "--count", "3"}));
    ASSERT_EQ(late.exitStatus, 0) << late.err;
    const std::vector<std::string> notes = lines(late.err);
    ASSERT_EQ(notes.size(), 2u) << late.err;
    EXPECT_TRUE(notes[0].starts_with("boardctl: round 1 took 0.")) << notes[0];
    EXPECT_NE(notes[0].find(" s, longer than the period of 0.05 s: "), std::string::npos) << notes[0];
    EXPECT_TRUE(notes[1].starts_with("boardctl: rounds 1 to 2 missed ")) << notes[1];
    EXPECT_TRUE(notes[1].ends_with(" round starts in all")) << notes[1];
    EXPECT_EQ(boardsim.stop(), 0);
    EXPECT_EQ(slow.stop(), 0);
}

// A silent board costs the others nothing: with its reads running past
// their rounds, every round still starts on time (its rows stamped a whole
// period after the last), the healthy boards answer in each, even with one
// job (the late reads run on a thread lent beside it), and the silent
// board's rows say late or busy, then why its last read failed.
TEST(BoardctlFleet, ASilentBoardKeepsNeitherTheScheduleNorAJob) {
    RunningBoardsim boardsim(4, {"--fault", "3:silent"});
    const std::vector<std::string> boards = addresses(boardsim, 4);
    constexpr std::size_t rounds = 8;
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const ProgramResult result = boardctl(onBoards(
            boards, {"--jobs", jobs, "--timeout", "500ms", "monitor", "--csv", "--watch", "0.2", "--count", "8"}));
        EXPECT_EQ(result.exitStatus, exitBoardFailure);
        EXPECT_EQ(result.err.find("missed"), std::string::npos) << result.err;
        const std::vector<std::string> log = lines(result.out);
        ASSERT_EQ(log.size(), 1 + rounds * boards.size()) << result.out;
        const double first = secondsOf(log[1].substr(0, log[1].find(',')));
        bool causeShown = false;
        for (std::size_t row = 1; row < log.size(); ++row) {
            const std::size_t board = (row - 1) % boards.size();
            const auto round = static_cast<double>((row - 1) / boards.size());
            EXPECT_NEAR(secondsOf(log[row].substr(0, log[row].find(','))), first + round * 0.2, 0.0015) << log[row];
            const std::string error = log[row].substr(log[row].rfind(',') + 1);
            if (board < 3) {
                EXPECT_EQ(error, "") << log[row];
                continue;
            }
            EXPECT_TRUE(error.starts_with("late: ") || error.starts_with("busy: ")) << error;
            causeShown = causeShown || error.ends_with(
                                           " (the last that ended: read VCC: timed out (no reply "
                                           "within 500 ms))");
        }
        EXPECT_TRUE(causeShown) << result.out;
    }
    EXPECT_EQ(boardsim.stop(), 0);
}

// Ctrl-C waits for the round under way, and every row of it is written.
TEST(BoardctlFleet, CtrlCEndsMonitorAfterTheRoundUnderWay) {
    RunningBoardsim slow(3, {"--fault", "delay=100"});  // nine reads of 100 ms: about 0.9 s a round
    ChildProcess watching(BOARDCTL_PATH,
                          onBoards(addresses(slow, 3), {"monitor", "--csv", "--watch", "0.01", "--deadline", "30"}));
    std::vector<std::string> log;
    for (int row = 0; row < 4; ++row) {
        const auto line = watching.readLine(std::chrono::seconds(10));
        ASSERT_TRUE(line) << "the first round did not come";
        log.push_back(*line);
    }
    // The second round started at once and is under way for most of a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(watching.stop(SIGINT), 0);
    while (const auto line = watching.readLine(std::chrono::seconds(1))) log.push_back(*line);
    EXPECT_GE(log.size(), 7u) << "the round under way was cut short";
    EXPECT_EQ((log.size() - 1) % 3, 0u) << "a round was written in part";
    for (const std::string& row : log) EXPECT_EQ(std::count(row.begin(), row.end(), ','), 12) << row;
    EXPECT_EQ(slow.stop(), 0);
}

}  // namespace
}  // namespace boardctltest
