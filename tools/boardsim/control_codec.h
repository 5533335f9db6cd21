// The control endpoint's codec: requests and answers in JSON, byte ranges in
// hexadecimal, query values, and the refusals that every route gives in the
// same words. Knows nothing of HTTP servers or of the simulator.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boardsim/board_settings.h"

namespace boardsim::control {

using Json = nlohmann::ordered_json;  // keys in the order written: "board" first

// A request that is refused: its status and what is wrong, for the client;
// for 405, the methods that the path takes.
struct Refusal {
    int status;
    std::string message;
    std::string allow{};
};

[[noreturn]] void refuse(int status, std::string message);

// {"error": message}, as every refusal is answered.
Json errorBody(const std::string& message);

// "03a0ff": two lowercase digits per byte.
std::string hexOf(std::span<const std::uint8_t> bytes);
// The bytes of hexadecimal text, two digits each in either case; nullopt for
// an odd count or a character that is not a digit.
std::optional<std::vector<std::uint8_t>> bytesOfHex(std::string_view text);

// A JSON value as the named settings take it: a whole number from 0 up or a
// truth; anything else is neither.
SettingValue settingValue(const Json& value);
// Every key of an object with its value.
std::vector<NamedValue> namedValues(const Json& object);
// The named values as an object, in their order.
Json settingsJson(const std::vector<NamedValue>& values);

using Query = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=2" after the '?' of a request target, as numbers and names need it:
// no percent-decoding.
Query queryOf(std::string_view target);

// A request as a route sees it: what its path captured, its query and its body.
struct Request {
    std::vector<std::string> parts;
    Query query;
    std::string_view body;
    std::size_t board = 0;  // parts[0], when the route names a board

    std::optional<std::string> parameter(std::string_view name) const;
    // The parameter as a whole number up to max; otherwise when it is absent.
    std::uint64_t number(std::string_view name, std::uint64_t max, std::uint64_t otherwise) const;
    // The body as a JSON object.
    Json object() const;
    // The body as a JSON object with these keys only.
    Json object(std::initializer_list<std::string_view> keys) const;
};

// body[key] as a whole number up to max; otherwise when the key is absent,
// and refused when it is absent with no otherwise.
std::uint64_t bodyNumber(const Json& body, const std::string& key, std::uint64_t max,
                         std::optional<std::uint64_t> otherwise = std::nullopt);
// body["data"]: bytes in hexadecimal.
std::vector<std::uint8_t> bodyBytes(const Json& body);

}  // namespace boardsim::control
