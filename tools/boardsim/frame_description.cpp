/*
 * Turns a command frame or a reply into one line of text for the trace. describeFrame chooses by
 * the command byte between the register and the I2C description, and shows the byte itself when it
 * is neither. The offsets and the decoding come from frame_assembler.h, so a change of the layout
 * there carries over to this text. No state is kept between calls.
 */
#include "boardsim/frame_description.h"

#include <algorithm>
#include <cstdio>

#include "boardsim/board_model.h"

namespace boardsim {
namespace {

constexpr std::size_t bytesShown = 16;

// The values go through C varargs, so a std::uint8_t arrives as int and a std::string may not be
// passed. Text beyond 159 characters is cut off.
std::string printed(const char* format, auto... values) {
    char text[160];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    // The space comes before the byte, so callers append the result directly to a label such as
    // "data".
    for (std::size_t i = 0; i < std::min(bytes.size(), bytesShown); ++i) text += printed(" %02x", bytes[i]);
    if (bytes.size() > bytesShown) text += " ...";
    return text;
}

std::string describeRegisterFrame(const CommandFrame& frame) {
    const RegisterAddress address = registerAddressOf(frame);
    const char* name = registerName(address.number);
    std::string text = printed("register %s bank %u reg %u", address.write ? "write" : "read", unsigned{address.bank},
                               unsigned{address.number});
    // A register without a name has a null pointer here and is shown by its number alone.
    if (name) text += printed(" (%s)", name);
    if (address.write) {
        const unsigned value = wordAt(frame, frameOffset::registerValue);
        text += printed(" value %u (0x%04x)", value, value);
    }
    return text;
}

std::string describeI2cFrame(const CommandFrame& frame) {
    const std::uint8_t direction = frame[frameOffset::i2cDirection];
    const char* named = direction == i2cDirection::write  ? "write"
                        : direction == i2cDirection::read ? "read"
                                                          : "with bad direction";
    const std::uint8_t count = frame[frameOffset::i2cCount];
    std::string text = printed("i2c %s device 0x%02x offset 0x%02x count %u first 0x%02x last 0x%02x", named,
                               frame[frameOffset::i2cDeviceAddress], frame[frameOffset::i2cOffset], count,
                               frame[frameOffset::i2cFirstPacketFlag], frame[frameOffset::i2cLastPacketFlag]);
    if (direction == i2cDirection::write) {
        // The count is the client's and may reach 255, but only 256 - 9 = 247 data bytes fit in a
        // frame. Without the cap, subspan would reach past the frame's end.
        const std::size_t shown = std::min<std::size_t>(count, commandFrameSize - frameOffset::i2cData);
        text += " data" + hexBytes(std::span(frame).subspan(frameOffset::i2cData, shown));
    }
    return text;
}

}  // namespace

std::string describeFrame(const CommandFrame& frame) {
    const std::uint8_t command = frame[frameOffset::command];
    if (command == commandByte::registerAccess) return describeRegisterFrame(frame);
    if (command == commandByte::i2c) return describeI2cFrame(frame);
    return printed("unknown command 0x%02x", command);
}

std::string describeReply(std::span<const std::uint8_t> reply) {
    return printed("%zu bytes:", reply.size()) + hexBytes(reply);
}

}  // namespace boardsim
