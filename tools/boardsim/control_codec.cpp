/*
 * Translates between a request's text and typed values: hexadecimal to bytes and back, a query to
 * pairs, a JSON body to a checked object and its settings. The hexadecimal parser reports bad text
 * by its return value, whereas the readers of parameters and bodies throw a Refusal through
 * refuse, so the code after a check can use the value directly. bodyNumber and bodyBytes pick
 * single keys from an object such as Request::object returns. No state is kept between calls.
 */
#include "boardsim/control_codec.h"

#include <algorithm>

namespace boardsim::control {

void refuse(int status, std::string message) { throw Refusal{status, std::move(message)}; }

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

namespace {

// The value 0 to 15, or -1 for any other character; bytesOfHex tests for the negative before it
// shifts.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Empty text is valid and gives an empty vector, not nullopt. For "3a" the digits are 3 and 10,
// and 3 << 4 | 10 is 58, or 0x3A.
std::optional<std::vector<std::uint8_t>> bytesOfHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

SettingValue settingValue(const Json& value) {
    if (value.is_boolean()) return {.truth = value.get<bool>()};
    // The parser stores whole numbers from 0 up as unsigned, so 5 passes, while -5 and 5.0 do not.
    // A Json built in code from a signed int fails this test even when it is positive.
    if (value.is_number_unsigned()) return {.number = value.get<std::uint64_t>()};
    return {};  // text, fractions and negative numbers are neither
}

std::vector<NamedValue> namedValues(const Json& object) {
    std::vector<NamedValue> values;
    // A value of an unusable type keeps its name and gets an empty SettingValue, so the key is not
    // lost here.
    for (const auto& [key, value] : object.items()) values.emplace_back(key, settingValue(value));
    return values;
}

Json settingsJson(const std::vector<NamedValue>& values) {
    // Starts as an object so that an empty list gives {} and not null. A value with neither a
    // truth nor a number is left out.
    Json object = Json::object();
    for (const auto& [name, value] : values) {
        if (value.truth) object[name] = *value.truth;
        if (value.number) object[name] = *value.number;
    }
    return object;
}

Query queryOf(std::string_view target) {
    Query query;
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return query;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const auto equals = item.find('=');
        // Splits at the first '=' only and skips empty items: "a=1&&b&c=2=3" gives a with "1", b
        // with "" and c with "2=3".
        if (!item.empty())
            query.emplace_back(std::string(item.substr(0, equals)),
                               equals == std::string_view::npos ? "" : std::string(item.substr(equals + 1)));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return query;
}

std::optional<std::string> Request::parameter(std::string_view name) const {
    // When a name is repeated, the first one wins.
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return std::nullopt;
}

std::uint64_t Request::number(std::string_view name, std::uint64_t max, std::uint64_t otherwise) const {
    const auto text = parameter(name);
    // An absent parameter yields otherwise as it stands, without a check against max.
    if (!text) return otherwise;
    const auto value = parseWholeNumber(*text, max);
    if (!value)
        refuse(400, "parameter " + std::string(name) + " must be a whole number from 0 to " + std::to_string(max));
    return *value;
}

// The deepest nesting that a body may have: the routes take an object of
// plain values, or of objects of them. 1 MiB of '[' once cost 85 MB to refuse.
constexpr int deepestBody = 8;

Json Request::object() const {
    Json parsed;
    // The parser calls back on every value with its depth: a body nested too
    // deep is refused before more of it is built.
    const auto boundDepth = [](int depth, Json::parse_event_t, Json&) {
        // The outermost value has depth 0, so the tenth of ten nested '[' has depth 9 and is
        // refused. The Refusal matches neither catch below and leaves the parse with its own
        // status and message.
        if (depth > deepestBody) refuse(400, "the body nests deeper than " + std::to_string(deepestBody) + " levels");
        return true;
    };
    try {
        parsed = Json::parse(body, boundDepth);
    } catch (const Json::parse_error& error) {
        std::string what = error.what();
        const auto detail = what.find("] ");  // past nlohmann's "[json.exception.parse_error.101]"
        refuse(400, "the body is not JSON: " + (detail == std::string::npos ? what : what.substr(detail + 2)));
    } catch (const Json::out_of_range&) {
        // {"temperature": 1e400} was answered 503 in the parser's words.
        refuse(400, "the body holds a number too large for a double");
    }
    if (!parsed.is_object()) refuse(400, "the body must be a JSON object");
    return parsed;
}

Json Request::object(std::initializer_list<std::string_view> keys) const {
    Json parsed = object();
    const std::vector<std::string_view> allowed(keys);
    // Checks only for keys that do not belong; a missing key passes, and is left to readers such
    // as bodyNumber.
    for (const auto& [key, value] : parsed.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            refuse(400, "unknown key '" + key + "'; the body takes " + listOfNames(allowed));
    return parsed;
}

std::uint64_t bodyNumber(const Json& body, const std::string& key, std::uint64_t max,
                         std::optional<std::uint64_t> otherwise) {
    const std::string range = "a whole number from 0 to " + std::to_string(max);
    // Must come before body[key]: on a const Json, operator[] with a missing key is undefined
    // behaviour. A key that is present with null does not count as absent and is refused below.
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
    // An empty string passes and gives no bytes.
    auto bytes = bytesOfHex(body["data"].get_ref<const std::string&>());
    if (!bytes) refuse(400, wanted);
    // The vector sits inside the optional, so without the move it would be copied.
    return std::move(*bytes);
}

}  // namespace boardsim::control
