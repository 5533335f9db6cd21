// Runs the benchmarks, then prints a summary of the figures that matter
// (ratios, per-call costs, allocations) as Markdown tables. Exits non-zero
// when any benchmark failed or none ran, so a run that could not reach its
// boards never passes for a result.
#include <benchmark/benchmark.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

// Hands every report to the display reporter and keeps, per benchmark, the
// run that stands for it: the median over repetitions, or the only run.
class CapturingReporter : public benchmark::BenchmarkReporter {
public:
    explicit CapturingReporter(benchmark::BenchmarkReporter* shown) : shown_(shown) {}

    bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }

    // The library reports a benchmark's repetitions before their aggregates. With five
    // repetitions, each run overwrites the one before, the mean is ignored, and the median then
    // replaces the fifth; after that no plain run can take its place. A benchmark that runs once
    // keeps its single run.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) ++failures_;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // The bare name, without the suffixes for iterations, repetitions or timing, so that
            // all repetitions and their median share one key.
            const std::string name = run.run_name.function_name;
            if (median || (run.run_type == Run::RT_Iteration && !hasMedian_[name])) {
                // Has to come before the assignment below, which creates the entry; this way a
                // name is listed once, at its first report.
                if (results_.find(name) == results_.end()) order_.push_back(name);
                results_[name] = run;
                hasMedian_[name] = hasMedian_[name] || median;
            }
        }
        shown_->ReportRuns(runs);
    }

    void Finalize() override { shown_->Finalize(); }

    int failures() const { return failures_; }
    std::size_t resultCount() const { return results_.size(); }

    void printSummary(std::FILE* out) const {
        printMachine(out);
        printComparisons(out);
        printCosts(out, "cost/", "Cost per call");
        printCosts(out, "survey/", "Every exported function");
        printLinks(out);
        printThreads(out);
        printFleet(out);
        printLoad(out);
    }

