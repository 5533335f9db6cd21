// What Connect and the trace cost against their baselines, side by side on
// the minimal board: Connect+Disconnect against a plain socket, connect and
// close; register reads with the trace to a file against reads without it.
// The trace is read from the environment once per library, so the traced
// reads go through a second copy of the library (TracedLibrary).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "boardlink.h"

namespace bench {

namespace {

constexpr std::uint16_t connectedLink = 901;
constexpr std::uint16_t plainLink = 0;

// A board's listening socket that only accepts and closes, on a port below
// the system's local port range, as real boards' fixed ports are: Connect
// checks for a connection to itself only for a port inside that range.
class AcceptingPort {
public:
    AcceptingPort() {
        unsigned first = 32768;
        if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
            unsigned last = 0;
            if (std::fscanf(range, "%u %u", &first, &last) != 2) first = 32768;
            std::fclose(range);
        }
        for (unsigned port = first - 1; port > 1024 && listener_ < 0; --port) {
            const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
            sockaddr_in own{};
            own.sin_family = AF_INET;
            own.sin_port = htons(static_cast<std::uint16_t>(port));
            own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(socket, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0 &&
                ::listen(socket, SOMAXCONN) == 0) {
                listener_ = socket;
                port_ = static_cast<std::uint16_t>(port);
            } else {
                ::close(socket);
            }
        }
        if (listener_ >= 0) thread_ = std::thread([this] { acceptAll(); });
    }
    ~AcceptingPort() {
        if (listener_ < 0) return;
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
        thread_.join();
        ::close(listener_);
    }
    AcceptingPort(const AcceptingPort&) = delete;
    AcceptingPort& operator=(const AcceptingPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void acceptAll() {
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) ::close(connection);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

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

bool connectAndDisconnect(std::uint16_t port) {
    return Connect(connectedLink, "127.0.0.1", port) && Disconnect(connectedLink);
}

// A board on a port outside the local port range, as real boards are.
void connectVsRaw(benchmark::State& state) {
    static AcceptingPort board;
    if (board.port() == 0) return fail(state, "no free port below the local port range");
    const std::uint16_t port = board.port();
    compareSideBySide(
        state, "Connect+Disconnect vs socket+connect+close", [port] { return connectAndDisconnect(port); },
        [port] { return rawConnectAndClose(port); }, 1 / 1.06);
}

// The minimal board's port, which the system chose from the local port
// range: Connect also asks for its own end, to refuse a connection to itself.
void connectInRangeVsRaw(benchmark::State& state) {
    MinimalBoard* board = minimalBoard(state);
    if (board == nullptr) return;
    const std::uint16_t port = board->port();
    compareSideBySide(
        state, "Connect+Disconnect vs socket+connect+close, port in the local range",
        [port] { return connectAndDisconnect(port); }, [port] { return rawConnectAndClose(port); }, 0.0);
}

// A sanitizer's runtime must be the first library of every namespace, which
// a second one cannot arrange: there the trace is not compared.
#if !defined(BOARDLINK_BENCH_SANITIZED)
// A second copy of the library, loaded in a namespace of its own (dlmopen),
// so that its settings are its own: it reads them with BOARDLINK_TRACE set
// to a file, while the copy that the binary links reads them without.
// Both then read registers side by side in this one process.
class TracedLibrary {
public:
    explicit TracedLibrary(const std::string& tracePath) {
        Dl_info linked{};
        if (::dladdr(reinterpret_cast<void*>(&GetAPIRev), &linked) == 0 || linked.dli_fname == nullptr) return;
        handle_ = ::dlmopen(LM_ID_NEWLM, linked.dli_fname, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return;
        connect_ = reinterpret_cast<decltype(&Connect)>(::dlsym(handle_, "Connect"));
        disconnect_ = reinterpret_cast<decltype(&Disconnect)>(::dlsym(handle_, "Disconnect"));
        access_ = reinterpret_cast<decltype(&AccessBoardRegister)>(::dlsym(handle_, "AccessBoardRegister"));
        path_ = tracePath;
    }
    ~TracedLibrary() {
        if (connected_) disconnect_(0);
        if (handle_ != nullptr) ::dlclose(handle_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TracedLibrary(const TracedLibrary&) = delete;
    TracedLibrary& operator=(const TracedLibrary&) = delete;

    // The first call reads the settings, with the trace set only meanwhile.
    bool connect(std::uint16_t port) {
        if (access_ == nullptr || connect_ == nullptr || disconnect_ == nullptr) return false;
        ::setenv("BOARDLINK_TRACE", path_.c_str(), 1);
        connected_ = connect_(0, "127.0.0.1", port);
        ::unsetenv("BOARDLINK_TRACE");
        return connected_;
    }
    bool connected() const { return connected_; }
    bool read(std::uint16_t& value) { return access_(0, 0, 0, 2, &value); }

private:
    void* handle_ = nullptr;
    decltype(&Connect) connect_ = nullptr;
    decltype(&Disconnect) disconnect_ = nullptr;
    decltype(&AccessBoardRegister) access_ = nullptr;
    std::string path_;
    bool connected_ = false;
};

std::string traceFilePath() {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr ? folder : "/tmp") + "/boardlink-bench-trace-" + std::to_string(::getpid()) +
           ".log";
}

void traceVsNone(benchmark::State& state) {
    if (std::getenv("BOARDLINK_TRACE") != nullptr) return fail(state, "BOARDLINK_TRACE is set: nothing to compare");
    MinimalBoard* board = minimalBoard(state);
    if (board == nullptr || !connectLink(state, plainLink, board->port())) return;
    // One copy for the whole run: a process has room for only some sixteen namespaces.
    static TracedLibrary traced(traceFilePath());
    if (!traced.connected() && !traced.connect(board->port()))
        return failWithErrno(state, "the traced copy of the library: Connect");
    std::uint16_t value = 0;
    compareSideBySide(
        state, "trace to a file vs none", [&] { return traced.read(value) && value == MinimalBoard::registerValue; },
        [&] { return AccessBoardRegister(plainLink, 0, 0, 2, &value) && value == MinimalBoard::registerValue; },
        1 / 1.02);
}

#endif

}  // namespace

}  // namespace bench

BENCHMARK(bench::connectVsRaw)->Name("compare/connect_disconnect/board_port_below_local_range")->UseRealTime();
BENCHMARK(bench::connectInRangeVsRaw)
    ->Name("compare/connect_disconnect/minimal_board_port_in_local_range")
    ->UseRealTime();
#if !defined(BOARDLINK_BENCH_SANITIZED)
BENCHMARK(bench::traceVsNone)->Name("compare/register_read/trace_to_a_file_vs_none")->UseRealTime();
#endif
