// module: the plug-in module on the board's I2C bus (an SFP at 0xA0 and
// 0xA2, a QSFP at 0xA0), identified, watched and dumped.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "board_list.h"
#include "commands.h"
#include "fleet.h"
#include "module_reading.h"
#include "output.h"
#include "replacing_file.h"

namespace boardctl {

namespace {

using modulemap::Condition;
using modulemap::ModuleDescription;
using modulemap::Quantity;

// Shown below the help text of the module group. The 8-bit form is the 7-bit address shifted left
// by one bit: 0x50 becomes 0xA0 and 0x51 becomes 0xA2.
constexpr const char* addressNote =
    "The module answers at the 8-bit bus addresses 0xA0 and 0xA2 (7-bit 0x50 and 0x51).";

// The label is padded to 18 characters so that the values line up in one column. A label of 18 or
// more leaves no gap before its value, and one over 31 is cut by the buffer, so keep new labels
// short.
void line(std::ostream& out, const std::string& label, const std::string& value) {
    char text[32];
    std::snprintf(text, sizeof text, "%-18s", label.c_str());
    out << text << printable(value) << '\n';  // the module's texts are the board's bytes
}

// The code itself comes first even when it has a name, so a code with no known name still shows up
// as its number.
std::string codeText(const modulemap::Code& code) {
    return hex(code.code, 2) + (code.name.empty() ? "" : " " + code.name);
}

// In full up to 12 significant digits, in exponent form beyond.
std::string number(double value) {
    // %g drops trailing zeros, so 850.0 prints as "850" and 10312.5 as "10312.5"; 1e12 needs 13
    // digits and prints as "1e+12".
    char text[64];
    std::snprintf(text, sizeof text, "%.12g", value);
    return text;
}

// The separator is added only once some text is there: {"a", "b"} gives "a, b". An empty list
// gives "-", so a caller that wants no line at all must test for emptiness itself, as printMedium
// does for the attenuation.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? "-" : text;
}

// Declared ahead because printIdentification calls it before its definition.
void printIdentificationFields(std::ostream& out, const modulemap::Identification& id);

// A CMIS module's own fields; interface codes as stored, lanes host/media.
void printCmisFields(std::ostream& out, const modulemap::CmisIdentification& cmis) {
    // The fields tested with if below are optional and get no line when absent; the others are
    // printed for each CMIS module.
    line(out, "CMIS revision", cmis.revision + (cmis.flatMemory ? ", flat memory" : ", paged memory"));
    // The fault cause and the note on a changed state are added only when present, so the plain
    // case is just the state's code and name.
    line(out, "module state",
         codeText(cmis.moduleState) + (cmis.faultCause ? ", fault: " + codeText(*cmis.faultCause) : "") +
             (cmis.stateChanged ? " (changed; latched flags cleared by this read)" : ""));
    line(out, "media type", codeText(cmis.mediaType));
    line(out, "media technology", codeText(cmis.mediaTechnology));
    // One line per application the module advertises. With 4 host lanes and 1 media lane the lane
    // part reads "4/1 lanes".
    for (const modulemap::Application& application : cmis.applications)
        line(out, "application " + std::to_string(application.number),
             "host " + hex(application.hostInterface, 2) + ", media " + hex(application.mediaInterface, 2) + ", " +
                 std::to_string(application.hostLanes) + "/" + std::to_string(application.mediaLanes) +
                 " lanes, host lanes " + hex(application.hostLaneAssignment, 2));
    line(out, "CLEI", cmis.clei.empty() ? "-" : cmis.clei);
    line(out, "power class", std::to_string(cmis.powerClass) + ", at most " + number(cmis.maxPowerWatts) + " W");
    // hardwareRevision is dereferenced on the strength of firmwareRevision alone, so the decoder
    // must set the hardware revision whenever it sets the firmware one.
    if (cmis.firmwareRevision) line(out, "firmware", *cmis.firmwareRevision + ", hardware " + *cmis.hardwareRevision);
    // The same pairing holds here: biasMultiplier must be set whenever banks is.
    if (cmis.banks)
        line(out, "banks", std::to_string(*cmis.banks) + ", TX bias x" + std::to_string(*cmis.biasMultiplier));
}

// Goes from the general to the particular: the condition, which any module has, then the problem,
// then the decoded fields, the CMIS additions and the checksums. It only prints; the failing exit
// is left to requireSound in the caller.
void printIdentification(std::ostream& out, const ModuleDescription& module) {
    line(out, "condition", modulemap::conditionName(module.condition));
    if (!module.problem.empty()) line(out, "problem", module.problem);
    // The raw identifier is what tells the user which unsupported kind of module is plugged in.
    if (module.condition == Condition::unknownIdentifier)
        line(out, "identifier", codeText(module.identification.identifier));
    // Without an identification the fields hold nothing read from a module, so printing stops
    // here, before the checksums too.
    if (!modulemap::hasIdentification(module)) return;
    printIdentificationFields(out, module.identification);
    if (module.identification.cmis) printCmisFields(out, *module.identification.cmis);
    // A matching checksum shows just the stored value; a mismatch shows both values, so the user
    // can see how they differ.
    for (const modulemap::Checksum& sum : module.checksums)
        line(out, "checksum " + sum.name,
             sum.matches() ? hex(sum.stored, 2) + ", matches"
                           : hex(sum.stored, 2) + " stored, " + hex(sum.computed, 2) + " computed: does not match");
}

// A known rate wins. Without one, rateAboveByte tells a module whose rate does not fit the
// one-byte field from a module that states no rate at all.
std::string rateText(const modulemap::Identification& id) {
    if (id.nominalRateMegabaud) return number(*id.nominalRateMegabaud) + " MBd";
    return id.rateAboveByte ? "not given (0xff, and no rate in units of 250 MBd)" : "unspecified";
}

// Prints only what the module states about its fibre or cable. The fields are independent of each
// other, so a module may get several of these lines or none.
void printMedium(std::ostream& out, const modulemap::Identification& id) {
    if (id.wavelengthNm)
        line(out, "wavelength",
             number(*id.wavelengthNm) + " nm" +
                 (id.wavelengthToleranceNm ? " +/- " + number(*id.wavelengthToleranceNm) + " nm" : ""));
    // Gathered before printing so that an empty list gives no line, where joined alone would have
    // printed "-".
    std::vector<std::string> attenuation;
    for (const modulemap::Attenuation& at : id.attenuation)
        attenuation.push_back(std::to_string(at.decibels) + " dB at " + number(at.gigahertz) + " GHz");
    if (!attenuation.empty()) line(out, "attenuation", joined(attenuation));
    if (id.cable) line(out, "cable", *id.cable);
    // The numeric code is kept in front of the names, so a code without any known name is still
    // visible.
    if (id.cableCompliance)
        line(out, "cable compliance",
             hex(*id.cableCompliance, 4) +
                 (id.cableComplianceNames.empty() ? "" : " " + joined(id.cableComplianceNames)));
    // The temperature may be a default rather than the module's own statement; maxCaseGiven false
    // marks it as such in the text.
    if (id.maxCaseCelsius)
        line(out, "max case temp",
             std::to_string(*id.maxCaseCelsius) + " °C" + (id.maxCaseGiven ? "" : " (not given: the standard's)"));
}

// Prints the fields shared by all module families. Text fields are passed on as decoded, since
// line makes them printable.
void printIdentificationFields(std::ostream& out, const modulemap::Identification& id) {
    line(out, "identifier", codeText(id.identifier));
    line(out, "connector", codeText(id.connector));
    line(out, "encoding", codeText(id.encoding));
    if (id.deviceTechnology) line(out, "technology", codeText(*id.deviceTechnology));
    line(out, "nominal rate", rateText(id));
    // Each length carries its own medium and unit, so lengths over different fibres and copper can
    // share one line. Unlike the attenuation, an empty list is shown as "-".
    std::vector<std::string> lengths;
    for (const modulemap::Length& length : id.lengths)
        lengths.push_back(length.medium + " " + number(length.value) + " " + length.unit);
    line(out, "lengths", joined(lengths));
    line(out, "compliance", joined(id.compliance));
    if (id.extendedCompliance) line(out, "ext. compliance", codeText(*id.extendedCompliance));
    line(out, "vendor", id.vendorName);
    line(out, "vendor OUI", id.vendorOui);
    line(out, "part number", id.partNumber);
    line(out, "revision", id.revision);
    line(out, "serial number", id.serialNumber);
    // A date code that does not parse is quoted as stored instead of being dropped. The lot is
    // added only when there is one.
    line(out, "date code",
         (id.date ? *id.date : "'" + id.dateCode + "' (not a date)") + (id.lot.empty() ? "" : ", lot " + id.lot));
    printMedium(out, id);
    // Built up piece by piece, with the raw type byte at the end so that the wording can be
    // checked against it.
    std::string diagnostics = id.diagnosticsImplemented ? "implemented" : "none";
    if (id.externallyCalibrated) diagnostics += ", externally calibrated";
    if (id.internallyCalibrated) diagnostics += ", internally calibrated";
    // An optional bool with three states: unset adds nothing, while true and false each get their
    // own text. The outer test asks whether it is set, the star reads the value.
    if (id.txPowerMeasured) diagnostics += *id.txPowerMeasured ? ", TX power measured" : ", TX power not measured";
    // The kind of RX power means something only when diagnostics exist, hence the extra condition.
    if (id.diagnosticsImplemented && id.rxPowerAverage)
        diagnostics += *id.rxPowerAverage ? ", RX power average" : ", RX power OMA";
    line(out, "diagnostics", diagnostics + " (type " + hex(id.diagnosticType, 2) + ")");
}

// Asks about standard output itself, not the stream a caller prints to. For a pipe or a file
// isatty returns 0, so redirected output carries no colour codes.
bool onTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// On a terminal, a row in alarm is red and one in warning yellow.
std::string marked(const std::string& row, const modulemap::Flags& flags) {
    // An alarm outranks a warning when both are set. Call this on the finished row: escape codes
    // count as characters in printf widths and would upset the columns if added earlier.
    if (!onTerminal() || !(flags.alarm() || flags.warning())) return row;
    return (flags.alarm() ? "\033[1;31m" : "\033[33m") + row + "\033[0m";
}

// Padded to a width in characters, not bytes: "°C" is three bytes of UTF-8.
std::string padded(std::string text, std::size_t width) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 and they
    // are not counted. "°C" is C2 B0 43: B0 is skipped, two characters remain, and a width of 4
    // adds two spaces where printf's %-4s would add one. Longer text is returned uncut.
    const auto characters = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (characters < width) text.append(width - characters, ' ');
    return text;
}

