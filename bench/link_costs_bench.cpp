// What Connect and the trace cost against their baselines, side by side on
// the minimal board: Connect+Disconnect against a plain socket, connect and
// close; register reads with the trace to a file against reads without it.
// The trace is read from the environment once per process, so those reads
// run in two child processes of this binary (--timed-reads), one with
// BOARDLINK_TRACE and one without, which take turns at blocks of reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "boardlink.h"

extern char** environ;

namespace bench {

namespace {

constexpr std::uint16_t connectedLink = 901;
constexpr int readsPerBlock = 20;

bool rawConnectAndClose(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) return false;
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_port = htons(port);
    board.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&board), sizeof board) == 0;
    ::close(socket);
    return connected;
}

void connectVsRaw(benchmark::State& state) {
    MinimalBoard* board = minimalBoard(state);
    if (board == nullptr) return;
    const std::uint16_t port = board->port();
    compareSideBySide(
        state, "Connect+Disconnect vs socket+connect+close",
        [port] { return Connect(connectedLink, "127.0.0.1", port) && Disconnect(connectedLink); },
        [port] { return rawConnectAndClose(port); }, 1 / 1.06);
}

// A child that reads blocks of registers when told: one byte in on its
// standard input starts a block, the block's seconds go out on its standard output.
struct Reader {
    pid_t pid = -1;
    int commands = -1;
    int results = -1;

    bool start(std::uint16_t port, const char* tracePath) {
        std::vector<std::string> kept;
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (std::strncmp(*variable, "BOARDLINK_", 10) != 0) kept.emplace_back(*variable);
        if (tracePath != nullptr) kept.push_back(std::string("BOARDLINK_TRACE=") + tracePath);
        std::vector<char*> environment;
        for (std::string& variable : kept) environment.push_back(variable.data());
        environment.push_back(nullptr);
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        std::string portText = std::to_string(port);
        char self[] = "/proc/self/exe";
        char flag[] = "--timed-reads";
        char* arguments[] = {self, flag, portText.data(), nullptr};
        const int spawned = ::posix_spawn(&pid, self, &actions, nullptr, arguments, environment.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        commands = toChild[1];
        results = fromChild[0];
        return spawned == 0;
    }
    bool block(double& seconds) {
        const char go = 'g';
        return ::write(commands, &go, 1) == 1 && ::read(results, &seconds, sizeof seconds) == sizeof seconds &&
               seconds > 0;
    }
    ~Reader() {
        if (commands >= 0) ::close(commands);  // the child ends at the end of its input
        if (results >= 0) ::close(results);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

void traceVsNone(benchmark::State& state) {
    MinimalBoard* board = minimalBoard(state);
    if (board == nullptr) return;
    const char* folder = std::getenv("TMPDIR");
    const std::string tracePath = std::string(folder != nullptr ? folder : "/tmp") + "/boardlink-bench-trace-" +
                                  std::to_string(::getpid()) + ".log";
    std::vector<double> traced;
    std::vector<double> plain;
    {
        Reader withTrace;
        Reader without;
        if (!withTrace.start(board->port(), tracePath.c_str()) || !without.start(board->port(), nullptr))
            return failWithErrno(state, "starting the reading processes");
        bool tracedFirst = true;
        for (auto _ : state) {
            double a = 0;
            double b = 0;
            const bool done =
                tracedFirst ? withTrace.block(a) && without.block(b) : without.block(b) && withTrace.block(a);
            if (!done) {
                fail(state, "a reading process failed a read");
                break;
            }
            traced.push_back(a);
            plain.push_back(b);
            tracedFirst = !tracedFirst;
        }
    }
    ::unlink(tracePath.c_str());
    if (state.error_occurred() || traced.empty()) return;
    const double secondsTraced = median(traced);
    const double secondsPlain = median(plain);
    state.SetLabel("trace to a file vs none");
    state.counters["a/s"] = readsPerBlock / secondsTraced;
    state.counters["b/s"] = readsPerBlock / secondsPlain;
    state.counters["ratio"] = secondsPlain / secondsTraced;
    state.counters["goal"] = 1 / 1.02;
}

}  // namespace

int timedReads(const char* portText) {
    const auto port = static_cast<std::uint16_t>(std::atoi(portText));
    if (!Connect(0, "127.0.0.1", port)) return 1;
    char go = 0;
    while (::read(STDIN_FILENO, &go, 1) == 1) {
        const auto start = Clock::now();
        bool allRead = true;
        for (int i = 0; i < readsPerBlock && allRead; ++i) {
            std::uint16_t value = 0;
            allRead = AccessBoardRegister(0, 0, 0, 2, &value) && value == MinimalBoard::registerValue;
        }
        const double seconds = allRead ? secondsSince(start) : -1.0;
        if (::write(STDOUT_FILENO, &seconds, sizeof seconds) != sizeof seconds || !allRead) return 1;
    }
    Disconnect(0);
    return 0;
}

}  // namespace bench

BENCHMARK(bench::connectVsRaw)->Name("compare/connect_disconnect/minimal_board")->UseRealTime();
BENCHMARK(bench::traceVsNone)->Name("compare/register_read/trace_to_a_file_vs_none")->UseRealTime();
