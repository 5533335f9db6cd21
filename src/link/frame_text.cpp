/*
 * Appends trace text to the caller's line for a request frame, a raw reply, or the bytes a command
 * took from its reply. The request's command byte picks the wording, and a register frame's write
 * bit or an I2C frame's direction byte then tells write from read. Results taken are described
 * with the request at hand, because the reply bytes are not examined for their kind. No state is
 * kept between calls.
 */
#include "link/frame_text.h"

#include <algorithm>

namespace boardlink {

namespace {

// " f0 4a 01": the first bytes, each after a blank, and " ..." when there are more.
void appendBytes(LineText& line, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < std::min(bytes.size(), bytesShown); ++i) {
        line << ' ';
        line.hex(bytes[i], 2);
    }
    if (bytes.size() > bytesShown) line << " ...";
}

void appendValue(LineText& line, std::uint16_t value) {
    line << "value ";
    line.decimal(value) << " (0x";
    line.hex(value, 4) << ')';
}

bool isRegisterWrite(const RequestFrame& frame) {
    return (wordAt(frame, requestOffset::registerAddress) & registerWriteBit) != 0;
}

void describeRegisterRequest(LineText& line, const RequestFrame& frame, RegisterNames names) {
    const std::uint16_t word = wordAt(frame, requestOffset::registerAddress);
    const auto number = static_cast<std::uint16_t>(word & registerNumberMask);
    line << "register " << (isRegisterWrite(frame) ? "write" : "read") << " bank ";
    // The shift leaves the write bit just above the bank, so the mask must drop it: 0x8835 >> 11
    // is 17, which masks to bank 1, with register 53.
    line.decimal((word >> registerBankShift) & registerBankMask) << " reg ";
    line.decimal(number);
    if (const char* name = names ? names(number) : nullptr) line << " (" << name << ')';
    if (isRegisterWrite(frame)) appendValue(line << ' ', wordAt(frame, requestOffset::registerValue));
}

void describeI2cRequest(LineText& line, const RequestFrame& frame) {
    const std::uint8_t direction = frame[requestOffset::i2cDirection];
    const std::uint8_t count = frame[requestOffset::i2cCount];
    line << "i2c "
         << (direction == directionWrite  ? "write"
             : direction == directionRead ? "read"
                                          : "with bad direction");
    line << " device 0x";
    line.hex(frame[requestOffset::i2cDeviceAddress], 2) << " offset 0x";
    line.hex(frame[requestOffset::i2cOffset], 2) << " count ";
    line.decimal(count) << " first 0x";
    line.hex(frame[requestOffset::i2cFirstPacketFlag], 2) << " last 0x";
    line.hex(frame[requestOffset::i2cLastPacketFlag], 2);
    // For a read, the bytes from the data offset on are only what earlier commands left in the
    // frame, so they are not shown.
    if (direction == directionWrite) {
        // The count byte can say 255, but only 247 bytes follow offset 9; without this cap the
        // span would run past the frame.
        const std::size_t shown = std::min<std::size_t>(count, frame.size() - requestOffset::i2cData);
        line << " data";
        appendBytes(line, std::span(frame).subspan(requestOffset::i2cData, shown));
    }
}

}  // namespace

void describeRequest(LineText& line, const RequestFrame& frame, RegisterNames names) {
    const std::uint8_t command = frame[requestOffset::command];
    if (command == registerCommand) return describeRegisterRequest(line, frame, names);
    if (command == i2cCommand) return describeI2cRequest(line, frame);
    line << "unknown command 0x";
    line.hex(command, 2);
}

void describeReply(LineText& line, std::span<const std::uint8_t> reply) {
    line.decimal(reply.size()) << " bytes";
    if (!reply.empty()) line << ':';
    appendBytes(line, reply);
}

void describeTaken(LineText& line, const RequestFrame& frame, std::span<const std::uint8_t, bytesShown> taken) {
    const std::uint8_t command = frame[requestOffset::command];
    if (command == registerCommand && !isRegisterWrite(frame)) {
        // Bytes f0 4a 01 give 0x014a, shown as value 330; byte 0 is no part of it.
        appendValue(line, wordAt(taken, replyOffset::registerValue));
    } else if (command == i2cCommand && frame[requestOffset::i2cDirection] == directionRead) {
        const std::uint8_t count = frame[requestOffset::i2cCount];
        line << "data";
        appendBytes(line, std::span<const std::uint8_t>(taken).subspan(replyOffset::i2cData,
                                                                       std::min<std::size_t>(count, bytesShown)));
        // appendBytes sees at most 16 bytes here and so adds no dots itself; a count of 20 gets
        // them from this line.
        if (count > bytesShown) line << " ...";
    } else {
        line << '-';
    }
}

}  // namespace boardlink
