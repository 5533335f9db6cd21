// I2C transfers on the module's bus: frame 0xF1. A write goes out in packets
// of at most 64 data bytes, with a 10 ms pause after every full packet so that
// the board can pass it to the bus; a read asks for up to 255 bytes in one
// frame and the board answers with the data from reply byte 0.
#include <algorithm>
#include <cstring>

#include "boardlink.h"
#include "link/argument_check.h"
#include "link/command_frame.h"
#include "link/link_call.h"
#include "platform/socket_layer.h"

namespace boardlink {

namespace {

constexpr int packetCapacity = 64;
constexpr unsigned fullPacketPauseMs = 10;

// The fields of one packet.
struct I2cFields {
    std::uint8_t direction;
    std::uint8_t deviceAddress;
    std::uint8_t offset;
    std::uint8_t count;
    std::uint8_t firstPacketFlag;
    std::uint8_t lastPacketFlag;
};

void putI2cFields(RequestFrame& frame, const I2cFields& fields) {
    frame[requestOffset::command] = i2cCommand;
    frame[requestOffset::i2cMarker] = i2cFieldMarker;
    frame[requestOffset::i2cDirection] = fields.direction;
    frame[requestOffset::i2cCount] = fields.count;
    frame[requestOffset::i2cOffset] = fields.offset;
    frame[requestOffset::i2cFirstPacketFlag] = fields.firstPacketFlag;
    frame[requestOffset::i2cLastPacketFlag] = fields.lastPacketFlag;
    frame[requestOffset::i2cCountAgain] = fields.count;
    frame[requestOffset::i2cDeviceAddress] = fields.deviceAddress;
}

bool sendI2cPacket(LinkCall& call, const I2cFields& fields, const std::uint8_t* packetData) {
    return call.exchange(
        [&](RequestFrame& frame) {
            putI2cFields(frame, fields);
            std::memcpy(frame.data() + requestOffset::i2cData, packetData, fields.count);
        },
        1);
}

}  // namespace
}  // namespace boardlink

extern "C" {

BOARDLINK_API bool I2C_Write(uint16_t linkIndex, uint8_t deviceAddress, uint8_t offset, const uint8_t* writeData,
                             uint8_t length, uint8_t firstPacketFlag, uint8_t lastPacketFlag) {
    using namespace boardlink;
    if (refuseLinkNumber(linkIndex) || (length > 0 && refuseNull(writeData))) return false;
    if (length == 0) return true;
    LinkCall call(linkIndex);
    platform::FirstFailure failure;
    for (int start = 0; start < length; start += packetCapacity) {
        const int count = std::min(packetCapacity, length - start);
        const bool firstPacket = start == 0;
        const bool lastPacket = start + count == length;
        const I2cFields fields{directionWrite,
                               deviceAddress,
                               offset,
                               static_cast<uint8_t>(count),
                               firstPacket ? firstPacketFlag : uint8_t{0},
                               lastPacket ? lastPacketFlag : uint8_t{0}};
        failure.note(sendI2cPacket(call, fields, writeData + start));
        if (count == packetCapacity) platform::sleepMilliseconds(fullPacketPauseMs);
    }
    return failure.result();
}

BOARDLINK_API bool I2C_Read(uint16_t linkIndex, uint8_t deviceAddress, uint8_t offset, uint8_t length,
                            uint8_t* readBuffer, uint8_t firstPacketFlag, uint8_t lastPacketFlag) {
    using namespace boardlink;
    if (refuseLinkNumber(linkIndex) || (length > 0 && refuseNull(readBuffer))) return false;
    LinkCall call(linkIndex);
    const I2cFields fields{directionRead, deviceAddress, offset, length, firstPacketFlag, lastPacketFlag};
    return call.exchange([&](RequestFrame& frame) { putI2cFields(frame, fields); }, length,
                         [&](const ReplyBuffer& reply) {
                             if (length > 0) std::memcpy(readBuffer, reply.data() + replyOffset::i2cData, length);
                         });
}

}  // extern "C"
