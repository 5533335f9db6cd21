// i2c: transfers on the module's I2C bus, passed through the board.
#include <boardlink.h>

#include <iostream>
#include <optional>

#include "commands.h"
#include "output.h"

namespace boardctl {

namespace {

// The count travels to the library as one byte, so 255 is the most that a single transfer can
// carry.
constexpr std::size_t maxTransfer = 255;

// Shared by the parser, the check and the run of one command, like the options of the eeprom
// commands. Read uses count, write uses bytes and file.
struct I2cOptions {
    std::uint8_t device = 0;
    std::uint8_t offset = 0;
    std::uint8_t count = 0;
    std::vector<std::uint8_t> bytes;
    // Optional, so that leaving --file out differs from giving it an empty name, which still goes
    // to the file reader.
    std::optional<std::string> file;
    // Ride on the first and the last packet of a transfer: the board starts
    // the transfer at the offset, and ends it (see docs/boardctl.md).
    std::uint8_t firstFlag = 1;
    std::uint8_t lastFlag = 1;
};

// Binds the options by reference, so the object passed in must live until parsing is over; both
// callers keep it in a shared pointer that their commands hold.
void addFlags(CLI::App& command, I2cOptions& options) {
    addNumber(command, "--first-flag", options.firstFlag,
              "flag byte on the first packet; 1 (default) starts the transfer at OFFSET, 0 continues an open one");
    addNumber(command, "--last-flag", options.lastFlag,
              "flag byte on the last packet; 1 (default) ends the transfer, 0 leaves it open for the next");
}

std::string deviceName(std::uint8_t device) { return "device " + hex(device, 2); }

constexpr const char* deviceHelp =
    "device address byte, the 8-bit form 0 to 255 with bit 0 the read/write bit (0xA0, the 7-bit 0x50 shifted left)";

// i2c-tools users type the 7-bit form by habit (0x50 for a module's 0xA0),
// which reads another device, or none and 0xFF. An even address below 0x80
// is usually such an address; it is said, not refused.
void warnOfSevenBitForm(std::uint8_t device) {
    // Only an even value below 0x80 goes on to the warning: 0x50 does, while 0xA0 and the odd 0x51
    // return here.
    if (device >= 0x80 || (device & 1) != 0) return;
    // Goes to standard error, so that a hex dump or JSON on standard output stays whole. For 0x50
    // it suggests 0xA0; a value below 0x80 loses no bit in the shift.
    std::cerr << "boardctl: warning: DEVICE " << hex(device, 2)
              << " is taken as an 8-bit address; if it is the 7-bit form, the device is at "
              << hex(static_cast<std::uint8_t>(device << 1), 2) << '\n';
}

// Picks the width of the dump's address column from the offset just past the last byte. An end of
// 0x100 means the last byte is at 0xFF, so two digits do; offset 0xF0 with 32 bytes ends at 0x110
// and needs three.
int offsetDigits(std::size_t end) { return end > 0x100 ? 3 : 2; }

void addRead(CLI::App& i2c, CommandSet& commands) {
    auto options = std::make_shared<I2cOptions>();
    CLI::App* read = i2c.add_subcommand("read", "Print COUNT bytes of DEVICE from OFFSET as a hex dump");
    addNumber(*read, "DEVICE", options->device, deviceHelp)->required();
    addNumber(*read, "OFFSET", options->offset, "offset in the device, 0 to 255")->required();
    addNumber(*read, "COUNT", options->count, "number of bytes, 1 to 255")->required();
    addFlags(*read, *options);
    Command& command = commands.add(read, SeveralBoards::block, [options](Session& session) {
        // Sized to exactly the count that is handed to I2C_Read below, which fills the buffer
        // through a bare pointer.
        std::vector<std::uint8_t> bytes(options->count);
        {
            // One frame, which a slow board may hold up: past a second, the bar says so.
            std::optional<Progress> progress;
            // The bar lives only in this inner block, so it is gone before the result is printed.
            if (!session.oneOfSeveral) progress.emplace("reading I2C " + deviceName(options->device), bytes.size());
            session.board->run("I2C read from " + deviceName(options->device), [&](std::uint16_t link) {
                return I2C_Read(link, options->device, options->offset, options->count, bytes.data(),
                                options->firstFlag, options->lastFlag);
            });
            // The whole transfer is one call, so the bar goes from nothing to full in a single
            // step.
            if (progress) progress->update(bytes.size());
        }
        // Offset plus count may pass 255, as 0xF0 with 32 bytes does, so the sum for the column
        // width is taken as size_t and not in a byte.
        if (session.json)
            session.print({{"device", options->device}, {"offset", options->offset}, {"bytes", bytes}});
        else
            writeHexDump(session.out, options->offset, bytes,
                         offsetDigits(std::size_t{options->offset} + bytes.size()));
    });
    // The parser's type already keeps COUNT at 255 or less, which leaves 0 to refuse. The device
    // warning belongs here and not in the run, so that it appears once and not for each board.
    command.check = [options](const Fleet&) {
        if (options->count == 0) throw UsageError("COUNT: 0 bytes; give 1 to 255");
        warnOfSevenBitForm(options->device);
    };
}

void addWrite(CLI::App& i2c, CommandSet& commands) {
    auto options = std::make_shared<I2cOptions>();
    CLI::App* write = i2c.add_subcommand("write", "Write BYTE... (or the bytes of --file) to DEVICE at OFFSET");
    addNumber(*write, "DEVICE", options->device, deviceHelp)->required();
    addNumber(*write, "OFFSET", options->offset, "offset in the device, 0 to 255")->required();
    CLI::Option* bytesOption = addBytes(*write, "BYTE", options->bytes, "bytes to write, 0 to 255 each");
    write->add_option("--file", options->file, "write the bytes of FILE (at most 255) instead (- for standard input)")
        ->type_name("FILE")
        ->excludes(bytesOption);
    addFlags(*write, *options);
    // The narrowing of the size to one byte relies on the check below: 256 bytes would otherwise
    // become a count of 0.
    Command& command = commands.add(write, [options](Session& session) {
        session.board->run("I2C write to " + deviceName(options->device), [&](std::uint16_t link) {
            return I2C_Write(link, options->device, options->offset, options->bytes.data(),
                             static_cast<std::uint8_t>(options->bytes.size()), options->firstFlag, options->lastFlag);
        });
    });
    command.check = [options](const Fleet&) {
        // Replaces the bytes before the tests that follow, so typed bytes and file bytes pass
        // through the same ones. Reading here also means that standard input is consumed once,
        // whatever the number of boards.
        if (options->file) options->bytes = readInputFile("--file", *options->file, maxTransfer);
        if (options->bytes.size() > maxTransfer)
            throw UsageError("BYTE: " + std::to_string(options->bytes.size()) +
                             " bytes given; an I2C write takes at most 255");
        // Catches both a command line with neither BYTE nor --file and a file that holds nothing.
        if (options->bytes.empty()) throw UsageError("i2c write: give BYTE... or --file FILE with at least one byte");
        warnOfSevenBitForm(options->device);
    };
}

}  // namespace

// The footer belongs to the group, so the note on 8-bit addresses is written once for both
// commands.
void addI2cCommands(CLI::App& app, CommandSet& commands) {
    CLI::App* i2c = addGroup(app, "i2c", "Read and write devices on the module's I2C bus");
    i2c->footer(
        "DEVICE is the 8-bit address that the board's I2C frames carry: a module's identification is at 0xA0 "
        "(the 7-bit 0x50 of i2c-tools), its diagnostics at 0xA2 (0x51). An even DEVICE below 0x80 is warned of "
        "on standard error, since it is usually a 7-bit address.");
    addRead(*i2c, commands);
    addWrite(*i2c, commands);
}

}  // namespace boardctl
