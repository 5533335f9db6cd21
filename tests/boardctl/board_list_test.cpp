// The boards that one command names: ranges, lists, boards files and the
// files that {board} makes of FILE, checked before anything is sent.
#include "board_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "board.h"
#include "temp_folder.h"

namespace boardctl {
namespace {

// Keeps order and repeats, so a comparison with a literal list checks both, and a mismatch prints
// as readable text.
std::vector<std::string> texts(const std::vector<BoardAddress>& addresses) {
    std::vector<std::string> found;
    for (const BoardAddress& address : addresses) found.push_back(address.text());
    return found;
}

// Gives the words of the UsageError that the call throws. A call that returns normally gives a
// text that no expectation here uses, so one EXPECT_EQ checks both that the call is refused and
// how. An exception of another type is not caught here and fails the test.
std::string usageError(const std::function<void()>& call) {
    try {
        call();
    } catch (const UsageError& error) {
        return error.what();
    }
    return "no usage error";
}

TEST(BoardList, RangesAndListsNameEveryBoardInOrder) {
    EXPECT_EQ(texts(parseBoardList("127.0.0.1:40001-40003")),
              (std::vector<std::string>{"127.0.0.1:40001", "127.0.0.1:40002", "127.0.0.1:40003"}));
    // A range may start and end at the same port: it is then one board, not an error.
    EXPECT_EQ(texts(parseBoardList("127.0.0.1:5000-5000")), std::vector<std::string>{"127.0.0.1:5000"});
    EXPECT_EQ(texts(parseBoardList("rack-7.local:2-3, 127.0.0.2:9")),
              (std::vector<std::string>{"rack-7.local:2", "rack-7.local:3", "127.0.0.2:9"}))
        << "a hyphen in a host name is not a range";
    // The parser itself takes the whole port range. The limit of 1024 boards shows only in
    // gatherBoards, tested further down.
    EXPECT_EQ(texts(parseBoardList("127.0.0.1:1-65535")).size(), 65535u);

    // Starts with the closing quote, because each row below supplies the opening quote and the
    // refused text. For an empty item, as after a trailing comma, nothing stands between them and
    // the message reads '' is not HOST:PORT.
    const std::string notAnAddress =
        "' is not HOST:PORT with HOST a host name or dotted quad and PORT 1 to 65535, such as 127.0.0.1:5000";
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1:40003-40001",
              "--board: '127.0.0.1:40003-40001' is a range whose first port is above its last"},
             {"127.0.0.1:0-3", "--board: '127.0.0.1:0-3" + notAnAddress},
             {"127.0.0.1:1-65536", "--board: '127.0.0.1:1-65536" + notAnAddress},
             {"127.0.0.1:1-", "--board: '127.0.0.1:1-" + notAnAddress},
             {"127.0.0.1:5000,", "--board: '" + notAnAddress},
             {"127.0.0.1:5000,,127.0.0.1:5001", "--board: '" + notAnAddress},
         }) {
        // The return value is dropped: only the refusal counts. The row's text is streamed so that
        // a failure names its row.
        EXPECT_EQ(usageError([&] { parseBoardList(text); }), message) << text;
    }
}

TEST(BoardList, ABoardsFileHasOneBoardAndAnOptionalNameALine) {
    // One content mixes the line forms: a comment line, a line ended by CR LF, a blank line,
    // leading blanks, and a comment after a tab. The CR must not end up in the name, which the
    // check for exactly "slot-1" would show.
    const std::vector<BoardTarget> targets = parseBoardsFile(
        "# burn-in rack 7\n127.0.0.1:40001 slot-1\r\n\n   127.0.0.1:40002\t# no name\n127.0.0.1:40003 slot-3",
        "rack.txt");
    // An ASSERT, not an EXPECT: with fewer targets the test must stop here, as the lines below
    // index the vector.
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].address.text(), "127.0.0.1:40001");
    EXPECT_EQ(targets[0].name, "slot-1");
    EXPECT_EQ(targets[0].label(), "127.0.0.1:40001 (slot-1)");
    EXPECT_EQ(targets[1].name, "");
    EXPECT_EQ(targets[1].label(), "127.0.0.1:40002");
    EXPECT_EQ(targets[2].name, "slot-3") << "the last line needs no line break";

    EXPECT_EQ(usageError([] { parseBoardsFile("127.0.0.1:1\n\n127.0.0.1:2 a b\n", "rack.txt"); }),
              "--boards-file: rack.txt line 3: more than HOST:PORT, a NAME and timeout=MS");
    EXPECT_EQ(usageError([] { parseBoardsFile("# top\n127.0.0.1:70000 a\n", "rack.txt"); }),
              "--boards-file: rack.txt line 2: '127.0.0.1:70000' is not HOST:PORT with HOST a host name or dotted "
              "quad and PORT 1 to 65535, such as 127.0.0.1:5000");
}

