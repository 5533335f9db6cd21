#include "runner.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <sstream>

#include "monitors.h"
#include "output.h"

namespace boardctl {

namespace {

// Shows each board's outcome as soon as it and every board before it are
// done, so that the output comes in the order the boards were named.
class OrderedOutput {
public:
    OrderedOutput(const Command& command, Fleet& fleet, bool json)
        : command_(command), fleet_(fleet), json_(json), column_(fleet), outcomes_(fleet.size()) {}

    void finished(std::size_t index, BoardOutcome outcome) {
        const std::lock_guard lock(mutex_);
        outcomes_[index] = std::move(outcome);
        // With boards 0, 1 and 2, an outcome for 2 that comes first just waits in its slot; 0 is
        // shown on arrival, and 1 then brings out both 1 and 2. The lock is held while printing,
        // so the lines of two boards cannot mix.
        for (; next_ < outcomes_.size() && outcomes_[next_]; ++next_) {
            show(fleet_.board(next_), *outcomes_[next_]);
            outcomes_[next_].reset();
        }
    }

    // Takes no lock, so ask only after forEach has returned.
    bool anyFailed() const { return anyFailed_; }

private:
    // Every board has its row (its JSON line, its block): one that failed
    // before printing has the failure there, in monitor's shape; one that
    // failed after printing (a module that is absent) shows what it printed.
    // Either is named on standard error too.
    void show(const Board& board, const BoardOutcome& outcome) {
        if (outcome.succeeded || !outcome.output.empty()) showOutput(board, outcome);
        if (outcome.succeeded) return;
        anyFailed_ = true;
        if (outcome.output.empty()) showFailure(board, outcome);
        reportFailure(board, outcome.failure);
    }

    void showFailure(const Board& board, const BoardOutcome& outcome) {
        std::ostream& out = std::cout;
        if (json_) {
            nlohmann::json document{{"error", {{"errno", causeName(outcome.cause)}, {"message", outcome.failure}}}};
            Session::nameBoard(document, board);
            out << Session::jsonLine(document) << '\n';
        } else if (command_.several == SeveralBoards::block) {
            if (blocksShown_++ > 0) out << '\n';
            out << "==> " << board.target().label() << " <==\nfailed: " << printable(outcome.failure) << '\n';
        } else {
            showHeader();
            out << column_.cell(board) << "  failed: " << printable(outcome.failure) << '\n';
        }
        out.flush();
    }

    void showHeader() {
        if (!headerShown_ && command_.several == SeveralBoards::row && !command_.rowHeader.empty())
            std::cout << column_.header() << "  " << command_.rowHeader << '\n';
        headerShown_ = true;
    }

    void showOutput(const Board& board, const BoardOutcome& outcome) {
        std::ostream& out = std::cout;
        if (command_.several == SeveralBoards::done) {
            if (json_) {
                nlohmann::json document{{"ok", true}};
                Session::nameBoard(document, board);
                out << Session::jsonLine(document) << '\n';
            } else {
                out << column_.cell(board) << "  ok\n";
            }
        } else if (json_) {
            out << outcome.output;
        } else if (command_.several == SeveralBoards::row) {
            showHeader();
            std::istringstream lines(outcome.output);
            for (std::string line; std::getline(lines, line);) out << column_.cell(board) << "  " << line << '\n';
        } else {
            if (blocksShown_++ > 0) out << '\n';
            out << "==> " << board.target().label() << " <==\n" << outcome.output;
        }
        out.flush();
    }

    const Command& command_;
    Fleet& fleet_;
    bool json_;
    BoardColumn column_;
    std::mutex mutex_;
    // An empty slot is a board that has not finished or one already shown; next_ tells them apart.
    std::vector<std::optional<BoardOutcome>> outcomes_;
    std::size_t next_ = 0;
    bool anyFailed_ = false;
    bool headerShown_ = false;
    std::size_t blocksShown_ = 0;
};

int runOnEveryBoard(const Command& command, Fleet& fleet, bool json) {
    OrderedOutput output(command, fleet, json);
    fleet.forEach([&](std::size_t index) {
        std::ostringstream text;
        Session session{&fleet.board(index), json, text, true};
        BoardOutcome outcome;
        try {
            command.run(session);
            outcome.succeeded = true;
        } catch (const BoardFailure& error) {
            outcome.failure = error.what();
            outcome.cause = error.cause();
        } catch (const std::exception& error) {
            outcome.failure = error.what();
            outcome.cause = EIO;
        }
        outcome.output = std::move(text).str();
        output.finished(index, std::move(outcome));
    });
    return output.anyFailed() ? 1 : 0;
}

// As i2c-tools do before a risky write: on a terminal, the user says yes
// first; without one (a script, a pipe) the command goes ahead as asked.
void confirm(const Command& command, const Fleet& fleet) {
    if (!command.question || ::isatty(STDIN_FILENO) != 1) return;
    const std::string question = command.question(fleet);
    if (question.empty()) return;
    // The question goes to standard error, which keeps it out of output that is piped or saved.
    std::cerr << "boardctl: " << question << "; continue? [y/N] " << std::flush;
    std::string answer;
    // At end of input the answer stays empty, which counts as a no.
    std::getline(std::cin, answer);
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (answer != "y" && answer != "yes")
        throw UsageError(command.app->get_parent()->get_name() + " " + command.app->get_name() +
                         ": not confirmed; nothing was sent (--yes does not ask)");
}

}  // namespace

int runCommand(const Command& command, Fleet* fleet, bool json) {
    if (fleet == nullptr) {
        Session session{nullptr, json, std::cout};
        command.run(session);
        return 0;
    }
    // A check that throws ends the run before the user is asked anything.
    if (command.check) command.check(*fleet);
    confirm(command, *fleet);
    // A command with a runFleet of its own takes the whole fleet, even when that is a single
    // board.
    if (command.runFleet) return command.runFleet(*fleet, json);
    if (fleet->several()) return runOnEveryBoard(command, *fleet, json);
    Session session{&fleet->board(0), json, std::cout};
    command.run(session);
    return 0;
}

}  // namespace boardctl
