// The control endpoint, driven over HTTP on 127.0.0.1 while a test
// application drives the same boards with the library.
#include <boardlink.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/control_server.h"
#include "boardsim/eeprom_file.h"
#include "boardsim/simulator.h"
#include "temp_folder.h"
#include "test_sockets.h"

namespace {

using namespace std::chrono_literals;
using boardsim::ControlServer;
using boardsim::Simulator;
using boardsim::SimulatorConfig;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* loopback = "127.0.0.1";

// What a request got back. A request that got no HTTP reply leaves the defaults, status 0 and a
// null body, and 0 matches no status that a test expects.
struct Answer {
    int status = 0;
    Json body;
};

// Boards in-process, their control endpoint, and a client of it.
class Control : public testing::Test {
protected:
    // Port 0 lets the system pick a free port, so tests ask control.port() for it. Two boards is
    // the smallest number that can show a change to one leaving the other alone.
    explicit Control(SimulatorConfig config = {.boards = 2}) : sim(std::move(config)), control(sim, 0) {}

    // The library keeps its links by board number, outside this fixture, so a link left open would
    // still be there for the next test in the process. TearDown runs before the members are
    // destroyed, so the links close while the boards still exist.
    void TearDown() override {
        Disconnect(0);
        Disconnect(1);
    }

