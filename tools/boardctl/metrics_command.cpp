// metrics: the boards' readings served over HTTP in Prometheus's text
// exposition format, read from every board at once when scraped.
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "commands.h"
#include "http_endpoint.h"
#include "module_reading.h"
#include "monitors.h"
#include "output.h"

namespace boardctl {

namespace {

constexpr double defaultScrapeSeconds = 2;
constexpr const char* defaultListen = "127.0.0.1:9464";
constexpr const char* exposition = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* textType = "text/plain; charset=utf-8";

struct MetricsOptions {
    std::uint8_t bank = 0;
    std::string listenHost = "127.0.0.1";
    int listenPort = 9464;
    double scrapeSeconds = defaultScrapeSeconds;
};

bool isLoopback(const std::string& dottedQuad) {
    const auto quad = parseDottedQuad(dottedQuad);
    return quad && (*quad)[0] == 127;
}

// One read of a board's nine monitors and its module, begun by a scrape
// (or when the service starts), its calls bounded by that scrape's deadline.
// A read that is not done when its scrape answers goes on in the background,
// on a thread lent beside the fleet's; no other read starts on its link until
// it ends.
struct Reading {
    std::chrono::steady_clock::time_point started;
    bool done = false;
    bool lent = false;  // outlived the scrape that began it
    std::optional<Readings> readings;
    std::optional<modulemap::ModuleDescription> module;
    std::string failure;
    int cause = 0;
    double seconds = 0;  // how long it took
};

// What the service knows of a board from its reads that ended.
enum class BoardState { unknown, answers, fails };

// What a scrape shows of one board, copied under the lock.
struct BoardSample {
    bool succeeded = false;
    Readings readings{};
    modulemap::ModuleDescription module{};
    double seconds = 0;
    std::string failure;
    int cause = 0;
};

// What the text format calls the values that are not numbers; to_chars
// would print "nan" or "-nan", which Prometheus rejects with the whole page.
const char* nonFiniteWord(double value) {
    if (std::isnan(value)) return "NaN";
    return value > 0 ? "+Inf" : "-Inf";
}

std::string number(double value) {
    if (!std::isfinite(value)) return nonFiniteWord(value);
    char text[32];
    return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

// A module's value in base units, to 12 significant digits: its counts have
// at most 5, and 7.132 mA / 1000 is 0.0071319999999999995 in full.
std::string inBaseUnits(double value, const modulemap::QuantityInfo& info) {
    if (!std::isfinite(value)) return nonFiniteWord(value);
    char text[32];
    return {text,
            std::to_chars(text, text + sizeof text, value / info.perBaseUnit, std::chars_format::general, 12).ptr};
}

// A label's value as the text format has it: UTF-8 (a module's vendor is
// the board's bytes), with backslash, double quote and line feed escaped.
std::string labelValue(const std::string& text) {
    std::string escaped;
    for (const char c : validUtf8(text)) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return escaped;
}

class MetricsService {
public:
    // Every board is read once at the start, so that the first scrape
    // already knows which boards do not answer and need not wait for them.
    MetricsService(Fleet& fleet, const MetricsOptions& options)
        : fleet_(fleet),
          options_(options),
          readings_(fleet.size()),
          states_(fleet.size(), BoardState::unknown),
          lastFailure_(fleet.size()),
          lastFailed_(fleet.size(), false) {
        for (std::size_t i = 0; i < fleet.size(); ++i)
            labels_.push_back("{board=\"" + labelValue(fleet.board(i).address().text()) + "\",name=\"" +
                              labelValue(fleet.board(i).target().name) + "\"}");
        readOnce();
    }

    // Readings still under way hold this service: it waits for them.
    ~MetricsService() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return underWay_ == 0; });
    }
    MetricsService(const MetricsService&) = delete;
    MetricsService& operator=(const MetricsService&) = delete;

