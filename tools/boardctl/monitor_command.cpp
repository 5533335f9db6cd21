// monitor: the nine readings of each board, once or in rounds: one board in
// a table of its own, several in one row each, or a log as CSV or JSON lines.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <thread>

#include "commands.h"
#include "module_reading.h"
#include "monitors.h"
#include "rounds.h"

namespace boardctl {

namespace {

constexpr double minWatchSeconds = 0.01;
constexpr double maxWatchSeconds = 86400;

struct MonitorOptions {
    std::uint8_t bank = 0;
    std::optional<double> watchSeconds;
    std::optional<unsigned> rounds;
    std::optional<double> deadlineSeconds;
    bool csv = false;
    bool module = false;

    // A round's deadline: --deadline's, else with --watch the rounds' rule's; none without either.
    std::optional<double> deadline() const {
        if (deadlineSeconds || !watchSeconds) return deadlineSeconds;
        return deadlineWithin(*watchSeconds);
    }
};

volatile std::sig_atomic_t interrupted = 0;

void noteInterrupt(int) { interrupted = 1; }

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
void waitOrInterrupt(std::chrono::steady_clock::time_point until) {
    while (!interrupted) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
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

bool standardOutputIsATerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Before each round of a watch shown as text: on a terminal the screen is
// cleared to redraw in place, elsewhere rounds are apart by a blank line.
void showRoundLine(std::ostream& out, const MonitorOptions& options, unsigned round) {
    if (standardOutputIsATerminal())
        out << "\033[H\033[2J";
    else if (round > 1)
        out << '\n';
    out << "bank " << unsigned{options.bank} << ", round " << round << ", every " << *options.watchSeconds
        << " s (Ctrl-C stops)\n";
}

// One board, shown as it always was: a table per round, or a JSON line per
// round that says, with --watch, when and from which board. Every round
// shows at once, also through a pipe.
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
    if (options.watchSeconds) showRoundLine(session.out, options, round);
    printTable(session.out, readings);
    session.out.flush();
}

// One board ends its watch at its first failure, as it always has.
void watchOneBoard(Session& session, const MonitorOptions& options) {
    const RoundSchedule schedule(*options.watchSeconds);
    for (unsigned round = 1; !interrupted; ++round) {
        const auto takenAt = std::chrono::system_clock::now();
        show(session, options, readAll(*session.board, options.bank), round, takenAt);
        if (options.rounds && round >= *options.rounds) break;
        waitOrInterrupt(schedule.nextStart(RoundSchedule::Clock::now()));
    }
}

// The rows' column headers, in the monitors' order, with their units: the
// board gives the currents and the temperature raw.
constexpr std::array<const char*, 9> columnNames{"VCC (V)",       "VCCTX (V)",    "VCCRX (V)",
                                                 "VCC1 (V)",      "I_sens (raw)", "I_VCCTX (raw)",
                                                 "I_VCCRX (raw)", "I_VCC1 (raw)", "Temp (raw)"};
constexpr std::size_t valueWidth = 7;

// The shortest text that reads back as the same double: a CSV log loses nothing.
std::string exactNumber(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return {text, end};
}

// The module's columns: temperature and supply, then each quantity of lanes
// 1 to 8 (a CMIS module's eight; an SFP's and a QSFP's others stay empty).
constexpr std::size_t moduleLanes = 8;

std::vector<std::string> moduleColumnNames() {
    std::vector<std::string> names{"module_temperature", "module_supply"};
    for (const char* quantity : {"module_bias", "module_tx_power", "module_rx_power"})
        for (std::size_t lane = 1; lane <= moduleLanes; ++lane)
            names.push_back(quantity + ("_" + std::to_string(lane)));
    return names;
}

// The module's values in the columns' order; none for a lane the module has not.
std::vector<std::optional<double>> moduleColumns(const std::optional<ModuleSample>& sample) {
    std::vector<std::optional<double>> values(2 + 3 * moduleLanes);
    if (!sample) return values;
    values[0] = sample->temperature;
    values[1] = sample->supply;
    const std::vector<double>* lanes[] = {&sample->bias, &sample->txPower, &sample->rxPower};
    for (std::size_t q = 0; q < 3; ++q)
        for (std::size_t lane = 0; lane < lanes[q]->size() && lane < moduleLanes; ++lane)
            values[2 + q * moduleLanes + lane] = (*lanes[q])[lane];
    return values;
}

nlohmann::json moduleDocument(const modulemap::ModuleDescription& module) {
    const auto sample = sampleOf(module);
    nlohmann::json document{{"condition", modulemap::conditionName(module.condition)},
                            {"flags", flaggedReadings(module)}};
    if (!module.problem.empty()) document["problem"] = module.problem;
    if (!sample) return document;
    document.update({{"temperature", sample->temperature},
                     {"supply", sample->supply},
                     {"bias", sample->bias},
                     {"tx_power", sample->txPower},
                     {"rx_power", sample->rxPower}});
    return document;
}

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string padLeft(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

class RoundsPrinter {
public:
    RoundsPrinter(Fleet& fleet, const MonitorOptions& options, bool json)
        : fleet_(fleet), options_(options), json_(json), column_(fleet) {}

    void start(std::ostream& out) const {
        if (!options_.csv) return;
        out << "time,board,name";
        for (const Monitor& monitor : monitors) out << ',' << monitor.name;
        if (options_.module)
            for (const std::string& name : moduleColumnNames()) out << ',' << name;
        if (options_.module) out << ",module_condition,module_flags";
        out << ",error\n";
    }

    // Every board has a row in every round, a failed one too.
    void round(std::ostream& out, unsigned round, const std::vector<BoardReading>& readings) const {
        if (!json_ && !options_.csv) {
            if (options_.watchSeconds) showRoundLine(out, options_, round);
            out << column_.header();
            for (const char* name : columnNames) out << "  " << padLeft(name, valueWidth);
            if (options_.module) out << "  module: temp_C supply_V bias_mA tx_mW rx_mW (lanes apart by /)";
            out << '\n';
        }
        for (std::size_t i = 0; i < fleet_.size(); ++i) board(out, fleet_.board(i), readings[i]);
    }

private:
    static std::string moduleCells(const modulemap::ModuleDescription& module) {
        const auto sample = sampleOf(module);
        if (!sample) return modulemap::conditionName(module.condition);
        const auto lanes = [](const std::vector<double>& values, modulemap::Quantity quantity) {
            std::string text;
            for (const double value : values) text += (text.empty() ? "" : "/") + valueText(quantity, value);
            return text;
        };
        return valueText(modulemap::Quantity::temperature, sample->temperature) + " " +
               valueText(modulemap::Quantity::supply, sample->supply) + " " +
               lanes(sample->bias, modulemap::Quantity::bias) + " " +
               lanes(sample->txPower, modulemap::Quantity::txPower) + " " +
               lanes(sample->rxPower, modulemap::Quantity::rxPower);
    }

    // The module's condition (absent, decoded, ...), or "not read" when the
    // board failed first; then its flags apart by "; ".
    static void moduleStateCells(std::ostream& out, const BoardReading& reading) {
        std::string flags;
        if (reading.module)
            for (const std::string& flag : flaggedReadings(*reading.module))
                flags += (flags.empty() ? "" : "; ") + flag;
        out << ',' << (reading.module ? modulemap::conditionName(reading.module->condition) : "not read") << ','
            << csvField(flags);
    }

    void board(std::ostream& out, const Board& board, const BoardReading& reading) const {
        if (json_) {
            nlohmann::json document;
            if (reading.readings) {
                document = readingsDocument(options_.bank, *reading.readings);
            } else {
                document = {{"bank", options_.bank},
                            {"error", {{"errno", causeName(reading.cause)}, {"message", reading.failure}}}};
            }
            if (options_.watchSeconds) document["time"] = utcTimestamp(reading.takenAt);
            if (reading.module) document["module"] = moduleDocument(*reading.module);
            Session::nameBoard(document, board);
            out << Session::jsonLine(document) << '\n';
        } else if (options_.csv) {
            out << utcTimestamp(reading.takenAt) << ',' << csvField(board.address().text()) << ','
                << csvField(board.target().name);
            for (std::size_t i = 0; i < monitors.size(); ++i) {
                out << ',';
                if (!reading.readings) continue;  // a failed row leaves the readings empty
                const double value = (*reading.readings)[i];
                out << (monitors[i].volts ? exactNumber(value) : exactNumber(std::round(value)));
            }
            // The module's columns come before the error, empty where the board or its module failed.
            if (options_.module) {
                for (const auto& value : moduleColumns(reading.module ? sampleOf(*reading.module) : std::nullopt))
                    out << ',' << (value ? exactNumber(*value) : std::string());
                moduleStateCells(out, reading);
            }
            out << ',' << csvField(reading.readings ? std::string() : reading.failure) << '\n';
        } else {
            out << column_.cell(board);
            if (!reading.readings) {
                out << "  failed: " << reading.failure << '\n';
                return;
            }
            for (std::size_t i = 0; i < monitors.size(); ++i) {
                char value[32];
                std::snprintf(value, sizeof value, monitors[i].volts ? "%.3f" : "%.0f", (*reading.readings)[i]);
                out << "  " << padLeft(value, std::string_view(columnNames[i]).size());
            }
            if (reading.module) out << "  " << moduleCells(*reading.module);
            out << '\n';
        }
    }

    Fleet& fleet_;
    const MonitorOptions& options_;
    bool json_;
    BoardColumn column_;
};

// A board that fails is named on standard error when it starts failing,
// when what fails changes (late, then busy; no reply, then no connection;
// late or busy with the cause of its last read once that is known) and when
// it answers again, not once a round.
class FailureNotes {
public:
    explicit FailureNotes(const Fleet& fleet) : fleet_(fleet), lastFailure_(fleet.size()) {}

    // True when some board or its module failed.
    bool afterRound(const std::vector<BoardReading>& readings) {
        bool anyFailed = false;
        for (std::size_t i = 0; i < fleet_.size(); ++i) {
            const bool failed = !readings[i].readings;
            std::string failure = failed ? readings[i].failure : std::string();
            // A module that is absent or damaged is said, its columns left empty.
            if (!failed && readings[i].module && readings[i].module->condition != modulemap::Condition::decoded)
                failure = "module: " + readings[i].module->problem;
            anyFailed = anyFailed || !failure.empty();
            // Late and busy by turns, as a silent board is, are one failure once its cause is known.
            const std::string said = readings[i].lastFailure.empty() ? failure : readings[i].lastFailure;
            if (said == lastFailure_[i]) continue;
            lastFailure_[i] = said;
            if (failure.empty())
                std::cerr << "boardctl: " << fleet_.board(i).target().label() << ": answers again\n";
            else if (fleet_.several())
                reportFailure(fleet_.board(i), failure);
            else
                std::cerr << "boardctl: " << failure << '\n';
        }
        return anyFailed;
    }

private:
    const Fleet& fleet_;
    std::vector<std::string> lastFailure_;  // empty while the board answers
};

// Rounds over every board at once, on the schedule above, each within its
// deadline; every row of a round says the round's scheduled start. A board
// that fails is in its row and is tried again in the next round.
int monitorRounds(Fleet& fleet, const MonitorOptions& options, bool json) {
    using Clock = RoundSchedule::Clock;
    using Seconds = std::chrono::duration<double>;
    const RoundsPrinter printer(fleet, options, json);
    printer.start(std::cout);
    const double periodSeconds = options.watchSeconds.value_or(1);  // used only with --watch
    const std::optional<double> deadline = options.deadline();
    FleetReader reader(fleet, options.bank, options.module);
    if (deadline)  // the schedule starts once the boards are connected, or the first deadline has passed
        reader.connectAll(Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(*deadline)));
    const RoundSchedule schedule(periodSeconds);
    FailureNotes failures(fleet);
    MissedStarts missed;
    bool anyFailed = false;
    std::int64_t slot = 0;
    for (unsigned round = 1;; ++round) {
        const auto started = options.watchSeconds ? schedule.start(slot) : Clock::now();
        std::optional<Clock::time_point> roundDeadline;
        if (deadline) roundDeadline = started + std::chrono::duration_cast<Clock::duration>(Seconds(*deadline));
        std::vector<BoardReading> readings = reader.round(roundDeadline, deadline.value_or(0));
        if (options.watchSeconds)
            for (BoardReading& reading : readings) reading.takenAt = schedule.wallStart(slot);
        printer.round(std::cout, round, readings);
        std::cout.flush();
        anyFailed = failures.afterRound(readings) || anyFailed;
        if (!options.watchSeconds || interrupted || (options.rounds && round >= *options.rounds)) break;
        const auto now = Clock::now();
        const std::int64_t next = schedule.slotAfter(now);
        char took[96];
        std::snprintf(took, sizeof took, "took %.3f s, longer than the period of %g s", Seconds(now - started).count(),
                      periodSeconds);
        missed.afterRound(round, next - slot - 1, took);
        slot = next;
        waitOrInterrupt(schedule.start(slot));
        if (interrupted) break;
    }
    return anyFailed ? 1 : 0;
}

// Ctrl-C, or a stop from a service manager, ends the watch after the round in progress.
class StopAfterRound {
public:
    StopAfterRound() {
        interrupted = 0;
        std::signal(SIGINT, noteInterrupt);
        std::signal(SIGTERM, noteInterrupt);
    }
    ~StopAfterRound() {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
    StopAfterRound(const StopAfterRound&) = delete;
    StopAfterRound& operator=(const StopAfterRound&) = delete;
};

}  // namespace

void addMonitorCommand(CLI::App& app, CommandSet& commands) {
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* monitor = app.add_subcommand(
        "monitor",
        "Print the nine readings: supply voltages in volts, currents and temperature as raw values; of several "
        "boards, one row each");
    addBank(*monitor, options->bank);
    CLI::Option* watchOption =
        monitor
            ->add_option_function<std::string>(
                "--watch",
                [options](const std::string& text) {
                    options->watchSeconds = secondsArgument("--watch", text, minWatchSeconds, maxWatchSeconds);
                },
                "read again every DURATION (10ms to 86400s; a bare number is seconds) until Ctrl-C; rounds start "
                "at whole periods from the first")
            ->type_name("DURATION");
    addNumber(*monitor, "--count", options->rounds, "with --watch: stop after N rounds")->needs(watchOption);
    monitor->add_flag(
        "--module", options->module,
        "read the plug-in module's diagnostics too: temperature (degrees Celsius), supply (V), and per lane "
        "TX bias (mA), TX and RX power (mW); one row per board and round");
    monitor
        ->add_option_function<std::string>(
            "--deadline",
            [options](const std::string& text) {
                options->deadlineSeconds = secondsArgument("--deadline", text, minWatchSeconds, maxWatchSeconds);
            },
            "of several boards or with --csv: report a board whose readings are not all in within DURATION (a "
            "bare number is seconds) of "
            "its round's start as late, and keep its link busy until its reads end (default: the --watch period "
            "less 5 %, at most 0.05 s, so that each round ends before the next starts)")
        ->type_name("DURATION");
    monitor->add_flag("--csv", options->csv,
                      "write CSV: a header line, then one line per board and round (time, board, name, the nine "
                      "readings, error: empty when the board answered, the readings empty when not)");
    Command& command = commands.addForFleet(monitor, [options](Fleet& fleet, bool json) {
        if (options->csv && json) throw UsageError("--csv and --json: give one or the other");
        if (fleet.several() || options->csv || options->module) {
            const StopAfterRound stop;
            return monitorRounds(fleet, *options, json);
        }
        Session session{&fleet.board(0), json, std::cout};
        if (!options->watchSeconds) {
            show(session, *options, readAll(*session.board, options->bank), 1, std::chrono::system_clock::now());
            return 0;
        }
        interrupted = 0;
        std::signal(SIGINT, noteInterrupt);
        watchOneBoard(session, *options);
        std::signal(SIGINT, SIG_DFL);
        return 0;
    });
    command.check = [options](const Fleet&) {
        if (options->rounds == 0u) throw UsageError("--count: 0 rounds; give at least 1");
    };
}

}  // namespace boardctl