    // Sends one request with a client of its own, so calls share no connection. The body is sent
    // for PUT, PATCH and POST and ignored for GET and DELETE; a method other than the four named
    // here goes out as POST. Whatever its status, the answer must be JSON and labelled as such.
    Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                const httplib::Headers& headers = {}) {
        httplib::Client client(loopback, control.port());
        httplib::Result result = method == "GET"      ? client.Get(path, headers)
                                 : method == "PUT"    ? client.Put(path, headers, body, "application/json")
                                 : method == "PATCH"  ? client.Patch(path, headers, body, "application/json")
                                 : method == "DELETE" ? client.Delete(path, headers)
                                                      : client.Post(path, headers, body, "application/json");
        // No reply at all, such as a refused connection. The failure is recorded here, and the
        // empty Answer lets the caller go on to its own checks without touching a missing result.
        if (!result) {
            ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(result.error());
            return {};
        }
        // With false as the last argument the parser returns a discarded value for bad text
        // instead of throwing, so the check below can show the text that came.
        const Json parsed = Json::parse(result->body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << method << " " << path << " answered " << result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
        return {result->status, parsed};
    }

    // For steps that must succeed. A wrong status is recorded but does not stop the test, and the
    // body is returned even then, so a caller's later checks may fail in turn.
    Json ok(const std::string& method, const std::string& path, const std::string& body = "") {
        Answer answer = call(method, path, body);
        EXPECT_EQ(answer.status, 200) << method << " " << path << " " << body << ": " << answer.body;
        return answer.body;
    }

    // Members are built in this order and destroyed in reverse: control is made from sim, so sim
    // must come first and outlive it.
    Simulator sim;
    ControlServer control;
};

// Reads one monitor of board 0 over the wire through a library function. The value starts at -1,
// so a reader that reports success without storing anything gives -1 and not a plausible reading.
double read(bool (*reader)(std::uint16_t, std::uint8_t, double*)) {
    double value = -1;
    EXPECT_TRUE(reader(0, 0, &value)) << std::strerror(errno);
    return value;
}

// What a test of a test application does: the board runs hot, then stops
// answering, then comes back, and the application sees each step.
TEST_F(Control, TheTestApplicationSeesEveryChangeFromItsNextCall) {
    // The values before the change are read first, so that the later readings prove a change and
    // not a default.
    ASSERT_TRUE(Connect(0, loopback, sim.port(0)));
    ASSERT_TRUE(SetPower(0, 0, 1));
    EXPECT_EQ(read(Get_temperature), 25.0);
    EXPECT_EQ(read(GetCurrent_sens), 100.0);

    // Both settings go in one request, and its answer already shows them. The library calls after
    // it use the link that was open before the change.
    const Json board = ok("PATCH", "/boards/0", R"({"temperature": 70, "load": 250})");
    EXPECT_EQ(board["temperature"], 70);
    EXPECT_EQ(board["load"], 250);
    EXPECT_EQ(read(Get_temperature), 70.0);
    EXPECT_EQ(read(GetCurrent_sens), 250.0);
    // The supply is untouched by the two settings. 845 / 256 is 3.30078125, the step of 1/256
    // nearest to 3.3, and a double holds it exactly, so comparing for equality is sound.
    EXPECT_EQ(read(Get_VCC), 845 / 256.0);

    // The answer lists the faults that are set and no others; with none left, as after the DELETE
    // below, it is an empty object.
    EXPECT_EQ(ok("PUT", "/boards/0/faults", R"({"silent": true})"), Json({{"silent", true}}));
    double value = -1;
    EXPECT_FALSE(Get_temperature(0, 0, &value));
    EXPECT_EQ(errno, ETIMEDOUT);

    EXPECT_EQ(ok("DELETE", "/boards/0/faults"), Json::object());
    EXPECT_EQ(read(Get_temperature), 70.0);  // the link connects again, to a board that answers
    EXPECT_EQ(read(GetCurrent_sens), 250.0);
    // One connection is from Connect and the other from the read after the timeout, so the library
    // did drop the silent link and open a new one.
    EXPECT_EQ(ok("GET", "/boards/0/counters")["connections"], 2);
    EXPECT_EQ(ok("GET", "/boards/1")["temperature"], 25);  // the other board is as it was
}

// Each kind of memory is written from one side and read from the other, in both directions, so a
// copy kept by either side would show as a stale value.
TEST_F(Control, RegistersI2cAndEepromAreSharedWithTheWire) {
    ASSERT_TRUE(Connect(0, loopback, sim.port(0)));
    // 345 stands for 3.45 on the supply: 3.45 * 256 is 883.2, and the monitor gives the nearest
    // whole step, 883.
    EXPECT_EQ(ok("PUT", "/boards/0/registers/53", R"({"value": 345})")["value"], 345);
    EXPECT_EQ(read(Get_VCC), 883 / 256.0);
    // The port of bank 3 is register 2 of that bank, so the endpoint must be asked with bank=3.
    // The register's name comes back in the answer beside its value.
    ASSERT_TRUE(SetPort(0, 3, 0xBEEF));
    EXPECT_EQ(ok("GET", "/boards/0/registers/2?bank=3"),
              Json({{"board", 0}, {"bank", 3}, {"register", 2}, {"value", 0xBEEF}, {"name", "Port"}}));
    // The last register of the last bank, 2047 of 15, with the register written in hexadecimal:
    // the path takes both notations.
    EXPECT_EQ(ok("GET", "/boards/0/registers/0x7ff?bank=15")["value"], 0);

    // Bit 0 of a device address is the read/write bit: 0xA1 is 0xA0.
    EXPECT_EQ(ok("PUT", "/boards/0/i2c/0xA1", R"({"offset": 16, "data": "DEADbeef"})"),
              Json({{"board", 0}, {"device", 0xA0}, {"offset", 16}, {"data", "deadbeef"}}));
    // Reads one byte more on each side of the four at 16 to 19, so a write that was shifted or too
    // long would show in the zeros around them.
    std::uint8_t bytes[6] = {};
    ASSERT_TRUE(I2C_Read(0, 0xA0, 15, 6, bytes, 1, 1));
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 6),
              (std::vector<std::uint8_t>{0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00}));
    const std::uint8_t written[] = {0x11, 0x22};
    // The last two bytes of the 256, at 254 and 255. The read back gives the same device as 162,
    // which is 0xA2, and leaves out count, so it runs from the offset to the end: two bytes.
    ASSERT_TRUE(I2C_Write(0, 0xA2, 254, written, 2, 1, 1));
    EXPECT_EQ(ok("GET", "/boards/0/i2c/162?offset=254")["data"], "1122");
    // Without offset and count the whole device comes back: 256 bytes at two digits each.
    EXPECT_EQ(ok("GET", "/boards/0/i2c/0xa0")["data"].get<std::string>().size(), 512u);

    // 0x41 goes to 65534 and 0x42 to 65535, the last address, so reading 0xFFFF over the wire must
    // give the second byte.
    EXPECT_EQ(ok("PUT", "/boards/0/eeprom", R"({"address": 65534, "data": "4142"})")["data"], "4142");
    std::uint8_t byte = 0;
    ASSERT_TRUE(EEPROM_Read(0, 0, 0xFFFF, &byte));
    EXPECT_EQ(byte, 0x42);
    ASSERT_TRUE(EEPROM_Write(0, 0, 0x0010, 0x5A));
    // Addresses 15 to 17, with the byte just written in the middle; the ff on each side is how an
    // EEPROM byte reads that nothing has written.
    EXPECT_EQ(ok("GET", "/boards/0/eeprom?address=15&count=3")["data"], "ff5aff");
    EXPECT_EQ(ok("GET", "/boards/0/eeprom")["data"].get<std::string>().size(), 131072u);
}

