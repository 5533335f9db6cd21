#include "boardsim/control_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "boardsim/control_codec.h"
#include "boardsim/control_routes.h"

namespace boardsim {
namespace {

using control::errorBody;

constexpr const char* controlHost = "127.0.0.1";
// Requests are short and carried out one at a time on the event loop; a few
// threads keep one idle keep-alive connection from holding up the others.
constexpr std::size_t requestThreads = 4;
// A whole EEPROM in hexadecimal is 128 KiB.
constexpr std::size_t largestBody = 1 << 20;

}  // namespace

class ControlServer::Endpoint {
public:
    Endpoint(Simulator& simulator, std::uint16_t port) : simulator_(simulator) {
        http_.new_task_queue = [] { return new httplib::ThreadPool(requestThreads); };
        http_.set_payload_max_length(largestBody);
        http_.set_socket_options([](int fd) {
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        });
        const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        };
        // Routing is ours, so that a known path with the wrong method gets 405.
        const std::string everything = ".*";
        http_.Get(everything, serve);
        http_.Put(everything, serve);
        http_.Patch(everything, serve);
        http_.Delete(everything, serve);
        http_.Post(everything, serve);
        http_.Options(everything, serve);
        // What the server refuses before any route sees it (a body above
        // the limit, a request it cannot read) also gets a JSON error.
        http_.set_error_handler(httplib::Server::Handler([](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty()) return;
            std::string message = "HTTP status " + std::to_string(response.status);
            if (response.status == 400) message += ": the request cannot be read (a body needs its Content-Length)";
            if (response.status == 413) message += ": the body is larger than 1 MiB";
            response.set_content(errorBody(message).dump() + "\n", "application/json");
        }));

        errno = 0;
        const bool bound = port == 0 ? (port_ = static_cast<std::uint16_t>(http_.bind_to_any_port(controlHost))) > 0
                                     : http_.bind_to_port(controlHost, port);
        if (!bound) {
            if (errno == EADDRINUSE)
                throw StartError("control port " + std::to_string(port) + " on " + controlHost + " is already in use");
            throw StartError("cannot listen for control on " + std::string(controlHost) + ":" + std::to_string(port) +
                             (errno ? std::string(": ") + std::strerror(errno) : std::string()));
        }
        if (port != 0) port_ = port;
        thread_ = std::thread([this] {
            http_.listen_after_bind();
            listenEnded_ = true;
        });
        // The server's stop() does nothing before it runs, and would leave it running.
        while (!http_.is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~Endpoint() { stop(); }

    std::uint16_t port() const { return port_; }

    void stop() {
        std::lock_guard lock(stopMutex_);
        if (!thread_.joinable()) return;
        http_.stop();
        thread_.join();
    }

private:
    void answer(const httplib::Request& request, httplib::Response& response) {
        try {
            checkHost(request);
            const control::Json body =
                control::answer(simulator_, request.method, request.path, request.target, request.body);
            response.status = 200;
            response.set_content(body.dump() + "\n", "application/json");
        } catch (const control::Refusal& refusal) {
            if (!refusal.allow.empty()) response.set_header("Allow", refusal.allow);
            response.status = refusal.status;
            response.set_content(errorBody(refusal.message).dump() + "\n", "application/json");
        } catch (const std::exception& error) {
            response.status = 503;
            response.set_content(errorBody(error.what()).dump() + "\n", "application/json");
        }
    }

    // A web page may not drive the boards: its browser names the page's own
    // host, even one that it made resolve to 127.0.0.1.
    void checkHost(const httplib::Request& request) const {
        if (!request.has_header("Host")) return;
        const std::string host = request.get_header_value("Host");
        // Appended, not ":" + number: GCC 12 at -O3 warns that copies may overlap.
        const std::string port = std::string(":").append(std::to_string(port_));
        for (const std::string name : {"127.0.0.1", "localhost"})
            if (host == name || host == name + port) return;
        std::string message = "Host '";
        message.append(host).append("' is refused: requests name 127.0.0.1").append(port);
        control::refuse(403, message.append(" or localhost").append(port));
    }

    Simulator& simulator_;
    httplib::Server http_;
    std::uint16_t port_ = 0;
    std::atomic<bool> listenEnded_{false};
    std::thread thread_;
    std::mutex stopMutex_;
};

ControlServer::ControlServer(Simulator& simulator, std::uint16_t port)
    : endpoint_(std::make_unique<Endpoint>(simulator, port)) {}

ControlServer::~ControlServer() = default;

std::uint16_t ControlServer::port() const { return endpoint_->port(); }

void ControlServer::stop() { endpoint_->stop(); }

}  // namespace boardsim
