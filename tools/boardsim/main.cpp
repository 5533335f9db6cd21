// boardsim: emulated test boards on TCP ports, until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "boardsim/control_server.h"
#include "boardsim/program_options.h"
#include "boardsim/simulator.h"

namespace {

// The newline joins the text before a single fwrite, so lines written from several threads stay
// whole; the flush lets a reader on a pipe see each line at once.
void writeLine(std::FILE* stream, std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// inet_pton leaves the address in network order, so ntohl is needed before the top byte is the
// first octet. Whatever follows a first octet of 127 counts as loopback; text that does not parse
// does not.
bool isLoopback(const std::string& address) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// "boardsim ready: 127.0.0.1:20001 127.0.0.1:20002", one entry per board in board order.
std::string readyLine(const boardsim::Simulator& simulator) {
    std::string line = "boardsim ready:";
    for (std::size_t board = 0; board < simulator.boardCount(); ++board)
        line += " " + simulator.listenAddress() + ":" + std::to_string(simulator.port(board));
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    boardsim::ProgramOptions options;
    try {
        options = boardsim::parseProgramOptions(argc, argv);
    } catch (const boardsim::HelpRequested& help) {
        std::cout << help.what();
        return 0;
    } catch (const boardsim::VersionRequested& version) {
        std::cout << version.what() << '\n';
        return 0;
    } catch (const boardsim::OptionError& error) {
        writeLine(stderr, std::string("boardsim: ") + error.what());
        return 2;
    }
    if (options.trace) options.config.trace = [](std::string_view line) { writeLine(stderr, std::string(line)); };
    if (!isLoopback(options.config.listenAddress))
        writeLine(stderr, "boardsim: warning: listening on " + options.config.listenAddress +
                              " lets anyone who can reach it drive the boards");

    // The stop signals are taken by sigwait below; the simulator's thread
    // inherits the blocked mask, so no handler runs anywhere.
    ::signal(SIGPIPE, SIG_IGN);
    // A stop signal that arrives while the boards are still starting stays pending under this
    // mask, so sigwait below returns at once and the program still stops in order.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        boardsim::Simulator simulator(std::move(options.config));
        // Declared after the simulator it is given, so it is destroyed first, also when an
        // exception leaves this block.
        std::optional<boardsim::ControlServer> control;
        std::string ready = readyLine(simulator);
        if (options.controlPort) {
            control.emplace(simulator, *options.controlPort);
            // A line of its own, so that the ready line keeps naming boards only.
            ready += "\nboardsim control: http://127.0.0.1:" + std::to_string(control->port());
        }
        // Written only once the simulator and the control server are constructed, so a script can
        // wait for this line before it connects.
        writeLine(stdout, ready);
        int received = 0;
        ::sigwait(&stopSignals, &received);
        // The control server stops first, so that no request reaches a simulator that is stopping.
        if (control) control->stop();
        simulator.stop();
        if (options.trace) writeLine(stderr, std::string("boardsim: stopped on ") + ::strsignal(received));
        // Read after stop, so that changes lost while stopping count too. The exit status is 1 for
        // a failed start or lost changes, and 2 for bad options or an EEPROM setup error.
        if (simulator.lostEepromChanges() > 0) return 1;
    } catch (const boardsim::EepromSetupError& error) {
        writeLine(stderr, std::string("boardsim: ") + error.what());
        return 2;
    } catch (const boardsim::StartError& error) {
        writeLine(stderr, std::string("boardsim: ") + error.what());
        return 1;
    }
    return 0;
}
