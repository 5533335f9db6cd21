// Clients that try to keep others out of the HTTP endpoint, each against a
// server on a loop it shares (as boardsim's control endpoint is) and on a
// loop of its own with a pool for its handler (as boardctl metrics is). A
// new client must be answered within a second whatever they do.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_endpoint.h"
#include "raw_client.h"

namespace {

using namespace std::chrono_literals;
using boardtest::RawClient;
using Clock = std::chrono::steady_clock;

const std::string host = "Host: 127.0.0.1\r\n";

toolhttp::Response echo(const toolhttp::Request& request) {
    return {200, "text/plain", request.path + " " + std::to_string(request.body.size())};
}

toolhttp::Response refusal(int status, const std::string& why) { return {status, "text/plain", why + "\n"}; }

// A server on an event loop that the test runs on a thread of its own, so
// that the loop's CPU time can be read.
class OnSharedLoop {
public:
    explicit OnSharedLoop(toolhttp::Limits limits = {})
        : work_(boost::asio::make_work_guard(loop_)),
          server_(loop_, "127.0.0.1", 0, echo, refusal, limits),
          thread_([this] { loop_.run(); }) {}
    ~OnSharedLoop() {
        server_.stop();
        work_.reset();
        thread_.join();
    }
    std::uint16_t port() const { return server_.port(); }
    // The CPU time the loop's thread has used.
    std::chrono::nanoseconds cpuTime() {
        clockid_t clock{};
        timespec used{};
        pthread_getcpuclockid(thread_.native_handle(), &clock);
        clock_gettime(clock, &used);
        return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
    }

private:
    boost::asio::io_context loop_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    toolhttp::Server server_;
    std::thread thread_;
};

class Attacked : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam())
            ownLoop.emplace("127.0.0.1", 0, echo, refusal, toolhttp::Limits{.handlerThreads = 4});
        else
            sharedLoop.emplace();
    }
    std::uint16_t port() const { return ownLoop ? ownLoop->port() : sharedLoop->port(); }

    // A new client's GET, answered within a second.
    void probe() {
        const auto start = Clock::now();
        RawClient client(port());
        client.send("GET /probe HTTP/1.1\r\n" + host + "\r\n");
        EXPECT_EQ(client.response(3s), "HTTP/1.1 200 OK | /probe 0");
        EXPECT_LT(Clock::now() - start, 1s) << "a new client waited";
    }

    // Probes every quarter second while attack runs, for about a second.
    template <typename Attack>
    void probeWhile(Attack attack) {
        const auto end = Clock::now() + 1s;
        while (Clock::now() < end) {
            attack();
            probe();
            std::this_thread::sleep_for(250ms);
        }
    }

    std::optional<toolhttp::Server> ownLoop;
    std::optional<OnSharedLoop> sharedLoop;
};

// 32 of these once held every thread of the server's pool for as long as
// they went on.
TEST_P(Attacked, ByKeepAlivePollers) {
    std::vector<std::unique_ptr<RawClient>> pollers;
    for (int i = 0; i < 48; ++i) pollers.push_back(std::make_unique<RawClient>(port()));
    probeWhile([&] {
        for (auto& poller : pollers) {
            poller->send("GET /poll HTTP/1.1\r\n" + host + "\r\n");
            EXPECT_EQ(poller->response(3s), "HTTP/1.1 200 OK | /poll 0");
        }
    });
}

// Each sends a header line now and then and never ends its head.
TEST_P(Attacked, BySlowloris) {
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<RawClient>(port()));
        slow.back()->send("GET /slow HTTP/1.1\r\n" + host);
    }
    probeWhile([&] {
        for (auto& client : slow) client->send("X-A: b\r\n");
    });
}

// More idle connections than the server keeps open: the idlest go.
TEST_P(Attacked, ByIdleConnections) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2048) GTEST_SKIP() << "this user may open only " << files.rlim_cur << " files";
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<RawClient>(port()));
    probeWhile([] {});
}

INSTANTIATE_TEST_SUITE_P(Servers, Attacked, testing::Bool(), [](const testing::TestParamInfo<bool>& shape) {
    return shape.param ? "OnItsOwnLoop" : "OnASharedLoop";
});

std::string chunked(std::size_t bodyBytes, std::size_t chunkBytes) {
    std::string request = "PUT /body HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunkBytes);
    for (std::size_t sent = 0; sent < bodyBytes; sent += chunkBytes)
        request.append(size).append(chunkBytes, 'x').append("\r\n");
    return request + "0\r\n\r\n";
}

// A body read chunk by chunk once cost 22 times the CPU of the same body
// in one chunk, as its buffer was moved up after each chunk: its cost grew
// with the square of its chunks. Four times the chunks cost about four
// times the work, and never sixteen.
TEST(HttpEndpointWork, ABodyCostsItsBytesNotTheSquareOfItsChunks) {
    OnSharedLoop served;
    const auto cost = [&](std::size_t bodyBytes, std::size_t chunkBytes) {
        const std::string request = chunked(bodyBytes, chunkBytes);
        const auto before = served.cpuTime();
        RawClient client(served.port());
        client.send(request);
        EXPECT_EQ(client.response(20s), "HTTP/1.1 200 OK | /body " + std::to_string(bodyBytes));
        return served.cpuTime() - before;
    };
    const auto whole = cost(1 << 20, 1 << 20);
    const auto quarter = cost(1 << 18, 1);
    const auto bytewise = cost(1 << 20, 1);
    std::cout << "1 MiB in one chunk: " << whole.count() / 1000
              << " us; 256 KiB in 1-byte chunks: " << quarter.count() / 1000
              << " us; 1 MiB in 1-byte chunks: " << bytewise.count() / 1000 << " us\n";
    EXPECT_LT(bytewise, 8 * quarter + 20ms);
}

// A body in 1-byte chunks that comes too slowly is cut off at the request's
// time, however much of it is still waiting to be read.
TEST(HttpEndpointWork, ABodyInTinyChunksGetsItsTimeAndNoMore) {
    constexpr auto requestTime = 1s;
    OnSharedLoop served({.requestTime = requestTime});
    RawClient client(served.port());
    const auto start = Clock::now();
    client.send("PUT /body HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n");
    std::string burst;
    for (int i = 0; i < 4096; ++i) burst += "1\r\nx\r\n";
    // 1 MiB in 256 bursts, one every 10 ms: longer than the request may take.
    const auto answer = boardtest::answerWhileSending(client, burst, 10ms, 256);
    EXPECT_EQ(answer.response.substr(0, answer.response.find(" | ")), "HTTP/1.1 408 Request Timeout");
    EXPECT_LT(answer.came - start, requestTime + 500ms);
}

}  // namespace