TEST(BoardList, ABoardsFileMayGiveABoardATimeLimitOfItsOwn) {
    // timeout= may stand before or after the name, or without one.
    const std::vector<BoardTarget> targets = parseBoardsFile(
        "127.0.0.1:1 hot timeout=200\n127.0.0.1:2 timeout=0000250 late\n127.0.0.1:3 timeout=600000\n127.0.0.1:4 a\n",
        "rack.txt");
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(targets[0].name, "hot");
    EXPECT_EQ(targets[0].timeoutMs, 200u);
    EXPECT_EQ(targets[1].name, "late");
    EXPECT_EQ(targets[1].timeoutMs, 250u) << "leading zeros are taken, as the library takes them";
    EXPECT_EQ(targets[2].timeoutMs, 600000u);
    // No value, rather than the default of 3000, so a caller can tell that the file gave this
    // board no limit.
    EXPECT_EQ(targets[3].timeoutMs, std::nullopt);
    // The first two rows lie just outside the range at either end, 0 and 600001; the accepted
    // 600000 above is its last value. The last row shows that a second name is refused even with
    // timeout= between the two.
    for (const auto& [line, message] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1:1 timeout=0", "timeout: '0' is not a whole number from 1 to 600000 (milliseconds)"},
             {"127.0.0.1:1 timeout=600001", "timeout: '600001' is not a whole number from 1 to 600000 (milliseconds)"},
             {"127.0.0.1:1 timeout=200ms", "timeout: '200ms' is not a whole number from 1 to 600000 (milliseconds)"},
             {"127.0.0.1:1 timeout=", "timeout: '' is not a whole number from 1 to 600000 (milliseconds)"},
             {"127.0.0.1:1 timeout=5 timeout=6", "timeout= given twice"},
             {"127.0.0.1:1 a timeout=5 b", "more than HOST:PORT, a NAME and timeout=MS"},
         }) {
        EXPECT_EQ(usageError([&] { parseBoardsFile(line, "rack.txt"); }), "--boards-file: rack.txt line 1: " + message)
            << line;
    }
}

// The table of boards-file cases that the Python package's reader is held to as well.
nlohmann::json boardsFileCases() {
    // If the file cannot be opened, the parse throws on the empty input, so the test fails instead
    // of passing with no cases.
    std::ifstream file(BOARDS_FILE_CASES);
    return nlohmann::json::parse(file);
}

// A case gives its content as text under "file", or as hexadecimal digits under "file_hex". The
// second form can carry bytes that are not UTF-8, which a JSON string cannot hold.
std::string caseContent(const nlohmann::json& entry) {
    if (entry.contains("file")) return entry.at("file").get<std::string>();
    const std::string hex = entry.at("file_hex").get<std::string>();
    std::string bytes;
    // Two digits make one byte: "ff0a" becomes 0xFF and 0x0A. Comparing i + 1 with the size also
    // holds for an empty string, where size() - 1 would wrap round to a huge number.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

TEST(BoardList, ABoardsFileMeansWhatTheSharedTableSays) {
    const nlohmann::json cases = boardsFileCases();
    for (const nlohmann::json& entry : cases.at("accepted")) {
        const std::string content = caseContent(entry);
        const std::vector<BoardTarget> targets = parseBoardsFile(content, "rack.txt");
        const nlohmann::json& boards = entry.at("boards");
        // Guards the indexing of both lists below, which share one index.
        ASSERT_EQ(targets.size(), boards.size()) << content;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const nlohmann::json& board = boards[i];
            EXPECT_EQ(targets[i].address.host, board.at("host").get<std::string>()) << content;
            EXPECT_EQ(targets[i].address.port, board.at("port").get<int>()) << content;
            // The table writes null for a board without a name, where the parser leaves an empty
            // string.
            EXPECT_EQ(targets[i].name, board.at("name").is_null() ? "" : board.at("name").get<std::string>())
                << content;
            const auto timeout = board.at("timeout_ms");
            // Null in the table stands for no limit of the board's own, which is an empty optional
            // here, not 0.
            EXPECT_EQ(targets[i].timeoutMs,
                      timeout.is_null() ? std::nullopt : std::optional(timeout.get<std::uint32_t>()))
                << content;
        }
    }
    // A refused entry holds the line number and the message alone; boardctl's prefix with the file
    // name is added here.
    for (const nlohmann::json& entry : cases.at("refused")) {
        const std::string content = caseContent(entry);
        EXPECT_EQ(usageError([&] { parseBoardsFile(content, "rack.txt"); }),
                  "--boards-file: rack.txt line " + std::to_string(entry.at("line").get<int>()) + ": " +
                      entry.at("message").get<std::string>())
            << content;
    }
}

