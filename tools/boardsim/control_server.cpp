#include "boardsim/control_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>

#include "boardsim/board_settings.h"

namespace boardsim {
namespace {

using Json = nlohmann::ordered_json;  // keys in the order written: "board" first

constexpr const char* controlHost = "127.0.0.1";
// Requests are short and carried out one at a time on the event loop; a few
// threads keep one idle keep-alive connection from holding up the others.
constexpr std::size_t requestThreads = 4;
// A whole EEPROM in hexadecimal is 128 KiB.
constexpr std::size_t largestBody = 1 << 20;

// A request that is refused: its status and what is wrong, for the client.
struct Refusal {
    int status;
    std::string message;
};

[[noreturn]] void refuse(int status, std::string message) { throw Refusal{status, std::move(message)}; }

Json errorBody(const std::string& message) { return Json{{"error", message}}; }

std::string hexOf(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

SettingValue settingValue(const Json& value) {
    if (value.is_boolean()) return {.truth = value.get<bool>()};
    if (value.is_number_unsigned()) return {.number = value.get<std::uint64_t>()};
    return {};  // text, fractions and negative numbers are neither
}

std::vector<NamedValue> namedValues(const Json& object) {
    std::vector<NamedValue> values;
    for (const auto& [key, value] : object.items()) values.emplace_back(key, settingValue(value));
    return values;
}

Json settingsJson(const std::vector<NamedValue>& values) {
    Json object = Json::object();
    for (const auto& [name, value] : values) {
        if (value.truth) object[name] = *value.truth;
        if (value.number) object[name] = *value.number;
    }
    return object;
}

Json countersJson(const BoardCounters& counters) {
    return Json{{"frames", counters.framesReceived},
                {"bad-frames", counters.unknownFrames},
                {"connections", counters.connectionsAccepted},
                {"dropped-connections", counters.connectionsDropped},
                {"queued-bytes", counters.queuedBytes}};
}

// A request as a handler sees it: the parts of its path, its query and its body.
struct Call {
    const httplib::Request& http;
    std::vector<std::string> parts;  // what the route's pattern captured
    std::vector<std::pair<std::string, std::string>> query;
    std::size_t board = 0;  // parts[0], when the route names a board

    std::optional<std::string> parameter(std::string_view name) const {
        for (const auto& [key, value] : query)
            if (key == name) return value;
        return std::nullopt;
    }

    std::uint64_t number(std::string_view name, std::uint64_t max, std::uint64_t otherwise) const {
        const auto text = parameter(name);
        if (!text) return otherwise;
        const auto value = parseWholeNumber(*text, max);
        if (!value)
            refuse(400, "parameter " + std::string(name) + " must be a whole number from 0 to " + std::to_string(max));
        return *value;
    }

    // The body as a JSON object.
    Json object() const {
        Json body;
        try {
            body = Json::parse(http.body);
        } catch (const Json::parse_error& error) {
            std::string what = error.what();
            const auto detail = what.find("] ");  // past nlohmann's "[json.exception.parse_error.101]"
            refuse(400, "the body is not JSON: " + (detail == std::string::npos ? what : what.substr(detail + 2)));
        }
        if (!body.is_object()) refuse(400, "the body must be a JSON object");
        return body;
    }

    // The body as a JSON object with these keys only.
    Json object(std::initializer_list<std::string_view> keys) const {
        Json body = object();
        std::vector<std::string_view> allowed(keys);
        for (const auto& [key, value] : body.items())
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
                refuse(400, "unknown key '" + key + "'; the body takes " + listOfNames(allowed));
        return body;
    }
};

std::uint64_t bodyNumber(const Json& body, const std::string& key, std::uint64_t max,
                         std::optional<std::uint64_t> otherwise = std::nullopt) {
    const std::string range = "a whole number from 0 to " + std::to_string(max);
    if (!body.contains(key)) {
        if (otherwise) return *otherwise;
        refuse(400, "the body needs " + key + ", " + range);
    }
    const SettingValue value = settingValue(body[key]);
    if (!value.number || *value.number > max) refuse(400, key + " must be " + range);
    return *value.number;
}

std::vector<std::uint8_t> bodyBytes(const Json& body) {
    const std::string wanted = "data must be the bytes in hexadecimal, two digits each, such as \"03a0ff\"";
    if (!body.contains("data")) refuse(400, "the body needs data: the bytes in hexadecimal, two digits each");
    if (!body["data"].is_string()) refuse(400, wanted);
    const auto& text = body["data"].get_ref<const std::string&>();
    if (text.size() % 2 != 0) refuse(400, wanted);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) refuse(400, wanted);
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// "a=1&b=2", as numbers and names need it: no percent-decoding.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> query;
    const auto mark = target.find('?');
    if (mark == std::string::npos) return query;
    std::string_view rest = std::string_view(target).substr(mark + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const auto equals = item.find('=');
        if (!item.empty())
            query.emplace_back(std::string(item.substr(0, equals)),
                               equals == std::string_view::npos ? "" : std::string(item.substr(equals + 1)));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return query;
}

}  // namespace

class ControlServer::Endpoint {
public:
    Endpoint(Simulator& simulator, std::uint16_t port) : simulator_(simulator) {
        http_.new_task_queue = [] { return new httplib::ThreadPool(requestThreads); };
        http_.set_payload_max_length(largestBody);
        http_.set_socket_options([](int fd) {
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        });
        const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        };
        // Routing is ours, so that a known path with the wrong method gets 405.
        const std::string everything = ".*";
        http_.Get(everything, serve);
        http_.Put(everything, serve);
        http_.Patch(everything, serve);
        http_.Delete(everything, serve);
        http_.Post(everything, serve);
        http_.Options(everything, serve);
        // What the server refuses before any route sees it (a body above
        // the limit, a request it cannot read) also gets a JSON error.
        http_.set_error_handler(httplib::Server::Handler([](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty()) return;
            std::string message = "HTTP status " + std::to_string(response.status);
            if (response.status == 400) message += ": the request cannot be read (a body needs its Content-Length)";
            if (response.status == 413) message += ": the body is larger than 1 MiB";
            response.set_content(errorBody(message).dump() + "\n", "application/json");
        }));

