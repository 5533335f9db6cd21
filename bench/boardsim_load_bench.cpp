// boardsim under load, each scenario run once on a fresh in-process
// simulator: the memory that clients which never read can make it hold,
// how many frames a client that pipelines its frames gets answered, and a
// client's latency while other boards keep saving their EEPROMs.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "boardlink.h"
#include "boardsim/frame_assembler.h"
#include "boardsim/simulator.h"
#include "test_sockets.h"

namespace {

using namespace std::chrono_literals;
using namespace boardsim;

constexpr std::uint16_t latencyLink = 2;
constexpr auto readPeriod = std::chrono::milliseconds(1);

namespace net = boardtest::net;

double residentMebibytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// A frame that the board answers with one byte: an I2C write packet of one
// byte to the device at 0xA0.
std::vector<std::uint8_t> i2cWriteFrames(std::size_t count) {
    std::vector<std::uint8_t> frames(commandFrameSize * count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::span frame(frames.data() + i * commandFrameSize, commandFrameSize);
        frame[frameOffset::command] = commandByte::i2c;
        frame[frameOffset::i2cMarker] = i2cPacketMarker;
        frame[frameOffset::i2cDirection] = i2cDirection::write;
        frame[frameOffset::i2cCount] = 1;
        frame[frameOffset::i2cFirstPacketFlag] = 1;
        frame[frameOffset::i2cLastPacketFlag] = 1;
        frame[frameOffset::i2cCountAgain] = 1;
        frame[frameOffset::i2cDeviceAddress] = 0xA0;
    }
    return frames;
}

std::vector<std::uint8_t> registerFrame(std::uint16_t number, std::optional<std::uint16_t> value) {
    std::vector<std::uint8_t> frame(commandFrameSize, 0);
    frame[frameOffset::command] = commandByte::registerAccess;
    putWord(frame, frameOffset::registerAddress, encodeRegisterAddress({number, 0, value.has_value()}));
    if (value) putWord(frame, frameOffset::registerValue, *value);
    return frame;
}

// Clients that send small-reply frames as fast as boardsim takes them and
// never read, until boardsim drops them. Reports how far boardsim's memory
// grew while they were connected, and what it still held a second after.
void neverReadingClients(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    double peakGrowth = 0.0;
    double heldAfter = 0.0;
    std::uint64_t dropped = 0;
    std::uint64_t framesTaken = 0;
    for (auto _ : state) {
        boardsim::Simulator sim({.boards = 1});
        const double before = residentMebibytes();
        std::atomic<std::size_t> running{clients};
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < clients; ++i) {
            threads.emplace_back([&] {
                const std::vector<std::uint8_t> frames = i2cWriteFrames(256);
                // A receive buffer fixed small: left to itself, the system lets a
                // client that never reads take in some 32 MB of replies before
                // boardsim has to hold any.
                const int socket = net::connectToLoopback(sim.port(0), 4096);
                const auto deadline = bench::Clock::now() + 120s;
                while (socket >= 0 && bench::Clock::now() < deadline) {
                    pollfd writable{socket, POLLOUT, 0};
                    if (::poll(&writable, 1, 100) <= 0) continue;
                    if (net::sendWithoutWaiting(socket, frames.data(), frames.size()) < 0) break;  // dropped
                }
                if (socket >= 0) net::closeSocket(socket);
                --running;
            });
        }
        while (running > 0) {
            peakGrowth = std::max(peakGrowth, residentMebibytes() - before);
            std::this_thread::sleep_for(20ms);
        }
        for (std::thread& thread : threads) thread.join();
        std::this_thread::sleep_for(1s);
        heldAfter = residentMebibytes() - before;
        dropped = sim.counters(0).connectionsDropped;
        framesTaken = sim.counters(0).framesReceived;
    }
    state.counters["clients"] = static_cast<double>(clients);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["frames"] = static_cast<double>(framesTaken);
    state.counters["peak_growth_MiB"] = peakGrowth;
    state.counters["held_after_MiB"] = heldAfter;
}

// A client that sends register reads back to back without waiting, on one
// thread, and reads every reply on another. Reports how many frames were
// answered before the budget ran out or boardsim dropped the client.
void pipelinedClient(benchmark::State& state) {
    const auto budget = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t answered = 0;
    bool wasDropped = false;
    double seconds = 0.0;
    for (auto _ : state) {
        boardsim::Simulator sim({.boards = 1});
        const int socket = net::connectToLoopback(sim.port(0));
        if (socket < 0) return bench::failWithErrno(state, "connect to boardsim");
        std::vector<std::uint8_t> frames;
        const std::vector<std::uint8_t> frame = registerFrame(2, std::nullopt);
        for (int i = 0; i < 64; ++i) frames.insert(frames.end(), frame.begin(), frame.end());
        const auto start = bench::Clock::now();
        std::thread sender([&] {
            for (std::uint64_t sent = 0; sent < budget; sent += 64)
                if (!net::sendAll(socket, frames.data(), frames.size())) return;
        });
        std::vector<std::uint8_t> replies(65536);
        std::uint64_t bytes = 0;
        while (bytes < budget * 3) {
            const long n = net::receiveSome(socket, replies.data(), replies.size());
            if (n <= 0) break;
            bytes += static_cast<std::uint64_t>(n);
        }
        seconds = bench::secondsSince(start);
        ::shutdown(socket, SHUT_RDWR);
        sender.join();
        net::closeSocket(socket);
        answered = bytes / 3;
        wasDropped = sim.counters(0).connectionsDropped > 0;
    }
    state.counters["frames_answered"] = static_cast<double>(answered);
    state.counters["dropped"] = wasDropped ? 1.0 : 0.0;
    state.counters["frames/s"] = static_cast<double>(answered) / seconds;
}

