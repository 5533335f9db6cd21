#include "http_endpoint.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <list>
#include <map>
#include <thread>

#include "http_framing.h"

namespace toolhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// What is read and dropped after a refusal, at most (see Session::drain).
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 4 << 20;
// One read from the socket, at most; bytes beyond wait in the kernel.
constexpr std::size_t readSize = 64 * 1024;
constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

using Parser = http::request_parser<http::string_body>;

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameText(key, name)) return std::string_view(value);
    return std::nullopt;
}

class Session;

// The listener, the open connections and the handler; lives on the event loop.
class Server::Core : public std::enable_shared_from_this<Server::Core> {
public:
    Core(asio::io_context& loop, Handler handler, Refusal refusal, Limits limits)
        : loop_(loop),
          acceptor_(loop),
          retry_(loop),
          handler_(std::move(handler)),
          refusal_(std::move(refusal)),
          limits_(limits) {
        if (limits_.handlerThreads > 0) pool_.emplace(limits_.handlerThreads);
    }

    void listen(const std::string& address, std::uint16_t port) {
        ErrorCode error;
        const auto ip = asio::ip::make_address_v4(address, error);
        if (error) throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address");
        const tcp::endpoint endpoint(ip, port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        if (acceptor_.bind(endpoint, error); !error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) throw std::system_error(error.value(), std::generic_category(), "bind");
        ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
        port_ = acceptor_.local_endpoint().port();
    }

    void start() {
        asio::post(loop_, [self = shared_from_this()] { self->accept(); });
    }

    std::uint16_t port() const { return port_; }
    asio::io_context& loop() const { return loop_; }
    const Limits& limits() const { return limits_; }
    bool stopping() const { return stopping_; }
    Response refusal(int status, const std::string& why) const { return refusal_(status, why); }

    // Runs the handler, on the loop or on the pool, and gives its answer to
    // reply on the loop.
    void run(std::shared_ptr<Request> request, std::function<void(Response)> reply);

    void opened(Session* session);
    void closed(Session* session);

    // On the loop: closes the port and every connection that is not being
    // answered; done is called once the last connection has closed.
    void stopOnLoop(std::function<void()> done);

    void joinPool() {
        if (pool_) pool_->join();
    }

private:
    void accept();
    void makeRoomFor(std::uint32_t peer);
    Response answer(const Request& request) const {
        try {
            return handler_(request);
        } catch (const std::exception& error) {
            return refusal_(500, error.what());
        }
    }

    asio::io_context& loop_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    const Handler handler_;
    const Refusal refusal_;
    const Limits limits_;
    std::optional<asio::thread_pool> pool_;
    std::uint16_t port_ = 0;
    bool stopping_ = false;
    std::list<Session*> open_;
    std::map<std::uint32_t, std::size_t> perPeer_;
    std::function<void()> stopped_;
};

// One connection: requests read through Beast's parser, one at a time,
// each within its time; answers written back; then the next request.
class Session : public std::enable_shared_from_this<Session> {
public:
    enum class Phase { idle, reading, answering, draining };

    Session(std::shared_ptr<Server::Core> core, tcp::socket socket, std::uint32_t peer)
        : core_(std::move(core)),
          limits_(core_->limits()),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          peer_(peer),
          accepted_(Clock::now()),
          since_(accepted_) {}

    void start() {
        core_->opened(this);
        // The first request's time runs from the acceptance, idle or not.
        arm(accepted_ + limits_.requestTime);
        awaitRequest();
    }

    // Ends the connection now, whatever it was doing.
    void finish() {
        if (finished_) return;
        finished_ = true;
        ErrorCode ignored;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        core_->closed(this);
    }

    // At stop: ends an idle or reading connection, and lets one that is
    // being answered end after its answer.
    void stopSoon() {
        if (phase_ == Phase::answering)
            keepAlive_ = false;
        else
            finish();
    }

    Phase phase() const { return phase_; }
    Clock::time_point since() const { return since_; }
    std::uint32_t peer() const { return peer_; }
    std::list<Session*>::iterator place;

private:
    // Cancels what the socket waits for at the deadline; its handler then
    // sees timedOut_.
    void arm(Clock::time_point deadline) {
        timedOut_ = false;
        timer_.expires_at(deadline);
        // A wait that had already fired when the timer was set again must not count.
        timer_.async_wait([self = shared_from_this(), armed = ++armed_](ErrorCode error) {
            if (error || self->finished_ || armed != self->armed_) return;
            self->timedOut_ = true;
            ErrorCode ignored;
            self->socket_.cancel(ignored);
        });
    }

