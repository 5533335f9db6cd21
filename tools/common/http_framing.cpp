/*
 * Turns Beast's view of HTTP into toolhttp's own types and back, and decides which requests are
 * refused and with what status. A Session in http_endpoint.cpp passes a parse error to refusalOf,
 * a finished head to headFault and then wantsContinue, a whole message to requestOf, and the
 * handler's answer or a refusal to messageOf. Nothing is kept between calls; each result depends
 * on the arguments alone. Checks run in order and the first fault found is the one reported, so
 * moving a check can change the status a client sees.
 */
#include "http_framing.h"

#include <algorithm>

namespace toolhttp {

namespace http = boost::beast::http;

namespace {

// ASCII only and independent of the locale; other bytes come back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Any byte below space but tab, and DEL: a bare CR or a NUL in a header
// once reached the handler.
bool holdsControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

// The last coding of a Transfer-Encoding list, in lower case.
std::string lastCoding(std::string_view value) {
    // For "gzip, Chunked;a=b" this takes " Chunked;a=b", drops the leading blank, cuts at the
    // semicolon and returns "chunked". An empty last item gives an empty string.
    const auto comma = value.rfind(',');
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    const auto begin = last.find_first_not_of(" \t");
    last = begin == std::string_view::npos ? std::string_view{} : last.substr(begin);
    last = last.substr(0, last.find_first_of(" \t;"));
    std::string lowered(last);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    return lowered;
}

// Shared by refusalOf and headFault, so the client reads the same words whether Beast or the
// checks here found the fault.
const char* const controlWords = "a header's name or value holds a control character";
const char* const framingWords = "a request has one Content-Length, or one Transfer-Encoding that ends in chunked";

std::optional<Refused> framingFault(const BeastRequest& head) {
    const auto lengths = head.count(http::field::content_length);
    const auto encodings = head.count(http::field::transfer_encoding);
    // With both headers present the body's end could be read in two ways, so the pair is refused
    // even if they would agree.
    if (encodings > 1 || (encodings == 1 && lengths > 0)) return Refused{400, framingWords};
    // Repeated Content-Length lines pass here only if their text is identical: "5" twice does, "5"
    // and "05" do not.
    if (lengths > 1) {
        const auto range = head.equal_range(http::field::content_length);
        for (auto field = range.first; field != range.second; ++field)
            if (field->value() != range.first->value()) return Refused{400, framingWords};
    }
    if (encodings == 0) return std::nullopt;
    const std::string_view value = head[http::field::transfer_encoding];
    // "chunked, gzip" stops here with 400. In the next test a lone "chunked" has no comma, so
    // substr returns the whole value again; the search for a comma is what keeps it from being
    // refused as a repeat.
    if (lastCoding(value) != "chunked") return Refused{400, framingWords};
    // chunked is applied once, last: "chunked, chunked" is no framing either.
    if (lastCoding(value.substr(0, value.rfind(','))) == "chunked" && value.find(',') != std::string_view::npos)
        return Refused{400, framingWords};
    // What is left ends in one chunked but carries something more, such as "gzip, chunked": sound
    // framing with a coding that is not served, hence 501 and not 400.
    if (!sameText(value, "chunked")) return Refused{501, "the only transfer encoding taken is chunked"};
    return std::nullopt;
}

}  // namespace

bool sameText(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because this form of std::equal reads as many characters
    // from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

Refused refusalOf(const boost::system::error_code& error, const Limits& limits, std::string_view unread) {
    // Beast takes HTTP/1.x alone: another version is told apart by its line.
    const std::string_view line = unread.substr(0, unread.find_first_of("\r\n"));
    const auto lastSpace = line.rfind(' ');
    // Must come before the general bad_version case below, which answers 400. "GET / HTTP/2.0" has
    // two spaces and ends in "HTTP/2.0", so it gets 505; "GET / FTP/1.0" falls through.
    if (error == http::error::bad_version && std::count(line.begin(), line.end(), ' ') == 2 &&
        line.substr(lastSpace + 1).starts_with("HTTP/"))
        return {505, "only HTTP/1.1 and HTTP/1.0 are served"};
    if (error == http::error::body_limit)
        return {413, "the body is larger than " + std::to_string(limits.largestBody) + " bytes"};
    if (error == http::error::header_limit)
        return {431, "the request line and headers hold more than " + std::to_string(limits.largestHead) + " bytes"};
    if (error == http::error::bad_method || error == http::error::bad_target || error == http::error::bad_version)
        return {400, "the request line is not METHOD TARGET HTTP/1.1"};
    if (error == http::error::bad_field || error == http::error::bad_obs_fold)
        return {400, "a header line is not NAME: VALUE"};
    if (error == http::error::bad_value) return {400, controlWords};
    if (error == http::error::bad_line_ending) return {400, "a line of the request does not end in CRLF"};
    if (error == http::error::bad_content_length || error == http::error::bad_transfer_encoding)
        return {400, framingWords};
    if (error == http::error::bad_chunk || error == http::error::bad_chunk_extension)
        return {400, "a chunk is not a hexadecimal size, CRLF, its bytes and CRLF"};
    return {400, "the request is not HTTP/1.1: " + error.message()};
}

std::optional<Refused> headFault(const BeastRequest& head, const Limits& limits) {
    // Counts lines, not distinct names, so a repeated header counts each time. With a limit of 64,
    // the 64th passes and the 65th is refused.
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > limits.mostHeaderLines)
        return Refused{431, "the request has more than " + std::to_string(limits.mostHeaderLines) + " headers"};
    if (head.version() != 11 && head.version() != 10) return Refused{505, "only HTTP/1.1 and HTTP/1.0 are served"};
    if (head.target().empty() || head.target()[0] != '/')
        return Refused{400, "the request's target must be a path, such as /"};
    for (const auto& field : head)
        if (holdsControl(field.name_string()) || holdsControl(field.value())) return Refused{400, controlWords};
    const auto hosts = head.count(http::field::host);
    if (hosts > 1) return Refused{400, "a request has one Host header"};
    // HTTP/1.0 may leave Host out, so a handler can still meet a request without one.
    if (hosts == 0 && head.version() == 11) return Refused{400, "an HTTP/1.1 request needs a Host header"};
    return framingFault(head);
}

bool wantsContinue(const BeastRequest& head) {
    const auto expect = head.find(http::field::expect);
    return expect != head.end() && sameText(expect->value(), "100-continue");
}

std::string pathOf(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Both digits must lie inside the path, so a cut-off "%4" at its end is copied as it
        // stands.
        const int high = i + 2 < path.size() ? hexValue(path[i + 1]) : -1;
        const int low = i + 2 < path.size() ? hexValue(path[i + 2]) : -1;
        // "/a%20b" becomes "/a b". "%2F" gives 2 << 4 | 15 = 47, which is '/', and stays encoded
        // so that it can't be taken for a separator. Skipping the digits means that decoded output
        // is not decoded again.
        if (path[i] == '%' && high >= 0 && low >= 0 && (high << 4 | low) != '/') {
            decoded += static_cast<char>(high << 4 | low);
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    return decoded;
}

// Copies the text out, since Beast's fields are views into the message. The port is left at 0 for
// Session::answer to fill in.
Request requestOf(BeastRequest&& message, Clock::time_point arrived) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = pathOf(request.target);
    request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.arrived = arrived;
    return request;
}

BeastResponse messageOf(Response&& response, bool headOnly) {
    BeastResponse message;
    message.version(11);
    message.result(static_cast<unsigned>(response.status));
    // Beast's reason phrases, but for 413, whose name RFC 9110 changed.
    if (response.status == 413) message.reason("Content Too Large");
    if (!response.contentType.empty()) message.set(http::field::content_type, response.contentType);
    // insert adds a line where set would replace one, so a name listed twice is sent twice.
    for (const auto& [name, value] : response.headers) message.insert(name, value);
    // Taken before the body is moved away, and also when headOnly is set: the answer to HEAD
    // states the length of the body it leaves out.
    message.content_length(response.body.size());
    if (!headOnly) message.body() = std::move(response.body);
    return message;
}

// Backslashes pass through unescaped, so the result is for reading and can't be turned back into
// the exact bytes.
std::string printable(std::string_view text) {
    std::string shown;
    const auto escape = [&shown](unsigned char byte) {
        static constexpr char digits[] = "0123456789abcdef";
        shown += "\\x";
        shown += digits[byte >> 4];
        shown += digits[byte & 0x0F];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            shown += text[i++];
            continue;
        }
        // A sequence of 2 to 4 bytes, as UTF-8 allows: no overlong forms,
        // no surrogates, nothing above U+10FFFF.
        const std::size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                                   : byte >= 0xE0 && byte <= 0xEF ? 3
                                   : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                                  : 0;
        // The length test comes first and keeps the loop from reading past the end when a sequence
        // is cut short.
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // The second byte settles what the first can't: E0 80 would be overlong, ED A0 a
        // surrogate, F4 90 above U+10FFFF.
        if (valid && length >= 3) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if ((byte == 0xE0 && second < 0xA0) || (byte == 0xED && second > 0x9F) || (byte == 0xF0 && second < 0x90) ||
                (byte == 0xF4 && second > 0x8F))
                valid = false;
        }
        // Only the first byte is escaped and the scan resumes at the next, so valid text right
        // after a broken sequence is kept: E2 followed by "A" shows as \xe2A.
        if (!valid) {
            escape(byte);
            ++i;
            continue;
        }
        shown.append(text.substr(i, length));
        i += length;
    }
    return shown;
}

bool isLoopbackHost(std::string_view host, std::uint16_t port) {
    // The port is split off and compared as text: building ":" + number with
    // operator+ trips a false -Werror=restrict in g++ 12 at -O3.
    const std::string portText = std::to_string(port);
    for (const std::string_view name : {"127.0.0.1", "localhost"}) {
        if (sameText(host, name)) return true;
        // The exact size is checked first, so the index of the colon is in range. For port 8080,
        // "localhost:8080" has 9 + 1 + 4 = 14 characters and matches, while "localhost:08080" has
        // 15 and does not.
        if (host.size() == name.size() + 1 + portText.size() && sameText(host.substr(0, name.size()), name) &&
            host[name.size()] == ':' && host.substr(name.size() + 1) == portText)
            return true;
    }
    return false;
}

}  // namespace toolhttp
