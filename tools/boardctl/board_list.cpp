/*
 * Turns the boards named on the command line, in a boards file or in the environment into one
 * checked list of targets. gatherBoards drives it: it hands the text of its sources to
 * parseBoardList and parseBoardsFile, which share parseRange for port ranges, then looks up the
 * hosts and refuses duplicates. Bad input ends in a UsageError that names the option. A host from
 * a boards file that has no address does not: the reason is stored in its target and thrown when
 * that board is first connected. fileForBoard stands apart and builds a file name per board.
 */
#include "board_list.h"

#include <unistd.h>

#include <cstdio>
#include <map>

#include "bounded_file.h"
#include "output.h"
#include "time_limit_rule.h"

namespace boardctl {

namespace {

// Starts with a space because it follows the quoted text directly.
const std::string notAnAddress =
    " is not HOST:PORT with HOST a host name or dotted quad and PORT 1 to 65535, such as 127.0.0.1:5000";

// What the user gave, quoted, shown as a terminal may show it.
std::string inQuotes(std::string_view text) { return "'" + printable(text) + "'"; }

// Where a name stops being printable UTF-8, or none.
std::optional<std::size_t> unprintableAt(std::string_view text) {
    // Steps by whole characters, not bytes, so the offset returned is where the offending
    // character begins.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = printableCharacterAt(text, at);
        if (length == 0) return at;
        at += length;
    }
    return std::nullopt;
}

// "HOST:FIRST-LAST": every port of the range, or nothing when the text is
// not a range; a UsageError after where for a range that runs backwards.
std::optional<std::vector<BoardAddress>> parseRange(std::string_view text, const std::string& where) {
    const std::size_t colon = text.rfind(':');
    const std::size_t dash = text.rfind('-');
    // A dash before the last colon belongs to the host: in "my-host:5000" the dash is at 2 and the
    // colon at 7, so this is no range.
    if (colon == std::string_view::npos || dash == std::string_view::npos || dash < colon) return std::nullopt;
    const auto first = parseBoardAddress(text.substr(0, dash));
    // The last port gets the host put back in front, so both ends pass the same check as a single
    // board: "h:20001-20003" is parsed as "h:20001" and "h:20003".
    const auto last = parseBoardAddress(std::string(text.substr(0, colon + 1)) + std::string(text.substr(dash + 1)));
    if (!first || !last) return std::nullopt;
    if (last->port < first->port)
        throw UsageError(where + inQuotes(text) + " is a range whose first port is above its last");
    std::vector<BoardAddress> addresses;
    // The counter is wider than the 16-bit port, since one that wrapped from 65535 to 0 would
    // never leave the loop. Equal ends give one board.
    for (unsigned port = first->port; port <= last->port; ++port)
        addresses.push_back({first->host, static_cast<std::uint16_t>(port)});
    return addresses;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    // A character that is not blank exists by now, so find_last_not_of cannot return npos.
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The words are views into text, whose buffer must outlive them. A carriage return separates words
// too, so lines that end in CRLF read like the others.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    while (true) {
        const std::size_t begin = text.find_first_not_of(" \t\r");
        if (begin == std::string_view::npos) return found;
        text.remove_prefix(begin);
        const std::size_t end = text.find_first_of(" \t\r");
        found.push_back(text.substr(0, end));
        // The last word may end the text with no blank after it; npos must not reach
        // remove_prefix.
        if (end == std::string_view::npos) return found;
        text.remove_prefix(end);
    }
}

// A list of boards is a few lines each: a MiB is far more than any needs,
// and bounds what /dev/zero or a wrong name costs (once 500 MB, then bad_alloc).
constexpr std::size_t largestBoardsFile = 1 << 20;

// A regular file, or standard input for "-"; a FIFO or a device would be
// waited on or read without end.
std::string readBoardsFile(const std::string& path) {
    const bool standardInput = path == "-";
    const std::string shown = standardInput ? std::string("standard input") : inQuotes(path);
    // Read errors become UsageError here, so the user sees the option and the file along with the
    // reason.
    try {
        return standardInput ? toolfiles::readBoundedStream(STDIN_FILENO, largestBoardsFile)
                             : toolfiles::readRegularFile(path, largestBoardsFile);
    } catch (const toolfiles::FileTooLarge&) {
        throw UsageError("--boards-file: " + shown + " is larger than 1 MiB, more than any list of boards needs");
    } catch (const toolfiles::FileError& error) {
        throw UsageError("--boards-file: " + shown + ": " + error.what());
    }
}

}  // namespace