    void awaitRequest() {
        phase_ = Phase::idle;
        since_ = Clock::now();
        if (buffer_.size() > 0) return beginRequest(since_);  // pipelined behind the last one
        if (served_ > 0) arm(since_ + limits_.keepAlive);
        socket_.async_read_some(buffer_.prepare(readSize), [self = shared_from_this()](ErrorCode error, std::size_t n) {
            if (error || self->timedOut_) return self->finish();  // closed, or idle too long
            self->buffer_.commit(n);
            self->beginRequest(self->served_ == 0 ? self->accepted_ : Clock::now());
        });
    }

    void beginRequest(Clock::time_point arrived) {
        phase_ = Phase::reading;
        since_ = arrived;
        if (served_ > 0) arm(arrived + limits_.requestTime);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.largestHead));
        parser_->body_limit(limits_.largestBody);
        headChecked_ = false;
        parse();
    }

    // What has come goes through the parser; then more is read, unless the
    // request's time is up, whatever is still waiting.
    void parse() {
        while (true) {
            if (parser_->is_header_done() && !headChecked_) return checkHead();
            if (parser_->is_done()) return answer();
            if (buffer_.size() == 0) break;
            ErrorCode error;
            const std::size_t used = parser_->put(buffer_.data(), error);
            buffer_.consume(used);
            if (error == http::error::need_more) break;
            if (error) {
                const auto unread = buffer_.data();
                return refuse(refusalOf(error, limits_, {static_cast<const char*>(unread.data()), unread.size()}));
            }
        }
        if (Clock::now() >= since_ + limits_.requestTime) return refuse({408, requestTooSlow});
        socket_.async_read_some(buffer_.prepare(readSize), [self = shared_from_this()](ErrorCode error, std::size_t n) {
            if (self->finished_) return;
            if (self->timedOut_) return self->refuse({408, requestTooSlow});
            if (error) return self->finish();  // the client closed before its request was whole
            self->buffer_.commit(n);
            self->parse();
        });
    }

    void checkHead() {
        headChecked_ = true;
        if (const auto fault = headFault(parser_->get(), limits_)) return refuse(*fault);
        // The body needs no more than its bytes: the parser takes all that
        // has come at once, whatever its chunks.
        parser_->eager(true);
        if (!wantsContinue(parser_->get()) || parser_->is_done()) return parse();
        asio::async_write(socket_, asio::buffer(continueLine),
                          [self = shared_from_this()](ErrorCode error, std::size_t) {
                              if (error || self->timedOut_) return self->finish();
                              self->parse();
                          });
    }

    void answer() {
        phase_ = Phase::answering;
        ++served_;
        const bool wanted = parser_->get().keep_alive();
        auto request = std::make_shared<Request>(requestOf(parser_->release(), since_));
        request->port = core_->port();
        keepAlive_ = wanted && served_ < limits_.requestsPerConnection && !core_->stopping();
        head_ = request->method == "HEAD";
        core_->run(std::move(request), [self = shared_from_this()](Response response) {
            if (self->finished_) return;
            self->respond(std::move(response), false);
        });
    }

    void refuse(const Refused& refused) {
        phase_ = Phase::answering;
        keepAlive_ = false;
        head_ = false;
        respond(core_->refusal(refused.status, refused.why), true);
    }

    void respond(Response response, bool refused);
    void drain();

    std::shared_ptr<Server::Core> core_;
    const Limits& limits_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    const std::uint32_t peer_;
    const Clock::time_point accepted_;
    Clock::time_point since_;  // when the phase began: a request's first byte, or idleness
    Phase phase_ = Phase::idle;
    std::size_t served_ = 0;
    bool headChecked_ = false;
    bool keepAlive_ = false;
    bool head_ = false;
    bool timedOut_ = false;
    bool finished_ = false;
    std::size_t armed_ = 0;
    std::size_t dropped_ = 0;
};

void Session::respond(Response response, bool refused) {
    auto message = std::make_shared<http::response<http::string_body>>(messageOf(std::move(response), head_));
    if (!keepAlive_ || core_->stopping())
        message->set(http::field::connection, "close");
    else
        message->set(http::field::keep_alive, "timeout=" + std::to_string(limits_.keepAlive.count() / 1000));
    arm(Clock::now() + limits_.requestTime);
    http::async_write(socket_, *message, [self = shared_from_this(), message, refused](ErrorCode error, std::size_t) {
        if (error || self->timedOut_) return self->finish();
        if (refused) return self->drain();
        if (!self->keepAlive_ || self->core_->stopping()) return self->finish();
        self->awaitRequest();
    });
}

// After a refusal: what the client still sends is read and dropped for a
// moment before the connection closes. A close with bytes unread resets
// the connection, and a client still sending its body would lose the
// answer with it.
void Session::drain() {
    if (phase_ != Phase::draining) {
        phase_ = Phase::draining;
        since_ = Clock::now();
        ErrorCode ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        buffer_.clear();
        arm(since_ + lingerTime);
    }
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(readSize), [self = shared_from_this()](ErrorCode error, std::size_t n) {
        self->dropped_ += n;
        if (error || self->timedOut_ || self->dropped_ >= lingerBytes) return self->finish();
        self->buffer_.commit(n);
        self->drain();
    });
}

