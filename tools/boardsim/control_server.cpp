#include "boardsim/control_server.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "boardsim/control_codec.h"
#include "boardsim/control_routes.h"
#include "http_endpoint.h"

namespace boardsim {
namespace {

constexpr const char* controlHost = "127.0.0.1";
constexpr const char* jsonType = "application/json";

// What a client sent is quoted in refusals; invalid UTF-8 in it is escaped,
// since JSON cannot hold it.
toolhttp::Response jsonRefusal(int status, const std::string& message) {
    return {status, jsonType, control::errorBody(toolhttp::printable(message)).dump() + "\n"};
}

// A request that changes nothing: the others are refused without a Host.
bool onlyReads(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

class ControlServer::Endpoint {
public:
    Endpoint(Simulator& simulator, std::uint16_t port) : simulator_(simulator), http_(start(port)) {
        // A simulator stopped first closes the endpoint with its loop.
        simulator_.atStop([server = std::weak_ptr<toolhttp::Server>(http_)] {
            if (const auto alive = server.lock()) alive->stop();
        });
    }

    std::uint16_t port() const { return http_->port(); }

    void stop() { http_->stop(); }

private:
    std::shared_ptr<toolhttp::Server> start(std::uint16_t port) {
        try {
            // The endpoint serves on the boards' own event loop: a request is
            // carried out between two frames, with no thread between it and
            // the board. The server's limits (tools/common/http_endpoint.h)
            // keep slow and idle clients from holding up the others.
            return std::make_shared<toolhttp::Server>(
                simulator_.eventLoop(), controlHost, port,
                [this](const toolhttp::Request& request) { return answer(request); }, jsonRefusal);
        } catch (const std::system_error& error) {
            if (error.code().value() == EADDRINUSE)
                throw StartError("control port " + std::to_string(port) + " on " + controlHost + " is already in use");
            throw StartError("cannot listen for control on " + std::string(controlHost) + ":" + std::to_string(port) +
                             ": " + std::strerror(error.code().value()));
        }
    }

    toolhttp::Response answer(const toolhttp::Request& request) {
        toolhttp::Response response;
        try {
            checkHost(request);
            const control::Json body =
                control::answer(simulator_, request.method, request.path, request.target, request.body);
            return {200, jsonType, body.dump() + "\n"};
        } catch (const control::Refusal& refusal) {
            response = jsonRefusal(refusal.status, refusal.message);
            if (!refusal.allow.empty()) response.headers.emplace_back("Allow", refusal.allow);
        } catch (const nlohmann::json::exception&) {
            // A body of the wrong shape for the route ({"temperature": "hot"}):
            // the client's fault, told in our words rather than the parser's.
            response = jsonRefusal(400, "the body does not hold what " + request.path + " takes");
        } catch (const std::exception& error) {
            response = jsonRefusal(503, error.what());
        }
        return response;
    }

    // A web page may not drive the boards: its browser names the page's own
    // host, even one that it made resolve to 127.0.0.1. A client without a
    // Host (HTTP/1.0) may only read.
    void checkHost(const toolhttp::Request& request) const {
        // Appended, not ":" + number: GCC 12 at -O3 warns that copies may overlap.
        const std::string port = std::string(":").append(std::to_string(request.port));
        const auto host = request.header("Host");
        if (!host) {
            if (onlyReads(request.method)) return;
            std::string message = "a request that changes a board must name its Host, 127.0.0.1";
            control::refuse(403, message.append(port).append(" or localhost").append(port));
        }
        if (toolhttp::isLoopbackHost(*host, request.port)) return;
        std::string message = "Host '";
        message.append(*host).append("' is refused: requests name 127.0.0.1").append(port);
        control::refuse(403, message.append(" or localhost").append(port));
    }

    Simulator& simulator_;
    std::shared_ptr<toolhttp::Server> http_;
};

ControlServer::ControlServer(Simulator& simulator, std::uint16_t port)
    : endpoint_(std::make_unique<Endpoint>(simulator, port)) {}

ControlServer::~ControlServer() = default;

std::uint16_t ControlServer::port() const { return endpoint_->port(); }

void ControlServer::stop() { endpoint_->stop(); }

}  // namespace boardsim