TEST(BoardList, BoardsAreGatheredOnceEachAndBoardctlEnvironmentOnlyWhenNothingElseNamesOne) {
    // The third source is ignored once a board is named directly: only port 1 is left.
    EXPECT_EQ(gatherBoards({{"127.0.0.1:1"}, std::nullopt, "127.0.0.1:2"}).size(), 1u);
    // With neither a named board nor a file, the third source is used, and it may be a list
    // itself.
    EXPECT_EQ(gatherBoards({{}, std::nullopt, "127.0.0.1:2,127.0.0.1:3"}).size(), 2u);
    // The range 1-3 already holds port 2, so repeats are found after ranges are expanded and
    // across separate arguments.
    EXPECT_EQ(usageError([] {
                  gatherBoards({{"127.0.0.1:1-3", "127.0.0.1:2"}, std::nullopt, std::nullopt});
              }),
              "--board: '127.0.0.1:2' is named twice");
    // One board more than the limit of 1024.
    EXPECT_EQ(usageError([] {
                  gatherBoards({{"127.0.0.1:1-1025"}, std::nullopt, std::nullopt});
              }),
              "--board: 1025 boards named; boardctl drives at most 1024 at once");
    EXPECT_EQ(usageError([] { gatherBoards({}); }),
              "--board: no board given; use --board HOST:PORT or set BOARDCTL_BOARD");
}

// A NAME is shown on terminals and served to Prometheus: printable UTF-8
// only. An escape sequence once set the terminal's title; a byte that is
// not UTF-8 made the metrics page invalid and Prometheus dropped the rack.
TEST(BoardList, ANameIsPrintableUtf8OrTheLineIsRefused) {
    // Covers characters of two, three and four bytes in UTF-8. The quote and the backslash are
    // printable and come through unchanged.
    for (const std::string name : {"Prüfplatz-7", "rack\"7\\b", "名前", "a😀"}) {
        const std::vector<BoardTarget> targets = parseBoardsFile("127.0.0.1:1 " + name + "\n", "rack.txt");
        ASSERT_EQ(targets.size(), 1u);
        EXPECT_EQ(targets[0].name, name);
    }
    // The number is the position, counted from 1, of the first byte of the refused character: in
    // "ab\xe2\x82" the cut character starts at byte 3. The C1 row is well-formed UTF-8 and is
    // refused as a control character. Its literal is split because a hexadecimal escape would
    // otherwise take in the digits 31 after it.
    for (const auto& [name, shown, byte] : std::vector<std::tuple<std::string, std::string, int>>{
             {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07", 1},  // sets a terminal's title
             {"ab\xff", "ab\\xff", 3},                       // not UTF-8
             {"a\xc2\x9b"
              "31m",
              "a\\xc2\\x9b31m", 2},                     // C1 CSI
             {"\xc0\xaf", "\\xc0\\xaf", 1},             // overlong '/'
             {"x\xed\xa0\x80", "x\\xed\\xa0\\x80", 2},  // a surrogate
             {"ab\xe2\x82", "ab\\xe2\\x82", 3},         // cut short at the end
             {"del\x7f", "del\\x7f", 4},
         }) {
        EXPECT_EQ(usageError([&] { parseBoardsFile("# rack\n127.0.0.1:1 " + name + " timeout=5\n", "rack.txt"); }),
                  "--boards-file: rack.txt line 2: NAME '" + shown + "' is not printable UTF-8 (byte " +
                      std::to_string(byte) + " is a control character or not UTF-8)")
            << shown;
    }
    // The file's own name is shown escaped as well.
    EXPECT_EQ(usageError([] { parseBoardsFile("127.0.0.1:1 \x01", "r\x1b[2J.txt"); }),
              "--boards-file: r\\x1b[2J.txt line 1: NAME '\\x01' is not printable UTF-8 (byte 1 is a control "
              "character or not UTF-8)");
}

TEST(BoardList, ABoardsFileLineMayGiveARangeOfPortsAndANameOnlyOnce) {
    const std::vector<BoardTarget> targets = parseBoardsFile("127.0.0.1:7-9 timeout=500\n127.0.0.1:3 a\n", "rack.txt");
    // Ports 7, 8 and 9 from the first line, then port 3 from the second.
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(targets[2].address.text(), "127.0.0.1:9");
    // Index 2 is the last board of the range, so the line's limit reaches beyond its first port.
    EXPECT_EQ(targets[2].timeoutMs, 500u);
    EXPECT_EQ(targets[2].origin, "--boards-file: rack.txt line 1");
    // In the last row the boards differ and only the name repeats; the message points to the line
    // that used it first.
    for (const auto& [file, message] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1:1-4 rack\n", "line 1: a range of ports takes no NAME: give a named board a line of its own"},
             {"127.0.0.1:9-7\n", "line 1: '127.0.0.1:9-7' is a range whose first port is above its last"},
             {"127.0.0.1:1 a\n127.0.0.1:2 b\n127.0.0.1:3 a\n", "line 3: NAME 'a' is line 1's already"},
         }) {
        EXPECT_EQ(usageError([&] { parseBoardsFile(file, "rack.txt"); }), "--boards-file: rack.txt " + message);
    }
}