std::string BoardTarget::label() const { return name.empty() ? address.text() : address.text() + " (" + name + ")"; }

std::vector<BoardAddress> parseBoardList(std::string_view text) {
    std::vector<BoardAddress> addresses;
    while (true) {
        const std::size_t comma = text.find(',');
        // With no comma left, npos makes substr take the rest, so the last entry needs no case of
        // its own.
        const std::string_view entry = trimmed(text.substr(0, comma));
        // An entry that is not a range, or whose ends do not parse, falls through to the single
        // address, and a failure there words the error.
        if (auto range = parseRange(entry, "--board: ")) {
            addresses.insert(addresses.end(), range->begin(), range->end());
        } else if (const auto address = parseBoardAddress(entry)) {
            addresses.push_back(*address);
        } else {
            throw UsageError("--board: " + inQuotes(entry) + notAnAddress);
        }
        if (comma == std::string_view::npos) return addresses;
        text.remove_prefix(comma + 1);
    }
}

namespace {

// The NAME and timeout=MS that follow a line's HOST:PORT.
void parseLineOptions(const std::vector<std::string_view>& fields, const std::string& where, BoardTarget& target) {
    // Field 0 is the address. The NAME and the limit may come in either order.
    for (std::size_t i = 1; i < fields.size(); ++i) {
        constexpr std::string_view timeoutKey = "timeout=";
        // This test comes before the NAME's, so a NAME cannot begin with "timeout=".
        if (fields[i].starts_with(timeoutKey)) {
            const std::string_view value = fields[i].substr(timeoutKey.size());
            int milliseconds = 0;
            if (target.timeoutMs) throw UsageError(where + "timeout= given twice");
            if (!boardlink::parseMilliseconds(value, milliseconds))
                throw UsageError(where + "timeout: " + inQuotes(value) + " is not " +
                                 std::string(boardlink::timeoutRule) + " (milliseconds)");
            target.timeoutMs = static_cast<std::uint32_t>(milliseconds);
        } else if (target.name.empty()) {
            if (const auto at = unprintableAt(fields[i]))
                throw UsageError(where + "NAME " + inQuotes(fields[i]) + " is not printable UTF-8 (byte " +
                                 std::to_string(*at + 1) + " is a control character or not UTF-8)");
            target.name = fields[i];
        } else {
            throw UsageError(where + "more than HOST:PORT, a NAME and timeout=MS");
        }
    }
}

// The boards of one line: one board, or every board of a range of ports.
std::vector<BoardTarget> parseBoardsLine(const std::vector<std::string_view>& fields, const std::string& where) {
    const auto range = parseRange(fields[0], where);
    const auto address = range ? std::nullopt : parseBoardAddress(fields[0]);
    if (!range && !address) throw UsageError(where + inQuotes(fields[0]) + notAnAddress);
    // Options are parsed for ranges as well, since a range may carry a timeout; its NAME is
    // refused further down.
    BoardTarget options{};
    parseLineOptions(fields, where, options);
    if (!range) {
        options.address = *address;
        return {options};
    }
    // A NAME may appear once in a file, and a range would give the same one to several boards.
    if (!options.name.empty())
        throw UsageError(where + "a range of ports takes no NAME: give a named board a line of its own");
    std::vector<BoardTarget> targets;
    for (const BoardAddress& each : *range) targets.push_back({each, {}, {}, options.timeoutMs, {}, {}});
    return targets;
}

}  // namespace

