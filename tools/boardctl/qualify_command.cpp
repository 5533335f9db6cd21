// qualify: a plan of supply, margin and noise steps over a board or a rack,
// a verdict per board and step, and the reports (JUnit XML, JSON, HTML).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include "commands.h"
#include "qualify_run.h"

extern char** environ;

namespace boardctl {
namespace {

// An empty report path means that the report is not wanted; the plan is a required option.
struct QualifyOptions {
    std::string plan;
    std::string junit;
    std::string jsonReport;
    std::string html;
};

// Set by SIGINT or SIGTERM: every board ends its sequence and puts its supply back.
std::atomic<bool> stopRequested{false};
volatile std::sig_atomic_t stopSignal = 0;
// A signal handler may touch an atomic only if it is lock-free: a lock could already be held by
// the thread it interrupts.
static_assert(std::atomic<bool>::is_always_lock_free);

// Says at once that the supplies are being put back: a board that has
// stopped answering can hold that up for its time limits.
void requestStop(int signal) {
    // The number is stored before the flag, so that code which sees the flag set finds the signal
    // that set it.
    stopSignal = signal;
    stopRequested = true;
    static constexpr char note[] = "boardctl: stopping: putting every supply back; a second signal ends it at once\n";
    // write may be called from a signal handler, unlike printf or std::cerr. The result is kept in
    // a variable only to quiet the unused-result warning.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, note, sizeof note - 1);
}

// The handlers for the run only. Each resets itself as it runs, so that a
// second signal ends boardctl at once, leaving the supplies as they are.
class StopSignals {
public:
    StopSignals() {
        // Cleared before the handlers go in, so that a signal arriving right after them is not
        // wiped out.
        stopRequested = false;
        struct sigaction action {};
        action.sa_handler = requestStop;
        sigemptyset(&action.sa_mask);
        // SA_RESTART is not set, so a blocking call that the signal interrupts may fail with EINTR
        // and not resume.
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
    }
    ~StopSignals() {
        // This sets the default action, not whatever handler was there before the run.
        for (const int signal : {SIGINT, SIGTERM}) std::signal(signal, SIG_DFL);
    }
};

void writeFile(const std::string& path, const std::string& what, const std::function<void(std::ostream&)>& write) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // If the file did not open, the stream is already in a failed state and the test below throws.
    if (out) write(out);
    // Flushed before the test, because a full disk may show only when the buffered bytes are
    // written out.
    out.flush();
    if (!out) throw std::runtime_error("could not write the " + what + " to " + path);
}

// The HTML report comes from the Python package's plots (matplotlib), fed the JSON document.
void writeHtml(const std::string& htmlPath, const std::string& jsonPath) {
    const char* python = std::getenv("BOARDCTL_PYTHON");
    // A variable that is set but empty counts as not set.
    const std::string interpreter = python && *python ? python : "python3";
    std::vector<std::string> words{interpreter, "-m", "boardlink.qualify", "--html", htmlPath, jsonPath};
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must not change from here until the
    // child is started. No shell is involved, so a path with spaces stays one argument.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // Returns an error number directly and does not set errno. The p form looks the interpreter up
    // in PATH.
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("could not start " + interpreter + " for the HTML report");
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the HTML report was not written (" + interpreter + " -m boardlink.qualify failed)");
}

void writeReports(const QualifyOptions& options, const Plan& plan, const std::vector<BoardResult>& results) {
    if (!options.junit.empty())
        writeFile(options.junit, "JUnit report", [&](std::ostream& out) { writeJunit(out, plan, results); });
    std::string jsonPath = options.jsonReport;
    // The HTML report is made from the JSON file, so without --json one is written beside it:
    // r.html gets r.html.json. It is removed at the end, but stays if writeHtml throws.
    const bool temporary = jsonPath.empty() && !options.html.empty();
    if (temporary) jsonPath = options.html + ".json";
    if (!jsonPath.empty())
        writeFile(jsonPath, "JSON report",
                  [&](std::ostream& out) { out << resultsDocument(plan, results).dump(1) << '\n'; });
    if (options.html.empty()) return;
    writeHtml(options.html, jsonPath);
    if (temporary) std::remove(jsonPath.c_str());
}

void printResults(const Fleet& fleet, const std::vector<BoardResult>& results) {
    const BoardColumn column(fleet);
    std::printf("%s  %-20s %-11s %s\n", column.header().c_str(), "step", "verdict", "detail");
    std::size_t passed = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Row i takes its name from board i of the fleet, so the results must be in the fleet's
        // order.
        const std::string cell = column.cell(fleet.board(i));
        for (const StepResult& step : results[i].steps)
            std::printf("%s  %-20s %-11s %s\n", cell.c_str(), step.name.c_str(), verdictName(step.verdict),
                        step.failures.empty() ? "" : step.failures.front().c_str());
        if (!results[i].endFailure.empty()) std::printf("%s  %s\n", cell.c_str(), results[i].endFailure.c_str());
        if (results[i].passed()) ++passed;
    }
    std::printf("%zu of %zu boards passed\n", passed, results.size());
}

