// The boards that one boardctl command drives: --board (repeated, with port
// ranges and comma lists), --boards-file and BOARDCTL_BOARD, checked and
// looked up before anything is sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"

namespace boardctl {

// Each board takes a link of the library's own, and the library has 1024.
inline constexpr std::size_t maxBoards = 1024;

struct BoardTarget {
    BoardAddress address;
    std::string name;  // from a boards file; empty when it gives none
    std::string ipv4;  // the dotted quad that Connect takes (see resolveHost)
    // The board's own time limit in ms (a boards file's timeout=MS), for
    // connecting and for each reply; none takes --timeout's, else the process's.
    std::optional<std::uint32_t> timeoutMs;
    // For a board of a boards file: "--boards-file: FILE line N", as messages name where it was given.
    std::string origin{};
    // A boards file's host that does not resolve fails its board alone: why, when it did not.
    std::string unresolved{};

    // "127.0.0.1:20001", then " (NAME)" when the board has a name: how
    // messages name the board.
    std::string label() const;
};

// "HOST:PORT", "HOST:FIRST-LAST" (every port from FIRST to LAST), or a
// comma-separated list of them, in their order. A UsageError for --board
// names the entry that is wrong.
std::vector<BoardAddress> parseBoardList(std::string_view text);

// A boards file (docs/boards-file.md): one "HOST:PORT [NAME] [timeout=MS]"
// or "HOST:FIRST-LAST [timeout=MS]" per line (MS 1 to 600000), each NAME
// printable UTF-8 (see printableCharacterAt) and given once; blank lines and everything from '#' on are
// skipped. fileName is how errors name it.
std::vector<BoardTarget> parseBoardsFile(std::string_view content, const std::string& fileName);

// Where the boards come from: the --board texts, then the lines of the
// --boards-file; BOARDCTL_BOARD only when neither is given.
struct BoardSources {
    std::vector<std::string> boardTexts;
    std::optional<std::string> boardsFile;
    std::optional<std::string> environment;
};

// Every board named, in order, its host looked up; a UsageError when none is
// named, one is named twice, more than maxBoards are named, or a host of
// --board does not resolve (one of a boards file fails its board alone).
// lookUp finds a host's IPv4 address (tests give one that needs no resolver).
using HostLookUp = std::optional<std::string> (*)(const std::string& host, std::string& failure);
std::vector<BoardTarget> gatherBoards(const BoardSources& sources, HostLookUp lookUp = lookUpIpv4);

// FILE with every "{board}" replaced by the board's HOST_PORT
// ("127.0.0.1_20001"), so that each board of several gets a file of its own.
inline constexpr std::string_view boardPlaceholder = "{board}";
std::string fileForBoard(std::string_view pattern, const BoardAddress& address);

}  // namespace boardctl
