// eeprom: bytes of the board's 64 KiB EEPROM, one register pair access each.
#include <boardlink.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>

#include "commands.h"
#include "output.h"
#include "replacing_file.h"

namespace boardctl {

namespace {

// One more than the highest address, 65535, so an address fits 16 bits but this size does not;
// sums and counts compared with it need a wider type.
constexpr std::uint32_t eepromSize = 65536;
// One object of this kind is shared by a command's parser bindings, its check and its run. Parsing
// and the check fill it in; the run only reads it, so several boards can use it at once.
struct EepromOptions {
    std::uint16_t address = 0;
    // 32 bits wide because a read of the whole EEPROM has the count 65536, which 16 bits would
    // turn into 0.
    std::uint32_t count = 1;
    std::vector<std::uint8_t> bytes;
    std::string file;
    std::uint8_t bank = 0;
    // eeprom load: the image in each file that FILE names, read before any board is connected.
    std::map<std::string, std::vector<std::uint8_t>> images;
    bool yes = false;  // eeprom load: no question on a terminal
};

// The address and the count can each be in range while their sum is not. From 0xFFF0, 16 bytes end
// exactly at 65536 and pass; 17 give 65537 and are refused. The name is the argument that the
// message blames.
void checkWithinEeprom(std::string_view name, std::uint32_t address, std::size_t count) {
    if (address + count > eepromSize)
        throw UsageError(std::string(name) + ": " + std::to_string(count) + " bytes from " + hex(address, 4) +
                         " run past the end of the 64 KiB EEPROM");
}

// Several boards at once show no progress bar: one line cannot show them all.
bool showsProgress(const Session& session) { return !session.oneOfSeveral; }

// Reads the bytes one by one in ascending order into a buffer sized beforehand. The caller must
// have made sure that address + count stays within the EEPROM, since nothing here checks it again.
std::vector<std::uint8_t> readBytes(const Session& session, std::uint8_t bank, std::uint16_t address,
                                    std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // Stays empty when no bar is wanted, so the loop below is the same for one board and for
    // several.
    std::optional<Progress> progress;
    if (showsProgress(session)) progress.emplace("reading EEPROM", count);
    for (std::size_t i = 0; i < count; ++i) {
        // The sum is computed wide and then cut to 16 bits. It loses nothing within the EEPROM:
        // from 0xFFF0 with 16 bytes, the last address is 0xFFFF. One byte more would wrap to
        // 0x0000.
        const auto at = static_cast<std::uint16_t>(address + i);
        session.board->run("read EEPROM byte " + hex(at, 4),
                           [&](std::uint16_t link) { return EEPROM_Read(link, bank, at, &bytes[i]); });
        if (progress) progress->update(i + 1);
    }
    return bytes;
}

// Stores the bytes in ascending order, one access each. Nothing here undoes earlier bytes, so a
// write that ends early leaves the first part new and the rest as it was. As in readBytes, the
// range must have been checked before.
void writeBytes(const Session& session, std::uint8_t bank, std::uint16_t address,
                const std::vector<std::uint8_t>& bytes) {
    std::optional<Progress> progress;
    if (showsProgress(session)) progress.emplace("writing EEPROM", bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto at = static_cast<std::uint16_t>(address + i);
        session.board->run("write EEPROM byte " + hex(at, 4),
                           [&](std::uint16_t link) { return EEPROM_Write(link, bank, at, bytes[i]); });
        if (progress) progress->update(i + 1);
    }
}

// While dumps run, the temporary files that will become their FILEs, one
// per board; a stop signal removes them, then ends the program as the
// signal would have. The handler reads them through lock-free atomics.
std::array<std::atomic<const char*>, maxBoards> dumpsInProgress{};
// A guard replaces the handlers of exactly these signals and later puts back the default action,
// so a signal added here is covered in both places.
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::mutex dumpGuardsMutex;  // guards the count of guards, and with it the handlers
// Counts live guards across all threads: the step from 0 to 1 installs the handlers, the step back
// to 0 removes them.
std::size_t dumpGuards = 0;

// Runs as a signal handler, so it keeps to atomic loads, unlink, signal and raise, which POSIX
// allows there. It must not take dumpGuardsMutex: the interrupted thread may hold it, and the
// handler would then wait forever.
void removeDumpsAndStop(int signal) {
    for (const std::atomic<const char*>& dump : dumpsInProgress)
        if (const char* name = dump.load(); name != nullptr) ::unlink(name);
    // The default action has to be back before the raise, or the signal would enter this handler
    // again instead of ending the program.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Ties one temporary file to one slot of dumpsInProgress for the length of a dump. Dumps of
// several boards run in different threads, so slots and the count change only under the mutex.
class DumpGuard {
public:
    explicit DumpGuard(const toolfiles::ReplacingFile& file) {
        const std::lock_guard lock(dumpGuardsMutex);
        while (dumpsInProgress[slot_].load() != nullptr) ++slot_;  // there are no more guards than boards
        // The slot keeps the pointer, not a copy of the name, so the file object must outlive the
        // guard. The name is stored before the handlers are installed, so that the first signal
        // they catch already finds it.
        dumpsInProgress[slot_] = file.temporaryName();
        // With two boards the count goes 0, 1, 2: only the first guard installs the handlers, and
        // the second finds them in place.
        if (dumpGuards++ == 0)
            for (const int signal : stopSignals) std::signal(signal, removeDumpsAndStop);
    }
    ~DumpGuard() {
        const std::lock_guard lock(dumpGuardsMutex);
        // The last guard to go restores the default action; while another dump still runs, the
        // handlers must stay for its file.
        if (--dumpGuards == 0)
            for (const int signal : stopSignals) std::signal(signal, SIG_DFL);
        dumpsInProgress[slot_] = nullptr;
    }
    // A copy would empty the slot and lower the count a second time, which could remove the
    // handlers under a running dump.
    DumpGuard(const DumpGuard&) = delete;
    DumpGuard& operator=(const DumpGuard&) = delete;

private:
    std::size_t slot_ = 0;
};

// The dump goes to a temporary file beside FILE, which becomes FILE only once
// all 65536 bytes are in: a dump that fails or is stopped leaves FILE as it
// was. The temporary file is made first, so that a folder that cannot be
// written fails the dump before its 131072 frames, not after.
void dumpToFile(Session& session, const EepromOptions& options) {
    // An optional lets the file be made inside the try block and still live after it. It is
    // declared before the guard, so it is destroyed after the guard has given up its pointer to
    // the name.
    std::optional<toolfiles::ReplacingFile> file;
    try {
        file.emplace(fileForBoard(options.file, session.board->address()));
    } catch (const toolfiles::FileError& error) {
        // Reported as a usage error because no EEPROM byte has been read yet; a failure in the
        // commit below comes after the whole read and is an ordinary runtime error.
        throw UsageError(std::string("FILE: ") + error.what());
    }
    const DumpGuard guard(*file);
    const auto bytes = readBytes(session, options.bank, 0, eepromSize);
    try {
        file->commit(bytes);
    } catch (const toolfiles::FileError& error) {
        throw std::runtime_error(error.what());
    }
}

// One file for several boards would take each board's image in turn.
void requireFilePerBoard(const Fleet& fleet, const std::string& file) {
    if (fleet.several() && file.find(boardPlaceholder) == std::string::npos)
        throw UsageError("FILE: with several boards, FILE must contain {board}, which becomes each board's HOST_PORT");
}

void addRead(CLI::App& eeprom, CommandSet& commands) {
    // Held by a shared pointer because the parser writes into it, and the check and the run read
    // it, after this function has returned.
    auto options = std::make_shared<EepromOptions>();
    CLI::App* read = eeprom.add_subcommand("read", "Print COUNT bytes (default 1) from ADDR as a hex dump");
    addNumber(*read, "ADDR", options->address, "EEPROM address, 0 to 65535")->required();
    addNumber(*read, "COUNT", options->count, "number of bytes, 1 to 65536", eepromSize);
    addBank(*read, options->bank);
    Command& command = commands.add(read, SeveralBoards::block, [options](Session& session) {
        const auto bytes = readBytes(session, options->bank, options->address, options->count);
        if (session.json)
            session.print({{"bank", options->bank}, {"address", options->address}, {"bytes", bytes}});
        else
            writeHexDump(session.out, options->address, bytes, 4);
    });
    // COUNT has only an upper limit at parsing, so 0 is refused here. The sum with ADDR can be
    // judged only once both are known: ADDR 65535 with COUNT 2 passes each limit but not this
    // check.
    command.check = [options](const Fleet&) {
        if (options->count == 0) throw UsageError("COUNT: 0 bytes; give at least 1");
        checkWithinEeprom("COUNT", options->address, options->count);
    };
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
    Command& command = commands.add(
        write, [options](Session& session) { writeBytes(session, options->bank, options->address, options->bytes); });
    // Settles the bytes once, before the run, so every board is given the same ones and standard
    // input is read a single time.
    command.check = [options](const Fleet&) {
        const std::string_view source = options->file.empty() ? "BYTE" : "--file";
        // The limit is the room left after ADDR: 256 bytes from 0xFF00, and 1 byte from 0xFFFF.
        if (!options->file.empty())
            options->bytes = readInputFile("--file", options->file, eepromSize - options->address);
        if (options->bytes.empty())
            throw UsageError("eeprom write: give BYTE... or --file FILE with at least one byte");
        // Bytes typed as BYTE... have met no limit from ADDR so far, so this is the check that
        // stops them at the end of the EEPROM.
        checkWithinEeprom(source, options->address, options->bytes.size());
    };
}

void addDumpAndLoad(CLI::App& eeprom, CommandSet& commands) {
    // Dump and load bind their FILE and bank to the same object; one run of the program executes
    // only one of them.
    auto options = std::make_shared<EepromOptions>();
    CLI::App* dump = eeprom.add_subcommand("dump", "Save the whole 64 KiB EEPROM to FILE");
    dump->add_option("FILE", options->file,
                     "file to write, replaced only once the dump is whole (- for standard output); with several "
                     "boards it must contain {board}, which becomes each board's HOST_PORT")
        ->required()
        ->type_name("FILE");
    addBank(*dump, options->bank);
    Command& dumpCommand = commands.add(dump, [options](Session& session) {
        // With several boards the check has already refused "-", since it lacks {board}. The
        // branch for standard output therefore serves a single board, and images are never mixed
        // there.
        if (options->file != "-") return dumpToFile(session, *options);
        const auto bytes = readBytes(session, options->bank, 0, eepromSize);
        session.out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    });
    dumpCommand.check = [options](const Fleet& fleet) { requireFilePerBoard(fleet, options->file); };

    CLI::App* load = eeprom.add_subcommand("load", "Store FILE, exactly 65536 bytes, as the whole EEPROM");
    load->add_option("FILE", options->file,
                     "EEPROM image to store (- for standard input); with several boards it must contain {board}, "
                     "which becomes each board's HOST_PORT")
        ->required()
        ->type_name("FILE");
    addBank(*load, options->bank);
    addYes(*load, options->yes);
    // Looks the image up under the name that the check stored it by. Both sides must build the key
    // with fileForBoard, or at() throws.
    Command& loadCommand = commands.add(load, [options](Session& session) {
        writeBytes(session, options->bank, 0,
                   options->images.at(fileForBoard(options->file, session.board->address())));
    });
    loadCommand.question = [options](const Fleet& fleet) {
        // An empty question means that nothing is asked.
        if (options->yes) return std::string();
        return "replace the whole EEPROM (bank " + std::to_string(options->bank) + ") of " + namesOfBoards(fleet);
    };
    // Every image is read and checked before any board is written.
    loadCommand.check = [options](const Fleet& fleet) {
        requireFilePerBoard(fleet, options->file);
        for (std::size_t i = 0; i < fleet.size(); ++i) {
            const std::string file = fileForBoard(options->file, fleet.board(i).address());
            // Boards whose names come out the same share one image, which is read only once.
            if (options->images.contains(file)) continue;
            std::vector<std::uint8_t> bytes = readInputFile("FILE", file, eepromSize);
            // A shorter image would overwrite only the start and leave old bytes behind it, so
            // anything but the full size is refused.
            if (bytes.size() != eepromSize)
                throw UsageError("FILE: " + (file == "-" ? std::string("standard input") : "'" + file + "'") +
                                 " holds " + std::to_string(bytes.size()) +
                                 " bytes; an EEPROM image holds exactly 65536");
            options->images.emplace(file, std::move(bytes));
        }
    };
}

}  // namespace

void addEepromCommands(CLI::App& app, CommandSet& commands) {
    CLI::App* eeprom = addGroup(app, "eeprom", "Read and write the board's 64 KiB EEPROM");
    addRead(*eeprom, commands);
    addWrite(*eeprom, commands);
    addDumpAndLoad(*eeprom, commands);
}

}  // namespace boardctl
