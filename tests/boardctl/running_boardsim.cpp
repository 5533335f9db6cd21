/*
 * Starts boardsim and learns from its first line of output where its boards listen. The
 * constructor waits for that line, has parseReadyLine check it against the number of boards asked
 * for, and keeps the addresses that board() hands out. A constructed object therefore has exactly
 * that many boards.
 */
#include "running_boardsim.h"

#include <signal.h>

#include <sstream>
#include <stdexcept>

namespace boardctltest {

namespace {

std::vector<std::string> boardsimArguments(std::size_t boards, const std::vector<std::string>& options) {
    std::vector<std::string> arguments{"--port", "0", "--boards", std::to_string(boards)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

bool isLoopbackBoard(const std::string& board) {
    return board.starts_with("127.") && board.find(':') != std::string::npos;
}

}  // namespace

std::optional<std::vector<std::string>> parseReadyLine(const std::string& line, std::size_t boards) {
    const std::string prefix = "boardsim ready:";
    if (!line.starts_with(prefix)) return std::nullopt;
    std::istringstream words(line.substr(prefix.size()));
    std::vector<std::string> found;
    for (std::string word; words >> word;) {
        // One unfit word rejects the whole line instead of being skipped.
        if (!isLoopbackBoard(word)) return std::nullopt;
        found.push_back(word);
    }
    if (found.size() != boards) return std::nullopt;
    return found;
}

RunningBoardsim::RunningBoardsim(std::size_t boards, const std::vector<std::string>& options)
    : process_(BOARDSIM_PATH, boardsimArguments(boards, options)) {
    // If a check below throws, process_ is already built, so its destructor still kills boardsim.
    const std::optional<std::string> line = process_.readLine(std::chrono::seconds(10));
    if (!line) throw std::runtime_error("boardsim printed no ready line within 10 s");
    std::optional<std::vector<std::string>> found = parseReadyLine(*line, boards);
    if (!found) throw std::runtime_error("boardsim's ready line is not understood: " + *line);
    boards_ = std::move(*found);
}

// The later destructor of process_ then finds nothing left to kill.
int RunningBoardsim::stop() { return process_.stop(SIGINT); }

}  // namespace boardctltest