// The full table for one board: a row per reading, then a line per lane, then notes on the module
// as a whole.
void printDiagnostics(std::ostream& out, const ModuleDescription& module) {
    // Two different cases lack diagnostics. If the module did not answer or its page could not be
    // selected, nothing is known about them and the problem is given; otherwise the module itself
    // says it has none.
    if (!module.diagnostics) {
        if (module.condition == Condition::noAnswer || module.condition == Condition::pageNotSelected)
            out << "no diagnostics shown: " << module.problem << '\n';
        else
            out << "the module has no diagnostics (A0h byte 92 bit 6 is clear)\n";
        return;
    }
    // The header uses the same column widths as the rows below, so change both formats together.
    // The plain %s for "unit" works because the word is exactly as wide as the padded units.
    // snprintf cuts a row that does not fit the buffer.
    char row[512];
    std::snprintf(row, sizeof row, "%-12s %4s %10s %s %8s %10s %10s %10s %10s  %s\n", "reading", "lane", "value",
                  "unit", "dBm", "high-alarm", "low-alarm", "high-warn", "low-warn", "flags");
    out << row;
    for (const modulemap::Reading& reading : module.diagnostics->readings) {
        const modulemap::QuantityInfo& info = modulemap::infoOf(reading.quantity);
        // Only the two optical powers get a dBm figure; other readings leave the column blank. A
        // "-" means the power has no dBm value.
        std::string power = "";
        if (reading.quantity == Quantity::txPower || reading.quantity == Quantity::rxPower) {
            const auto dbm = modulemap::dBm(reading.value);
            // The quantity temperature is passed only to borrow its number format for the dBm
            // value.
            power = dbm ? valueText(Quantity::temperature, *dbm) : "-";
        }
        // Takes a pointer to member so that one lambda serves all four thresholds, and gives "-"
        // for each when the reading has none.
        const auto level = [&](double modulemap::Levels::*member) {
            return reading.thresholds ? valueText(reading.quantity, (*reading.thresholds).*member) : std::string("-");
        };
        // The c_str() pointers come from temporary strings that live until the end of this whole
        // statement. Moving one into a pointer variable beforehand would leave it dangling. Lane 0
        // stands for a reading without a lane and shows as "-". The format has no newline, so that
        // marked can close the colour before the line ends.
        std::snprintf(row, sizeof row, "%-12s %4s %10s %s %8s %10s %10s %10s %10s  %s", info.title,
                      reading.lane == 0 ? "-" : std::to_string(reading.lane).c_str(),
                      valueText(reading.quantity, reading.value).c_str(), padded(info.unit, 4).c_str(), power.c_str(),
                      level(&modulemap::Levels::highAlarm).c_str(), level(&modulemap::Levels::lowAlarm).c_str(),
                      level(&modulemap::Levels::highWarning).c_str(), level(&modulemap::Levels::lowWarning).c_str(),
                      (joined(flagNames(reading.flags)) +
                       (reading.plausible() ? "" : " (implausible: " + reading.implausible + ")"))
                          .c_str());
        out << marked(row, reading.flags) << '\n';
    }
    const auto yesNo = [](bool value) { return value ? "yes" : "no"; };
    // The status bits have no value or threshold, so they are listed apart from the table.
    for (const modulemap::LaneStatus& lane : module.diagnostics->lanes) {
        out << "lane " << lane.lane << ": TX fault " << yesNo(lane.txFault) << ", RX LOS " << yesNo(lane.rxLos)
            << ", TX disabled " << yesNo(lane.txDisabled);
        // The data path state is present only where the module reports it, and the further flags
        // of the lane are shown only along with it.
        if (lane.dataPathState)
            out << ", " << codeText(*lane.dataPathState) << ", TX LOS " << yesNo(lane.txLos) << ", TX CDR LOL "
                << yesNo(lane.txCdrLossOfLock) << ", RX CDR LOL " << yesNo(lane.rxCdrLossOfLock);
        out << '\n';
    }
    // Reading the latched flags clears them, so a second run may show fewer flags than this one;
    // the user is told so.
    if (module.identification.cmis)
        out << "module state " << codeText(module.identification.cmis->moduleState)
            << "; latched flags were cleared by this read\n";
    if (module.diagnostics->dataNotReady) out << "data not ready: the module is still starting\n";
}