// A read through the endpoint shows what the next frame reads: it draws no
// noise sample of its own, so the wire's readings stay as the seed makes them.
TEST_F(Control, ReadingAMonitorDrawsNoNoise) {
    ASSERT_TRUE(Connect(0, loopback, sim.port(0)));
    ASSERT_TRUE(SetPower(0, 0, 1));
    ASSERT_TRUE(Set_VCC_noise_amplitude(0, 0, 200));
    // Two reads through the endpoint come before each read on the wire. If either drew a sample,
    // the second would differ from the first or the wire would differ from both. Five rounds make
    // a match by chance unlikely.
    for (int i = 0; i < 5; ++i) {
        const Json shown = ok("GET", "/boards/0/registers/39");
        ASSERT_EQ(ok("GET", "/boards/0/registers/39"), shown);
        // Register 39 holds the supply in steps of 1/256, so dividing what the endpoint showed
        // gives the very number that the library returns.
        EXPECT_EQ(read(Get_VCC), shown["value"].get<double>() / 256.0);
    }
}

TEST_F(Control, CountersCountAndStartAgainFromZero) {
    ASSERT_TRUE(Connect(0, loopback, sim.port(0)));
    std::uint16_t value = 0;
    ASSERT_TRUE(GetPort(0, 0, &value));
    ASSERT_TRUE(GetPort(0, 0, &value));
    {
        // One frame that the board does not understand.
        namespace net = boardtest::net;
        // A second connection to board 0, beside the library's link, which is why two connections
        // are counted below.
        const net::Socket socket = net::connectToLoopback(sim.port(0));
        ASSERT_NE(socket, net::noSocket);
        std::vector<std::uint8_t> frame(256, 0x42);
        ASSERT_TRUE(net::sendAll(socket, frame.data(), frame.size()));
        std::uint8_t reply[3];
        // Waiting for the three bytes of the reply makes sure that the board has dealt with the
        // frame before the counters are read.
        ASSERT_TRUE(net::receiveAll(socket, reply, sizeof reply));
        net::closeSocket(socket);
    }
    // The three frames are the two GetPort calls and the bad one, which counts under both frames
    // and bad-frames. Connecting sends no frame that is counted.
    EXPECT_EQ(
        ok("GET", "/boards/0/counters"),
        Json({{"frames", 3}, {"bad-frames", 1}, {"connections", 2}, {"dropped-connections", 0}, {"queued-bytes", 0}}));
    // The DELETE answers with the counters as they are after the reset. The next GetPort then
    // counts as 1, seen both in the simulator and in the board's own answer.
    EXPECT_EQ(ok("DELETE", "/boards/0/counters")["frames"], 0);
    ASSERT_TRUE(GetPort(0, 0, &value));
    EXPECT_EQ(sim.counters(0).framesReceived, 1u);
    EXPECT_EQ(ok("GET", "/boards/0")["counters"]["frames"], 1);
}

// Sets every fault at once on board 1 and compares three views: the answer to the PUT, a later
// GET, and the fields that the simulator holds. close-after is 0 here, which must read back as a
// set value and not vanish as if it were absent.
TEST_F(Control, FaultsReadBackInTheFormTheyAreSet) {
    const std::string faults =
        R"({"delay":20,"split":3,"split-pause":5,"close-after":0,"silent":true,"oversize":1500})";
    EXPECT_EQ(ok("PUT", "/boards/1/faults", faults), Json::parse(faults));
    EXPECT_EQ(ok("GET", "/boards/1/faults"), Json::parse(faults));
    // Copies the faults out within withBoard, so the checks below work on a copy of their own and
    // not on the board while it is in use.
    const boardsim::Faults set = [&] {
        boardsim::Faults copy;
        sim.withBoard(1, [&](boardsim::BoardAccess& board) { copy = board.faults; });
        return copy;
    }();
    EXPECT_EQ(set.replyDelay, 20ms);
    EXPECT_EQ(set.replyPieces, 3u);
    EXPECT_EQ(set.piecePause, 5ms);
    EXPECT_EQ(set.closeAfterFrames, 0u);
    EXPECT_TRUE(set.stopAnswering);
    EXPECT_EQ(set.oversizeReply, 1500u);
    // A PUT replaces the faults: split alone pauses 10 ms between pieces.
    EXPECT_EQ(ok("PUT", "/boards/1/faults", R"({"split": 2})"), Json({{"split", 2}, {"split-pause", 10}}));
    // The address listed is where the board itself listens, sim.port(1), and not the port of the
    // control endpoint.
    EXPECT_EQ(ok("GET", "/boards")["boards"][1],
              Json({{"board", 1}, {"address", "127.0.0.1:" + std::to_string(sim.port(1))}}));
}

