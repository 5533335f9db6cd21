// reg, port, supply and noise: the commands that are one or two register accesses.
#include <boardlink.h>

#include "commands.h"
#include "output.h"
#include "register_map.h"

namespace boardctl {

namespace {

using boardlink::BoardRegister;

// A register's number, for the help texts: the register map says it once.
std::string numberOf(BoardRegister reg) { return std::to_string(static_cast<int>(reg)); }

// The arguments of reg and of port. The port commands take no number, because GetPort and SetPort
// settle the register themselves.
struct RegisterOptions {
    std::uint16_t number = 0;
    std::uint16_t value = 0;
    std::uint8_t bank = 0;
};

// value belongs to supply set and selection to supply select; both commands use the same bank
// field.
struct SupplyOptions {
    std::uint16_t value = 0;
    std::uint8_t selection = 0;
    std::uint8_t bank = 0;
};

// An optional keeps "not given" apart from 0, so a noise amplitude or frequency of 0 can still be
// sent to the board.
struct NoiseOptions {
    std::optional<std::uint16_t> amplitude;
    std::optional<std::uint32_t> frequency;
    std::uint8_t bank = 0;
};

// A register of the bank that --bank names: the library puts the bank in
// bits 11 to 14 and the write flag in bit 15 of the address word, so a larger
// number would reach another bank, or turn a read into a write.
CLI::Option* addRegister(CLI::App& command, std::uint16_t& number) {
    // 2047 is the largest number that fits in 11 bits, 0 to 10 of the address word, just below
    // those of the bank.
    return addNumber(command, "REG", number, "register number, 0 to 2047 (the bank is --bank)", 2047)->required();
}

// Shows the value both ways: 330 is printed as 0x014a (330). Four digits are enough for any 16-bit
// value.
void printValue(const Session& session, std::uint16_t value) { session.out << hex(value, 4) << " (" << value << ")\n"; }

void addReg(CLI::App& app, CommandSet& commands) {
    CLI::App* reg = addGroup(app, "reg", "Read or write any board register");

    // One set of options for both subcommands. The lambdas capture the shared pointer by value,
    // which keeps the fields that the parser writes to alive after addReg has returned.
    auto options = std::make_shared<RegisterOptions>();
    CLI::App* read = reg->add_subcommand("read", "Read register REG and print its value");
    addRegister(*read, options->number);
    addBank(*read, options->bank);
    commands.add(read, SeveralBoards::row, [options](Session& session) {
        std::uint16_t value = 0;
        // The second argument of AccessBoardRegister gives the direction: 0 here, to read into
        // value, and 1 in reg write, to send the value from the options. Swapping them would
        // change the register.
        session.board->run("read register " + std::to_string(options->number), [&](std::uint16_t link) {
            return AccessBoardRegister(link, 0, options->bank, options->number, &value);
        });
        if (session.json)
            session.print({{"register", options->number}, {"bank", options->bank}, {"value", value}});
        else
            printValue(session, value);
    });

    CLI::App* write = reg->add_subcommand("write", "Write VALUE to register REG");
    addRegister(*write, options->number);
    addNumber(*write, "VALUE", options->value, "value, 0 to 65535")->required();
    addBank(*write, options->bank);
    // Prints nothing of its own and does not read the register back; a failure shows only through
    // run.
    commands.add(write, [options](Session& session) {
        session.board->run("write register " + std::to_string(options->number), [&](std::uint16_t link) {
            return AccessBoardRegister(link, 1, options->bank, options->number, &options->value);
        });
    });
}

// Only the help text uses the register's number from the map. The accesses go through GetPort and
// SetPort, which are given a link, a bank and the value.
void addPort(CLI::App& app, CommandSet& commands) {
    CLI::App* port = addGroup(app, "port", "Read or set the port register (" + numberOf(BoardRegister::Port) + ")");

    auto options = std::make_shared<RegisterOptions>();
    CLI::App* get = port->add_subcommand("get", "Print the port register");
    addBank(*get, options->bank);
    commands.add(get, SeveralBoards::row, [options](Session& session) {
        std::uint16_t value = 0;
        session.board->run("read port", [&](std::uint16_t link) { return GetPort(link, options->bank, &value); });
        if (session.json)
            session.print({{"bank", options->bank}, {"port", value}});
        else
            printValue(session, value);
    });

    CLI::App* set = port->add_subcommand("set", "Write VALUE to the port register");
    addNumber(*set, "VALUE", options->value, "value, 0 to 65535")->required();
    addBank(*set, options->bank);
    commands.add(set, [options](Session& session) {
        session.board->run("set port",
                           [&](std::uint16_t link) { return SetPort(link, options->bank, options->value); });
    });
}

// Offers two ways to the module supply: set sends a voltage in 10 mV steps through Set_Module_VCC,
// and select sends one of three choices through SetPower.
void addSupply(CLI::App& app, CommandSet& commands) {
    CLI::App* supply = addGroup(
        app, "supply", "Set the module supply (register " + numberOf(BoardRegister::Module_VCC) + ", units of 10 mV)");

    auto options = std::make_shared<SupplyOptions>();
    CLI::App* set = supply->add_subcommand("set", "Set the supply to VALUE in units of 10 mV (330 is 3.30 V)");
    // Takes the argument as text instead of using addNumber, so that a slip such as 3.3 gets a
    // message that explains the unit. parseNumber serves here only as a test; the number itself
    // comes from numberArgument.
    set->add_option_function<std::string>(
           "VALUE",
           [options](const std::string& text) {
               // "3.3" is the commonest slip: volts where the board takes 10 mV steps.
               if (!parseNumber(text))
                   throw UsageError("VALUE: '" + text +
                                    "' is not a whole number: the supply is set in 10 mV steps (330 for 3.30 V)");
               // The cast to 16 bits relies on numberArgument holding to the limit of 65535 that
               // it is given.
               options->value = static_cast<std::uint16_t>(numberArgument("VALUE", text, 65535));
           },
           "supply in 10 mV steps, 0 to 65535 (330 for 3.30 V)")
        ->type_name("NUMBER")
        ->required();
    addBank(*set, options->bank);
    commands.add(set, [options](Session& session) {
        // The library takes a float, but still in units of 10 mV: 330 goes out as 330.0, not as
        // 3.3. A float holds every 16-bit integer exactly, so no value is rounded on the way.
        session.board->run("set supply to " + std::to_string(options->value), [&](std::uint16_t link) {
            return Set_Module_VCC(link, options->bank, static_cast<float>(options->value));
        });
    });

    CLI::App* select = supply->add_subcommand("select", "Set the supply to 3.15 V (0), 3.30 V (1) or 3.45 V (2)");
    // The limit of 2 matches the three voltages named in the help; a fourth choice would need both
    // changed.
    addNumber(*select, "SELECTION", options->selection, "0, 1 or 2", 2)->required();
    addBank(*select, options->bank);
    commands.add(select, [options](Session& session) {
        // std::to_string widens the 8-bit selection to int, so the label ends in the digit itself;
        // appended directly, it would be taken as a character code.
        session.board->run("select supply " + std::to_string(options->selection),
                           [&](std::uint16_t link) { return SetPower(link, options->bank, options->selection); });
    });
}

void addNoise(CLI::App& app, CommandSet& commands) {
    auto options = std::make_shared<NoiseOptions>();
    CLI::App* noise = app.add_subcommand("noise", "Set the amplitude and frequency of noise on the supply");
    addNumber(*noise, "--amplitude", options->amplitude,
              "amplitude in board units (register " + numberOf(BoardRegister::VCC_noise_amplitude) + "), 0 to 65535");
    // The frequency needs 32 bits, twice the width of one register, which is why the help names
    // two of them.
    addNumber(*noise, "--frequency", options->frequency,
              "frequency in board units (registers " + numberOf(BoardRegister::VCC_noise_frequency_MSB) + " and " +
                  numberOf(BoardRegister::VCC_noise_frequency_LSB) + "), 0 to 4294967295");
    addBank(*noise, options->bank);
    Command& command = commands.add(noise, [options](Session& session) {
        // Amplitude first, then frequency, each in a run of its own. An exception from the first
        // keeps the second from being sent; one from the second leaves the new amplitude in place.
        if (options->amplitude)
            session.board->run("set noise amplitude", [&](std::uint16_t link) {
                return Set_VCC_noise_amplitude(link, options->bank, *options->amplitude);
            });
        if (options->frequency)
            session.board->run("set noise frequency", [&](std::uint16_t link) {
                return Set_VCC_noise_frequency(link, options->bank, *options->frequency);
            });
    });
    // Neither option is marked as required, because either will do alone. This check refuses a
    // call with none, for which the action above would touch no register and report nothing.
    command.check = [options](const Fleet&) {
        if (!options->amplitude && !options->frequency)
            throw UsageError("noise: give --amplitude, --frequency or both");
    };
}

}  // namespace

// The four calls do not depend on one another, since each makes its own options and adds its own
// commands to app.
void addRegisterCommands(CLI::App& app, CommandSet& commands) {
    addReg(app, commands);
    addPort(app, commands);
    addSupply(app, commands);
    addNoise(app, commands);
}

}  // namespace boardctl
