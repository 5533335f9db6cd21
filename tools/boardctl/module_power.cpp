// module power low|high: a CMIS module asked into ModuleLowPwr or out of it
// through LowPwrRequestSW (byte 26 bit 4), then watched until it reaches the
// state asked for, for a bounded time.
#include <chrono>
#include <memory>
#include <thread>

#include "commands.h"
#include "fleet.h"
#include "module_reading.h"
#include "output.h"

namespace boardctl {
namespace {

using modulemap::CmisState;

struct PowerOptions {
    std::string level;  // "low" or "high"
    // Zero passes through to the command's check, which refuses it before any board is touched.
    std::uint32_t waitMs = 10000;
    bool yes = false;
};

// What the wait saw: the last state read and how long it took.
struct Reached {
    // Kept as the raw number read from the module, so a value that CmisState has no name for can
    // still be held and reported.
    unsigned state = 0;
    double seconds = 0;
};

std::uint8_t readByte(BoardModuleBus& bus, std::uint8_t offset) {
    std::uint8_t byte = 0;
    bus.read(modulemap::identificationDevice, offset, std::span(&byte, 1));
    return byte;
}

// Polls byte 3 until the state is `wanted` (or ModuleFault, which no wait
// leaves) or the time is up.
Reached waitForState(BoardModuleBus& bus, CmisState wanted, std::chrono::milliseconds limit) {
    // A steady clock keeps the limit true when the system time is set during the wait.
    const auto start = std::chrono::steady_clock::now();
    Reached reached;
    for (;;) {
        // The state is read before the time is looked at, so even the shortest wait gets one read,
        // and a state that arrives in the last read still counts. The elapsed time includes that
        // read.
        reached.state = modulemap::cmisStateOf(readByte(bus, modulemap::cmisStateOffset));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        reached.seconds = std::chrono::duration<double>(elapsed).count();
        // Fault and timeout return the same way as success; the caller tells them apart by the
        // state.
        if (reached.state == static_cast<unsigned>(wanted) ||
            reached.state == static_cast<unsigned>(CmisState::fault) || elapsed >= limit)
            return reached;
        // The limit is only tested after a read, so the wait can overrun it by about one pause and
        // one transfer.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void setPower(Session& session, const PowerOptions& options) {
    BoardModuleBus bus(*session.board);
    const std::uint8_t identifier = readByte(bus, 0);
    // Tested before the CMIS check so that an empty cage is reported as such and not as an
    // unsupported identifier.
    if (identifier == 0xFF) throw ModuleProblem("module power: no module: byte 0 at 0xa0 reads 0xff");
    if (!modulemap::isCmis(identifier))
        throw ModuleProblem("module power: the module (identifier " + hex(identifier, 2) +
                            ") is not a CMIS module; only those have a low-power request");
    const bool low = options.level == "low";
    // The byte is read first so that only the request bit changes and the module's other controls
    // survive. With bit 4 as the mask, 0x40 becomes 0x50 for low, and 0x50 goes back to 0x40 for
    // high.
    const std::uint8_t controls = readByte(bus, modulemap::cmisControlsOffset);
    const auto asked = static_cast<std::uint8_t>(low ? controls | modulemap::cmisLowPowerRequest
                                                     : controls & ~modulemap::cmisLowPowerRequest);
    bus.write(modulemap::identificationDevice, modulemap::cmisControlsOffset, asked);
    const CmisState wanted = low ? CmisState::lowPower : CmisState::ready;
    const Reached reached = waitForState(bus, wanted, std::chrono::milliseconds(options.waitMs));
    // Judged by the last state alone, not by the time taken.
    const bool done = reached.state == static_cast<unsigned>(wanted);
    const char* name = modulemap::cmisStateName(reached.state);
    // Printed before the throw below, so a failed wait still gives its state and duration.
    if (session.json)
        session.print({{"asked", options.level}, {"state", name}, {"reached", done}, {"seconds", reached.seconds}});
    else
        session.out << name << " after " << reached.seconds << " s\n";
    // A fault ends the wait early, so its message leaves out the time limit, which would be untrue
    // there.
    if (!done)
        throw ModuleProblem(std::string("module power: the module is in ") + name + ", not " +
                            modulemap::cmisStateName(static_cast<unsigned>(wanted)) +
                            (reached.state == static_cast<unsigned>(CmisState::fault)
                                 ? ""
                                 : " after " + std::to_string(options.waitMs) + " ms"));
}

}  // namespace

void addModulePower(CLI::App& group, CommandSet& commands) {
    // Shared because the callbacks below run after this function has returned and read the values
    // the parser stored.
    auto options = std::make_shared<PowerOptions>();
    CLI::App* power = group.add_subcommand(
        "power",
        "Ask a CMIS module (QSFP-DD, OSFP) for low or high power and wait until it is in ModuleLowPwr or "
        "ModuleReady; exit 1 when it is not within --wait-ms");
    power->add_option("LEVEL", options->level, "low or high")->required()->check(CLI::IsMember({"low", "high"}));
    addNumber(*power, "--wait-ms", options->waitMs, "how long to wait for the state, 1 to 600000 ms (default 10000)",
              600000);
    addYes(*power, options->yes);
    Command& command =
        commands.add(power, SeveralBoards::row, [options](Session& session) { setPower(session, *options); });
    // Powering a module up or down takes its links up or down.
    command.question = [options](const Fleet& fleet) {
        if (options->yes) return std::string();
        return "ask the module of " + namesOfBoards(fleet) + " for " + options->level + " power";
    };
    command.check = [options](const Fleet&) {
        // The option is given only its upper bound above, so the lower one is enforced here.
        if (options->waitMs == 0) throw UsageError("module power: --wait-ms: 0 is below 1");
    };
}

}  // namespace boardctl