// One row of the table of refusals: what is sent, and the status and message that must come back.
struct BadRequest {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string error;  // the whole message, or its start when it ends in "..."
    // Sent in addition to what the client sets itself. The default lets rows that need no header
    // leave it out.
    httplib::Headers headers{};
};

// GoogleTest finds this by the argument's type and prints the name of the row; without it, it
// would print the bytes of the object.
void PrintTo(const BadRequest& request, std::ostream* out) { *out << request.name; }

class ControlRefuses : public Control, public testing::WithParamInterface<BadRequest> {};

// Takes a snapshot, sends the row's request, checks status and message, and compares with a second
// snapshot. The request may be partly valid, so the comparison also proves that no half of it was
// applied.
TEST_P(ControlRefuses, WithAJsonErrorAndChangesNothing) {
    // Everything a bad request could have touched, to show that it touched nothing.
    const auto everything = [this] {
        // Starts as null and becomes an array at the first push_back. The paths are read in a
        // fixed order, so two snapshots can be compared whole.
        Json all;
        for (const char* path : {"/boards/0", "/boards/0/faults", "/boards/0/registers/100", "/boards/0/registers/16",
                                 "/boards/0/i2c/0xa0", "/boards/0/eeprom?count=16"})
            all.push_back(ok("GET", path));
        return all;
    };
    // Gives the register that several rows aim at a value other than its default, so that a reset
    // would show as well as a write.
    ok("PUT", "/boards/0/registers/100", R"({"value": 7})");
    // No library link is opened in this test, so the counters within /boards/0 stand still and
    // cannot make the snapshots differ.
    const Json before = everything();
    const BadRequest& request = GetParam();
    const Answer answer = call(request.method, request.path, request.body, request.headers);
    EXPECT_EQ(answer.status, request.status) << answer.body;
    // Must stop the test here: indexing a const object with a key that it lacks is undefined in
    // this JSON library.
    ASSERT_TRUE(answer.body.is_object() && answer.body.contains("error")) << answer.body;
    const std::string error = answer.body["error"];
    // Compares the start alone where the rest is the parser's text or holds the port chosen at run
    // time. For "the body is not JSON: ..." the first 22 characters must match.
    if (request.error.ends_with("..."))
        EXPECT_EQ(error.substr(0, request.error.size() - 3), request.error.substr(0, request.error.size() - 3));
    else
        EXPECT_EQ(error, request.error);
    EXPECT_EQ(everything(), before);
}

