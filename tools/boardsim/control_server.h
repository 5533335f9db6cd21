// The control endpoint: HTTP with JSON bodies on 127.0.0.1, through which a
// test reads and changes its boards while they run. It is served on the
// simulator's event loop, so every request is carried out between two
// frames (Simulator::withBoard), and a request that is refused changes
// nothing. The routes are told in docs/control-endpoint.md.
#pragma once

#include <cstdint>
#include <memory>

#include "boardsim/simulator.h"

namespace boardsim {

class ControlServer {
public:
    // Listens on 127.0.0.1 at port (0 takes a free port), whatever address
    // the boards listen on, and serves until stopped. Throws StartError.
    ControlServer(Simulator& simulator, std::uint16_t port);
    // Stops, as stop() does.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    std::uint16_t port() const;

    // Closes the port and returns once the requests under way are answered.
    // Call it before the simulator stops; later calls do nothing.
    void stop();

private:
    class Endpoint;
    std::unique_ptr<Endpoint> endpoint_;
};

}  // namespace boardsim
