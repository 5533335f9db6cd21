/*
 * Describes command frames and replies as text, reading the fields at literal byte positions in
 * the frame. The command byte selects the register or the I2C form, and any other command is
 * printed as a number. Both the I2C data and the replies pass through hexBytes, which shows at
 * most 16 bytes.
 */
#include "boardsim/frame_text.h"

#include <algorithm>
#include <cstdio>

#include "boardsim/board_model.h"

namespace boardsim {
namespace {

constexpr std::size_t bytesShown = 16;

std::string printed(const char* format, auto... values) {
    char text[160];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::size_t i = 0; i < std::min(bytes.size(), bytesShown); ++i) text += printed(" %02x", bytes[i]);
    // The dots mark a cut: 16 bytes are shown whole, and 17 show the first 16 and then the dots.
    if (bytes.size() > bytesShown) text += " ...";
    return text;
}

std::string describeRegisterFrame(const CommandFrame& frame) {
    // The low byte comes first. Bytes 35 80 give 0x8035: bit 15 set is a write, bits 11 to 14 give
    // bank 0, and the low 11 bits give register 53.
    const auto address = static_cast<unsigned>(frame[4] | frame[5] << 8);
    const unsigned number = address & 0x07FF;
    const char* name = registerName(static_cast<std::uint16_t>(number));
    std::string text =
        printed("register %s bank %u reg %u", (address & 0x8000) ? "write" : "read", (address >> 11) & 0x0F, number);
    if (name) text += printed(" (%s)", name);
    if (address & 0x8000) {
        const auto value = static_cast<unsigned>(frame[6] | frame[7] << 8);
        text += printed(" value %u (0x%04x)", value, value);
    }
    return text;
}

std::string describeI2cFrame(const CommandFrame& frame) {
    const char* direction = frame[2] == 0 ? "write" : frame[2] == 1 ? "read" : "with bad direction";
    std::string text = printed("i2c %s device 0x%02x offset 0x%02x count %u first 0x%02x last 0x%02x", direction,
                               frame[8], frame[4], frame[3], frame[5], frame[6]);
    if (frame[2] == 0) {
        // A count above 247 would run past the frame, since data starts at byte 9 of 256, so it is
        // capped before the subspan is taken.
        const std::size_t count = std::min<std::size_t>(frame[3], commandFrameSize - 9);
        text += " data" + hexBytes(std::span(frame).subspan(9, count));
    }
    return text;
}

}  // namespace

std::string describeFrame(const CommandFrame& frame) {
    if (frame[0] == registerCommand) return describeRegisterFrame(frame);
    if (frame[0] == i2cCommand) return describeI2cFrame(frame);
    return printed("unknown command 0x%02x", frame[0]);
}

std::string describeReply(std::span<const std::uint8_t> reply) {
    return printed("%zu bytes:", reply.size()) + hexBytes(reply);
}

}  // namespace boardsim