// Valid but for its size: 1048576 zeros plus the 12 characters around them make 1048588 bytes, 12
// above the limit. It must stand above the table, since objects at this level are initialised in
// the order they are written.
const std::string tooLarge = R"({"data": ")" + std::string(1 << 20, '0') + R"("})";

// A thing named in the path that does not exist gives 404, and a bad parameter or body gives 400.
// Many rows sit just past a limit: with offset 200 of 256 bytes, 56 remain, so count=57 is
// refused. OneGoodOneBadSetting puts a valid load beside a bad temperature, to show that a request
// is applied whole or not at all.
const BadRequest badRequests[] = {
    {"UnknownRoute", "GET", "/board/0", "", 404, "no such route: /board/0 (see GET /boards)"},
    {"MissingBoard", "GET", "/boards/2", "", 404, "there is no board 2; the boards are 0 to 1"},
    {"BoardNotANumber", "PATCH", "/boards/one", R"({"load": 1})", 404, "there is no board one; the boards are 0 to 1"},
    {"WrongMethod", "POST", "/boards/0", "{}", 405, "POST is not for /boards/0; it takes GET, PATCH"},
    {"NotJson", "PATCH", "/boards/0", "temperature=70", 400, "the body is not JSON: ..."},
    {"NotAnObject", "PATCH", "/boards/0", "[70]", 400, "the body must be a JSON object"},
    {"UnknownSetting", "PATCH", "/boards/0", R"({"temperature": 70, "colour": 1})", 400,
     "unknown setting 'colour'; there are load and temperature"},
    {"OneGoodOneBadSetting", "PATCH", "/boards/0", R"({"load": 250, "temperature": 70000})", 400,
     "temperature must be a whole number of degrees Celsius from 0 to 65535"},
    {"NegativeTemperature", "PATCH", "/boards/0", R"({"temperature": -5})", 400,
     "temperature must be a whole number of degrees Celsius from 0 to 65535"},
    {"FractionalLoad", "PATCH", "/boards/0", R"({"load": 99.5})", 400,
     "load must be a whole number of mA from 0 to 65535"},
    {"UnknownFault", "PUT", "/boards/0/faults", R"({"explode": true})", 400,
     "unknown fault 'explode'; there are delay, split, split-pause, close-after, silent and oversize"},
    {"FaultOutOfRange", "PUT", "/boards/0/faults", R"({"delay": 20, "split": 0})", 400,
     "split must be a whole number of pieces from 1 to 65536"},
    {"SilentNotATruth", "PUT", "/boards/0/faults", R"({"silent": "yes"})", 400, "silent must be true or false"},
    {"RegisterBeyondTheBank", "GET", "/boards/0/registers/2048", "", 404,
     "there is no register 2048; registers are 0 to 2047, in the bank that parameter bank names"},
    {"BankBeyondTheLast", "PUT", "/boards/0/registers/100?bank=16", R"({"value": 1})", 400,
     "parameter bank must be a whole number from 0 to 15"},
    {"UnknownParameter", "GET", "/boards/0/registers/100?bnak=1", "", 400,
     "unknown parameter 'bnak'; this route takes bank"},
    {"RegisterValueTooLarge", "PUT", "/boards/0/registers/100", R"({"value": 65536})", 400,
     "value must be a whole number from 0 to 65535"},
    {"RegisterValueMissing", "PUT", "/boards/0/registers/100", "{}", 400,
     "the body needs value, a whole number from 0 to 65535"},
    {"MonitorWrite", "PUT", "/boards/0/registers/16", R"({"value": 90})", 400,
     "register 16 (Temperature) is a monitor and takes no writes; PATCH the board's load or temperature, or write "
     "the supply (register 53)"},
    {"NoDeviceThere", "PUT", "/boards/0/i2c/0x50", R"({"data": "01"})", 404,
     "board 0 has no I2C device at 0x50; its devices are at 0xa0, 0xa2"},
    {"DeviceAboveAByte", "GET", "/boards/0/i2c/256", "", 404,
     "there is no I2C device 256; devices are bus addresses 0 to 255"},
    {"I2cPastTheMemory", "PUT", "/boards/0/i2c/0xa0", R"({"offset": 255, "data": "0102"})", 400,
     "2 bytes from offset 255 run past the 256 bytes of the device"},
    {"CountPastTheMemory", "GET", "/boards/0/i2c/0xa0?offset=200&count=57", "", 400,
     "parameter count must be a whole number from 0 to 56"},
    {"OddHex", "PUT", "/boards/0/i2c/0xa0", R"({"data": "abc"})", 400,
     "data must be the bytes in hexadecimal, two digits each, such as \"03a0ff\""},
    {"NotHex", "PUT", "/boards/0/eeprom", R"({"data": "zz"})", 400,
     "data must be the bytes in hexadecimal, two digits each, such as \"03a0ff\""},
    {"ImageAsAPath", "PUT", "/boards/0/eeprom", R"({"file": "/etc/passwd"})", 400,
     "unknown key 'file'; the body takes address and data"},
    {"EepromPastTheEnd", "PUT", "/boards/0/eeprom", R"({"address": 65535, "data": "0102"})", 400,
     "2 bytes from address 65535 run past the 65536 bytes of the EEPROM"},
    {"BodyAboveTheLimit", "PUT", "/boards/0/eeprom", tooLarge, 413, "the body is larger than 1048576 bytes"},
    {"SplitPauseWithoutSplit", "PUT", "/boards/0/faults", R"({"split-pause": 5})", 400,
     "split-pause is the pause between the pieces of split, and needs split beside it"},
    {"ForeignHost",
     "PATCH",
     "/boards/0",
     R"({"temperature": 70})",
     403,
     "Host 'boards.example:80' is refused: ...",
     {{"Host", "boards.example:80"}}},
};

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Requests, ControlRefuses, testing::ValuesIn(badRequests),
                         [](const testing::TestParamInfo<BadRequest>& test) { return test.param.name; });