// Of several boards, one row each: lanes' values apart by '/'.
constexpr const char* diagnosticsRowHeader =
    "condition      temp_C  supply_V  bias_mA                      tx_mW                        rx_mW                  "
    "      flags";

// Two lanes come out as "a/b", each value in the format of its quantity. An empty list gives empty
// text, not "-".
std::string lanesText(const std::vector<double>& values, Quantity quantity) {
    std::string text;
    for (const double value : values) text += (text.empty() ? "" : "/") + valueText(quantity, value);
    return text;
}

// The one-line form for several boards. It prints a row even without a sample, with "-" in the
// value columns, so each board keeps its place in the table.
void printDiagnosticsRow(std::ostream& out, const ModuleDescription& module) {
    const auto sample = sampleOf(module);
    const std::vector<std::string> flagged = flaggedReadings(module);
    // Sums up the flags of all readings just to choose the row's colour. highAlarm here stands for
    // any alarm, high or low, and highWarning likewise; the flags column names the actual ones
    // through flaggedReadings.
    modulemap::Flags any;
    if (module.diagnostics)
        for (const modulemap::Reading& reading : module.diagnostics->readings) {
            any.highAlarm = any.highAlarm || reading.flags.alarm();
            any.highWarning = any.highWarning || reading.flags.warning();
        }
    char row[512];
    // The widths match diagnosticsRowHeader: 13, a space and 7 end at column 21, where "temp_C"
    // ends too. A width pads but does not cut, so a long list of lanes pushes the later columns to
    // the right.
    std::snprintf(row, sizeof row, "%-13s %7s %9s  %-28s %-28s %-28s %s", modulemap::conditionName(module.condition),
                  sample ? valueText(Quantity::temperature, sample->temperature).c_str() : "-",
                  sample ? valueText(Quantity::supply, sample->supply).c_str() : "-",
                  sample ? lanesText(sample->bias, Quantity::bias).c_str() : "-",
                  sample ? lanesText(sample->txPower, Quantity::txPower).c_str() : "-",
                  sample ? lanesText(sample->rxPower, Quantity::rxPower).c_str() : "-", joined(flagged).c_str());
    out << marked(row, any) << '\n';
}

