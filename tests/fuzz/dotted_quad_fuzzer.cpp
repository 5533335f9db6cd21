// The network setters accept an address text only when parseDottedQuad does.
// Checked against a plain reference reader, and the round trip through
// formatDottedQuad, for any text and any four numbers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "netconfig/address_text.h"
#include "reference_dotted_quad.h"

namespace {

using boardlink::DottedQuad;

// The text is the fuzzer's raw input without a closing NUL, so its length goes along as the
// precision. Aborting is what makes libFuzzer keep the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "dotted quad: %s for \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

void checkRoundTrip(const DottedQuad& quad) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "%u.%u.%u.%u", quad[0], quad[1], quad[2], quad[3]);
    const std::string text = boardlink::formatDottedQuad(quad);
    if (text != expected) fail("formatDottedQuad differs from the decimal form", text);
    const auto back = boardlink::parseDottedQuad(text);
    if (!back || *back != quad) fail("a formatted quad does not parse back to itself", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = boardlink::parseDottedQuad(text);
    const auto reference = fuzzcheck::referenceDottedQuad(text);
    // Acceptance is compared first, so that below, when parsed holds a value, reference holds one
    // too.
    if (parsed.has_value() != reference.has_value()) {
        fail(parsed ? "accepted a text the reference refuses" : "refused a text the reference accepts", text);
    }
    if (parsed) {
        if (*parsed != *reference) fail("fields differ from the reference", text);
        checkRoundTrip(*parsed);
    }
    if (size >= 4) checkRoundTrip({data[0], data[1], data[2], data[3]});
    return 0;
}