// Stands in for the system's name lookup, so the result does not depend on the network. It fills
// the failure text only when it returns no address.
std::optional<std::string> lookUpOnlyRackHosts(const std::string& host, std::string& failure) {
    if (host == "rack-1" || host == "127.0.0.1") return "127.0.0.1";
    failure = "'" + host + "' has no IPv4 address (Name or service not known)";
    return std::nullopt;
}

// A boards file's host that does not resolve fails its own board, with
// the file and line; a --board host that does not is refused before anything.
TEST(BoardList, AnUnresolvedHostOfABoardsFileFailsItsBoardAlone) {
    const boardtest::TempFolder folder;
    const std::string file = (folder.path / "rack.txt").string();
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // gatherBoards reads the file.
    std::ofstream(file) << "rack-1:1 a\n# gone\nrack-2:2 b\nrack-2:3 c\n127.0.0.1:4\n";
    const std::vector<BoardTarget> targets = gatherBoards({{}, file, std::nullopt}, lookUpOnlyRackHosts);
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(targets[0].ipv4, "127.0.0.1");
    EXPECT_EQ(targets[0].unresolved, "");
    const std::string why = "'rack-2' has no IPv4 address (Name or service not known)";
    EXPECT_EQ(targets[1].unresolved, "--boards-file: " + file + " line 3: " + why);
    EXPECT_EQ(targets[2].unresolved, "--boards-file: " + file + " line 4: " + why);
    EXPECT_EQ(targets[3].unresolved, "");

    // Its board fails with that message, and nothing is sent.
    Board board(targets[1], 0, true);
    try {
        // The callback must not run. ADD_FAILURE records a failure without returning, and the
        // comma then gives the lambda its bool result.
        board.run("read VCC", [](std::uint16_t) { return ADD_FAILURE() << "called", true; });
        // Reached only if run returns instead of throwing.
        ADD_FAILURE() << "no failure";
    } catch (const BoardFailure& failure) {
        EXPECT_EQ(std::string(failure.what()), targets[1].unresolved);
        EXPECT_EQ(failure.cause(), EHOSTUNREACH);
    }

    // The same host, named directly, ends the whole call with a usage error instead of yielding a
    // target marked as unresolved.
    EXPECT_EQ(usageError([] {
                  gatherBoards({{"rack-2:2"}, std::nullopt, std::nullopt}, lookUpOnlyRackHosts);
              }),
              "--board: 'rack-2:2': " + std::string("'rack-2' has no IPv4 address (Name or service not known)"));
}

TEST(BoardList, ADottedQuadIsConnectedToAsItIsReadInDecimal) {
    // Leading zeros do not mean octal: 010 is 10 here, while C's inet_aton would read it as 8.
    const std::vector<BoardTarget> targets = gatherBoards({{"127.0.0.010:5,127.000.000.001:6"}, std::nullopt, {}});
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].ipv4, "127.0.0.10");
    EXPECT_EQ(targets[1].ipv4, "127.0.0.1");
    // The label keeps the spelling that was given; only the ipv4 field is normalised.
    EXPECT_EQ(targets[1].label(), "127.000.000.001:6");
    EXPECT_EQ(usageError([] {
                  gatherBoards({{"127.0.0.1:5", "127.000.0.01:5"}, std::nullopt, {}});
              }),
              "--board: '127.000.0.01:5' names the same board as '127.0.0.1:5'");
}

TEST(BoardList, BoardPlaceholderBecomesHostUnderscorePort) {
    const BoardAddress address{"127.0.0.1", 40001};
    EXPECT_EQ(fileForBoard("eeprom-{board}.bin", address), "eeprom-127.0.0.1_40001.bin");
    // Each occurrence is replaced, in the folder part as well as in the file name.
    EXPECT_EQ(fileForBoard("{board}/{board}.bin", address), "127.0.0.1_40001/127.0.0.1_40001.bin");
    EXPECT_EQ(fileForBoard("plain.bin", address), "plain.bin");
    // Only the complete placeholder counts; a misspelt or unclosed one stays as it is and is no
    // error.
    EXPECT_EQ(fileForBoard("{boar}{board", address), "{boar}{board");
}

}  // namespace
}  // namespace boardctl
