// The HTTP server that the control endpoint and metrics share, against
// clients of our own that send what no well-behaved client would.
#include "http_endpoint.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boardtest::RawClient;

// A server whose handler answers with the path it was asked for and the
// size of the body, and whose refusals are text.
class Served {
public:
    explicit Served(toolhttp::Limits limits = {})
        : server(
              "127.0.0.1", 0, [this](const toolhttp::Request& request) { return answer(request); },
              [](int status, const std::string& why) {
                  return toolhttp::Response{status, "text/plain", toolhttp::printable(why) + "\n"};
              },
              limits) {}

    toolhttp::Server server;
    std::atomic<int> answered{0};

private:
    toolhttp::Response answer(const toolhttp::Request& request) {
        ++answered;
        return {200, "text/plain", toolhttp::printable(request.path) + " " + std::to_string(request.body.size())};
    }
};

std::string repeated(const std::string& text, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i) all += text;
    return all;
}

const std::string host = "Host: 127.0.0.1\r\n";
const std::string framing =
    "HTTP/1.1 400 Bad Request | a request has one Content-Length, or one Transfer-Encoding that ends in chunked\n";
const std::string controlByte = "HTTP/1.1 400 Bad Request | a header's name or value holds a control character\n";

struct Exchange {
    std::string name;
    std::string request;
    std::string response;  // status line and body
};

void PrintTo(const Exchange& exchange, std::ostream* out) { *out << exchange.name; }

class HttpServerAnswers : public testing::TestWithParam<Exchange> {};

// A refusal closes the connection: nothing sent after it is served.
TEST_P(HttpServerAnswers, WithItsOwnStatusAndWhy) {
    Served served;
    RawClient client(served.server.port());
    client.send(GetParam().request);
    EXPECT_EQ(client.response(), GetParam().response);
    if (GetParam().response.starts_with("HTTP/1.1 200")) return;
    const auto start = Clock::now();
    EXPECT_EQ(client.receiveAll(3s), "");
    EXPECT_LT(Clock::now() - start, 3s) << "the connection stayed open";
}