void addShow(CLI::App& group, CommandSet& commands) {
    CLI::App* show = group.add_subcommand(
        "show",
        "Print who made the module and what it is, and its checksums; exit 1 when it is absent, unknown "
        "or a checksum does not match");
    commands.add(show, SeveralBoards::block, [](Session& session) {
        const ModuleDescription module = readModule(*session.board);
        if (session.json)
            session.print(identificationDocument(module));
        else
            printIdentification(session.out, module);
        // Comes after the printing, so a module with a bad checksum is still shown in full before
        // the command fails.
        requireSound(module);
    });
}

void addDiag(CLI::App& group, CommandSet& commands) {
    CLI::App* diag = group.add_subcommand(
        "diag",
        "Print the module's diagnostics beside their thresholds, with their flags; of several boards, one "
        "row each");
    // Three forms of the same data: a JSON document, a row when several boards are asked, and the
    // full table for one board.
    Command& command = commands.add(diag, SeveralBoards::row, [](Session& session) {
        const ModuleDescription module = readModule(*session.board);
        if (session.json)
            session.print(diagnosticsDocument(module));
        else if (session.oneOfSeveral)
            printDiagnosticsRow(session.out, module);
        else
            printDiagnostics(session.out, module);
        // Checked before the missing diagnostics, so an absent or unreadable module is reported as
        // that and not as one without diagnostics.
        requireSound(module);
        if (!module.diagnostics) throw ModuleProblem("module: it has no diagnostics");
    });
    // Used for the row form; the full table prints its own header in printDiagnostics.
    command.rowHeader = diagnosticsRowHeader;
}