// Counts the EEPROM files that boardsim puts in place (a save renames a
// temporary file over the board's file).
class SaveCounter {
public:
    explicit SaveCounter(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
        thread_ = std::thread([this] {
            alignas(inotify_event) char buffer[65536];
            while (!stop_) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0) continue;
                ssize_t n = ::read(fd_, buffer, sizeof buffer);
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (std::string_view(event->name).ends_with(".eeprom")) ++saves_;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        });
    }
    ~SaveCounter() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint64_t saves() const { return saves_; }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> saves_{0};
    std::thread thread_;
};

// 199 boards whose EEPROM bytes a writer keeps changing, and one client of
// the library reading a register of board 0 every millisecond. With argument 1
// the boards keep their EEPROMs in files (saved 200 ms after a change), with
// 0 they keep them in memory only. Reports the client's latencies.
void latencyWhileBoardsSaveEeproms(benchmark::State& state) {
    constexpr std::size_t writtenBoards = 199;
    const bool onDisk = state.range(0) != 0;
    std::vector<double> latencies;
    double savesPerSecond = 0.0;
    for (auto _ : state) {
        std::string pattern = (std::filesystem::temp_directory_path() / "boardsim-load-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return bench::failWithErrno(state, "mkdtemp");
        const std::filesystem::path dir = pattern;
        {
            boardsim::SimulatorConfig config{.boards = writtenBoards + 1};
            if (onDisk) config.eepromDir = dir;
            boardsim::Simulator sim(config);
            SaveCounter saves(dir);
            std::vector<int> writers;
            for (std::size_t board = 1; board <= writtenBoards; ++board)
                writers.push_back(net::connectToLoopback(sim.port(board)));
            std::atomic<bool> writing{true};
            std::thread writer([&] {
                std::uint8_t reply[registerReplySize];
                for (std::uint16_t round = 0; writing; ++round) {
                    const std::vector<std::uint8_t> frame = registerFrame(11, static_cast<std::uint16_t>(round & 0xFF));
                    for (const int socket : writers) {
                        if (!net::sendAll(socket, frame.data(), frame.size()) ||
                            !net::receiveAll(socket, reply, sizeof reply))
                            return;
                    }
                }
            });
            if (!bench::connectLink(state, latencyLink, sim.port(0))) {
                writing = false;
                writer.join();
                return;
            }
            std::this_thread::sleep_for(500ms);  // every board has a save due
            const std::uint64_t savesBefore = saves.saves();
            const auto start = bench::Clock::now();
            // Reads go out on a fixed schedule, and each counts from the time
            // it was due: a stall of the event loop delays every read that
            // falls due during it, as it would a test application's.
            std::uint16_t value = 0;
            for (auto due = start; due < start + 5s; due += readPeriod) {
                std::this_thread::sleep_until(due);
                if (!GetPort(latencyLink, 0, &value)) {
                    bench::failWithErrno(state, "GetPort");
                    break;
                }
                latencies.push_back(bench::secondsSince(due) * 1e3);
            }
            savesPerSecond = static_cast<double>(saves.saves() - savesBefore) / bench::secondsSince(start);
            writing = false;
            writer.join();
            for (const int socket : writers) net::closeSocket(socket);
            Disconnect(latencyLink);
            bench::forgetLink(latencyLink);
        }
        std::filesystem::remove_all(dir);
    }
    if (state.error_occurred() || latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double fraction) {
        return latencies[std::min(latencies.size() - 1,
                                  static_cast<std::size_t>(fraction * static_cast<double>(latencies.size())))];
    };
    state.counters["reads"] = static_cast<double>(latencies.size());
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = latencies.back();
    state.counters["saves/s"] = savesPerSecond;
    state.counters["saved_MiB/s"] = savesPerSecond * 65536 / (1 << 20);
}

}  // namespace

BENCHMARK(neverReadingClients)
    ->Name("load/24_never_reading_clients")
    ->Arg(24)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(pipelinedClient)
    ->Name("load/pipelined_client_2000000_frames")
    ->Arg(2'000'000)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(latencyWhileBoardsSaveEeproms)
    ->Name("load/latency_while_199_boards_change_eeproms_in_memory")
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(latencyWhileBoardsSaveEeproms)
    ->Name("load/latency_while_199_boards_change_eeproms_in_files")
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