const Exchange exchanges[] = {
    {"ABodyByLength", "PUT /a HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK | /a 3"},
    {"AChunkedBody",
     "PUT /a HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
     "HTTP/1.1 200 OK | /a 5"},
    {"APercentEncodedPath", "GET /b%41c HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK | /bAc 0"},
    // /boards%2F0 once reached the route /boards/0.
    {"AnEscapedSlashIsNoSeparator", "GET /b%2fc%2F HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK | /b%2fc%2F 0"},
    {"InvalidUtf8IsEscaped", "GET /%ff%c3%28/\xe2\x82\xac HTTP/1.1\r\n" + host + "\r\n",
     "HTTP/1.1 200 OK | /\\xff\\xc3(/\xe2\x82\xac 0"},
    {"HttpOneZeroWithoutHost", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK | / 0"},
    {"HttpOneOneWithoutHost", "GET / HTTP/1.1\r\n\r\n",
     "HTTP/1.1 400 Bad Request | an HTTP/1.1 request needs a Host header\n"},
    {"ALengthAboveTheBound", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n",
     "HTTP/1.1 413 Content Too Large | the body is larger than 1048576 bytes\n"},
    {"ChunksAboveTheBound",
     "PUT / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + repeated("80000\r\n", 1) +
         std::string(0x80000, 'x') + "\r\n80001\r\n",
     "HTTP/1.1 413 Content Too Large | the body is larger than 1048576 bytes\n"},
    {"AChunkSizeThatIsNotANumber", "PUT / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
     "HTTP/1.1 400 Bad Request | a chunk is not a hexadecimal size, CRLF, its bytes and CRLF\n"},
    {"ACodingBeforeChunked", "PUT / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     "HTTP/1.1 501 Not Implemented | the only transfer encoding taken is chunked\n"},
    {"AnotherTransferEncoding", "PUT / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", framing},
    {"ChunkedTwice", "PUT / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", framing},
    {"ChunkedThenAnotherCoding", "PUT / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n", framing},
    {"TwoTransferEncodings",
     "PUT / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n",
     framing},
    {"LengthAndChunks", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
     framing},
    // The first length once won, and the rest of the body was served as a second request.
    {"TwoLengthsThatDiffer",
     "PUT / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 20\r\n\r\nabcGET /x HTTP/1.1\r\n\r\n",
     framing},
    // With loopback first and another host second, a change was once carried out.
    {"TwoHosts", "PUT / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n",
     "HTTP/1.1 400 Bad Request | a request has one Host header\n"},
    {"ASpaceInTheTarget", "GET /a b HTTP/1.1\r\n" + host + "\r\n",
     "HTTP/1.1 400 Bad Request | the request line is not METHOD TARGET HTTP/1.1\n"},
    {"ABareCrInAValue", "GET / HTTP/1.1\r\n" + host + "X-A: b\rc\r\n\r\n",
     "HTTP/1.1 400 Bad Request | a line of the request does not end in CRLF\n"},
    {"ANulInAValue", "GET / HTTP/1.1\r\n" + host + std::string("X-A: b\0c\r\n\r\n", 12), controlByte},
    {"AnEscapeInAValue", "GET / HTTP/1.1\r\n" + host + "X-A: \x1b[2J\r\n\r\n", controlByte},
    {"AControlByteInAName", "GET / HTTP/1.1\r\n" + host + "X\x01A: b\r\n\r\n",
     "HTTP/1.1 400 Bad Request | a header line is not NAME: VALUE\n"},
    {"ATabInAValue", "GET / HTTP/1.1\r\n" + host + "X-A: b\tc\r\n\r\n", "HTTP/1.1 200 OK | / 0"},
    {"ManyHeaders", "GET / HTTP/1.1\r\n" + host + repeated("X-A: b\r\n", 64) + "\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large | the request has more than 64 headers\n"},
    {"AHugeHeader", "GET / HTTP/1.1\r\n" + host + "X-A: " + std::string(20000, 'b') + "\r\n\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large | the request line and headers hold more than 16384 bytes\n"},
    // The bound is on the whole head: each of these lines is short.
    {"AHugeHeadOfShortLines",
     "GET / HTTP/1.1\r\n" + host + repeated("X-A: " + std::string(1000, 'b') + "\r\n", 20) + "\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large | the request line and headers hold more than 16384 bytes\n"},
    {"NotHttp", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request | the request line is not METHOD TARGET HTTP/1.1\n"},
    {"AnotherVersion", "GET / HTTP/2.0\r\n" + host + "\r\n",
     "HTTP/1.1 505 HTTP Version Not Supported | only HTTP/1.1 and HTTP/1.0 are served\n"},
    {"AHeaderWithoutAColon", "GET / HTTP/1.1\r\n" + host + "X-A b\r\n\r\n",
     "HTTP/1.1 400 Bad Request | a header line is not NAME: VALUE\n"},
};

INSTANTIATE_TEST_SUITE_P(Requests, HttpServerAnswers, testing::ValuesIn(exchanges),
                         [](const testing::TestParamInfo<Exchange>& test) { return test.param.name; });

// 512 MiB in chunks were once taken whole: the server stops reading past
// the bound, answers, and closes, having read about the bound.
TEST(HttpServer, AChunkedBodyWithoutEndIsCutOffAtTheBound) {
    Served served;
    RawClient client(served.server.port());
    client.send("PUT / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    std::size_t sent = 0;
    while (sent < (64u << 20) && client.send(chunk)) sent += chunk.size();
    EXPECT_LT(sent, 64u << 20);
    const std::string received = client.receiveAll();
    EXPECT_EQ(received.substr(0, received.find("\r\n")), "HTTP/1.1 413 Content Too Large");
    EXPECT_EQ(served.answered, 0);
}

// Four clients that each send a header line now and then, and four that
// keep an idle connection open, once held every thread for 40 s or 5 s.
TEST(HttpServer, SlowAndIdleClientsLeaveOthersServed) {
    Served served;
    std::vector<std::unique_ptr<RawClient>> slow, idle;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawClient>(served.server.port()));
        slow.back()->send("GET /slow HTTP/1.1\r\n" + host);
        idle.push_back(std::make_unique<RawClient>(served.server.port()));
        idle.back()->send("GET /idle HTTP/1.1\r\n" + host + "\r\n");
        EXPECT_EQ(idle.back()->response(), "HTTP/1.1 200 OK | /idle 0");
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& client : slow) client->send("X-A: b\r\n");
        RawClient fifth(served.server.port());
        fifth.send("GET /fifth HTTP/1.1\r\n" + host + "\r\n");
        EXPECT_EQ(fifth.response(2s), "HTTP/1.1 200 OK | /fifth 0");
    }
}

// However it trickles in, a request gets its time and no more; a first
// request's time runs from its connection's acceptance, so a client that
// waits before its first byte gets no more (it once had 16 s, not 10).
TEST(HttpServer, ARequestThatTakesTooLongIsCutOff) {
    constexpr auto requestTime = 1s;
    Served served({.requestTime = requestTime});
    RawClient client(served.server.port());
    const auto start = Clock::now();
    std::this_thread::sleep_for(600ms);
    client.send("GET / HTTP/1.1\r\n");
    // A header line every 50 ms, for longer than the request may take.
    const auto answer = boardtest::answerWhileSending(client, "X-A: b\r\n", 50ms, 60);
    EXPECT_EQ(answer.response.substr(0, answer.response.find(" | ")), "HTTP/1.1 408 Request Timeout");
    EXPECT_LT(answer.came - start, requestTime + 400ms);
    EXPECT_EQ(served.answered, 0);
}

// A client that asks to close among other tokens is closed; one that
// keeps its connection gets a bounded number of requests on it.
TEST(HttpServer, ConnectionIsReadAsAListAndKeepAliveIsBounded) {
    Served served({.requestsPerConnection = 3});
    RawClient listing(served.server.port());
    listing.send("GET / HTTP/1.1\r\n" + host + "Connection: keep-alive, close\r\n\r\n");
    EXPECT_NE(listing.receiveAll(3s).find("Connection: close\r\n"), std::string::npos);
    RawClient keeping(served.server.port());
    std::string answers;
    for (int i = 0; i < 4 && keeping.send("GET / HTTP/1.1\r\n" + host + "\r\n"); ++i)
        answers += keeping.response(1s) + "\n";
    EXPECT_EQ(answers, "HTTP/1.1 200 OK | / 0\nHTTP/1.1 200 OK | / 0\nHTTP/1.1 200 OK | / 0\n" +
                           std::string("no whole response: \n"));
}

// Stopping answers what is under way and closes the idle connections.
TEST(HttpServer, StopsWithConnectionsOpen) {
    Served served;
    RawClient idle(served.server.port());
    idle.send("GET / HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(idle.response(), "HTTP/1.1 200 OK | / 0");
    RawClient silent(served.server.port());
    served.server.stop();
    EXPECT_EQ(idle.receiveAll(5s), "");
}

TEST(HttpHost, LoopbackNamesInAnyCaseWithOrWithoutThePort) {
    for (const char* name : {"127.0.0.1", "localhost", "LOCALHOST", "LocalHost:8080", "127.0.0.1:8080"})
        EXPECT_TRUE(toolhttp::isLoopbackHost(name, 8080)) << name;
    for (const char* name : {"localhost:8081", "127.0.0.2", "evil.example", "localhost.evil.example", "", "ev\xffil",
                             "127.0.0.1:8080:8080"})
        EXPECT_FALSE(toolhttp::isLoopbackHost(name, 8080)) << name;
}

}  // namespace