void Server::Core::run(std::shared_ptr<Request> request, std::function<void(Response)> reply) {
    if (!pool_) return reply(answer(*request));
    asio::post(*pool_, [self = shared_from_this(), request = std::move(request), reply = std::move(reply)] {
        Response response = self->answer(*request);
        asio::post(self->loop_, [reply, response = std::move(response)]() mutable { reply(std::move(response)); });
    });
}

void Server::Core::accept() {
    acceptor_.async_accept([self = shared_from_this()](ErrorCode error, tcp::socket socket) {
        if (self->stopping_) return;
        if (error) {
            // Out of descriptors, say: an idle connection goes, and the
            // next accept is tried in a moment.
            self->makeRoomFor(0);
            self->retry_.expires_after(std::chrono::milliseconds(50));
            self->retry_.async_wait([self](ErrorCode waitError) {
                if (!waitError && !self->stopping_) self->accept();
            });
            return;
        }
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        ErrorCode ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto remote = socket.remote_endpoint(ignored);
        const std::uint32_t peer = remote.address().is_v4() ? remote.address().to_v4().to_uint() : 0;
        if (self->open_.size() >= self->limits_.mostConnections) self->makeRoomFor(peer);
        std::make_shared<Session>(self, std::move(socket), peer)->start();
        self->accept();
    });
}

// At the cap, the client with the most connections loses one: the one idle
// longest, else the one whose request has taken longest. Requests being
// answered are never cut. 1000 idle connections once kept every new
// client out for 10 s.
void Server::Core::makeRoomFor(std::uint32_t newcomer) {
    const auto most = std::max_element(perPeer_.begin(), perPeer_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::uint32_t crowded = most == perPeer_.end() ? newcomer : most->first;
    Session* victim = nullptr;
    const auto better = [&](Session* candidate) {
        if (candidate->phase() == Session::Phase::answering) return false;
        if (!victim) return true;
        const bool idle = candidate->phase() != Session::Phase::reading;
        const bool victimIdle = victim->phase() != Session::Phase::reading;
        if (idle != victimIdle) return idle;
        return candidate->since() < victim->since();
    };
    for (Session* session : open_)
        if (session->peer() == crowded && better(session)) victim = session;
    if (!victim)
        for (Session* session : open_)
            if (better(session)) victim = session;
    if (victim) victim->finish();
}

void Server::Core::opened(Session* session) {
    session->place = open_.insert(open_.end(), session);
    ++perPeer_[session->peer()];
}

void Server::Core::closed(Session* session) {
    open_.erase(session->place);
    if (--perPeer_[session->peer()] == 0) perPeer_.erase(session->peer());
    if (stopping_ && open_.empty() && stopped_) std::exchange(stopped_, nullptr)();
}

void Server::Core::stopOnLoop(std::function<void()> done) {
    if (stopping_) return done();
    stopping_ = true;
    ErrorCode ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    stopped_ = std::move(done);
    for (Session* session : std::vector<Session*>(open_.begin(), open_.end())) session->stopSoon();
    if (open_.empty() && stopped_) std::exchange(stopped_, nullptr)();
}

// An event loop on a thread of its own, for a server that has no other.
class Server::OwnLoop {
public:
    OwnLoop() : work_(asio::make_work_guard(loop)) {}
    ~OwnLoop() { end(); }
    void begin() {
        thread_ = std::thread([this] { loop.run(); });
    }
    void end() {
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }
    asio::io_context loop{1};

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

Server::Server(asio::io_context& loop, const std::string& address, std::uint16_t port, Handler handler, Refusal refusal,
               Limits limits)
    : core_(std::make_shared<Core>(loop, std::move(handler), std::move(refusal), limits)) {
    core_->listen(address, port);
    core_->start();
}

Server::Server(const std::string& address, std::uint16_t port, Handler handler, Refusal refusal, Limits limits)
    : ownLoop_(std::make_unique<OwnLoop>()),
      core_(std::make_shared<Core>(ownLoop_->loop, std::move(handler), std::move(refusal), limits)) {
    core_->listen(address, port);
    core_->start();
    ownLoop_->begin();
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return core_->port(); }

void Server::stop() {
    if (stopped_.exchange(true)) return;
    std::promise<void> done;
    auto stopped = done.get_future();
    auto& loop = ownLoop_ ? ownLoop_->loop : core_->loop();
    if (loop.get_executor().running_in_this_thread() || loop.stopped()) {
        core_->stopOnLoop([] {});
    } else {
        asio::post(loop, [this, &done] { core_->stopOnLoop([&done] { done.set_value(); }); });
        stopped.wait();
    }
    core_->joinPool();
    if (ownLoop_) ownLoop_->end();
}

}  // namespace toolhttp