    // A scrape is answered within its time (the scrape time-out, see
    // scrapeBudget) from when it arrived, whatever it waited for before:
    // 200 scrapes at once once took 6.6 s.
    std::string scrape(std::chrono::steady_clock::time_point arrived, double seconds) {
        const std::vector<BoardSample> samples = sample(arrived, seconds);
        std::string text;
        for (std::size_t m = 0; m < monitors.size(); ++m) {
            family(text, monitors[m].metric, monitors[m].meaning);
            for (std::size_t i = 0; i < samples.size(); ++i)
                if (samples[i].succeeded)
                    text += monitors[m].metric + labels_[i] + " " + number(samples[i].readings[m]) + "\n";
        }
        family(text, "boardlink_read_success",
               "1 when the board's nine monitors and its module were read within the scrape timeout, 0 when not.");
        for (std::size_t i = 0; i < samples.size(); ++i)
            text += "boardlink_read_success" + labels_[i] + (samples[i].succeeded ? " 1\n" : " 0\n");
        family(text, "boardlink_read_failure",
               "1 for a board whose read failed, with errno's name for the cause: ETIMEDOUT for one that did not "
               "answer in time, EBUSY for one whose earlier read has not ended.");
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (!samples[i].succeeded)
                text += "boardlink_read_failure" + labels(i, "cause=\"" + causeName(samples[i].cause) + "\"") + " 1\n";
        moduleFamilies(text, samples);
        family(text, "boardlink_read_duration_seconds",
               "How long the read of the nine monitors took; for a board that did not answer in time, how long it "
               "was waited for.");
        for (std::size_t i = 0; i < samples.size(); ++i)
            text += "boardlink_read_duration_seconds" + labels_[i] + " " + number(samples[i].seconds) + "\n";
        family(text, "boardlink_exporter_build_info", "The version of boardctl that serves this page, in its label.");
        text += "boardlink_exporter_build_info{version=\"" + labelValue(BOARDCTL_VERSION) + "\"} 1\n";
        family(text, "boardlink_exporter_scrape_duration_seconds",
               "How long this scrape took, from its arrival to its page.");
        text += "boardlink_exporter_scrape_duration_seconds " +
                number(std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count()) + "\n";
        return text;
    }

private:
    static void family(std::string& text, const std::string& name, const std::string& help) {
        text += "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
    }

    // The board's labels and more: {board="...",name="...",lane="2"}.
    std::string labels(std::size_t board, const std::string& more) const {
        if (more.empty()) return labels_[board];
        return labels_[board].substr(0, labels_[board].size() - 1) + "," + more + "}";
    }

    static bool identified(const BoardSample& sample) {
        return sample.succeeded && modulemap::hasIdentification(sample.module);
    }

    // Readings are exported only of a module whose checksums match and
    // whose every reading is one a module can measure: a module pulled
    // mid-read once exported 1677 V.
    static bool sound(const BoardSample& sample) {
        return sample.succeeded && modulemap::sound(sample.module) && sample.module.diagnostics;
    }

    static bool checksumsMatch(const modulemap::ModuleDescription& module) {
        return std::all_of(module.checksums.begin(), module.checksums.end(),
                           [](const modulemap::Checksum& sum) { return sum.matches(); });
    }

    // The module of each board that answered: whether it is there, what it
    // is, its diagnostics in base units (a QSFP's and a CMIS module's per
    // lane), and its flags.
    void moduleFamilies(std::string& text, const std::vector<BoardSample>& samples) const {
        moduleIdentityFamilies(text, samples);
        for (const modulemap::QuantityInfo& info : modulemap::quantities) {
            const std::string name = std::string("boardlink_module_") + info.name + "_" + info.baseUnit;
            family(text, name, std::string("The module's ") + info.title + ", in " + info.baseUnit + ".");
            for (std::size_t i = 0; i < samples.size(); ++i) {
                if (!sound(samples[i])) continue;
                for (const modulemap::Reading& reading : samples[i].module.diagnostics->readings)
                    if (reading.quantity == info.quantity && reading.plausible())
                        text += name + labels(i, laneLabel(samples[i].module, reading.lane)) + " " +
                                inBaseUnits(reading.value, info) + "\n";
            }
            thresholdFamily(text, samples, info, name);
        }
        moduleFlagFamilies(text, samples);
    }