// The module's memory image, as boardsim serves it back (module = { memory = FILE }):
// an SFP's A0h and A2h whole, a QSFP's lower page and upper pages 00h and 03h.
void dumpImage(Session& session, const std::string& pattern) {
    // The whole memory is read before the file is opened, so an empty slot ends with an error and
    // leaves FILE untouched.
    BoardModuleBus bus(*session.board);
    const modulemap::ModuleMemory memory = modulemap::readModuleMemory(bus, true);
    if (modulemap::isAbsent(memory.identification))
        throw ModuleProblem("module: no module: every byte at 0xa0 reads 0xff");
    const std::vector<std::uint8_t> image = modulemap::imageOf(memory);
    // Puts the board's address in place of {board}, which gives each board of a fleet its own
    // file.
    const std::string path = fileForBoard(pattern, session.board->address());
    try {
        // Constructing and committing are both inside the try, so a failure of either is reported
        // under the name of the option that caused it.
        toolfiles::ReplacingFile file(path);
        file.commit(image);
    } catch (const toolfiles::FileError& error) {
        throw std::runtime_error(std::string("--image: ") + error.what());
    }
    session.out << "wrote the module's memory image, " << image.size() << " bytes, to " << path << '\n';
}

// One memory that module dump shows: a device, and the upper page (and bank) selected.
struct DumpedMemory {
    // page is empty for an SFP device, and bank is empty for anything but a CMIS module;
    // printDumped leaves out or nulls what is empty.
    std::uint8_t device;
    std::optional<std::uint8_t> page;
    std::optional<std::uint8_t> bank;
    std::vector<std::uint8_t> bytes;
};

// The options as given. Empty is not the same as 0: without --page an SFP is dumped, while an
// explicit --page 0 on one is refused.
struct DumpSelection {
    std::optional<std::uint8_t> page;
    std::optional<std::uint8_t> bank;
};

