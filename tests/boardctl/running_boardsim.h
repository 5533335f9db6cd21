// The boardsim binary, started on free loopback ports for one test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace boardctltest {

// The boards that boardsim's startup line names, "HOST:PORT" each, in board
// order: "boardsim ready: 127.0.0.1:40001 127.0.0.1:40002". Nothing when the
// line is not that, or names another number of boards.
std::optional<std::vector<std::string>> parseReadyLine(const std::string& line, std::size_t boards);

class RunningBoardsim {
public:
    // Starts boardsim with --port 0 --boards N and extra options; throws when it
    // does not report ready within 10 s.
    explicit RunningBoardsim(std::size_t boards = 1, const std::vector<std::string>& options = {});

    const std::string& board(std::size_t index = 0) const { return boards_.at(index); }

    // Shuts boardsim down as Ctrl-C would; its exit status.
    int stop();

private:
    ChildProcess process_;
    std::vector<std::string> boards_;
};

}  // namespace boardctltest
