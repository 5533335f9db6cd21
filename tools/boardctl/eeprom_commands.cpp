// eeprom: bytes of the board's 64 KiB EEPROM, one register pair access each.
#include <boardlink.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include "commands.h"
#include "output.h"
#include "replacing_file.h"

namespace boardctl {

namespace {

constexpr std::uint32_t eepromSize = 65536;
// Reads and writes of more bytes than this show a progress bar on a terminal.
constexpr std::size_t progressFrom = 1024;

struct EepromOptions {
    std::uint16_t address = 0;
    std::uint32_t count = 1;
    std::vector<std::uint8_t> bytes;
    std::string file;
    std::uint8_t bank = 0;
};

void checkWithinEeprom(std::string_view name, std::uint32_t address, std::size_t count) {
    if (address + count > eepromSize)
        throw UsageError(std::string(name) + ": " + std::to_string(count) + " bytes from " + hex(address, 4) +
                         " run past the end of the 64 KiB EEPROM");
}

std::vector<std::uint8_t> readBytes(Board& board, std::uint8_t bank, std::uint16_t address, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::optional<Progress> progress;
    if (count > progressFrom) progress.emplace("reading EEPROM", count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::uint16_t>(address + i);
        board.run("read EEPROM byte " + hex(at, 4),
                  [&](std::uint16_t link) { return EEPROM_Read(link, bank, at, &bytes[i]); });
        if (progress) progress->update(i + 1);
    }
    return bytes;
}

void writeBytes(Board& board, std::uint8_t bank, std::uint16_t address, const std::vector<std::uint8_t>& bytes) {
    std::optional<Progress> progress;
    if (bytes.size() > progressFrom) progress.emplace("writing EEPROM", bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto at = static_cast<std::uint16_t>(address + i);
        board.run("write EEPROM byte " + hex(at, 4),
                  [&](std::uint16_t link) { return EEPROM_Write(link, bank, at, bytes[i]); });
        if (progress) progress->update(i + 1);
    }
}

// While a dump runs, the temporary file that will become FILE; a stop
// signal removes it, then ends the program as the signal would have.
const char* dumpInProgress = nullptr;
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void removeDumpAndStop(int signal) {
    if (dumpInProgress != nullptr) ::unlink(dumpInProgress);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

class DumpGuard {
public:
    explicit DumpGuard(const toolfiles::ReplacingFile& file) {
        dumpInProgress = file.temporaryName();
        for (const int signal : stopSignals) std::signal(signal, removeDumpAndStop);
    }
    ~DumpGuard() {
        for (const int signal : stopSignals) std::signal(signal, SIG_DFL);
        dumpInProgress = nullptr;
    }
    DumpGuard(const DumpGuard&) = delete;
    DumpGuard& operator=(const DumpGuard&) = delete;
};

// The dump goes to a temporary file beside FILE, which becomes FILE only once
// all 65536 bytes are in: a dump that fails or is stopped leaves FILE as it
// was. The temporary file is made first, so that a folder that cannot be
// written fails the dump before its 131072 frames, not after.
void dumpToFile(Session& session, const EepromOptions& options) {
    std::optional<toolfiles::ReplacingFile> file;
    try {
        file.emplace(options.file);
    } catch (const toolfiles::FileError& error) {
        throw UsageError(std::string("FILE: ") + error.what());
    }
    const DumpGuard guard(*file);
    const auto bytes = readBytes(*session.board, options.bank, 0, eepromSize);
    try {
        file->commit(bytes);
    } catch (const toolfiles::FileError& error) {
        throw std::runtime_error(error.what());
    }
}

void addRead(CLI::App& eeprom, CommandSet& commands) {
    auto options = std::make_shared<EepromOptions>();
    CLI::App* read = eeprom.add_subcommand("read", "Print COUNT bytes (default 1) from ADDR as a hex dump");
    addNumber(*read, "ADDR", options->address, "EEPROM address, 0 to 65535")->required();
    addNumber(*read, "COUNT", options->count, "number of bytes, 1 to 65536", eepromSize);
    addBank(*read, options->bank);
    commands.add(read, [options](Session& session) {
        if (options->count == 0) throw UsageError("COUNT: 0 bytes; give at least 1");
        checkWithinEeprom("COUNT", options->address, options->count);
        const auto bytes = readBytes(*session.board, options->bank, options->address, options->count);
        if (session.json)
            session.print({{"bank", options->bank}, {"address", options->address}, {"bytes", bytes}});
        else
            writeHexDump(session.out, options->address, bytes, 4);
    });
}

void addWrite(CLI::App& eeprom, CommandSet& commands) {
    auto options = std::make_shared<EepromOptions>();
    CLI::App* write = eeprom.add_subcommand("write", "Store BYTE... (or the bytes of --file) at ADDR onward");
    addNumber(*write, "ADDR", options->address, "EEPROM address, 0 to 65535")->required();
    CLI::Option* bytesOption = addBytes(*write, "BYTE", options->bytes, "bytes to store, 0 to 255 each");
    write->add_option("--file", options->file, "store the bytes of FILE instead (- for standard input)")
        ->type_name("FILE")
        ->excludes(bytesOption);
    addBank(*write, options->bank);
    commands.add(write, [options](Session& session) {
        const std::string_view source = options->file.empty() ? "BYTE" : "--file";
        if (!options->file.empty())
            options->bytes = readInputFile("--file", options->file, eepromSize - options->address);
        if (options->bytes.empty())
            throw UsageError("eeprom write: give BYTE... or --file FILE with at least one byte");
        checkWithinEeprom(source, options->address, options->bytes.size());
        writeBytes(*session.board, options->bank, options->address, options->bytes);
    });
}

void addDumpAndLoad(CLI::App& eeprom, CommandSet& commands) {
    auto options = std::make_shared<EepromOptions>();
    CLI::App* dump = eeprom.add_subcommand("dump", "Save the whole 64 KiB EEPROM to FILE");
    dump->add_option("FILE", options->file,
                     "file to write, replaced only once the dump is whole (- for standard output)")
        ->required()
        ->type_name("FILE");
    addBank(*dump, options->bank);
    commands.add(dump, [options](Session& session) {
        if (options->file != "-") return dumpToFile(session, *options);
        const auto bytes = readBytes(*session.board, options->bank, 0, eepromSize);
        session.out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    });

    CLI::App* load = eeprom.add_subcommand("load", "Store FILE, exactly 65536 bytes, as the whole EEPROM");
    load->add_option("FILE", options->file, "EEPROM image to store (- for standard input)")
        ->required()
        ->type_name("FILE");
    addBank(*load, options->bank);
    commands.add(load, [options](Session& session) {
        const auto bytes = readInputFile("FILE", options->file, eepromSize);
        if (bytes.size() != eepromSize)
            throw UsageError(
                "FILE: " + (options->file == "-" ? std::string("standard input") : "'" + options->file + "'") +
                " holds " + std::to_string(bytes.size()) + " bytes; an EEPROM image holds exactly 65536");
        writeBytes(*session.board, options->bank, 0, bytes);
    });
}

}  // namespace

void addEepromCommands(CLI::App& app, CommandSet& commands) {
    CLI::App* eeprom = addGroup(app, "eeprom", "Read and write the board's 64 KiB EEPROM");
    addRead(*eeprom, commands);
    addWrite(*eeprom, commands);
    addDumpAndLoad(*eeprom, commands);
}

}  // namespace boardctl
