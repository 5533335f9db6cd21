// net: the board's own IPv4 address, mask and gateway.
#include <boardlink.h>

#include <array>
#include <cstdio>

#include "commands.h"

namespace boardctl {

namespace {

using AddressReader = bool (*)(std::uint16_t, char*);
using AddressSetter = bool (*)(std::uint16_t, const char*);

// One network setting: name is the label in the output, the JSON key and part of the messages, and
// option is the command-line flag. read fills a text buffer of the caller's; set takes the dotted
// text.
struct Setting {
    const char* name;
    const char* option;
    AddressReader read;
    AddressSetter set;
};

// In the order they are shown; they are set in the reverse order, so that the
// address comes last: a real board may move to its new address at once.
constexpr std::array settings{
    Setting{"address", "--ip", readIPConfiguration, ChangeIPConfiguration},
    Setting{"mask", "--mask", readIPMask, SetEthIPMask},
    Setting{"gateway", "--gateway", readGateway, SetEthIPGateway},
};

using SettingTexts = std::array<std::optional<std::string>, settings.size()>;

// Of several boards, one row each: the three settings side by side.
constexpr const char* rowFormat = "%-15s  %-15s  %s\n";

// Reads all the settings into one document first and then prints it as JSON, as one row or as
// three lines, so nothing is printed before every read is through.
void addShow(CLI::App& net, CommandSet& commands) {
    CLI::App* show = net.add_subcommand("show", "Print the board's address, mask and gateway");
    Command& command = commands.add(show, SeveralBoards::row, [](Session& session) {
        nlohmann::json document = nlohmann::json::object();
        for (const Setting& setting : settings) {
            // Room for the longest dotted quad, 15 characters, and the terminating zero.
            char text[16] = {};
            session.board->run(std::string("read board ") + setting.name,
                               [&](std::uint16_t link) { return setting.read(link, text); });
            document[setting.name] = text;
        }
        if (session.json) {
            session.print(document);
            return;
        }
        if (session.oneOfSeveral) {
            // Three texts of up to 15 characters, two gaps of 2 and the newline make 50 at most.
            char row[64];
            std::snprintf(row, sizeof row, rowFormat, document["address"].get<std::string>().c_str(),
                          document["mask"].get<std::string>().c_str(), document["gateway"].get<std::string>().c_str());
            session.out << row;
            return;
        }
        for (const Setting& setting : settings) {
            char line[48];
            std::snprintf(line, sizeof line, "%-8s %s\n", setting.name,
                          document[setting.name].get<std::string>().c_str());
            session.out << line;
        }
    });
    char header[64];
    // Built with the format of the rows, so that the headings stand above their columns.
    std::snprintf(header, sizeof header, rowFormat, settings[0].name, settings[1].name, settings[2].name);
    command.rowHeader = header;
    command.rowHeader.pop_back();  // the newline
}

void addSet(CLI::App& net, CommandSet& commands) {
    // Shared pointers, because the parser fills these after addSet has returned and the callbacks
    // read them later still.
    auto texts = std::make_shared<SettingTexts>();
    auto yes = std::make_shared<bool>(false);
    CLI::App* set = net.add_subcommand("set", "Set the board's address, mask or gateway (the address last)");
    // The text of an option that was not given stays without a value, which is how the callbacks
    // know what to leave alone.
    for (std::size_t i = 0; i < settings.size(); ++i)
        addDottedQuad(*set, settings[i].option, (*texts)[i], std::string("board ") + settings[i].name + ", A.B.C.D");
    addYes(*set, *yes);
    Command& command = commands.add(set, [texts](Session& session) {
        // The test comes before the decrement, so i runs 2, 1, 0: gateway, mask, address. A
        // condition of i >= 0 would never fail for an unsigned index.
        for (std::size_t i = settings.size(); i-- > 0;) {
            if (!(*texts)[i]) continue;
            const std::string& text = *(*texts)[i];
            session.board->run(std::string("set board ") + settings[i].name + " to " + text,
                               [&](std::uint16_t link) { return settings[i].set(link, text.c_str()); });
        }
    });
    // A board may be out of reach at its new address.
    command.question = [texts, yes](const Fleet& fleet) {
        if (*yes) return std::string();
        std::string changes;
        // Lists the changes in the order of the table, not in the order they are made; an address
        // and a gateway give "address A, gateway B".
        for (std::size_t i = 0; i < settings.size(); ++i)
            if ((*texts)[i])
                changes += (changes.empty() ? "" : ", ") + std::string(settings[i].name) + " " + *(*texts)[i];
        return "set the network settings of " + namesOfBoards(fleet) + " to " + changes;
    };
    command.check = [texts](const Fleet& fleet) {
        if (fleet.several())
            throw UsageError("net set: one board at a time: every board named would get the same settings");
        // No single option is required, since each may be set alone. Without this test, a call
        // with none of them would change nothing and still look like a success.
        bool any = false;
        for (const auto& text : *texts) any = any || text.has_value();
        if (!any) throw UsageError("net set: give --ip, --mask or --gateway");
    };
}

}  // namespace

void addNetCommands(CLI::App& app, CommandSet& commands) {
    CLI::App* net = addGroup(app, "net", "Show or set the board's own network settings");
    addShow(*net, commands);
    addSet(*net, commands);
}

}  // namespace boardctl