    // Whether a module is there, whether its checksums match, and what it is.
    void moduleIdentityFamilies(std::string& text, const std::vector<BoardSample>& samples) const {
        family(text, "boardlink_module_present", "1 when a module answers at 0xA0, 0 when every byte reads 0xFF.");
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (samples[i].succeeded)
                text += "boardlink_module_present" + labels_[i] +
                        (samples[i].module.condition == modulemap::Condition::absent ? " 0\n" : " 1\n");
        family(text, "boardlink_module_checksums_ok", "1 when every checksum of the module's memory matches.");
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (identified(samples[i]))
                text += "boardlink_module_checksums_ok" + labels_[i] +
                        (checksumsMatch(samples[i].module) ? " 1\n" : " 0\n");
        family(text, "boardlink_module_info", "The module's identification, in its labels; always 1.");
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (!identified(samples[i])) continue;
            const modulemap::ModuleDescription& module = samples[i].module;
            const modulemap::Identification& id = module.identification;
            text += "boardlink_module_info" +
                    labels(i, "type=\"" + std::string(familyName(module.family)) + "\",vendor=\"" +
                                  labelValue(id.vendorName) + "\",part_number=\"" + labelValue(id.partNumber) +
                                  "\",revision=\"" + labelValue(id.revision) + "\",serial=\"" +
                                  labelValue(id.serialNumber) + "\"") +
                    " 1\n";
        }
    }

    // The module's alarm and warning flags per quantity and level, and its
    // lanes' TX fault and RX LOS.
    void moduleFlagFamilies(std::string& text, const std::vector<BoardSample>& samples) const {
        for (const bool alarm : {true, false}) {
            const std::string name = alarm ? "boardlink_module_alarm" : "boardlink_module_warning";
            family(text, name,
                   std::string("1 while the module flags the quantity's ") + (alarm ? "alarm" : "warning") +
                       " at the level (high or low).");
            for (std::size_t i = 0; i < samples.size(); ++i) {
                if (!sound(samples[i])) continue;
                for (const modulemap::Reading& reading : samples[i].module.diagnostics->readings) {
                    const std::string quantity = modulemap::infoOf(reading.quantity).name;
                    const bool high = alarm ? reading.flags.highAlarm : reading.flags.highWarning;
                    const bool low = alarm ? reading.flags.lowAlarm : reading.flags.lowWarning;
                    for (const auto& [level, set] : {std::pair("high", high), std::pair("low", low)})
                        text += name +
                                labels(i, joinedLabels("quantity=\"" + quantity + "\",level=\"" + level + "\"",
                                                       laneLabel(samples[i].module, reading.lane))) +
                                (set ? " 1\n" : " 0\n");
                }
            }
        }
        for (const bool fault : {true, false}) {
            const std::string name = fault ? "boardlink_module_tx_fault" : "boardlink_module_rx_los";
            family(text, name, fault ? "1 while the module reports a TX fault." : "1 while the module reports RX LOS.");
            for (std::size_t i = 0; i < samples.size(); ++i) {
                if (!sound(samples[i])) continue;
                for (const modulemap::LaneStatus& lane : samples[i].module.diagnostics->lanes)
                    text += name + labels(i, laneLabel(samples[i].module, lane.lane)) +
                            ((fault ? lane.txFault : lane.rxLos) ? " 1\n" : " 0\n");
            }
        }
    }

    // A lane's label, for the modules that have lanes.
    static std::string laneLabel(const modulemap::ModuleDescription& module, int lane) {
        return module.family != modulemap::Family::sfp && lane > 0 ? "lane=\"" + std::to_string(lane) + "\""
                                                                   : std::string();
    }

    static std::string joinedLabels(std::string first, const std::string& second) {
        return first.empty() ? second : second.empty() ? first : first.append(",").append(second);
    }

    // The module's own alarm and warning levels of a quantity, beside its
    // reading's family and in its unit, so that a rule can say "within 5 °C
    // of this module's high alarm". A QSFP's or CMIS module's levels hold
    // for all its lanes: one series a module, without a lane label.
    void thresholdFamily(std::string& text, const std::vector<BoardSample>& samples,
                         const modulemap::QuantityInfo& info, const std::string& readingName) const {
        const std::string name = readingName + "_threshold";
        family(
            text, name,
            std::string("The module's alarm and warning levels of its ") + info.title + ", in " + info.baseUnit + ".");
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (!sound(samples[i])) continue;
            const auto& readings = samples[i].module.diagnostics->readings;
            const auto reading = std::find_if(readings.begin(), readings.end(), [&info](const auto& candidate) {
                return candidate.quantity == info.quantity && candidate.thresholds;
            });
            if (reading == readings.end()) continue;
            const modulemap::Levels& levels = *reading->thresholds;
            for (const auto& [level, value] :
                 {std::pair("high_alarm", levels.highAlarm), std::pair("low_alarm", levels.lowAlarm),
                  std::pair("high_warning", levels.highWarning), std::pair("low_warning", levels.lowWarning)})
                text +=
                    name + labels(i, std::string("level=\"") + level + "\"") + " " + inBaseUnits(value, info) + "\n";
        }
    }

    // Every board read with the scrape's bounds, waited for until each read
    // has ended (a tenth of a second past the bound that ends a silent one's).
    void readOnce() {
        const auto deadline = std::chrono::steady_clock::now() + toDuration(options_.scrapeSeconds);
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0; i < fleet_.size(); ++i) start(i, deadline);
        changed_.wait_until(lock, deadline + std::chrono::milliseconds(100), [this] {
            return std::all_of(readings_.begin(), readings_.end(), [](const auto& reading) { return reading->done; });
        });
        for (std::size_t i = 0; i < fleet_.size(); ++i) {
            if (!readings_[i]->done) {
                readings_[i]->lent = true;
                fleet_.lendThread();
            } else if (states_[i] == BoardState::fails) {
                lastFailed_[i] = true;
                reportFailure(fleet_.board(i), lastFailure_[i]);
            }
        }
    }

    static std::chrono::steady_clock::duration toDuration(double seconds) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }

    // Starts a read on every board that has none under way and waits, at
    // most until the scrape's deadline, for the boards not known to fail:
    // a board that failed before, or whose earlier read is still running,
    // is not waited for, so that a silent board costs the others nothing
    // (every other scrape once waited the whole scrape time-out). Only when
    // every board fails are all waited for.
    std::vector<BoardSample> sample(std::chrono::steady_clock::time_point arrived, double seconds) {
        const auto deadline = arrived + toDuration(seconds);
        std::unique_lock lock(mutex_);
        std::vector<std::shared_ptr<Reading>> taken(readings_.size());
        std::vector<bool> waited(readings_.size());
        bool anyWaited = false;
        for (std::size_t i = 0; i < readings_.size(); ++i) {
            if (!readings_[i] || readings_[i]->done) start(i, deadline);
            taken[i] = readings_[i];
            waited[i] = states_[i] != BoardState::fails && !taken[i]->lent;
            anyWaited = anyWaited || waited[i];
        }
        changed_.wait_until(lock, deadline, [&] {
            for (std::size_t i = 0; i < taken.size(); ++i)
                if (!taken[i]->done && (waited[i] || !anyWaited)) return false;
            return true;
        });
        std::vector<BoardSample> samples(taken.size());
        for (std::size_t i = 0; i < taken.size(); ++i) {
            samples[i] = sampleOf(i, *taken[i], arrived, seconds, anyWaited && !waited[i]);
            if (!taken[i]->done && !taken[i]->lent) {
                taken[i]->lent = true;
                fleet_.lendThread();
            }
            noteChange(i, samples[i]);
        }
        return samples;
    }

    // With the lock held.
    BoardSample sampleOf(std::size_t index, const Reading& reading, std::chrono::steady_clock::time_point arrived,
                         double seconds, bool failedBefore) const {
        BoardSample sample;
        if (reading.done) {
            sample.succeeded = reading.readings.has_value();
            if (sample.succeeded) sample.readings = *reading.readings;
            if (sample.succeeded && reading.module) sample.module = *reading.module;
            sample.seconds = reading.seconds;
            sample.failure = reading.failure;
            sample.cause = reading.cause;
            return sample;
        }
        const auto now = std::chrono::steady_clock::now();
        sample.seconds = std::chrono::duration<double>(now - reading.started).count();
        const bool earlier = reading.started < arrived;
        sample.cause = earlier ? EBUSY : ETIMEDOUT;
        if (earlier)
            sample.failure = "busy: its read for an earlier scrape has not ended";
        else if (failedBefore)
            sample.failure = "not waited for: it failed before and its new read has not ended";
        else
            sample.failure = "no reading within the scrape timeout of " + number(seconds) + " s";
        if (!lastFailure_[index].empty()) sample.failure += " (the last that ended: " + lastFailure_[index] + ")";
        return sample;
    }

    // Called with the lock held. Each call of the read is bounded by the
    // time left to the deadline, but never less than a tenth of a second,
    // which a board queued behind many others may still need.
    void start(std::size_t index, std::chrono::steady_clock::time_point deadline) {
        auto reading = std::make_shared<Reading>();
        reading->started = std::chrono::steady_clock::now();
        readings_[index] = reading;
        ++underWay_;
        fleet_.submit([this, index, reading, deadline] { read(index, *reading, deadline); });
    }

    void read(std::size_t index, Reading& reading, std::chrono::steady_clock::time_point deadline) {
        using Milliseconds = std::chrono::milliseconds;
        constexpr std::int64_t shortestBoundMs = 100;
        constexpr std::int64_t longestBoundMs = 600000;
        const auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        Board& board = fleet_.board(index);
        board.boundTimeLimits(static_cast<std::uint32_t>(std::clamp(left, shortestBoundMs, longestBoundMs)));
        std::optional<Readings> values;
        std::optional<modulemap::ModuleDescription> module;
        std::string failure;
        int cause = 0;
        try {
            values = readAll(board, options_.bank);
            module = readModule(board);
        } catch (const BoardFailure& error) {
            values.reset();
            failure = error.what();
            cause = error.cause();
        } catch (const std::exception& error) {
            values.reset();
            failure = error.what();
            cause = EIO;
        }
        const auto finished = std::chrono::steady_clock::now();
        const std::lock_guard lock(mutex_);
        reading.readings = values;
        reading.module = std::move(module);
        reading.failure = failure;
        reading.cause = cause;
        reading.seconds = std::chrono::duration<double>(finished - reading.started).count();
        reading.done = true;
        states_[index] = values ? BoardState::answers : BoardState::fails;
        lastFailure_[index] = std::move(failure);
        if (reading.lent) fleet_.returnThread();
        --underWay_;
        // Under the lock: once the count is 0, the destructor may end the service.
        changed_.notify_all();
    }

    // A board that starts failing is named once on standard error, and once
    // more when it answers again, however often it is scraped in between.
    void noteChange(std::size_t index, const BoardSample& sample) {
        if (sample.succeeded == !lastFailed_[index]) return;
        lastFailed_[index] = !sample.succeeded;
        const Board& board = fleet_.board(index);
        if (sample.succeeded)
            std::cerr << "boardctl: " << board.target().label() << ": answers again\n";
        else
            reportFailure(board, sample.failure);
    }

    Fleet& fleet_;
    const MetricsOptions& options_;
    std::vector<std::string> labels_;
    std::mutex mutex_;  // guards everything below, and every Reading
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Reading>> readings_;  // the latest reading of each board
    std::vector<BoardState> states_;
    std::vector<std::string> lastFailure_;  // of each board's last read that ended; empty when it succeeded
    std::vector<bool> lastFailed_;
    std::size_t underWay_ = 0;
};