private:
    // A missing counter reads as 0, so a misspelt name prints zero instead of failing. Where
    // absent and zero must differ, ask hasCounter first.
    static double counter(const Run& run, const char* name) {
        const auto found = run.counters.find(name);
        return found == run.counters.end() ? 0.0 : found->second.value;
    }
    static bool hasCounter(const Run& run, const char* name) { return run.counters.count(name) != 0; }
    static bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

    template <typename Row>
    void forEach(const std::string& prefix, Row row) const {
        // Follows order_, not the map, so rows come in the order of first report instead of
        // alphabetically. The row gets the name without its prefix:
        // "compare/register_read/boardsim" arrives as "register_read/boardsim".
        for (const std::string& name : order_) {
            const Run& run = results_.at(name);
            if (startsWith(name, prefix) && !run.error_occurred) row(name.substr(prefix.size()), run);
        }
    }

    void printComparisons(std::FILE* out) const {
        std::fprintf(out, "\n### Side by side (median of repetitions)\n\n");
        std::fprintf(out,
                     "| comparison | A vs B | A per s | B per s | ratio A/B | goal |\n|---|---|---:|---:|---:|---:|\n");
        forEach("compare/", [out](const std::string& name, const Run& run) {
            // A goal of 0, set or missing, leaves the cell blank. Otherwise to_string gives six
            // decimals and four characters are kept: 0.97 becomes "0.970000" and prints as ">=
            // 0.97".
            const double goal = counter(run, "goal");
            std::fprintf(out, "| %s | %s | %.0f | %.0f | %.3f | %s |\n", name.c_str(), run.report_label.c_str(),
                         counter(run, "a/s"), counter(run, "b/s"), counter(run, "ratio"),
                         goal > 0 ? (">= " + std::to_string(goal).substr(0, 4)).c_str() : "");
        });
    }

    void printCosts(std::FILE* out, const std::string& prefix, const char* title) const {
        std::fprintf(out, "\n### %s\n\n", title);
        std::fprintf(out,
                     "| call | time per call | frames | sends | receives | heap allocations |\n"
                     "|---|---:|---:|---:|---:|---:|\n");
        forEach(prefix, [out](const std::string& name, const Run& run) {
            // The accumulated time covers all iterations, so 0.5 s over 100,000 of them is 5 us
            // each. forEach has already dropped failed runs, which may have no iterations to
            // divide by.
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            std::fprintf(out, "| %s | %s | %.2f | %.2f | %.2f | %.2f |\n", name.c_str(), duration(seconds).c_str(),
                         counter(run, "frames/call"), counter(run, "sends/call"), counter(run, "recvs/call"),
                         counter(run, "allocs/call"));
        });
        if (!bench::countsMalloc()) std::fprintf(out, "\n(this build counts operator new only, not malloc)\n");
    }

    // The 1024-link figures: connecting them all, and the sweep (a comparison).
    void printLinks(std::FILE* out) const {
        bool any = false;
        // Whichever of the two passes below finds a run first writes the heading, and only once;
        // if neither does, the section is left out. Capturing any by reference is what lets both
        // passes share it.
        const auto header = [out, &any] {
            if (!any) std::fprintf(out, "\n### 1024 links to boardsim serving 1024 boards\n\n");
            any = true;
        };
        forEach("links/connect_all", [out, &header](const std::string&, const Run& run) {
            header();
            std::fprintf(out, "- Connect on every link: %.1f ms for all 1024 (%.1f us per Connect)\n",
                         counter(run, "ms_all"), counter(run, "us/connect"));
        });
        forEach("compare/", [out, &header](const std::string&, const Run& run) {
            // sweep_ms marks the sweep among the comparisons; one without it has just its row in
            // the side by side table.
            if (!hasCounter(run, "sweep_ms")) return;
            header();
            // Side A is the sweep, so its rate gives the time per read: at 50,000 reads per
            // second, 1e6 / 50,000 is 20 us, and the 1024 reads of a sweep take about 20.5 ms.
            std::fprintf(out,
                         "- One register read on each link in turn: %.1f ms per sweep of 1024 (%.1f us per read, "
                         "%.2f frames per read), %.3f times the rate of reads on one link\n",
                         counter(run, "sweep_ms"), 1e6 / counter(run, "a/s"), counter(run, "frames/read"),
                         counter(run, "ratio"));
        });
    }

    // Threads on links of their own, and the sweep of slow boards.
    void printThreads(std::FILE* out) const {
        // The table head goes out with the first row, so without such runs there is no table.
        bool any = false;
        forEach("threads/register_read", [out, &any](const std::string&, const Run& run) {
            if (!any)
                std::fprintf(out,
                             "\n### Threads, each on its own link\n\n"
                             "| threads | reads per s, all together | one thread alone | speedup | goal |\n"
                             "|---:|---:|---:|---:|---:|\n");
            any = true;
            const double goal = counter(run, "goal");
            std::fprintf(out, "| %.0f | %.0f | %.0f | %.2f | %s |\n", counter(run, "threads"), counter(run, "reads/s"),
                         counter(run, "alone/s"), counter(run, "speedup"),
                         goal > 0 ? (">= " + std::to_string(goal).substr(0, 3)).c_str() : "");
        });
        forEach("threads/sweep", [out](const std::string&, const Run& run) {
            std::fprintf(out,
                         "\n- One read on each of 256 boards whose replies take 1 ms: %.1f ms in turn, %.1f ms with 16 "
                         "threads (%.1f times faster), %.1f ms with 64 threads (%.1f times faster; goal 40)\n",
                         counter(run, "sequential_ms"), counter(run, "16_threads_ms"), counter(run, "speedup_16"),
                         counter(run, "64_threads_ms"), counter(run, "speedup_64"));
        });
    }

    // boardctl's rounds over many boards.
    void printFleet(std::FILE* out) const {
        forEach("fleet/monitor_round", [out](const std::string&, const Run& run) {
            // Two kinds of run share this prefix. The ratio counter marks the one with a late
            // board; the other compares job counts. The return below ends only this call of the
            // lambda, so forEach still goes on to the next run.
            if (hasCounter(run, "ratio")) {
                std::fprintf(out,
                             "\n- The healthy boards' round of boardctl monitor over 256 boards at 1 ms a reply, with "
                             "one of them at 800 ms and a deadline of 1 s: %.1f ms, against %.1f ms with no slow "
                             "board (%.2f times; goal at most %.1f); without a deadline the round took %.0f ms\n",
                             counter(run, "one_late_board_ms"), counter(run, "no_late_board_ms"), counter(run, "ratio"),
                             counter(run, "goal_ratio"), counter(run, "no_deadline_ms"));
                return;
            }
            std::fprintf(out,
                         "\n- One round of boardctl monitor over 256 boards whose replies take 1 ms (2,304 reads): "
                         "%.1f ms with --jobs 1, %.1f ms with --jobs 64 (%.1f times faster; goal under %.0f ms)\n",
                         counter(run, "jobs_1_ms"), counter(run, "jobs_64_ms"), counter(run, "speedup"),
                         counter(run, "goal_ms"));
        });
    }

    // boardsim under load: each scenario's figures as it reported them.
    void printLoad(std::FILE* out) const {
        bool any = false;
        forEach("load/", [out, &any](const std::string& name, const Run& run) {
            if (!any)
                std::fprintf(out, "\n### boardsim under load (one run each)\n\n| scenario | figures |\n|---|---|\n");
            any = true;
            std::string figures;
            // The counters are a sorted map, so the figures come in alphabetical order, whatever
            // order the scenario set them in. Inside this loop the name counter hides the class's
            // method.
            for (const auto& [counter, value] : run.counters) {
                char text[64];
                // Four significant digits, so 2,000,000 prints as 2e+06. snprintf cuts a figure
                // longer than 63 characters short.
                std::snprintf(text, sizeof text, "%s%s %.4g", figures.empty() ? "" : ", ", counter.c_str(),
                              value.value);
                figures += text;
            }
            std::fprintf(out, "| %s | %s |\n", name.c_str(), figures.c_str());
        });
    }

    static void printMachine(std::FILE* out) {
        utsname system{};
        ::uname(&system);
        std::fprintf(out, "Machine: %u logical CPUs, %s, Linux %s\n", std::thread::hardware_concurrency(),
                     cpuModel().c_str(), system.release);
    }

    static std::string cpuModel() {
        std::ifstream cpuinfo("/proc/cpuinfo");
        std::string line;
        // The first model name found stands for the whole machine. The value starts at colon + 2,
        // past the colon and the space after it. Without that field, or if the file does not open,
        // the loop ends and the fallback is returned.
        while (std::getline(cpuinfo, line)) {
            const auto colon = line.find(':');
            if (line.rfind("model name", 0) == 0 && colon != std::string::npos) return line.substr(colon + 2);
        }
        return "unknown CPU";
    }

    static std::string duration(double seconds) {
        char text[32];
        if (seconds >= 1e-3)
            std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
        else
            std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
        return text;
    }

    benchmark::BenchmarkReporter* shown_;
    std::map<std::string, Run> results_;
    // True once the median is stored; from then on ReportRuns ignores plain runs of that name.
    std::map<std::string, bool> hasMedian_;
    std::vector<std::string> order_;
    int failures_ = 0;
};

