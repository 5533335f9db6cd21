// Clients that the control endpoint must bear: bodies it refuses in its own
// words, within bounded memory, and never as its own failure; and groups
// of clients that try to keep a new one out.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/control_server.h"
#include "boardsim/simulator.h"
#include "raw_client.h"

namespace {

using namespace std::chrono_literals;

std::string patch(std::uint16_t port, const std::string& body) {
    boardtest::RawClient client(port);
    client.send("PATCH /boards/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    return client.response(10s);
}

// The most this process has held in memory since the mark was cleared, in kB.
long peakKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

struct Body {
    const char* name;
    std::string body;
    std::string answer;
};

TEST(ControlBody, IsRefusedInOurWords) {
    boardsim::Simulator sim;
    boardsim::ControlServer control(sim, 0);
    const Body bodies[] = {
        // Once answered 503 with the parser's text.
        {"a number too large", R"({"temperature": 1e400})",
         R"(HTTP/1.1 400 Bad Request | {"error":"the body holds a number too large for a double"})"},
        {"a value of the wrong kind", R"({"temperature": "hot"})", ""},
        {"deep nesting", R"({"temperature": [[[[[[[[[[1]]]]]]]]]]})",
         R"(HTTP/1.1 400 Bad Request | {"error":"the body nests deeper than 8 levels"})"},
    };
    for (const Body& body : bodies) {
        const std::string answer = patch(control.port(), body.body);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request | {\"error\":")) << body.name << ": " << answer;
        if (!body.answer.empty()) {
            EXPECT_EQ(answer, body.answer + "\n") << body.name;
        }
    }
}

// 1 MiB of '[' once cost 85 MB to refuse.
TEST(ControlBody, DeepNestingIsRefusedWithinBoundedMemory) {
    boardsim::Simulator sim;
    boardsim::ControlServer control(sim, 0);
    const std::string body(1 << 20, '[');
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const long before = peakKilobytes();
    ASSERT_GT(before, 0);
    EXPECT_EQ(patch(control.port(), body),
              "HTTP/1.1 400 Bad Request | {\"error\":\"the body nests deeper than 8 levels\"}\n");
    EXPECT_LT(peakKilobytes() - before, 10 * 1024);
}

// Pollers, slow heads and idle connections all at once, on the loop that
// also serves the boards: a new client is still answered within a second.
TEST(ControlUnderAttack, ANewClientIsAnsweredWithinASecond) {
    boardsim::Simulator sim;
    boardsim::ControlServer control(sim, 0);
    using boardtest::RawClient;
    std::vector<std::unique_ptr<RawClient>> pollers, slow, idle;
    for (int i = 0; i < 48; ++i) pollers.push_back(std::make_unique<RawClient>(control.port()));
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<RawClient>(control.port()));
        slow.back()->send("GET /boards HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // Fewer than the connections kept open, so that none of these is closed.
    for (int i = 0; i < 150; ++i) idle.push_back(std::make_unique<RawClient>(control.port()));
    for (int round = 0; round < 4; ++round) {
        int answered = 0;
        for (auto& poller : pollers) {
            poller->send("GET /boards HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            answered += poller->response(3s).starts_with("HTTP/1.1 200 OK");
        }
        EXPECT_EQ(answered, 48);
        for (auto& client : slow) client->send("X-A: b\r\n");
        const auto start = std::chrono::steady_clock::now();
        RawClient probe(control.port());
        probe.send("GET /boards/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_TRUE(probe.response(3s).starts_with("HTTP/1.1 200 OK"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a new client waited";
        std::this_thread::sleep_for(250ms);
    }
}

}  // namespace
