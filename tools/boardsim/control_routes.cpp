/*
 * Answers control requests: the path and method pick an entry of the route table, and its handler
 * returns the JSON to send. Handlers check the request first, then do their work on the board
 * through onBoard, which runs it inside Simulator::withBoard and brings a refusal back to the
 * caller. I2C memory and the EEPROM share one reader and one writer, each fed a Memory that says
 * how to reach the bytes. Whatever is wrong with a request leaves here as a thrown Refusal.
 */
#include "boardsim/control_routes.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>

#include "boardsim/module_routes.h"

namespace boardsim::control {

// Every handler here that touches a board's state goes through this. It relies on withBoard
// returning only once the action has run, because the action fills locals of this function by
// reference.
Json onBoard(Simulator& simulator, const Request& request, const std::function<Json(BoardAccess&)>& action) {
    Json result;
    // A refusal goes back to this thread as a copy, not as the exception
    // object: that object would be shared between the event loop and this
    // thread through a count that ThreadSanitizer cannot see.
    std::optional<Refusal> refusal;
    simulator.withBoard(request.board, [&](BoardAccess& board) {
        try {
            // Nothing undoes what an action changed before it refused, so actions make all their
            // checks before their first change.
            result = action(board);
        } catch (const Refusal& caught) {
            refusal = caught;
        }
    });
    if (refusal) throw *refusal;
    return result;
}

namespace {

std::size_t boardNamed(const Simulator& simulator, const std::string& text) {
    const std::size_t count = simulator.boardCount();
    // With 4 boards, "3" is accepted and "4" is refused. The status is 404, not 400, because the
    // number is part of the path.
    const auto board = parseWholeNumber(text, count - 1);
    if (!board) refuse(404, "there is no board " + text + "; the boards are 0 to " + std::to_string(count - 1));
    return *board;
}

std::string address(const Simulator& simulator, std::size_t board) {
    return simulator.listenAddress() + ":" + std::to_string(simulator.port(board));
}

Json countersJson(const BoardCounters& counters) {
    return Json{{"frames", counters.framesReceived},
                {"bad-frames", counters.unknownFrames},
                {"connections", counters.connectionsAccepted},
                {"dropped-connections", counters.connectionsDropped},
                {"queued-bytes", counters.queuedBytes}};
}

// Both showBoard and changeBoard answer with this, so a PATCH returns the board as it stands after
// the change.
Json boardJson(const Simulator& simulator, std::size_t board, BoardAccess& access) {
    const ModelSettings& settings = access.model.settings();
    return Json{{"board", board},
                {"address", address(simulator, board)},
                {"load", settings.loadMilliamps},
                {"temperature", settings.temperature},
                {"faults", settingsJson(activeFaults(access.faults))},
                {"i2c-devices", access.model.i2cDeviceAddresses()},
                {"counters", countersJson(access.counters)}};
}

// Needs just numbers and addresses, which the simulator itself gives, so it does not enter any
// board.
Json listBoards(Simulator& simulator, const Request&) {
    Json boards = Json::array();
    for (std::size_t board = 0; board < simulator.boardCount(); ++board)
        boards.push_back(Json{{"board", board}, {"address", address(simulator, board)}});
    return Json{{"boards", boards}};
}

Json showBoard(Simulator& simulator, const Request& request) {
    return onBoard(simulator, request, [&](BoardAccess& board) { return boardJson(simulator, request.board, board); });
}

Json changeBoard(Simulator& simulator, const Request& request) {
    // Parsed before the board is entered, so a malformed body never reaches it.
    const std::vector<NamedValue> values = namedValues(request.object());
    return onBoard(simulator, request, [&](BoardAccess& board) {
        // Works on a copy, so the change is all or nothing: if the first key is good and the
        // second is refused, the copy is dropped and the board keeps its old settings.
        ModelSettings settings = board.model.settings();
        if (const auto problem = applyMeasures(settings, values)) refuse(400, *problem);
        board.model.setSettings(settings);
        return boardJson(simulator, request.board, board);
    });
}

Json showFaults(Simulator& simulator, const Request& request) {
    return onBoard(simulator, request, [](BoardAccess& board) { return settingsJson(activeFaults(board.faults)); });
}

Json replaceFaults(Simulator& simulator, const Request& request) {
    // Starts from default faults rather than the board's own, so a fault that the body leaves out
    // is reset. A body of {} therefore does the same as DELETE.
    Faults faults;
    if (const auto problem = applyFaults(faults, namedValues(request.object()))) refuse(400, *problem);
    return onBoard(simulator, request, [&](BoardAccess& board) {
        board.faults = faults;
        return settingsJson(activeFaults(board.faults));
    });
}

Json clearFaults(Simulator& simulator, const Request& request) {
    return onBoard(simulator, request, [](BoardAccess& board) {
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
RegisterPlace registerOf(const Request& request) {
    // parts[0] is the board and parts[1] the register. A bad register is part of the path and
    // gives 404, while a bad bank is a query value and gives 400 through number().
    const auto number = parseWholeNumber(request.parts.at(1), registersPerBank - 1);
    if (!number)
        refuse(404, "there is no register " + request.parts.at(1) + "; registers are 0 to " +
                        std::to_string(registersPerBank - 1) + ", in the bank that parameter bank names");
    // Without a bank parameter, bank 0 is meant.
    return {request.number("bank", bankCount - 1, 0), static_cast<std::uint16_t>(*number)};
}

Json registerJson(const Request& request, RegisterPlace place, std::uint16_t value) {
    Json body{{"board", request.board}, {"bank", place.bank}, {"register", place.number}, {"value", value}};
    // The name depends on the number alone, not on the bank, and the key is left out for a
    // register that has no name.
    if (const char* name = registerName(place.number)) body["name"] = name;
    return body;
}

Json readRegister(Simulator& simulator, const Request& request) {
    const auto place = registerOf(request);
    return onBoard(simulator, request, [&](BoardAccess& board) {
        return registerJson(request, place, board.model.peekRegister(place.bank, place.number));
    });
}

Json writeRegister(Simulator& simulator, const Request& request) {
    const auto place = registerOf(request);
    // No default is passed, so value is required, and the limit of 0xFFFF means the cast loses
    // nothing.
    const auto value = static_cast<std::uint16_t>(bodyNumber(request.object({"value"}), "value", 0xFFFF));
    // The message appends registerName's result directly, so each register that counts as a
    // monitor must also have a name.
    if (isMonitorRegister(place.number))
        refuse(400, "register " + std::to_string(place.number) + " (" + registerName(place.number) +
                        ") is a monitor and takes no writes; PATCH the board's load or temperature, "
                        "or write the supply (register 53)");
    return onBoard(simulator, request, [&](BoardAccess& board) {
        board.model.writeRegister(place.bank, place.number, value);
        // Answers with the value read back from the model, not the one sent, so the client sees
        // what the register now holds.
        return registerJson(request, place, board.model.peekRegister(place.bank, place.number));
    });
}

// An I2C device's memory or the EEPROM, read and written alike in ranges.
struct Memory {
    Json head;                  // what names it: {"board": 0, "device": 160}
    std::string_view position;  // the key that says where a range starts
    std::size_t size;
    std::string_view owner;  // "the device", for messages
    // This and write are called inside onBoard's action and may refuse, as the I2C versions do for
    // an absent device. The span is only a view, so its bytes are turned into text before the
    // action ends.
    std::function<std::span<const std::uint8_t>(BoardAccess&)> bytes;
    std::function<void(BoardAccess&, std::size_t, std::span<const std::uint8_t>)> write;
};

Json rangeJson(const Memory& memory, std::size_t at, std::span<const std::uint8_t> bytes) {
    // Json keeps insertion order, so the answer reads as head, then position, then data, as in
    // {"board": 0, "device": 160, "offset": 16, "data": "03"}.
    Json body = memory.head;
    body[std::string(memory.position)] = at;
    body["data"] = hexOf(bytes);
    return body;
}

Json readMemory(Simulator& simulator, const Request& request, const Memory& memory) {
    const std::string position(memory.position);
    const std::size_t at = request.number(position, memory.size - 1, 0);
    // The limit depends on where the range starts, which keeps subspan within the memory. With a
    // size of 256 and a start of 250, count may be 0 to 6, and is 6 when it is not given.
    const std::size_t count = request.number("count", memory.size - at, memory.size - at);
    return onBoard(simulator, request,
                   [&](BoardAccess& board) { return rangeJson(memory, at, memory.bytes(board).subspan(at, count)); });
}

Json writeMemory(Simulator& simulator, const Request& request, const Memory& memory) {
    const std::string position(memory.position);
    const Json body = request.object({memory.position, "data"});
    // The start may be left out and is then 0, but bodyBytes insists on data.
    const std::size_t at = bodyNumber(body, position, memory.size - 1, 0);
    const std::vector<std::uint8_t> data = bodyBytes(body);
    // With a size of 256 and a start of 250, 6 bytes end exactly at 256 and fit, while 7 reach 257
    // and are refused whole, with nothing written. Empty data passes and is answered with empty
    // data.
    if (at + data.size() > memory.size)
        refuse(400, std::to_string(data.size()) + " bytes from " + position + " " + std::to_string(at) +
                        " run past the " + std::to_string(memory.size) + " bytes of " + std::string(memory.owner));
    return onBoard(simulator, request, [&](BoardAccess& board) {
        memory.write(board, at, data);
        // Reads the range again after the write, so the answer shows what the memory holds even
        // where that differs from what was sent.
        return rangeJson(memory, at, memory.bytes(board).subspan(at, data.size()));
    });
}

// The device of the path, bit 0 ignored as on the bus.
Memory i2cDevice(const Request& request) {
    const auto address = parseWholeNumber(request.parts.at(1), 0xFF);
    if (!address) refuse(404, "there is no I2C device " + request.parts.at(1) + "; devices are bus addresses 0 to 255");
    // Clearing bit 0 makes 161 (0xA1) the same device as 160 (0xA0), and the answer then names
    // 160.
    const auto device = static_cast<std::uint8_t>(*address & 0xFE);
    // Captures by value because the lambda is stored in the returned Memory and runs after this
    // function has ended. Whether the device exists can only be told with the board at hand, so
    // this refusal is thrown inside the action and travels back through onBoard.
    const auto memoryOf = [device, board = request.board](BoardAccess& access) -> BoardModel::I2cMemory& {
        BoardModel::I2cMemory* memory = access.model.i2cMemory(device);
        if (memory) return *memory;
        std::string devices;
        for (const std::uint8_t present : access.model.i2cDeviceAddresses())
            devices += (devices.empty() ? "" : ", ") + byteText(present);
        refuse(404, "board " + std::to_string(board) + " has no I2C device at " + byteText(device) +
                        (devices.empty() ? "; it has none" : "; its devices are at " + devices));
    };
    return Memory{Json{{"board", request.board}, {"device", device}},
                  "offset",
                  i2cMemorySize,
                  "the device",
                  [memoryOf](BoardAccess& access) { return std::span<const std::uint8_t>(memoryOf(access)); },
                  [memoryOf, device](BoardAccess& access, std::size_t at, std::span<const std::uint8_t> data) {
                      memoryOf(access);                               // refuses a device that is not there
                      access.model.writeI2cMemory(device, at, data);  // a module takes only what it lets be written
                  }};
}

// Unlike i2cDevice there is nothing to look up: the path has no second part, and no board is
// refused for lack of an EEPROM.
Memory eeprom(const Request& request) {
    return Memory{Json{{"board", request.board}},
                  "address",
                  eepromSize,
                  "the EEPROM",
                  [](BoardAccess& access) { return std::span<const std::uint8_t>(access.model.eeprom()); },
                  [](BoardAccess& access, std::size_t at, std::span<const std::uint8_t> data) {
                      access.model.writeEeprom(at, data);
                  }};
}

Json readI2c(Simulator& simulator, const Request& request) {
    return readMemory(simulator, request, i2cDevice(request));
}
Json writeI2c(Simulator& simulator, const Request& request) {
    return writeMemory(simulator, request, i2cDevice(request));
}
Json readEeprom(Simulator& simulator, const Request& request) {
    return readMemory(simulator, request, eeprom(request));
}
Json writeEeprom(Simulator& simulator, const Request& request) {
    return writeMemory(simulator, request, eeprom(request));
}

Json showCounters(Simulator& simulator, const Request& request) {
    return onBoard(simulator, request, [](BoardAccess& board) { return countersJson(board.counters); });
}

Json resetCounters(Simulator& simulator, const Request& request) {
    return onBoard(simulator, request, [](BoardAccess& board) {
        // The queued bytes are carried over the reset; the other counters go back to their
        // defaults.
        const std::size_t queued = board.counters.queuedBytes;
        board.counters = BoardCounters{};
        board.counters.queuedBytes = queued;
        return countersJson(board.counters);
    });
}

struct Route {
    std::string_view method;
    // Has to match the whole path, not just its start.
    std::regex path;
    std::vector<std::string_view> parameters;  // of the query
    Json (*handle)(Simulator&, const Request&);
    // When true, the first capture of path is the board, and answer() checks it and sets
    // Request::board before calling handle.
    bool namesBoard;
};

// Every route; a board number, register number or device address in a path
// is decimal or 0x-hexadecimal.
const std::vector<Route>& routes() {
    // Built on the first call and kept, so the expressions are compiled once and not for every
    // request.
    static const std::vector<Route> table = [] {
        // Takes any text up to the next slash, so /boards/abc still finds its route and gets
        // boardNamed's message instead of "no such route". Since a match covers the whole path,
        // this pattern does not also take /boards/0/faults, and the order of the entries does not
        // affect which one is found.
        const std::string board = "/boards/([^/]+)";
        const auto path = [](const std::string& pattern) { return std::regex(pattern); };
        return std::vector<Route>{
            {"GET", path("/boards"), {}, &listBoards, false},
            {"GET", path(board), {}, &showBoard, true},
            {"PATCH", path(board), {}, &changeBoard, true},
            {"GET", path(board + "/faults"), {}, &showFaults, true},
            {"PUT", path(board + "/faults"), {}, &replaceFaults, true},
            {"DELETE", path(board + "/faults"), {}, &clearFaults, true},
            {"GET", path(board + "/registers/([^/]+)"), {"bank"}, &readRegister, true},
            {"PUT", path(board + "/registers/([^/]+)"), {"bank"}, &writeRegister, true},
            {"GET", path(board + "/i2c/([^/]+)"), {"offset", "count"}, &readI2c, true},
            {"PUT", path(board + "/i2c/([^/]+)"), {}, &writeI2c, true},
            {"GET", path(board + "/eeprom"), {"address", "count"}, &readEeprom, true},
            {"PUT", path(board + "/eeprom"), {}, &writeEeprom, true},
            {"GET", path(board + "/module"), {}, &showModule, true},
            {"PATCH", path(board + "/module"), {}, &changeModule, true},
            {"GET", path(board + "/counters"), {}, &showCounters, true},
            {"DELETE", path(board + "/counters"), {}, &resetCounters, true},
        };
    }();
    return table;
}

void refuseUnknownParameters(const Route& route, const Query& query) {
    // Refusing unknown names catches misspellings: "ofset=4" would otherwise be ignored and the
    // read would start at 0.
    for (const auto& [key, value] : query)
        if (std::find(route.parameters.begin(), route.parameters.end(), key) == route.parameters.end())
            refuse(400, "unknown parameter '" + key + "'" +
                            (route.parameters.empty() ? "; this route takes none"
                                                      : "; this route takes " + listOfNames(route.parameters)));
}

}  // namespace

Json answer(Simulator& simulator, std::string_view method, const std::string& path, std::string_view target,
            std::string_view body) {
    // HEAD finds the GET routes, and so gets the same result or refusal as GET would.
    const std::string_view wanted = method == "HEAD" ? "GET" : method;
    std::smatch match;
    std::vector<std::string_view> allowed;
    for (const Route& route : routes()) {
        if (!std::regex_match(path, match, route.path)) continue;
        if (route.method != wanted) {
            // The path fits but the method does not. The search goes on, as a later entry may have
            // the same path with the right method; the methods passed over are kept for the 405.
            allowed.push_back(route.method);
            continue;
        }
        // match[0] is the whole path, so the parts start one later: /boards/2/registers/53 gives
        // "2" and "53". They are copies, but the body is only a view and must outlive the handler.
        Request request{{match.begin() + 1, match.end()}, queryOf(target), body};
        refuseUnknownParameters(route, request.query);
        // Comes after the parameter check, so an unknown parameter on a board that does not exist
        // gives 400, not 404.
        if (route.namesBoard) request.board = boardNamed(simulator, request.parts.at(0));
        return route.handle(simulator, request);
    }
    // No entry has this path under any method, hence 404 and not 405.
    if (allowed.empty()) refuse(404, "no such route: " + path + " (see GET /boards)");
    std::string list;
    for (const auto& name : allowed) list.append(list.empty() ? "" : ", ").append(name);
    // Thrown directly because refuse() cannot fill allow. A POST to /boards/0/faults arrives here
    // with the list "GET, PUT, DELETE".
    throw Refusal{405, std::string(method) + " is not for " + path + "; it takes " + list, list};
}

}  // namespace boardsim::control