// Prometheus says in this header how long it waits for the answer: a target
// that answers later is marked down whole, every board with it.
constexpr const char* scrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// The time a scrape may take: --scrape-timeout, or the header's time less a
// margin for the answer's way back (a quarter second, at most half of the
// header's time), whichever is smaller. A header that is not a number above 0 is ignored.
double scrapeBudget(const toolhttp::Request& request, double scrapeSeconds) {
    const auto value = request.header(scrapeTimeoutHeader);
    if (!value) return scrapeSeconds;
    const std::string text(*value);
    double header = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), header);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(header) || header <= 0)
        return scrapeSeconds;
    constexpr double marginSeconds = 0.25;
    constexpr double shortestSeconds = 0.01;
    return std::clamp(header - std::min(marginSeconds, header / 2), shortestSeconds, scrapeSeconds);
}

// "A.B.C.D:PORT", the port 0 to 65535 (0 takes a free one).
void parseListen(const std::string& text, MetricsOptions& options) {
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos && parseDottedQuad(text.substr(0, colon))) {
        if (const auto port = parseNumber(text.substr(colon + 1)); port && *port <= 65535) {
            options.listenHost = text.substr(0, colon);
            options.listenPort = static_cast<int>(*port);
            return;
        }
    }
    throw UsageError("--listen: '" + text + "' is not A.B.C.D:PORT with PORT 0 to 65535, such as " + defaultListen);
}