// An SFP's two devices whole, or a QSFP's or CMIS module's lower page and
// the upper page selected; the selects are put back afterwards.
std::vector<DumpedMemory> dumpedMemories(BoardModuleBus& bus, std::span<const std::uint8_t> lowerPage,
                                         const DumpSelection& selection) {
    // lowerPage must hold the whole lower page: the first byte picks the family, and the absence
    // test looks at all the bytes.
    const std::uint8_t identifier = lowerPage[0];
    // Absence switches off the two option errors below. Otherwise an empty slot would be reported
    // as a wrong option instead of as a missing module.
    const bool absent = modulemap::isAbsent(lowerPage);
    const bool cmis = modulemap::isCmis(identifier);
    const std::uint8_t page = selection.page.value_or(0), bank = selection.bank.value_or(0);
    // Tested before the QSFP branch, so that --bank is refused for a QSFP as well as for an SFP.
    if (selection.bank && !cmis && !absent)
        throw ModuleProblem("--bank: the module is not a CMIS module (identifier " + hex(identifier, 2) +
                            "); only those have banks");
    if (cmis) return {{modulemap::identificationDevice, page, bank, modulemap::readCmisPage(bus, page, bank)}};
    if (modulemap::isQsfp(identifier))
        return {{modulemap::identificationDevice, page, std::nullopt, modulemap::readQsfpPage(bus, page)}};
    // Reached only by modules that are neither CMIS nor QSFP.
    if (selection.page && !absent)
        throw ModuleProblem("--page: the module is not a QSFP or a CMIS module (identifier " + hex(identifier, 2) +
                            "); an SFP has no pages to select");
    std::vector<DumpedMemory> memories;
    // Each device is read in two halves of pageSize bytes, at offsets 0 and pageSize, into one
    // buffer, so the dump runs on without a break.
    for (const std::uint8_t device : {modulemap::identificationDevice, modulemap::diagnosticsDevice}) {
        std::vector<std::uint8_t> bytes(2 * modulemap::pageSize);
        bus.read(device, 0, std::span(bytes).first(modulemap::pageSize));
        bus.read(device, modulemap::pageSize, std::span(bytes).subspan(modulemap::pageSize));
        memories.push_back({device, std::nullopt, std::nullopt, std::move(bytes)});
    }
    return memories;
}

void printDumped(Session& session, const std::vector<DumpedMemory>& memories) {
    // Keeps the keys "page" and "bank" in each JSON entry, as null where they do not apply, so a
    // reader of the JSON sees one fixed shape.
    const auto orNull = [](const std::optional<std::uint8_t>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    if (session.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const DumpedMemory& memory : memories)
            list.push_back({{"device", memory.device},
                            {"page", orNull(memory.page)},
                            {"bank", orNull(memory.bank)},
                            {"bytes", memory.bytes}});
        session.print({{"memories", list}});
        return;
    }
    // Each memory gets a heading with only the parts that apply to it; a blank line separates the
    // second from the first.
    for (std::size_t i = 0; i < memories.size(); ++i) {
        if (i > 0) session.out << '\n';
        session.out << "device " << hex(memories[i].device, 2)
                    << (memories[i].bank ? ", bank " + std::to_string(*memories[i].bank) : std::string())
                    << (memories[i].page ? ", upper page " + hex(*memories[i].page, 2) : std::string()) << '\n';
        writeHexDump(session.out, 0, memories[i].bytes, 2);
    }
}

void addDump(CLI::App& group, CommandSet& commands) {
    // Shared because the parser fills these after addDump has returned. The handlers capture the
    // pointers by value, and those copies keep the targets of the options alive.
    auto selection = std::make_shared<DumpSelection>();
    auto imageFile = std::make_shared<std::string>();
    CLI::App* dump = group.add_subcommand(
        "dump",
        "Print the module's memory as i2c read dumps it: an SFP's 0xA0 and 0xA2, a QSFP's or CMIS module's "
        "lower page and an upper page (00h unless --page; bank 0 unless --bank)");
    addNumber(*dump, "--page", selection->page,
              "QSFP, CMIS: the upper page to show, 0 to 255; the page select is put back to 00h");
    addNumber(*dump, "--bank", selection->bank,
              "CMIS: the bank of lane pages 10h-1Fh, 0 to 255; put back to 0 afterwards");
    dump->add_option("--image", *imageFile,
                     "write the memory image to FILE instead (an SFP's A0h and A2h, a QSFP's lower page and upper "
                     "pages 00h and 03h, a CMIS module's lower page and pages 00h, 01h, 02h, 10h and 11h), as "
                     "boardsim serves it; with several boards FILE must contain {board}")
        ->type_name("FILE");
    // With --image the handler ends early: --page and --bank have no effect on what the image
    // contains. Otherwise the lower page is read first, since it decides how the rest must be
    // read.
    Command& command = commands.add(dump, SeveralBoards::block, [selection, imageFile](Session& session) {
        if (!imageFile->empty()) return dumpImage(session, *imageFile);
        BoardModuleBus bus(*session.board);
        std::vector<std::uint8_t> lowerPage(modulemap::pageSize);
        bus.read(modulemap::identificationDevice, 0, lowerPage);
        printDumped(session, dumpedMemories(bus, lowerPage, *selection));
        // Tested after printing, so the user sees the bytes that were read and still gets a
        // failing exit.
        if (modulemap::isAbsent(lowerPage)) throw ModuleProblem("module: no module: every byte at 0xa0 reads 0xff");
    });
    // Without the placeholder all boards would write to the same path, each replacing the image of
    // the one before.
    command.check = [imageFile](const Fleet& fleet) {
        if (!imageFile->empty() && fleet.several() && imageFile->find(boardPlaceholder) == std::string::npos)
            throw UsageError(
                "--image: with several boards, FILE must contain {board}, which becomes each board's "
                "HOST_PORT");
    };
}

}  // namespace