std::vector<BoardTarget> parseBoardsFile(std::string_view content, const std::string& fileName) {
    std::vector<BoardTarget> targets;
    std::map<std::string, std::size_t> lineOfName;  // names key a rack's results: each is given once
    // Blank and comment lines are counted too, so the number matches what an editor shows. A final
    // newline leaves content empty and starts no further line.
    for (std::size_t lineNumber = 1; !content.empty(); ++lineNumber) {
        const std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
        // The '#' cuts the line wherever it stands, even inside a word: "h:5000 a#b" gives the
        // NAME "a".
        const std::vector<std::string_view> fields = words(line.substr(0, line.find('#')));
        if (fields.empty()) continue;
        const std::string origin = "--boards-file: " + printable(fileName) + " line " + std::to_string(lineNumber);
        for (BoardTarget& target : parseBoardsLine(fields, origin + ": ")) {
            if (!target.name.empty()) {
                // try_emplace keeps the line number stored by the earlier use of the name, which
                // the message then quotes.
                const auto [earlier, first] = lineOfName.try_emplace(target.name, lineNumber);
                if (!first)
                    throw UsageError(origin + ": NAME " + inQuotes(target.name) + " is line " +
                                     std::to_string(earlier->second) + "'s already");
            }
            // gatherBoards takes an origin that is not empty as the sign of a board from a boards
            // file, so it has to be set on each target.
            target.origin = origin;
            targets.push_back(std::move(target));
        }
    }
    return targets;
}

std::vector<BoardTarget> gatherBoards(const BoardSources& sources, HostLookUp lookUp) {
    std::vector<BoardTarget> targets;
    const auto addAll = [&targets](std::string_view text) {
        for (BoardAddress& address : parseBoardList(text)) targets.push_back({std::move(address), {}, {}, {}, {}, {}});
    };
    for (const std::string& text : sources.boardTexts) addAll(text);
    if (sources.boardsFile) {
        std::vector<BoardTarget> fromFile = parseBoardsFile(readBoardsFile(*sources.boardsFile), *sources.boardsFile);
        // A file of nothing but blank and comment lines is refused even when --board has named
        // boards.
        if (fromFile.empty()) throw UsageError("--boards-file: " + inQuotes(*sources.boardsFile) + " names no board");
        targets.insert(targets.end(), fromFile.begin(), fromFile.end());
    }
    if (sources.boardTexts.empty() && !sources.boardsFile && sources.environment) addAll(*sources.environment);
    if (targets.empty()) throw UsageError("--board: no board given; use --board HOST:PORT or set BOARDCTL_BOARD");
    // Checked before the lookups, so a list that is too long costs no resolver calls. A range
    // counts once for each of its ports.
    if (targets.size() > maxBoards)
        throw UsageError("--board: " + std::to_string(targets.size()) + " boards named; boardctl drives at most " +
                         std::to_string(maxBoards) + " at once");

    // Each host is looked up once, however many boards it has: its address, or why it has none.
    std::map<std::string, std::pair<std::optional<std::string>, std::string>> resolved;
    // Holds pointers into targets, which therefore must not grow or be reordered during the loop
    // below.
    std::map<std::pair<std::string, std::uint16_t>, const BoardTarget*> seen;
    for (BoardTarget& target : targets) {
        // A new host gets an empty entry that lookUp fills with an address or a reason. Failures
        // are remembered too, so three ports on one dead host cost one lookup.
        auto [known, isNew] = resolved.try_emplace(target.address.host);
        if (isNew) known->second.first = lookUp(target.address.host, known->second.second);
        if (!known->second.first && target.origin.empty())
            throw UsageError("--board: " + inQuotes(target.address.text()) + ": " + known->second.second);
        // Connect uses ipv4; when unresolved is set instead, Board throws that text and does not
        // try to connect.
        if (known->second.first)
            target.ipv4 = *known->second.first;
        else
            target.unresolved = target.origin + ": " + known->second.second;
        // An unresolved host is told apart by its name.
        const std::string key = known->second.first ? target.ipv4 : target.address.host;
        const auto [earlier, first] = seen.try_emplace({key, target.address.port}, &target);
        if (first) continue;
        const std::string before = earlier->second->address.text();
        const std::string now = target.address.text();
        throw UsageError("--board: " + inQuotes(now) +
                         (before == now ? " is named twice" : " names the same board as " + inQuotes(before)));
    }
    return targets;
}

std::string fileForBoard(std::string_view pattern, const BoardAddress& address) {
    const std::string replacement = address.host + "_" + std::to_string(address.port);
    std::string file;
    while (true) {
        const std::size_t at = pattern.find(boardPlaceholder);
        file += pattern.substr(0, at);
        if (at == std::string_view::npos) return file;
        file += replacement;
        pattern.remove_prefix(at + boardPlaceholder.size());
    }
}

}  // namespace boardctl