// Scrapes answered at once; more wait their turn, while the event loop
// goes on reading and refusing requests.
constexpr std::size_t scrapeThreads = 8;

toolhttp::Response refusal(int status, const std::string& why) {
    return toolhttp::Response{status, textType, toolhttp::printable(why) + "\n"};
}

toolhttp::Response answer(MetricsService& service, const MetricsOptions& options, const toolhttp::Request& request) {
    // On loopback, a web page that made its name resolve to 127.0.0.1
    // could read the boards through its visitor's browser: as boardsim
    // does, only a loopback Host is taken. Elsewhere Prometheus may
    // name the host by address or by name.
    const auto host = request.header("Host");
    if (isLoopback(options.listenHost) && host && !toolhttp::isLoopbackHost(*host, request.port))
        return refusal(403, "Host '" + std::string(*host) + "' is refused: on " + options.listenHost +
                                " requests name 127.0.0.1 or localhost");
    if (request.method != "GET" && request.method != "HEAD") {
        toolhttp::Response response = refusal(405, request.method + " is not for " + request.path + "; it takes GET");
        response.headers.emplace_back("Allow", "GET, HEAD");
        return response;
    }
    if (request.path == "/metrics")
        return toolhttp::Response{200, exposition,
                                  service.scrape(request.arrived, scrapeBudget(request, options.scrapeSeconds))};
    if (request.path == "/")
        return toolhttp::Response{200, textType, "boardctl metrics: the boards' readings are at /metrics\n"};
    return refusal(404, "no such page: " + request.path + " (the readings are at /metrics)");
}

