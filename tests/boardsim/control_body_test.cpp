// Bodies that the control endpoint must refuse in its own words, within
// bounded memory, and never as its own failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

}  // namespace