        errno = 0;
        const bool bound = port == 0 ? (port_ = static_cast<std::uint16_t>(http_.bind_to_any_port(controlHost))) > 0
                                     : http_.bind_to_port(controlHost, port);
        if (!bound) {
            if (errno == EADDRINUSE)
                throw StartError("control port " + std::to_string(port) + " on " + controlHost + " is already in use");
            throw StartError("cannot listen for control on " + std::string(controlHost) + ":" + std::to_string(port) +
                             (errno ? std::string(": ") + std::strerror(errno) : std::string()));
        }
        if (port != 0) port_ = port;
        thread_ = std::thread([this] {
            http_.listen_after_bind();
            listenEnded_ = true;
        });
        // The server's stop() does nothing before it runs, and would leave it running.
        while (!http_.is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~Endpoint() { stop(); }

    std::uint16_t port() const { return port_; }

    void stop() {
        std::lock_guard lock(stopMutex_);
        if (!thread_.joinable()) return;
        http_.stop();
        thread_.join();
    }

private:
    using Handler = Json (Endpoint::*)(const Call&);
    struct Route {
        std::string_view method;
        std::regex path;
        std::vector<std::string_view> parameters;  // of the query
        Handler handle;
        bool namesBoard;
    };

    void answer(const httplib::Request& request, httplib::Response& response) {
        try {
            checkHost(request);
            const std::string method = request.method == "HEAD" ? "GET" : request.method;
            std::smatch match;
            std::vector<std::string> allowed;
            for (const Route& route : routes_) {
                if (!std::regex_match(request.path, match, route.path)) continue;
                if (route.method != method) {
                    allowed.emplace_back(route.method);
                    continue;
                }
                Call call{request, {match.begin() + 1, match.end()}, queryOf(request.target)};
                for (const auto& [key, value] : call.query)
                    if (std::find(route.parameters.begin(), route.parameters.end(), key) == route.parameters.end())
                        refuse(400,
                               "unknown parameter '" + key + "'" +
                                   (route.parameters.empty() ? "; this route takes none"
                                                             : "; this route takes " + listOfNames(route.parameters)));
                if (route.namesBoard) call.board = boardNamed(call.parts.at(0));
                const Json body = (this->*route.handle)(call);
                response.status = 200;
                response.set_content(body.dump() + "\n", "application/json");
                return;
            }
            if (allowed.empty()) refuse(404, "no such route: " + request.path + " (see GET /boards)");
            std::string list;
            for (const auto& name : allowed) list += (list.empty() ? "" : ", ") + name;
            response.set_header("Allow", list);
            refuse(405, request.method + " is not for " + request.path + "; it takes " + list);
        } catch (const Refusal& refusal) {
            response.status = refusal.status;
            response.set_content(errorBody(refusal.message).dump() + "\n", "application/json");
        } catch (const std::exception& error) {
            response.status = 503;
            response.set_content(errorBody(error.what()).dump() + "\n", "application/json");
        }
    }

    // A web page may not drive the boards: its browser names the page's own
    // host, even one that it made resolve to 127.0.0.1.
    void checkHost(const httplib::Request& request) const {
        if (!request.has_header("Host")) return;
        const std::string host = request.get_header_value("Host");
        // Appended, not ":" + number: GCC 12 at -O3 warns that copies may overlap.
        const std::string port = std::string(":").append(std::to_string(port_));
        for (const std::string name : {"127.0.0.1", "localhost"})
            if (host == name || host == name + port) return;
        std::string message = "Host '";
        message.append(host).append("' is refused: requests name 127.0.0.1").append(port);
        refuse(403, message.append(" or localhost").append(port));
    }

    std::size_t boardNamed(const std::string& text) const {
        const std::size_t count = simulator_.boardCount();
        const auto board = parseWholeNumber(text, count - 1);
        if (!board) refuse(404, "there is no board " + text + "; the boards are 0 to " + std::to_string(count - 1));
        return *board;
    }

    Json onBoard(const Call& call, const std::function<Json(BoardAccess&)>& action) {
        Json result;
        // A refusal goes back to this thread as a copy, not as the exception
        // object: that object would be shared between the event loop and this
        // thread through a count that ThreadSanitizer cannot see.
        std::optional<Refusal> refusal;
        simulator_.withBoard(call.board, [&](BoardAccess& board) {
            try {
                result = action(board);
            } catch (const Refusal& caught) {
                refusal = caught;
            }
        });
        if (refusal) throw *refusal;
        return result;
    }

    std::string address(std::size_t board) const {
        return simulator_.listenAddress() + ":" + std::to_string(simulator_.port(board));
    }

    Json boardJson(std::size_t board, BoardAccess& access) const {
        const ModelSettings& settings = access.model.settings();
        return Json{{"board", board},
                    {"address", address(board)},
                    {"load", settings.loadMilliamps},
                    {"temperature", settings.temperature},
                    {"faults", settingsJson(activeFaults(access.faults))},
                    {"i2c-devices", access.model.i2cDeviceAddresses()},
                    {"counters", countersJson(access.counters)}};
    }

    Json listBoards(const Call&) {
        Json boards = Json::array();
        for (std::size_t board = 0; board < simulator_.boardCount(); ++board)
            boards.push_back(Json{{"board", board}, {"address", address(board)}});
        return Json{{"boards", boards}};
    }

    Json showBoard(const Call& call) {
        return onBoard(call, [&](BoardAccess& board) { return boardJson(call.board, board); });
    }

    Json changeBoard(const Call& call) {
        const std::vector<NamedValue> values = namedValues(call.object());
        return onBoard(call, [&](BoardAccess& board) {
            ModelSettings settings = board.model.settings();
            if (const auto problem = applyMeasures(settings, values)) refuse(400, *problem);
            board.model.setSettings(settings);
            return boardJson(call.board, board);
        });
    }

    Json showFaults(const Call& call) {
        return onBoard(call, [](BoardAccess& board) { return settingsJson(activeFaults(board.faults)); });
    }

    Json replaceFaults(const Call& call) {
        Faults faults;
        if (const auto problem = applyFaults(faults, namedValues(call.object()))) refuse(400, *problem);
        return onBoard(call, [&](BoardAccess& board) {
            board.faults = faults;
            return settingsJson(activeFaults(board.faults));
        });
    }

    Json clearFaults(const Call& call) {
        return onBoard(call, [](BoardAccess& board) {
            board.faults = Faults{};
            return Json::object();
        });
    }

    // A named struct, not a pair taken apart: clang 14 cannot capture a
    // structured binding in a lambda.
    struct RegisterPlace {
        std::size_t bank;
        std::uint16_t number;
    };

    // The register of the path and the bank of the query.
    static RegisterPlace registerOf(const Call& call) {
        const auto number = parseWholeNumber(call.parts.at(1), registersPerBank - 1);
        if (!number)
            refuse(404, "there is no register " + call.parts.at(1) + "; registers are 0 to " +
                            std::to_string(registersPerBank - 1) + ", in the bank that parameter bank names");
        return {call.number("bank", bankCount - 1, 0), static_cast<std::uint16_t>(*number)};
    }

    Json registerJson(const Call& call, std::size_t bank, std::uint16_t number, std::uint16_t value) const {
        Json body{{"board", call.board}, {"bank", bank}, {"register", number}, {"value", value}};
        if (const char* name = registerName(number)) body["name"] = name;
        return body;
    }

    Json readRegister(const Call& call) {
        const auto place = registerOf(call);
        return onBoard(call, [&](BoardAccess& board) {
            return registerJson(call, place.bank, place.number, board.model.peekRegister(place.bank, place.number));
        });
    }

    Json writeRegister(const Call& call) {
        const auto place = registerOf(call);
        const auto value = static_cast<std::uint16_t>(bodyNumber(call.object({"value"}), "value", 0xFFFF));
        if (isMonitorRegister(place.number))
            refuse(400, "register " + std::to_string(place.number) + " (" + registerName(place.number) +
                            ") is a monitor and takes no writes; PATCH the board's load or temperature, "
                            "or write the supply (register 53)");
        return onBoard(call, [&](BoardAccess& board) {
            board.model.writeRegister(place.bank, place.number, value);
            return registerJson(call, place.bank, place.number, board.model.peekRegister(place.bank, place.number));
        });
    }

    // An I2C device's memory or the EEPROM, read and written alike in ranges.
    struct Memory {
        Json head;                  // what names it: {"board": 0, "device": 160}
        std::string_view position;  // the key that says where a range starts
        std::size_t size;
        std::string_view owner;  // "the device", for messages
        std::function<std::span<const std::uint8_t>(BoardAccess&)> bytes;
        std::function<void(BoardAccess&, std::size_t, std::span<const std::uint8_t>)> write;
    };

    static Json rangeJson(const Memory& memory, std::size_t at, std::span<const std::uint8_t> bytes) {
        Json body = memory.head;
        body[std::string(memory.position)] = at;
        body["data"] = hexOf(bytes);
        return body;
    }

    Json readMemory(const Call& call, const Memory& memory) {
        const std::string position(memory.position);
        const std::size_t at = call.number(position, memory.size - 1, 0);
        const std::size_t count = call.number("count", memory.size - at, memory.size - at);
        return onBoard(
            call, [&](BoardAccess& board) { return rangeJson(memory, at, memory.bytes(board).subspan(at, count)); });
    }

    Json writeMemory(const Call& call, const Memory& memory) {
        const std::string position(memory.position);
        const Json body = call.object({memory.position, "data"});
        const std::size_t at = bodyNumber(body, position, memory.size - 1, 0);
        const std::vector<std::uint8_t> data = bodyBytes(body);
        if (at + data.size() > memory.size)
            refuse(400, std::to_string(data.size()) + " bytes from " + position + " " + std::to_string(at) +
                            " run past the " + std::to_string(memory.size) + " bytes of " + std::string(memory.owner));
        return onBoard(call, [&](BoardAccess& board) {
            memory.write(board, at, data);
            return rangeJson(memory, at, memory.bytes(board).subspan(at, data.size()));
        });
    }

    // The device of the path, bit 0 ignored as on the bus.
    static Memory i2cDevice(const Call& call) {
        const auto address = parseWholeNumber(call.parts.at(1), 0xFF);
        if (!address)
            refuse(404, "there is no I2C device " + call.parts.at(1) + "; devices are bus addresses 0 to 255");
        const auto device = static_cast<std::uint8_t>(*address & 0xFE);
        const auto memoryOf = [device, board = call.board](BoardAccess& access) -> BoardModel::I2cMemory& {
            BoardModel::I2cMemory* memory = access.model.i2cMemory(device);
            if (memory) return *memory;
            std::string devices;
            for (const std::uint8_t present : access.model.i2cDeviceAddresses())
                devices += (devices.empty() ? "" : ", ") + byteText(present);
            refuse(404, "board " + std::to_string(board) + " has no I2C device at " + byteText(device) +
                            (devices.empty() ? "; it has none" : "; its devices are at " + devices));
        };
        return Memory{Json{{"board", call.board}, {"device", device}},
                      "offset",
                      i2cMemorySize,
                      "the device",
                      [memoryOf](BoardAccess& access) { return std::span<const std::uint8_t>(memoryOf(access)); },
                      [memoryOf](BoardAccess& access, std::size_t at, std::span<const std::uint8_t> data) {
                          std::copy(data.begin(), data.end(),
                                    memoryOf(access).begin() + static_cast<std::ptrdiff_t>(at));
                      }};
    }

    static Memory eeprom(const Call& call) {
        return Memory{Json{{"board", call.board}},
                      "address",
                      eepromSize,
                      "the EEPROM",
                      [](BoardAccess& access) { return std::span<const std::uint8_t>(access.model.eeprom()); },
                      [](BoardAccess& access, std::size_t at, std::span<const std::uint8_t> data) {
                          access.model.writeEeprom(at, data);
                      }};
    }

    Json readI2c(const Call& call) { return readMemory(call, i2cDevice(call)); }
    Json writeI2c(const Call& call) { return writeMemory(call, i2cDevice(call)); }
    Json readEeprom(const Call& call) { return readMemory(call, eeprom(call)); }
    Json writeEeprom(const Call& call) { return writeMemory(call, eeprom(call)); }

    Json showCounters(const Call& call) {
        return onBoard(call, [](BoardAccess& board) { return countersJson(board.counters); });
    }

    Json resetCounters(const Call& call) {
        return onBoard(call, [](BoardAccess& board) {
            const std::size_t queued = board.counters.queuedBytes;
            board.counters = BoardCounters{};
            board.counters.queuedBytes = queued;
            return countersJson(board.counters);
        });
    }

    Simulator& simulator_;
    httplib::Server http_;
    std::uint16_t port_ = 0;
    std::atomic<bool> listenEnded_{false};
    std::thread thread_;
    std::mutex stopMutex_;

    // Every route; a board number, register number or device address in a
    // path is decimal or 0x-hexadecimal.
    const std::vector<Route> routes_ = [] {
        const std::string board = "/boards/([^/]+)";
        const auto path = [](const std::string& pattern) { return std::regex(pattern); };
        return std::vector<Route>{
            {"GET", path("/boards"), {}, &Endpoint::listBoards, false},
            {"GET", path(board), {}, &Endpoint::showBoard, true},
            {"PATCH", path(board), {}, &Endpoint::changeBoard, true},
            {"GET", path(board + "/faults"), {}, &Endpoint::showFaults, true},
            {"PUT", path(board + "/faults"), {}, &Endpoint::replaceFaults, true},
            {"DELETE", path(board + "/faults"), {}, &Endpoint::clearFaults, true},
            {"GET", path(board + "/registers/([^/]+)"), {"bank"}, &Endpoint::readRegister, true},
            {"PUT", path(board + "/registers/([^/]+)"), {"bank"}, &Endpoint::writeRegister, true},
            {"GET", path(board + "/i2c/([^/]+)"), {"offset", "count"}, &Endpoint::readI2c, true},
            {"PUT", path(board + "/i2c/([^/]+)"), {}, &Endpoint::writeI2c, true},
            {"GET", path(board + "/eeprom"), {"address", "count"}, &Endpoint::readEeprom, true},
            {"PUT", path(board + "/eeprom"), {}, &Endpoint::writeEeprom, true},
            {"GET", path(board + "/counters"), {}, &Endpoint::showCounters, true},
            {"DELETE", path(board + "/counters"), {}, &Endpoint::resetCounters, true},
        };
    }();
};

ControlServer::ControlServer(Simulator& simulator, std::uint16_t port)
    : endpoint_(std::make_unique<Endpoint>(simulator, port)) {}

ControlServer::~ControlServer() = default;

std::uint16_t ControlServer::port() const { return endpoint_->port(); }

void ControlServer::stop() { endpoint_->stop(); }

}  // namespace boardsim