int serveMetrics(Fleet& fleet, const MetricsOptions& options) {
    // The stop signals are taken by sigwait below; every thread started from
    // here on inherits the blocked mask, so no handler runs anywhere.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    if (!isLoopback(options.listenHost))
        std::cerr << "boardctl: warning: listening on " << options.listenHost
                  << " lets anyone who can reach it read the boards\n";
    MetricsService service(fleet, options);
    std::unique_ptr<toolhttp::Server> server;
    try {
        // Beast on an event loop of its own; scrapes wait for the boards, so
        // they are answered on a few threads beside it.
        server = std::make_unique<toolhttp::Server>(
            options.listenHost, static_cast<std::uint16_t>(options.listenPort),
            [&](const toolhttp::Request& request) { return answer(service, options, request); }, refusal,
            toolhttp::Limits{.handlerThreads = scrapeThreads});
    } catch (const std::system_error& error) {
        // The server sets no SO_REUSEPORT, with which a second metrics on a
        // port in use would start without error and take half the scrapes.
        if (error.code().value() == EADDRINUSE)
            throw std::runtime_error("port " + std::to_string(options.listenPort) + " on " + options.listenHost +
                                     " is already in use");
        throw std::runtime_error("cannot listen on " + options.listenHost + ":" + std::to_string(options.listenPort) +
                                 ": " + std::strerror(error.code().value()));
    }
    const std::uint16_t port = server->port();
    std::cout << "boardctl: serving the readings of " << fleet.size() << (fleet.size() == 1 ? " board" : " boards")
              << " at http://" << options.listenHost << ":" << port << "/metrics (Ctrl-C stops)" << std::endl;

    int received = 0;
    ::sigwait(&stopSignals, &received);
    server->stop();
    return 0;
}

}  // namespace

void addMetricsCommand(CLI::App& app, CommandSet& commands) {
    auto options = std::make_shared<MetricsOptions>();
    CLI::App* metrics = app.add_subcommand(
        "metrics", "Serve the boards' readings for Prometheus over HTTP, read from every board when scraped");
    metrics
        ->add_option_function<std::string>(
            "--listen", [options](const std::string& text) { parseListen(text, *options); },
            std::string("address and port to listen on (default ") + defaultListen +
                "; port 0 takes a free one). Any address but loopback lets anyone who reaches it read the boards.")
        ->type_name("A.B.C.D:PORT");
    metrics
        ->add_option_function<std::string>(
            "--scrape-timeout",
            [options](const std::string& text) {
                options->scrapeSeconds = secondsArgument("--scrape-timeout", text, 0.01, 60);
            },
            "answer a scrape within DURATION (10ms to 60s, default 2s; a bare number is seconds), or within the "
            "time-out that Prometheus sends "
            "less a margin when that is smaller; a board that has not answered by then is reported failed while "
            "its read goes on")
        ->type_name("DURATION");
    addBank(*metrics, options->bank);
    commands.addForFleet(metrics, [options](Fleet& fleet, bool) { return serveMetrics(fleet, *options); });
}

}  // namespace boardctl