// Takes --summary_out=PATH out of the arguments: the summary also goes there.
std::string takeSummaryPath(int& argc, char** argv) {
    const char* const flag = "--summary_out=";
    std::string path;
    // Slot 0, the program name, stays. With "--summary_out=out.md --benchmark_filter=cost", the
    // first argument sets path, the second moves down to slot 1, and argc drops from 3 to 2. If
    // the flag is repeated, the last one wins.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
            path = argv[i] + std::strlen(flag);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::countingWorks()) {
        std::fprintf(stderr, "the allocation and socket call counters do not count: no figure would be true\n");
        return 1;
    }
    // Has to happen before the first benchmark starts boardsim, which is refused when the soft
    // limit is too low for 1024 links.
    bench::raiseOpenFileLimit();
    // Has to come before the argument check below, which would reject --summary_out as unknown and
    // exit with 2.
    const std::string summaryPath = takeSummaryPath(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    // Created after Initialize, so that it follows the --benchmark_format given on the command
    // line.
    CapturingReporter reporter(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Failed runs are stored too, so zero means that nothing was reported, for example because a
    // filter matched no benchmark.
    if (reporter.resultCount() == 0) {
        std::fprintf(stderr, "no benchmark ran\n");
        return 1;
    }
    std::printf("\n");
    reporter.printSummary(stdout);
    if (!summaryPath.empty()) {
        std::FILE* file = std::fopen(summaryPath.c_str(), "w");
        // The summary is already on stdout by now, so a path that cannot be opened costs only the
        // copy, though the exit code still shows it.
        if (file == nullptr) {
            std::perror(summaryPath.c_str());
            return 1;
        }
        reporter.printSummary(file);
        std::fclose(file);
    }
    // Looks at both the runs reported with an error and the flag that bench::fail sets. The
    // summary comes first, so the figures of the other benchmarks are still shown.
    if (reporter.failures() > 0 || bench::anyFailure()) {
        std::fprintf(stderr, "\n%d benchmark(s) failed: see the errors above\n", reporter.failures());
        return 1;
    }
    return 0;
}