int runQualify(const QualifyOptions& options, Fleet& fleet, bool json) {
    const Plan plan = readPlan(options.plan);
    std::mutex progressMutex;
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const StepDone progress = [&](const BoardResult& board, const StepResult& step) {
        if (!terminal) return;
        // Keeps two boards' calls from running at once if they come from different threads.
        const std::lock_guard lock(progressMutex);
        std::fprintf(stderr, "%s %s: %s\n", board.name.empty() ? board.board.c_str() : board.name.c_str(),
                     step.name.c_str(), verdictName(step.verdict));
    };
    std::vector<BoardResult> results;
    {
        // The inner block takes the handlers away as soon as the plan has run. A signal during the
        // printing or the reports then ends boardctl in the ordinary way.
        const StopSignals signals;
        results = runPlan(plan, fleet, stopRequested, progress);
    }
    if (json)
        std::cout << resultsDocument(plan, results).dump() << '\n';
    else
        printResults(fleet, results);
    // The results go out before the reports are written, so that they are seen even when a report
    // fails and throws.
    std::cout.flush();
    writeReports(options, plan, results);
    // The shell's convention for a death by signal: SIGINT, 2, gives 130 and SIGTERM, 15, gives
    // 143. It is tested first, so a stopped run returns this whatever its verdicts.
    if (stopRequested) return 128 + static_cast<int>(stopSignal);
    for (const BoardResult& result : results)
        if (!result.passed()) return 1;
    return 0;
}

}  // namespace

void addQualifyCommand(CLI::App& app, CommandSet& commands) {
    // Shared, because the parser fills these fields and the callbacks read them after this
    // function has returned. Each lambda holds a copy of the pointer.
    auto options = std::make_shared<QualifyOptions>();
    CLI::App* qualify = app.add_subcommand(
        "qualify", "run a qualification plan (supply, margins, noise) on every board and give a verdict per step");
    qualify->add_option("--plan", options->plan, "the plan, a TOML file (docs/qualify-plan.toml)")
        ->required()
        ->type_name("FILE");
    qualify->add_option("--junit", options->junit, "write a JUnit XML report: a test case per board and step")
        ->type_name("FILE");
    qualify
        ->add_option(
            "--json", options->jsonReport,
            "write every sample as a JSON document (the global --json, before qualify, prints the results as JSON)")
        ->type_name("FILE");
    qualify->add_option("--html", options->html, "write an HTML report, a section per module (needs matplotlib)")
        ->type_name("FILE");
    Command& command =
        commands.addForFleet(qualify, [options](Fleet& fleet, bool json) { return runQualify(*options, fleet, json); });
    // The plan read here is dropped, so only an exception from readPlan has an effect; runQualify
    // reads the file again.
    command.check = [options](const Fleet&) { readPlan(options->plan); };
}

}  // namespace boardctl