// The columns match the cell widths in printInventoryRow: 4, 16, 16, 16 and 4, with two spaces
// between. Change them together.
constexpr const char* inventoryRowHeader =
    "type  vendor            part_number       serial            rev   condition";

// One row of module inventory: what the module is and who made it; "-" for
// what an absent or unknown module does not say.
void printInventoryRow(std::ostream& out, const ModuleDescription& module) {
    // A bad checksum still counts as known: the fields were decoded and are worth showing, and the
    // condition column tells the reader to doubt them.
    const bool known = module.condition == Condition::decoded || module.condition == Condition::badChecksum;
    const modulemap::Identification& id = module.identification;
    // Makes the text printable before padding, so the width is counted on what is really shown.
    // Text wider than its column is not cut.
    const auto cell = [known](const std::string& text, std::size_t width) {
        return padded(known && !text.empty() ? printable(text) : "-", width);
    };
    out << cell(familyName(module.family), 4) << "  " << cell(id.vendorName, 16) << "  " << cell(id.partNumber, 16)
        << "  " << cell(id.serialNumber, 16) << "  " << cell(id.revision, 4) << "  "
        << modulemap::conditionName(module.condition) << '\n';
}

nlohmann::json inventoryDocument(const ModuleDescription& module) {
    nlohmann::json document{{"condition", modulemap::conditionName(module.condition)}};
    // The same two conditions as in printInventoryRow. For other modules the document holds the
    // condition alone; the remaining keys are left out, not set to null.
    if (module.condition != Condition::decoded && module.condition != Condition::badChecksum) return document;
    const modulemap::Identification& id = module.identification;
    document.update({{"type", familyName(module.family)},
                     {"vendor", id.vendorName},
                     {"part_number", id.partNumber},
                     {"serial", id.serialNumber},
                     {"revision", id.revision}});
    return document;
}

// A rack's modules at a glance, one row per board; an absent module is a
// row that says so, not a failure.
void addInventory(CLI::App& group, CommandSet& commands) {
    CLI::App* inventory = group.add_subcommand(
        "inventory",
        "Print what module each board holds, one row per board: type, vendor, part number, serial, "
        "revision and condition");
    // There is no call to requireSound here, unlike in show and diag, so a bad checksum or an
    // unknown module does not fail the command either.
    Command& command = commands.add(inventory, SeveralBoards::row, [](Session& session) {
        const ModuleDescription module = readModule(*session.board);
        if (session.json)
            session.print(inventoryDocument(module));
        else {
            // With one board the handler prints the header itself; with several, a header from
            // here would repeat above each row, so rowHeader below supplies it.
            if (!session.oneOfSeveral) session.out << inventoryRowHeader << '\n';
            printInventoryRow(session.out, module);
        }
    });
    command.rowHeader = inventoryRowHeader;
}

// Builds the group and passes it to each add function along with the shared CommandSet. This only
// registers options and handlers; the bus is not touched until a handler runs with its session.
void addModuleCommands(CLI::App& app, CommandSet& commands) {
    CLI::App* module =
        addGroup(app, "module",
                 "Identify, watch and dump the plug-in module (SFP, QSFP or CMIS); power a CMIS module up or down");
    module->footer(addressNote);
    addShow(*module, commands);
    addDiag(*module, commands);
    addDump(*module, commands);
    addModulePower(*module, commands);
    addInventory(*module, commands);
}

}  // namespace boardctl
