// The commands of boardctl: each registers its CLI11 subcommand and the action
// that runs once the whole command line has been parsed and checked.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "arguments.h"
#include "board.h"

namespace boardctl {

// What an action works with. board is null for commands that need none.
struct Session {
    Board* board;
    bool json;
    std::ostream& out;

    void print(const nlohmann::json& document) const { out << document.dump() << '\n'; }
};

struct Command {
    CLI::App* app;
    bool needsBoard;
    std::function<void(Session&)> run;
};

class CommandSet {
public:
    void add(CLI::App* app, std::function<void(Session&)> run) { commands_.push_back({app, true, std::move(run)}); }
    void addWithoutBoard(CLI::App* app, std::function<void(Session&)> run) {
        commands_.push_back({app, false, std::move(run)});
    }
    // The command that the parsed command line names, or null.
    const Command* selected() const {
        for (const Command& command : commands_)
            if (command.app->parsed()) return &command;
        return nullptr;
    }

private:
    std::vector<Command> commands_;
};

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
void addEepromCommands(CLI::App& app, CommandSet& commands);
void addI2cCommands(CLI::App& app, CommandSet& commands);
void addNetCommands(CLI::App& app, CommandSet& commands);

}  // namespace boardctl
