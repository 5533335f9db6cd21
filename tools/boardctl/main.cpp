// boardctl: drive a test board from the shell through the boardlink library.
#include <boardlink.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>

#include "commands.h"
#include "output.h"
#include "runner.h"

namespace {

using namespace boardctl;

// Also the status when standard output can't be written and for an exception that is neither a
// usage nor a board failure.
constexpr int exitBoardFailure = 1;
constexpr int exitUsage = 2;

// "boardctl 1.0.0, boardlink interface revision 4096 (0x1000)"
std::string versionLine() {
    // The revision is signed: the decimal shows it as it is, while the hexadecimal goes through an
    // unsigned cast and shows its bits, padded to 4 digits.
    const std::int32_t revision = GetAPIRev();
    return std::string("boardctl ") + BOARDCTL_VERSION + ", boardlink interface revision " + std::to_string(revision) +
           " (" + hex(static_cast<std::uint32_t>(revision), 4) + ")";
}

void addVersionCommand(CLI::App& app, CommandSet& commands) {
    // versionLine is handed over as a function, so the library is asked for its revision only when
    // the flag is used.
    app.set_version_flag("--version", versionLine, "print boardctl's version and the library's interface revision");
    CLI::App* version = app.add_subcommand("version", "Print boardctl's version and the library's interface revision");
    commands.addWithoutBoard(version, [](Session& session) {
        if (session.json)
            session.print({{"boardctl", BOARDCTL_VERSION}, {"api_revision", GetAPIRev()}});
        else
            session.out << versionLine() << '\n';
    });
}

// The deepest command that the command line named: the app itself, a group or a command.
CLI::App& deepestParsed(CLI::App& app) {
    // Without a filter, get_subcommands gives the commands that were parsed, not those defined, so
    // for "boardctl reg read" the walk goes from the app to reg to read and stops there.
    CLI::App* command = &app;
    while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
    return *command;
}

// "boardctl reg read", for the hint to its --help.
std::string commandPath(CLI::App& app) {
    std::string path = app.get_name();
    for (CLI::App* command = &app; !command->get_subcommands().empty();) {
        command = command->get_subcommands().front();
        path += " " + command->get_name();
    }
    return path;
}

// CLI11's messages, said as boardctl says its own: the argument first, then
// what is wrong with it. CLI11 also reports an unknown command as a missing
// one; name the word it did not know, or say which commands could follow.
std::string describeParseError(CLI::App& app, const CLI::ParseError& error) {
    // With true, words left over inside subcommands are collected too, not just the app's own.
    const std::vector<std::string> extras = app.remaining(true);
    CLI::App& group = deepestParsed(app);
    // Given a filter, get_subcommands searches the defined commands instead of the parsed ones;
    // this filter accepts each, which yields what could follow the group.
    const auto choices = group.get_subcommands([](const CLI::App*) { return true; });
    // Kept as a named string because the matches in part point into it.
    const std::string text = error.what();
    const std::string help = "; see '" + commandPath(app) + " --help'";
    std::smatch part;
    // This must come before the "is required" pattern, which would also match CLI11's text for a
    // missing subcommand. A command with no subcommands has no choices, so its missing argument
    // falls through to that pattern.
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !choices.empty()) {
        std::string message = extras.empty() ? "a command is missing" : "unknown command '" + extras.front() + "'";
        if (&group != &app) message += " after " + group.get_name();
        message += "; the commands are";
        for (const CLI::App* choice : choices) message += " " + choice->get_name();
        return message;
    }
    if (std::regex_match(text, part, std::regex("(.+) is required"))) return part[1].str() + ": not given" + help;
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr && !extras.empty()) {
        // The first leftover word decides: with a leading dash it alone is named as an unknown
        // option, otherwise all the leftovers are listed as surplus arguments.
        if (extras.front().starts_with("-")) return "unknown option '" + extras.front() + "'" + help;
        std::string message =
            extras.size() == 1 ? "one argument too many:" : std::to_string(extras.size()) + " arguments too many:";
        for (const std::string& extra : extras) message += " '" + extra + "'";
        return message + help;
    }
    // From here on the patterns must match CLI11's whole wording. A message worded otherwise
    // passes them all and is returned unchanged at the end.
    if (std::regex_match(text, part, std::regex("(.+) excludes (.+)")))
        return part[1].str() + " and " + part[2].str() + ": give one or the other";
    if (std::regex_match(text, part, std::regex("(.+) requires (.+)")))
        return part[1].str() + ": only with " + part[2].str();
    if (std::regex_match(text, part, std::regex("(.+): [0-9]+ required .* missing")))
        return part[1].str() + ": no value given" + help;
    // "--jobs: At Most 1 required but received 2" becomes "--jobs: given more than once".
    if (std::regex_match(text, part, std::regex("(.+): At Most [0-9]+ required but received [0-9]+")))
        return part[1].str() + ": given more than once";
    return text;
}

// Returns the status it was given, so that a caller can report and leave in one statement.
int fail(int status, const std::string& message) {
    std::cerr << "boardctl: " << message << '\n';
    return status;
}

// Filled in while the command line is parsed. An empty jobs means that --jobs was not given, which
// run tells apart from an explicit 0.
struct BoardOptions {
    BoardSources sources;
    std::optional<unsigned> jobs;
};

