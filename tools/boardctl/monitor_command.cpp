// monitor: the nine readings of the board in one table, once or refreshed.
#include <boardlink.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

#include "commands.h"

namespace boardctl {

namespace {

using MonitorReader = bool (*)(std::uint16_t, std::uint8_t, double*);

struct Monitor {
    const char* name;
    int registerNumber;
    MonitorReader read;
    bool volts;  // the four supply voltages; the rest are the board's raw values
};

constexpr std::array monitors{
    Monitor{"VCC", 39, Get_VCC, true},
    Monitor{"VCCTX", 40, Get_VCCTX, true},
    Monitor{"VCCRX", 41, Get_VCCRX, true},
    Monitor{"VCC1", 64, Get_VCC1, true},
    Monitor{"Current_sens", 36, GetCurrent_sens, false},
    Monitor{"Current_sens_VCCTX", 37, GetCurrent_sens_VCCTX, false},
    Monitor{"Current_sens_VCCRX", 38, GetCurrent_sens_VCCRX, false},
    Monitor{"Current_sens_VCC1", 65, GetCurrent_sens_VCC1, false},
    Monitor{"Temperature", 16, Get_temperature, false},
};

using Readings = std::array<double, monitors.size()>;

constexpr double minWatchSeconds = 0.01;
constexpr double maxWatchSeconds = 86400;

struct MonitorOptions {
    std::uint8_t bank = 0;
    std::optional<double> watchSeconds;
    std::optional<unsigned> rounds;
};

volatile std::sig_atomic_t interrupted = 0;

void noteInterrupt(int) { interrupted = 1; }

Readings readAll(Board& board, std::uint8_t bank) {
    Readings readings{};
    for (std::size_t i = 0; i < monitors.size(); ++i)
        board.run(std::string("read ") + monitors[i].name,
                  [&](std::uint16_t link) { return monitors[i].read(link, bank, &readings[i]); });
    return readings;
}

nlohmann::json readingsDocument(std::uint8_t bank, const Readings& readings) {
    nlohmann::json volts = nlohmann::json::object();
    nlohmann::json raw = nlohmann::json::object();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].volts)
            volts[monitors[i].name] = readings[i];
        else  // a 16-bit register value, whole
            raw[monitors[i].name] = static_cast<std::uint16_t>(readings[i]);
    }
    return {{"bank", bank}, {"volts", volts}, {"raw", raw}};
}

void printTable(std::ostream& out, const Readings& readings) {
    char line[96];
    std::snprintf(line, sizeof line, "%-20s %8s  %s\n", "reading", "register", "value");
    out << line;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Monitor& monitor = monitors[i];
        if (monitor.volts)
            std::snprintf(line, sizeof line, "%-20s %8d  %.3f V\n", monitor.name, monitor.registerNumber, readings[i]);
        else
            std::snprintf(line, sizeof line, "%-20s %8d  %.0f (raw)\n", monitor.name, monitor.registerNumber,
                          readings[i]);
        out << line;
    }
}

// Sleeps in short steps so that Ctrl-C ends the wait at once.
void waitOrInterrupt(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!interrupted && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// "2026-12-23T20:51:03.123Z": now, in UTC, to the millisecond.
std::string utcTimestamp(std::chrono::system_clock::time_point when) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(milliseconds));
    return text;
}

// With --watch, every round shows at once, also through a pipe; a JSON line
// says when its readings were taken and from which board.
void show(Session& session, const MonitorOptions& options, const Readings& readings, unsigned round,
          std::chrono::system_clock::time_point takenAt) {
    if (session.json) {
        nlohmann::json document = readingsDocument(options.bank, readings);
        if (options.watchSeconds) {
            document["time"] = utcTimestamp(takenAt);
            document["board"] = session.board->address().text();
        }
        session.print(document);
        session.out.flush();
        return;
    }
    if (options.watchSeconds) {
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        if (terminal)
            session.out << "\033[H\033[2J";  // redraw in place
        else if (round > 1)
            session.out << '\n';
        session.out << "bank " << unsigned{options.bank} << ", round " << round << ", every " << *options.watchSeconds
                    << " s (Ctrl-C stops)\n";
    }
    printTable(session.out, readings);
    session.out.flush();
}

void watch(Session& session, const MonitorOptions& options) {
    interrupted = 0;
    std::signal(SIGINT, noteInterrupt);
    for (unsigned round = 1; !interrupted; ++round) {
        const auto takenAt = std::chrono::system_clock::now();
        show(session, options, readAll(*session.board, options.bank), round, takenAt);
        if (options.rounds && round >= *options.rounds) break;
        waitOrInterrupt(*options.watchSeconds);
    }
    std::signal(SIGINT, SIG_DFL);
}

}  // namespace

void addMonitorCommand(CLI::App& app, CommandSet& commands) {
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* monitor = app.add_subcommand(
        "monitor", "Print the nine readings: supply voltages in volts, currents and temperature as raw values");
    addBank(*monitor, options->bank);
    CLI::Option* watchOption = monitor
                                   ->add_option_function<std::string>(
                                       "--watch",
                                       [options](const std::string& text) {
                                           options->watchSeconds =
                                               secondsArgument("--watch", text, minWatchSeconds, maxWatchSeconds);
                                       },
                                       "refresh the table every SECONDS (0.01 to 86400) until Ctrl-C")
                                   ->type_name("SECONDS");
    addNumber(*monitor, "--count", options->rounds, "with --watch: stop after N rounds")->needs(watchOption);
    commands.add(monitor, [options](Session& session) {
        if (options->rounds == 0u) throw UsageError("--count: 0 rounds; give at least 1");
        if (options->watchSeconds)
            watch(session, *options);
        else
            show(session, *options, readAll(*session.board, options->bank), 1, std::chrono::system_clock::now());
    });
}

}  // namespace boardctl
