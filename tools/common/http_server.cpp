/*
 * Serves HTTP/1.0 and 1.1 over IPv4 with one accepting thread and a fixed pool of workers.
 * acceptAll() queues each accepted socket with its time of acceptance; a worker takes it from the
 * queue and stays with it in serve() until the connection ends. There a Connection buffers the
 * incoming bytes, read() and readBody() turn them into a Request, and the handler's Response is
 * sent back. A request that breaks a rule or limit is thrown as Refused, answered through the
 * refusal callback, and ends the connection. The queue, the set of sockets in service and the
 * stopping flag are shared under one mutex, which lets stop() end both kinds of thread.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace toolhttp {

namespace {

// The longest line of a chunk's size (with its extensions) that is read.
constexpr std::size_t longestChunkLine = 256;
// What is read and dropped after a refusal, at most (see Connection::drain).
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 4 << 20;

// Only ASCII letters change and the locale plays no part, so header names compare alike wherever
// the program runs.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

const char* reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes once, from left to right: "%2F" gives 2 << 4 | 15 = 47, which is "/", and "%2541" gives
// "%41", not "A". A "%" without two hexadecimal digits after it is kept as it stands, and "+" is
// not turned into a space.
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (text[i] == '%' && high >= 0 && low >= 0) {
            decoded += static_cast<char>(high << 4 | low);
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// A request that the server refuses itself; the connection closes after it.
struct Refused {
    // Thrown while a request is read and caught in serve(), which passes both fields to the
    // refusal callback.
    int status;
    std::string why;
};

// One connection's bytes in, each wait bounded by a deadline.
class Connection {
public:
    // The descriptor is borrowed: work() closes it after serve() returns.
    explicit Connection(int fd) : fd_(fd) {}

    // Waits up to `until` for the first byte of a request; false when none came.
    bool awaitRequest(Clock::time_point until) {
        // A client may send its next request without waiting for the answer; those bytes are
        // already here, and the socket might never become readable again.
        if (!buffer_.empty()) return true;
        return fill(until);
    }

    // Up to and including the next "\n", at most `longest` bytes of it.
    std::string line(Clock::time_point deadline, std::size_t longest, int status, const std::string& why) {
        while (true) {
            const auto end = buffer_.find('\n');
            // The newline counts towards `longest`: with longest = 10 it may stand at index 9 at
            // the latest. Without a newline in that range, the refusal comes as soon as the buffer
            // holds `longest` bytes, so an endless line cannot grow it further.
            if (end != std::string::npos && end < longest) {
                std::string found = buffer_.substr(0, end + 1);
                buffer_.erase(0, end + 1);
                return found;
            }
            if (buffer_.size() >= longest) throw Refused{status, why};
            if (!fill(deadline)) throw Refused{408, "the request did not arrive in time"};
        }
    }

    void bytes(std::string& into, std::size_t count, Clock::time_point deadline) {
        // Collects the whole count in buffer_ before moving it, so the caller must check count
        // against a limit first. A count of 0 returns without reading.
        while (buffer_.size() < count)
            if (!fill(deadline)) throw Refused{408, "the request did not arrive in time"};
        into.append(buffer_, 0, count);
        buffer_.erase(0, count);
    }

    // Sends everything by the deadline; false when the client does not take it.
    bool send(std::string_view data, Clock::time_point deadline) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the process. MSG_DONTWAIT makes a full send buffer return EAGAIN, so
            // that the waiting happens in wait(), where the deadline holds; the socket itself is
            // in blocking mode.
            const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                data.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait(POLLOUT, deadline)) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    // After a refusal: the answer is sent, and what the client still sends
    // is read and dropped for a moment before the connection closes. A
    // close with bytes unread resets the connection, and a client still
    // sending its body would lose the answer with it.
    void drain(Clock::time_point until, std::size_t most) {
        ::shutdown(fd_, SHUT_WR);
        char chunk[16 * 1024];
        // Ends at whichever comes first: the time, the amount, or the client's own close. The
        // dropped bytes bypass buffer_, since no further request is read from this connection.
        for (std::size_t dropped = 0; dropped < most && wait(POLLIN, until);) {
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            dropped += static_cast<std::size_t>(got);
        }
    }

private:
    bool wait(short events, Clock::time_point deadline) {
        while (true) {
            // Past the deadline, what has already come is still taken.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd watched{fd_, events, 0};
            // A negative timeout would make poll wait without end, so a passed deadline becomes 0,
            // which only asks what is ready now. Waits longer than a minute are made in slices of
            // 60,000 ms, and the loop works out the remainder each time.
            const int ready = ::poll(&watched, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
            if (ready < 0 && errno == EINTR) continue;
            // An error or hang-up also counts as ready; the recv or send that follows finds out
            // which it is.
            if (ready != 0) return ready > 0;
            if (left <= 0) return false;
        }
    }

    // Reads what has come, waiting up to the deadline; false at the end of
    // the connection, an error or the deadline.
    bool fill(Clock::time_point deadline) {
        if (!wait(POLLIN, deadline)) return false;
        char chunk[16 * 1024];
        while (true) {
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            // 0 is the end of the stream, from the client's close or from the SHUT_RD in
            // Impl::stop(), which is how a worker waiting here is woken.
            if (got <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
    }

    int fd_;
    // Bytes received but not yet consumed. One recv may bring the end of one request and the start
    // of the next, so the Connection has to live as long as the socket, not just for one request.
    std::string buffer_;
};

}  // namespace

// When a name occurs more than once, the first line wins. The view points into `headers` and holds
// only while that vector is left unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameText(key, name)) return std::string_view(value);
    return std::nullopt;
}

class Server::Impl {
public:
    Impl(const std::string& address, std::uint16_t port, Handler handler, Refusal refusal, Limits limits)
        : handler_(std::move(handler)), refusal_(std::move(refusal)), limits_(limits) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
            throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address");
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
        // Lets a restarted server bind its port again while connections of the previous run are
        // still in TIME_WAIT.
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(listener_, 128) != 0) {
            // Saved first, because close() may overwrite errno.
            const int cause = errno;
            ::close(listener_);
            throw std::system_error(cause, std::generic_category(), "bind");
        }
        // With port 0 the system picks the port at bind, so the number that port() reports has to
        // be read back from the socket.
        socklen_t length = sizeof where;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
        // At least one worker, or accepted connections would wait unserved. The workers are all
        // created before the acceptor starts, because acceptAll() reads workers_.size() without
        // expecting it to change.
        for (std::size_t i = 0; i < std::max<std::size_t>(limits_.threads, 1); ++i)
            workers_.emplace_back([this] { work(); });
        acceptor_ = std::thread([this] { acceptAll(); });
    }

    ~Impl() { stop(); }

    std::uint16_t port() const { return port_; }

    // Must not be called from the handler or the refusal callback: they run on a worker, and this
    // joins the workers.
    void stop() {
        std::lock_guard stopLock(stopMutex_);
        // The first call leaves the acceptor joined, so a later one returns here. A call made at
        // the same time waits on stopMutex_ and returns only once the stop is complete.
        if (!acceptor_.joinable()) return;
        {
            // stopping_ has to be set before the listener is shut down: acceptAll() takes a failed
            // accept as its cue to leave only when it finds the flag set, and otherwise tries
            // again.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // A connection that is read from sees its end; one whose request
            // is being answered still sends its answer.
            for (const int fd : serving_) ::shutdown(fd, SHUT_RD);
        }
        ::shutdown(listener_, SHUT_RDWR);
        ready_.notify_all();
        // The listener is closed only after this join, so its descriptor number cannot be reused
        // while acceptAll() may still call accept4 on it.
        acceptor_.join();
        for (std::thread& worker : workers_) worker.join();
        ::close(listener_);
        // These connections were accepted but never reached a worker; they close without an
        // answer. With the threads joined, the queue needs no lock.
        for (const auto& [fd, accepted] : waiting_) ::close(fd);
        waiting_.clear();
    }

private:
    void acceptAll() {
        while (true) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Taken before the connection is queued, so that the wait for a free worker counts
            // towards the first request's time.
            const auto accepted = Clock::now();
            if (fd < 0) {
                // The client gave up before it was accepted, or a signal came; the listener itself
                // is still good.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                // Out of descriptors, say: the others wait in the backlog a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            // The head and the body go out in separate sends; without this, the second could be
            // held back until the client acknowledges the first.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard lock(mutex_);
            // With 32 workers up to 256 connections wait. The flag is read under the same lock as
            // the push, so nothing joins the queue after stop() has set it.
            if (stopping_ || waiting_.size() >= 8 * workers_.size()) {
                ::close(fd);  // more than can be served soon: the client tries again
                if (stopping_) return;
                continue;
            }
            waiting_.emplace_back(fd, accepted);
            ready_.notify_one();
        }
    }

    void work() {
        while (true) {
            std::pair<int, Clock::time_point> next;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                // Checked before the queue, so a stopping worker takes no new connection; stop()
                // closes what is left.
                if (stopping_) return;
                next = waiting_.front();
                waiting_.pop_front();
                // Done under the same lock as the check of stopping_: either stop() finds this
                // socket in the set and shuts down its reading side, or the worker has already
                // seen the flag.
                serving_.insert(next.first);
            }
            serve(next.first, next.second);
            {
                // The socket leaves the set before it is closed. In the other order its number
                // could be given to a new connection, and stop() would shut down the wrong one.
                std::lock_guard lock(mutex_);
                serving_.erase(next.first);
            }
            ::close(next.first);
        }
    }

    // Requests one after another on the connection, until it closes, idles
    // past the keep-alive time, or a request asks or needs it to close.
    void serve(int fd, Clock::time_point accepted) {
        Connection connection(fd);
        bool first = true;
        while (true) {
            // The first request is timed from acceptance: with a requestTime of 10 s, a connection
            // that queued for 4 s has 6 s left. Later requests may take keepAlive to begin, and
            // their own time starts at the first byte seen. When nothing comes, the connection
            // closes without an answer.
            const auto idleUntil = first ? accepted + limits_.requestTime : Clock::now() + limits_.keepAlive;
            if (!connection.awaitRequest(idleUntil)) return;
            Request request;
            request.arrived = first ? accepted : Clock::now();
            first = false;
            const auto deadline = request.arrived + limits_.requestTime;
            Response response;
            bool keepAlive = false;
            bool refused = false;
            try {
                read(connection, request, deadline);
                // Reached only when the whole request was read. After a refusal keepAlive stays
                // false, since the unread rest of that request would otherwise be parsed as the
                // next one.
                keepAlive = wantsKeepAlive(request);
                response = handler_(request);
            } catch (const Refused& refusal) {
                response = refusal_(refusal.status, refusal.why);
                refused = true;
            }
            {
                // Asked after the handler has run, which may have taken a while, so that an answer
                // given during a stop says "Connection: close" and the loop ends even if another
                // request is already buffered.
                std::lock_guard lock(mutex_);
                if (stopping_) keepAlive = false;
            }
            const std::string head = headOf(response, keepAlive);
            // read() may have stored the method before it refused the request, so a refused HEAD
            // also gets no body. The head still gives the body's length.
            const bool headOnly = request.method == "HEAD";
            // A fresh time limit, shared by head and body: the time spent on reading and in the
            // handler does not shorten it.
            const auto sendBy = Clock::now() + limits_.requestTime;
            if (!connection.send(head, sendBy) || (!headOnly && !connection.send(response.body, sendBy))) return;
            if (refused) return connection.drain(Clock::now() + lingerTime, lingerBytes);
            if (!keepAlive) return;
        }
    }

    static bool wantsKeepAlive(const Request& request) {
        const auto connection = request.header("Connection");
        // HTTP/1.0 closes unless the client asks to stay; HTTP/1.1 stays unless it asks to close.
        if (request.version == "HTTP/1.0") return connection && sameText(trimmed(*connection), "keep-alive");
        return !(connection && sameText(trimmed(*connection), "close"));
    }

    std::string headOf(const Response& response, bool keepAlive) const {
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonOf(response.status) + "\r\n";
        if (!response.contentType.empty()) head += "Content-Type: " + response.contentType + "\r\n";
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
        head += keepAlive ? "Keep-Alive: timeout=" + std::to_string(limits_.keepAlive.count() / 1000) + "\r\n"
                          : std::string("Connection: close\r\n");
        return head + "\r\n";
    }

    // The request line, the header lines and the body, within the limits.
    void read(Connection& connection, Request& request, Clock::time_point deadline) const {
        std::size_t headBytes = 0;
        const auto headLine = [&] {
            // What is left of the limit for the whole head. The min keeps the unsigned subtraction
            // from wrapping, as the extra byte allowed below can take headBytes one past
            // largestHead. For example, with 16,384 allowed and 16,000 used, the next line may
            // have 385 bytes with its newline.
            const std::size_t room = limits_.largestHead - std::min(headBytes, limits_.largestHead);
            std::string text = connection.line(
                deadline, room + 1, 431,
                "the request line and headers hold more than " + std::to_string(limits_.largestHead) + " bytes");
            headBytes += text.size();
            text.pop_back();
            if (!text.empty() && text.back() == '\r') text.pop_back();
            return text;
        };
        const std::string requestLine = headLine();
        // The target is what lies between the first and the last space: in "GET / HTTP/1.1" these
        // are at 3 and 5, which leaves "/". A line with a single space has no version and is
        // refused.
        const auto firstSpace = requestLine.find(' ');
        const auto lastSpace = requestLine.rfind(' ');
        if (firstSpace == std::string::npos || lastSpace == firstSpace)
            throw Refused{400, "the request line is not METHOD TARGET HTTP/1.1"};
        request.method = requestLine.substr(0, firstSpace);
        request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
        request.version = requestLine.substr(lastSpace + 1);
        if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
            // "FTP/1.0" is not HTTP at all and gets 400; "HTTP/2.0" is a version not served and
            // gets 505.
            if (!request.version.starts_with("HTTP/"))
                throw Refused{400, "the request line is not METHOD TARGET HTTP/1.1"};
            throw Refused{505, "only HTTP/1.1 and HTTP/1.0 are served"};
        }
        if (request.target.empty() || request.target[0] != '/')
            throw Refused{400, "the request's target must be a path, such as /"};
        // The query is cut off before decoding, so an encoded "?" stays part of the path:
        // "/a%3Fb?c=1" gives "/a?b".
        request.path = percentDecoded(std::string_view(request.target).substr(0, request.target.find('?')));
        while (true) {
            const std::string text = headLine();
            if (text.empty()) break;
            // Checked before the line is added: with a limit of 64, the 65th header is refused.
            if (request.headers.size() == limits_.mostHeaderLines)
                throw Refused{431, "the request has more than " + std::to_string(limits_.mostHeaderLines) + " headers"};
            const auto colon = text.find(':');
            // A blank at the start would continue the previous header, and one before the colon
            // would blur the name; both are refused. Without any blank find_first_of gives npos,
            // the largest value, so the last comparison is false.
            if (colon == std::string::npos || colon == 0 || text[0] == ' ' || text[0] == '\t' ||
                text.find_first_of(" \t") < colon)
                throw Refused{400, "a header line is not NAME: VALUE"};
            // trimmed() returns a view into the temporary made by substr, so it is copied into a
            // string within this same statement.
            request.headers.emplace_back(text.substr(0, colon), std::string(trimmed(text.substr(colon + 1))));
        }
        if (request.version == "HTTP/1.1" && !request.header("Host"))
            throw Refused{400, "an HTTP/1.1 request needs a Host header"};
        readBody(connection, request, deadline);
    }

    void readBody(Connection& connection, Request& request, Clock::time_point deadline) const {
        const auto encoding = request.header("Transfer-Encoding");
        const auto length = request.header("Content-Length");
        const std::string tooLarge = "the body is larger than " + std::to_string(limits_.largestBody) + " bytes";
        // Two statements of the body's length could disagree on where the next request begins.
        if (encoding && length) throw Refused{400, "a request has either Content-Length or Transfer-Encoding"};
        if (encoding && !sameText(*encoding, "chunked"))
            throw Refused{501, "the only transfer encoding taken is chunked"};
        std::size_t size = 0;
        if (length) {
            const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), size);
            // The digits must fill the whole value: "12abc" stops at "a", while "-1", "+5" and a
            // number too large for size_t fail outright.
            if (length->empty() || error != std::errc{} || end != length->data() + length->size())
                throw Refused{400, "Content-Length is not a number"};
            if (size > limits_.largestBody) throw Refused{413, tooLarge};
        }
        // Comes after the size check, so that a client announcing too large a body gets 413
        // instead of an invitation to send it. A chunked body's size is not known yet and is
        // checked chunk by chunk.
        const auto expect = request.header("Expect");
        if (expect && sameText(*expect, "100-continue") && (encoding || size > 0))
            connection.send("HTTP/1.1 100 Continue\r\n\r\n", deadline);
        if (!encoding) return connection.bytes(request.body, size, deadline);
        while (true) {
            const std::string line =
                connection.line(deadline, longestChunkLine, 400, "a chunk's size line is too long");
            std::size_t chunk = 0;
            const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), chunk, 16);
            // line() keeps the newline, where the number's parsing stops at the latest, so `end`
            // points at a character of the line. "1a;x=y" is a chunk of 26 bytes; the extension
            // after ";" is ignored.
            if (error != std::errc{} || end == line.data() || (*end != ';' && *end != '\r' && *end != '\n'))
                throw Refused{400, "a chunk's size is not a hexadecimal number"};
            // Compared with the room left instead of adding, since a huge chunk size could wrap
            // the sum. This check also keeps body.size() within largestBody, so the subtraction
            // cannot wrap.
            if (chunk > limits_.largestBody - request.body.size()) throw Refused{413, tooLarge};
            if (chunk == 0) break;
            connection.bytes(request.body, chunk, deadline);
            // bytes() appends, so each chunk needs an empty string here.
            std::string end2;
            connection.bytes(end2, 2, deadline);
            if (end2 != "\r\n") throw Refused{400, "a chunk does not end in CRLF"};
        }
        // Trailer lines, bounded as header lines are, until the empty line.
        for (std::size_t lines = 0;; ++lines) {
            // The trailer lines are dropped, but they have to be read, or they would be taken for
            // the next request's first line.
            const std::string trailer = connection.line(deadline, limits_.largestHead, 431, "the trailer is too long");
            if (trailer == "\r\n" || trailer == "\n") return;
            if (lines == limits_.mostHeaderLines) throw Refused{431, "the trailer has too many lines"};
        }
    }

    // These three are set before a thread starts and are const, so the workers read them without
    // the lock. Several workers may call handler_ and refusal_ at once, so whatever those share
    // needs its own protection.
    const Handler handler_;
    const Refusal refusal_;
    const Limits limits_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;  // guards everything below
    std::condition_variable ready_;
    std::deque<std::pair<int, Clock::time_point>> waiting_;  // accepted, not yet served
    std::set<int> serving_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
    std::mutex stopMutex_;
};

Server::Server(const std::string& address, std::uint16_t port, Handler handler, Refusal refusal, Limits limits)
    : impl_(std::make_unique<Impl>(address, port, std::move(handler), std::move(refusal), limits)) {}

// Defined here, where Impl is complete, as unique_ptr needs in order to delete it. Its destructor
// runs stop(), since destroying a thread that is still joinable ends the process.
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port(); }

void Server::stop() { impl_->stop(); }

// Each turn of the loop takes one ASCII byte, one whole valid sequence, or one bad byte. After a
// bad byte only that byte is skipped, so what follows is judged afresh: byte 0xC3 followed by "("
// comes out as \xc3 and then "(".
std::string printable(std::string_view text) {
    std::string shown;
    const auto escape = [&shown](unsigned char byte) {
        static constexpr char digits[] = "0123456789abcdef";
        shown += "\\x";
        shown += digits[byte >> 4];
        shown += digits[byte & 0x0F];
    };
    for (std::size_t i = 0; i < text.size();) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and
        // fail the range comparisons below.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            shown += text[i++];
            continue;
        }
        // A sequence of 2 to 4 bytes, as UTF-8 allows: no overlong forms,
        // no surrogates, nothing above U+10FFFF.
        const std::size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                                   : byte >= 0xE0 && byte <= 0xEF ? 3
                                   : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                                  : 0;
        // The length is checked first, so a sequence cut off by the end of the text is escaped and
        // not read past.
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid && length >= 3) {
            // The second byte decides these cases: E0 9F BF would spell U+07FF in three bytes
            // where two suffice, and ED A0 80 would be the surrogate U+D800.
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if ((byte == 0xE0 && second < 0xA0) || (byte == 0xED && second > 0x9F) || (byte == 0xF0 && second < 0x90) ||
                (byte == 0xF4 && second > 0x8F))
                valid = false;
        }
        if (!valid) {
            escape(byte);
            ++i;
            continue;
        }
        shown.append(text.substr(i, length));
        i += length;
    }
    return shown;
}

bool isLoopbackHost(std::string_view host, std::uint16_t port) {
    // The port is split off and compared as text: building ":" + number with
    // operator+ trips a false -Werror=restrict in g++ 12 at -O3.
    const std::string portText = std::to_string(port);
    for (const std::string_view name : {"127.0.0.1", "localhost"}) {
        if (sameText(host, name)) return true;
        // The exact length is compared first, which keeps the index of ":" within the host. For
        // port 8080, "localhost:8080" has 9 + 1 + 4 = 14 characters and matches; "localhost:08080"
        // does not.
        if (host.size() == name.size() + 1 + portText.size() && sameText(host.substr(0, name.size()), name) &&
            host[name.size()] == ':' && host.substr(name.size() + 1) == portText)
            return true;
    }
    return false;
}

}  // namespace toolhttp