// The options write through references into this struct, so it must outlive the parse.
void addBoardOptions(CLI::App& app, BoardOptions& options) {
    // Each --board takes just one value; otherwise the list would swallow the words after it, the
    // command's name among them.
    app.add_option("--board", options.sources.boardTexts,
                   "the board, such as 127.0.0.1:5000 (default: $BOARDCTL_BOARD); repeat it, or give a range of "
                   "ports (127.0.0.1:20001-20064) or a comma-separated list, for several boards")
        ->type_name("HOST:PORT")
        ->allow_extra_args(false);
    app.add_option("--boards-file", options.sources.boardsFile,
                   "boards from FILE too: one 'HOST:PORT [NAME] [timeout=MS]' per line, # starts a comment")
        ->type_name("FILE");
    addNumber(app, "--jobs", options.jobs,
              "drive at most N boards at once, 1 to 1024 (default: every board named, up to 64)", maxBoards);
}

int run(const Command& command, BoardOptions& options, bool json) {
    // Stays empty for a command that needs no board, which then gets a null fleet.
    std::optional<Fleet> fleet;
    if (command.needsBoard) {
        readTimeLimitVariables();
        // An empty optional does not equal 0, so only a typed --jobs 0 is refused, before any
        // board is gathered.
        if (options.jobs == 0u) throw UsageError("--jobs: 0 boards at once; give at least 1");
        // A variable set to the empty string counts as not set.
        if (const char* environment = std::getenv("BOARDCTL_BOARD"); environment != nullptr && *environment != '\0')
            options.sources.environment = environment;
        std::vector<BoardTarget> targets = gatherBoards(options.sources);
        // Worked out before targets is moved from. Without --jobs, 3 boards give 3 jobs and 200
        // give 64.
        const auto jobs =
            options.jobs.value_or(static_cast<unsigned>(std::min<std::size_t>(targets.size(), defaultMostJobs)));
        fleet.emplace(std::move(targets), jobs);
    }
    const int status = runCommand(command, fleet ? &*fleet : nullptr, json);
    // Flushed before the stream is tested, so that a full disk or a closed output shows up here
    // and turns even a successful command into status 1.
    std::cout.flush();
    return std::cout ? status : fail(exitBoardFailure, "write to standard output failed");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Drive a network-attached test board from the shell.", "boardctl"};
    app.fallthrough();  // --board and --json may come after the command too
    // Exactly one top-level command; with none, parse throws the error that describeParseError
    // turns into the list of commands.
    app.require_subcommand(1);
    app.footer(
        "Numbers are decimal or 0x-hexadecimal. Exit status: 0 success, 1 the board or the connection failed, "
        "2 usage error (nothing was sent). With several boards, every command runs on all of them at once, "
        "and the status is 0 only when every board succeeded; each board that failed is named on standard error.");

    BoardOptions boardOptions;
    addBoardOptions(app, boardOptions);
    bool json = false;
    app.add_flag("--json", json, "print the result as one JSON document; of several boards, one per board and line");
    std::optional<std::uint32_t> timeoutMs;
    app.add_option_function<std::string>(
           "--timeout",
           [&timeoutMs](const std::string& text) {
               // A bare 300 counts as milliseconds and comes back as 0.3 s. Rounding keeps a
               // product just under 300 from being cut to 299.
               const double seconds = durationArgument("--timeout", text, {0.001, "ms"}, 0.001, 600);
               timeoutMs = static_cast<std::uint32_t>(std::lround(seconds * 1000));
           },
           "how long to wait for each board to accept the connection, to take each frame and to answer it: "
           "300ms, 2s, or a bare number of milliseconds (1 ms to 600 s; a boards file's timeout=MS wins for its "
           "board; by default 3 s, or what BOARDLINK_CONNECT_TIMEOUT_MS and BOARDLINK_REPLY_TIMEOUT_MS say)")
        ->type_name("DURATION");

    CommandSet commands;
    addRegisterCommands(app, commands);
    addMonitorCommand(app, commands);
    addMetricsCommand(app, commands);
    addEepromCommands(app, commands);
    addI2cCommands(app, commands);
    addModuleCommands(app, commands);
    addNetCommands(app, commands);
    addQualifyCommand(app, commands);
    addVersionCommand(app, commands);

    // Option callbacks run inside parse and may throw UsageError themselves, hence the second
    // handler beside CLI11's own.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
        return fail(exitUsage, describeParseError(app, error));
    } catch (const UsageError& error) {
        return fail(exitUsage, error.what());
    }

    // Done after the parse, which fills timeoutMs, and before run builds the fleet.
    setEveryBoardTimeout(timeoutMs);

    // UsageError is caught ahead of the general handler, so a bad argument found only in run, such
    // as --jobs 0, still ends with status 2.
    try {
        const Command* command = commands.selected();
        if (command == nullptr) return fail(exitUsage, "a command is missing; see boardctl --help");
        return run(*command, boardOptions, json);

    } catch (const UsageError& error) {
        return fail(exitUsage, error.what());
    } catch (const BoardFailure& error) {
        return fail(exitBoardFailure, error.what());
    } catch (const std::exception& error) {
        return fail(exitBoardFailure, error.what());
    }
}