// Host names do not depend on case, so each spelling must pass the same check that refuses a
// foreign Host. A PATCH is used because a change is what requires a Host.
TEST_F(Control, LoopbackNamesInAnyCaseAreHostsItTakes) {
    for (const std::string name : {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1"}) {
        const Answer answer =
            call("PATCH", "/boards/0", R"({"load": 120})", {{"Host", name + ":" + std::to_string(control.port())}});
        EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
    }
}

// Sends the bytes on a connection of its own and returns all that comes
// back until the endpoint closes it.
std::string exchangeRaw(std::uint16_t port, const std::string& request) {
    const boardtest::net::Socket socket = boardtest::net::connectToLoopback(port);
    // Bounds the wait when the endpoint keeps the connection open. A request should therefore ask
    // for the connection to close, or use HTTP/1.0, or the call lasts until this limit.
    boardtest::net::limitReceiveWait(socket, 5000);
    boardtest::net::sendAll(socket, reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    std::string received;
    std::uint8_t chunk[4096];
    // Ends on zero or a negative result alike, so a wait that ran out returns what had come so
    // far, and the caller's checks on the text must catch the difference.
    for (long got; (got = boardtest::net::receiveSome(socket, chunk, sizeof chunk)) > 0;)
        received.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(got));
    boardtest::net::closeSocket(socket);
    return received;
}

// What a client of our own sends, and the status and error it gets back.
struct RawRequest {
    std::string name;
    std::string request;  // PORT stands for the endpoint's port
    int status;
    std::string error;  // the whole message, or its start when it ends in "..."
};

void PrintTo(const RawRequest& request, std::ostream* out) { *out << request.name; }

class ControlRefusesRaw : public Control, public testing::WithParamInterface<RawRequest> {};

// Each is answered with its own status and a JSON error, whatever bytes it
// held, and changes nothing.
TEST_P(ControlRefusesRaw, WithItsOwnStatusAndAJsonError) {
    // A mark to lose: rows that replace or delete the faults of board 0 would remove this delay if
    // they were carried out.
    ok("PUT", "/boards/0/faults", R"({"delay": 7})");
    const RawRequest& raw = GetParam();
    const std::string port = std::to_string(control.port());
    // The table is built before the endpoint has a port, so the port is put in here, and in the
    // expected message below.
    const std::string request = std::regex_replace(raw.request, std::regex("PORT"), port);
    const std::string received = exchangeRaw(control.port(), request);
    // The first 12 characters are the version and the status, as in "HTTP/1.1 403". A request in
    // HTTP/1.0 is answered as HTTP/1.1 too.
    EXPECT_EQ(received.substr(0, 12), "HTTP/1.1 " + std::to_string(raw.status)) << received;
    const auto bodyAt = received.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << received;
    // The body begins after the four characters of the blank line. Parsing also proves that bytes
    // which are not UTF-8 were escaped in the message, since raw ones would make the JSON invalid.
    const Json body = Json::parse(received.substr(bodyAt + 4), nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << received;
    const std::string error = std::regex_replace(raw.error, std::regex("PORT"), port);
    if (error.ends_with("..."))
        EXPECT_EQ(body["error"].get<std::string>().substr(0, error.size() - 3), error.substr(0, error.size() - 3));
    else
        EXPECT_EQ(body["error"], error);
    EXPECT_EQ(ok("GET", "/boards/0/faults"), Json({{"delay", 7}}));
}

// Has no blank line at its end, so that a request can add headers of its own before closing them.
// Connection: close is what lets exchangeRaw return as soon as the answer is complete.
const std::string rawHost = "Host: 127.0.0.1\r\nConnection: close\r\n";

// The backslashes are doubled because the message holds the four characters \xff as text, not the
// byte. In the chunked row, 100001 is hexadecimal for 1048577, one byte above the limit, and no
// data follows: the announced size alone must bring the refusal.
const RawRequest rawRequests[] = {
    {"ChangeWithoutHost", "PUT /boards/0/faults HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", 403,
     "a request that changes a board must name its Host, 127.0.0.1:PORT or localhost:PORT"},
    {"InvalidUtf8InThePath", "DELETE /boards/%ff/faults HTTP/1.1\r\n" + rawHost + "\r\n", 404,
     "there is no board \\xff; the boards are 0 to 1"},
    {"InvalidUtf8InTheHost", "DELETE /boards/0/faults HTTP/1.1\r\nHost: ev\xffil\r\nConnection: close\r\n\r\n", 403,
     "Host 'ev\\xffil' is refused: requests name 127.0.0.1:PORT or localhost:PORT"},
    {"InvalidUtf8InTheBody", "PUT /boards/0/faults HTTP/1.1\r\n" + rawHost + "Content-Length: 1\r\n\r\n\xff", 400,
     "the body is not JSON: ..."},
    {"ChunkedBodyAboveTheLimit",
     "PUT /boards/0/eeprom HTTP/1.1\r\n" + rawHost + "Transfer-Encoding: chunked\r\n\r\n100001\r\n", 413,
     "the body is larger than 1048576 bytes"},
    {"ManyHeaders",
     "GET /boards HTTP/1.1\r\n" + rawHost +
         [] {
             // 1000 short lines and the two of rawHost make 1002 headers against a limit of 64,
             // yet under 10 kB in all.
             std::string lines;
             for (int i = 0; i < 1000; ++i) lines += "X-" + std::to_string(i) + ": y\r\n";
             return lines;
         }() +
         "\r\n",
     431, "the request has more than 64 headers"},
};

INSTANTIATE_TEST_SUITE_P(Requests, ControlRefusesRaw, testing::ValuesIn(rawRequests),
                         [](const testing::TestParamInfo<RawRequest>& test) { return test.param.name; });

// Clients at once, each on connections of its own (a raw one per request,
// so that only this project's code runs in the test's threads too), each
// writing and reading back registers of its own while the others do: every
// answer is its own, and under ThreadSanitizer nothing races.
TEST_F(Control, ClientsAtOnceEachGetTheirOwnAnswers) {
    constexpr int clients = 8;
    constexpr int rounds = 40;
    // Counts wrong answers from all threads, so it must be atomic. It is compared once, after the
    // threads have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client)
        threads.emplace_back([&, client] {
            // Client 5 uses register 105 of board 1. The register differs for each client, so no
            // one else can overwrite what it reads back, while four clients share each board.
            const std::string path =
                "/boards/" + std::to_string(client % 2) + "/registers/" + std::to_string(100 + client);
            for (int round = 0; round < rounds; ++round) {
                // Unique to the client and round, so an answer meant for another cannot pass. The
                // largest, 7039, fits a 16-bit register.
                const std::string value = std::to_string(client * 1000 + round);
                const std::string body = R"({"value": )" + value + "}";
                const std::string put = "PUT " + path + " HTTP/1.1\r\n" + rawHost +
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                const std::string get = "GET " + path + " HTTP/1.1\r\n" + rawHost + "\r\n";
                // The PUT must be answered before the GET is sent, and both answers must hold the
                // new value.
                for (const std::string& request : {put, get}) {
                    const std::string answer = exchangeRaw(control.port(), request);
                    // The closing brace marks the end of the number: without it, 1 from client 0
                    // would also match 1000 from client 1. An empty answer from a failed
                    // connection counts as wrong too.
                    if (!answer.starts_with("HTTP/1.1 200 ") ||
                        answer.find(R"("value":)" + value + "}") == std::string::npos)
                        ++wrong;
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

// A client without a Host (HTTP/1.0) may still read.
TEST_F(Control, ReadsWithoutHost) {
    // HTTP/1.0 closes the connection after the answer by default, so no Connection header is
    // needed for exchangeRaw to finish.
    const std::string request = "GET /boards/1/faults HTTP/1.0\r\n\r\n";
    const std::string received = exchangeRaw(control.port(), request);
    EXPECT_EQ(received.substr(0, 15), "HTTP/1.1 200 OK") << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\n{}\n")) << received;
}

// Board 1 carries an SFP; board 0 has none.
class ModuleControl : public Control {
protected:
    ModuleControl() : Control(withModule()) {}

    // Static because it runs to make the argument of the base class, before this object exists.
    static SimulatorConfig withModule() {
        SimulatorConfig config{.boards = 2};
        // One setup for each board. Entry 0 keeps its defaults, which give no module; entry 1 gets
        // a default ModuleSetup, which is an SFP.
        config.setups.resize(2);
        config.setups[1].module = boardsim::ModuleSetup{};
        return config;
    }

    // The module's temperature as the wire reads it: A2h bytes 96-97, 1/256 degrees Celsius.
    double wireTemperature() {
        // The high byte comes first, in two's complement: 91.5 * 256 is 23424, or 0x5B80, sent as
        // 5B 80. The cast to 16 signed bits is what makes temperatures below zero come out
        // negative.
        std::uint8_t bytes[2] = {};
        EXPECT_TRUE(I2C_Read(1, 0xA2, 96, 2, bytes, 1, 1)) << std::strerror(errno);
        return static_cast<std::int16_t>(bytes[0] << 8 | bytes[1]) / 256.0;
    }
};

TEST_F(ModuleControl, SetsTheModulesStateAndTheWireShowsIt) {
    ASSERT_TRUE(Connect(1, loopback, sim.port(1)));
    Json module = ok("GET", "/boards/1/module");
    EXPECT_EQ(module["type"], "sfp");
    EXPECT_EQ(module["present"], true);
    // Null means that the module has no temperature of its own and follows the board's.
    EXPECT_TRUE(module["temperature"].is_null());
    EXPECT_NEAR(wireTemperature(), 25, 0.11);  // the board's

    // The answer holds both the state as set and, under readings, what the module then measures.
    // With tx-fault set it sends no light, so its one lane reads 0.0 for tx-power.
    module = ok("PATCH", "/boards/1/module", R"({"temperature": 91.5, "tx-fault": true, "rx-power": 0.25})");
    EXPECT_EQ(module["temperature"], 91.5);
    EXPECT_EQ(module["readings"]["temperature"], 91.5);
    EXPECT_EQ(module["readings"]["tx-power"], Json::array({0.0}));
    EXPECT_NEAR(wireTemperature(), 91.5, 0.11);
    std::uint8_t status = 0;
    ASSERT_TRUE(I2C_Read(1, 0xA2, 110, 1, &status, 1, 1));
    EXPECT_EQ(status & 0x04, 0x04);  // TX_FAULT

    // Pulling the module does not make the I2C read fail: it succeeds and gives 0xFF for each
    // byte, and the board lists no devices.
    ok("PATCH", "/boards/1/module", R"({"present": false})");
    std::uint8_t pulled[4] = {};
    ASSERT_TRUE(I2C_Read(1, 0xA0, 0, 4, pulled, 1, 1));
    EXPECT_EQ(std::vector<std::uint8_t>(pulled, pulled + 4), std::vector<std::uint8_t>(4, 0xFF));
    EXPECT_EQ(ok("GET", "/boards/1")["i2c-devices"], Json::array());
    // Null drops the 91.5 set before, so the module follows the board again and reads about 25.
    ok("PATCH", "/boards/1/module", R"({"present": true, "temperature": null})");
    EXPECT_NEAR(wireTemperature(), 25, 0.11);
}

// The second row pairs a valid present with an unknown key: if keys were applied as they were
// read, the module would be gone and the last comparison would fail.
TEST_F(ModuleControl, RefusesWhatItCannotSetAndChangesNothing) {
    const Json before = ok("GET", "/boards/1/module");
    const std::tuple<std::string, std::string, int, std::string> refused[] = {
        {"/boards/0/module", R"({"present": false})", 404,
         "board 0 has no module; give it one with module = \"sfp\", \"qsfp\", \"qsfp-dd\" or \"osfp\" in the "
         "configuration file"},
        {"/boards/1/module", R"({"present": false, "colour": 1})", 400,
         "unknown key 'colour'; the body takes present, temperature, tx-fault, rx-los, rx-power and fault"},
        {"/boards/1/module", R"({"temperature": "hot"})", 400,
         "temperature must be degrees Celsius from -128 to 127, or null to follow the board's"},
        {"/boards/1/module", R"({"rx-los": 1})", 400, "rx-los must be true or false"},
        {"/boards/1/module", R"({"fault": true})", 400, "fault is for a CMIS module (qsfp-dd or osfp)"},
        {"/boards/1/module", R"({"rx-power": -1})", 400, "rx-power must be mW from 0 to 6.5535"},
    };
    for (const auto& [path, body, status, error] : refused) {
        const Answer answer = call("PATCH", path, body);
        EXPECT_EQ(answer.status, status) << body;
        // An object without an error gives an empty string here, which matches no row, so a
        // missing message fails as a wrong one does.
        EXPECT_EQ(answer.body.value("error", ""), error) << body;
    }
    EXPECT_EQ(ok("GET", "/boards/1/module"), before);
}

// A change made through the endpoint is saved as a frame's would be.
TEST(ControlEeprom, ChangeIsSavedToTheBoardsFile) {
    // Declared before the simulator, so it is destroyed after everything that may write into it.
    const boardtest::TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    Simulator sim({.eepromDir = folder.path});
    ControlServer control(sim, 0);
    httplib::Client client(loopback, control.port());
    const auto result = client.Put("/boards/0/eeprom", R"({"address": 256, "data": "6b"})", "application/json");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    // The file is read after the stop, so the test does not depend on when during the run the save
    // happens.
    sim.stop();
    boardsim::BoardModel::Eeprom saved{};
    ASSERT_TRUE(boardsim::readEepromFile(boardsim::eepromFilePath(folder.path, 0), saved));
    EXPECT_EQ(saved[256], 0x6B);
}

// The first endpoint stays alive through the second's constructor, so its port is surely taken.
// The constructor itself must throw, and the message must name the port.
TEST(ControlServerStart, TakenPortIsReportedAsSuch) {
    Simulator sim;
    ControlServer first(sim, 0);
    try {
        ControlServer second(sim, first.port());
        FAIL() << "a second endpoint took the same port";
    } catch (const boardsim::StartError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "control port " + std::to_string(first.port()) + " on 127.0.0.1 is already in use");
    }
}

}  // namespace
