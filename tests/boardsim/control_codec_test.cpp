// The control endpoint's codec: hexadecimal bytes, query values and bodies,
// and the refusals they give, without a server.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "boardsim/control_codec.h"

namespace {

using namespace boardsim::control;

TEST(ControlCodec, HexRoundTripsAndRefusesWhatIsNotBytes) {
    const std::vector<std::uint8_t> bytes{0x00, 0x03, 0xA0, 0xFF};
    EXPECT_EQ(hexOf(bytes), "0003a0ff");
    EXPECT_EQ(bytesOfHex("0003A0ff"), bytes);
    EXPECT_EQ(bytesOfHex(""), std::vector<std::uint8_t>{});
    // "0g" and "0x12" have an even length, so it takes a check of the digits themselves to refuse
    // them; the other four already fail on their odd length.
    for (const char* bad : {"0", "abc", "0g", "0x12", " 12", "1 2"}) EXPECT_FALSE(bytesOfHex(bad)) << bad;
}

TEST(ControlCodec, QueryKeepsOrderEmptyValuesAndNoDecoding) {
    // A key with nothing after its "=" and a key with no "=" both get an empty value, the gap in
    // "&&" adds no entry, and "%20" stays as it was written.
    const Query expected{{"offset", "0x10"}, {"count", ""}, {"flag", ""}, {"a%20b", "1"}};
    EXPECT_EQ(queryOf("/boards/0/i2c/0xa0?offset=0x10&count=&&flag&a%20b=1"), expected);
    EXPECT_TRUE(queryOf("/boards").empty());
    EXPECT_TRUE(queryOf("/boards?").empty());
}

// The status and message that an action refuses with.
Refusal refusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Refusal& refusal) {
        return refusal;
    }
    // ADD_FAILURE records the failure without leaving the function, so an empty Refusal goes back
    // and the caller's own comparison still runs.
    ADD_FAILURE() << "not refused";
    return {};
}

TEST(ControlCodec, RequestNumbersAndBodiesAreCheckedWithTheirRange) {
    const Request request{{}, queryOf("/x?bank=3&count=ten"), R"({"value": 7, "extra": true})"};
    EXPECT_EQ(request.number("bank", 15, 0), 3u);
    // The query has no offset, so the fallback 9 comes back.
    EXPECT_EQ(request.number("offset", 255, 9), 9u);
    EXPECT_EQ(refusalOf([&] { request.number("count", 100, 0); }).message,
              "parameter count must be a whole number from 0 to 100");
    // The same bank=3 that passed with a limit of 15 is refused when the limit is 2.
    EXPECT_EQ(refusalOf([&] { request.number("bank", 2, 0); }).status, 400);
    EXPECT_EQ(request.object()["value"], 7);
    EXPECT_EQ(refusalOf([&] { request.object({"value"}); }).message, "unknown key 'extra'; the body takes value");
    EXPECT_EQ(refusalOf([] { Request{{}, {}, "[1]"}.object(); }).message, "the body must be a JSON object");
    // rfind with position 0 matches at the very start or not at all, which leaves the parser's own
    // wording after the prefix open.
    EXPECT_EQ(refusalOf([] { Request{{}, {}, "{"}.object(); }).message.rfind("the body is not JSON: ", 0), 0u);
}

TEST(ControlCodec, BodyValuesTakeWholeNumbersAndHexOnly) {
    const Json body = Json::parse(R"({"value": 65535, "minus": -1, "text": "1", "data": "0a0B"})");
    EXPECT_EQ(bodyNumber(body, "value", 0xFFFF), 0xFFFFu);
    EXPECT_EQ(bodyNumber(body, "absent", 10, 4), 4u);
    // "absent" is refused here because no fallback is passed, whereas the call above gave one and
    // got 4.
    for (const char* key : {"minus", "text", "absent"})
        EXPECT_EQ(refusalOf([&] { bodyNumber(body, key, 10); }).status, 400) << key;
    EXPECT_EQ(bodyBytes(body), (std::vector<std::uint8_t>{0x0A, 0x0B}));
    EXPECT_EQ(refusalOf([] { bodyBytes(Json::parse(R"({"data": 12})")); }).message,
              "data must be the bytes in hexadecimal, two digits each, such as \"03a0ff\"");
}

TEST(ControlCodec, SettingsTakeNumbersAndTruthsInTheirOrder) {
    const auto values = namedValues(Json::parse(R"({"delay": 200, "silent": true, "split": "3", "load": 1.5})"));
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].second.number, 200u);
    EXPECT_EQ(values[1].second.truth, true);
    // Text and fractions keep their place in the list with neither number nor truth set, so the
    // caller can still name the setting that it refuses.
    EXPECT_FALSE(values[2].second.number || values[2].second.truth);
    EXPECT_FALSE(values[3].second.number || values[3].second.truth);
    EXPECT_EQ(settingsJson({values[0], values[1]}).dump(), R"({"delay":200,"silent":true})");
}

}  // namespace
