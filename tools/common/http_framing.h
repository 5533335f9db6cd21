// What the endpoint (http_endpoint.cpp) checks of a request beyond what
// Beast's parser does, the words of its refusals, and the conversions
// between Beast's messages and the handler's Request and Response.
#pragma once

#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http_endpoint.h"

namespace toolhttp {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A request that the server refuses itself; the connection closes after it.
struct Refused {
    int status;
    std::string why;
};

inline constexpr const char* requestTooSlow = "the request did not arrive in time";

bool sameText(std::string_view a, std::string_view b);

// The refusal for what Beast's parser found wrong; unread is what it had
// not taken, from the start of the part it refused.
Refused refusalOf(const boost::system::error_code& error, const Limits& limits, std::string_view unread);

// What is wrong with a head that Beast has parsed, if anything: more header
// lines than the limit, a version or target not served, control bytes,
// Host twice or missing, framing headers that disagree.
std::optional<Refused> headFault(const BeastRequest& head, const Limits& limits);

// Expect: 100-continue, for a request with a body.
bool wantsContinue(const BeastRequest& head);

Request requestOf(BeastRequest&& message, Clock::time_point arrived);
// The response; for HEAD, its Content-Length without its body.
BeastResponse messageOf(Response&& response, bool headOnly);

// The path as routes see it: percent-decoded, but %2F stays as sent, so
// that no escape forms a route's separator.
std::string pathOf(std::string_view target);

}  // namespace toolhttp
