// The commands of boardctl: each registers its CLI11 subcommand and the action
// that runs once the whole command line has been parsed and checked.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "arguments.h"
#include "board.h"
#include "fleet.h"

namespace boardctl {

// What an action works with: one board (null for commands that need none),
// and where its output goes. Of several boards, each has a session of its
// own, whose output is shown once its board is done.
struct Session {
    Board* board;
    bool json;
    std::ostream& out;
    bool oneOfSeveral = false;

    // One JSON document and line; of several boards, it names its board.
    void print(nlohmann::json document) const {
        if (oneOfSeveral) nameBoard(document, *board);
        out << jsonLine(document) << '\n';
    }

    // The document's text; bytes from a board that are not UTF-8 become
    // U+FFFD, where the library would throw and lose the whole line.
    static std::string jsonLine(const nlohmann::json& document) {
        return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    // Adds "board" (HOST:PORT) and, when it has one, "name".
    static void nameBoard(nlohmann::json& document, const Board& board) {
        document["board"] = board.address().text();
        if (!board.target().name.empty()) document["name"] = board.target().name;
    }
};

// How each board's output reads when a command runs on several boards.
enum class SeveralBoards {
    done,   // a write, which prints nothing of its own: "ok" for each board that took it
    row,    // the board's one line, behind a column that names the board
    block,  // the board's output whole, under a line that names the board
};

struct Command {
    CLI::App* app = nullptr;
    bool needsBoard = true;
    // Runs on each board, on threads of their own when there are several.
    std::function<void(Session&)> run;
    SeveralBoards several = SeveralBoards::done;
    // For rows: the column headers above them, if any.
    std::string rowHeader;
    // Checks the arguments once, before any board is connected; throws UsageError.
    std::function<void(const Fleet&)> check;
    // For a risky write: what it is about to do, naming the boards, which
    // boardctl asks to be confirmed when standard input is a terminal; empty
    // when the command line said --yes.
    std::function<std::string(const Fleet&)> question;
    // In place of run: a command that drives the whole fleet itself and
    // returns the exit status (monitor, metrics).
    std::function<int(Fleet&, bool json)> runFleet;
};

class CommandSet {
public:
    // The Command stays where it is as others are added, so the caller may
    // go on setting it up.
    Command& add(CLI::App* app, SeveralBoards several, std::function<void(Session&)> run) {
        Command& command = added(app);
        command.run = std::move(run);
        command.several = several;
        return command;
    }
    Command& add(CLI::App* app, std::function<void(Session&)> run) {
        return add(app, SeveralBoards::done, std::move(run));
    }
    Command& addWithoutBoard(CLI::App* app, std::function<void(Session&)> run) {
        Command& command = add(app, std::move(run));
        command.needsBoard = false;
        return command;
    }
    Command& addForFleet(CLI::App* app, std::function<int(Fleet&, bool)> runFleet) {
        Command& command = added(app);
        command.runFleet = std::move(runFleet);
        return command;
    }
    // The command that the parsed command line names, or null.
    const Command* selected() const {
        for (const Command& command : commands_)
            if (command.app->parsed()) return &command;
        return nullptr;
    }

private:
    Command& added(CLI::App* app) {
        commands_.emplace_back();
        commands_.back().app = app;
        return commands_.back();
    }

    std::deque<Command> commands_;
};

// --yes on a command that asks before it writes.
inline CLI::Option* addYes(CLI::App& command, bool& yes) {
    return command.add_flag("-y,--yes", yes, "do not ask for confirmation on a terminal");
}

// --bank N on a command whose board function takes a bank.
inline CLI::Option* addBank(CLI::App& command, std::uint8_t& bank) {
    return addNumber(command, "--bank", bank, "register bank, 0 to 15 (default 0)", 15);
}

// A group such as "eeprom" whose subcommands do the work.
inline CLI::App* addGroup(CLI::App& app, const std::string& name, const std::string& help) {
    CLI::App* group = app.add_subcommand(name, help);
    group->require_subcommand(1);
    return group;
}

void addRegisterCommands(CLI::App& app, CommandSet& commands);
void addMonitorCommand(CLI::App& app, CommandSet& commands);
void addMetricsCommand(CLI::App& app, CommandSet& commands);
void addEepromCommands(CLI::App& app, CommandSet& commands);
void addI2cCommands(CLI::App& app, CommandSet& commands);
void addModuleCommands(CLI::App& app, CommandSet& commands);
// module power low|high, within the module group (module_power.cpp).
void addModulePower(CLI::App& group, CommandSet& commands);
void addNetCommands(CLI::App& app, CommandSet& commands);
void addQualifyCommand(CLI::App& app, CommandSet& commands);

}  // namespace boardctl
