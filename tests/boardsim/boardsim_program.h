// boardsim run as a child process, for the tests of the program: its
// output on pipes, its exit status, the ports its ready line names.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"
#include "test_sockets.h"

extern char** environ;

namespace boardtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Who runs the program. Root may write any file whatever its mode, so what
// depends on the user's rights runs as nobody when the tests run as root
// (as in CI); any other user has no such rights and runs it as itself.
struct User {
    uid_t uid;
    gid_t gid;
};

inline User unprivilegedUser() {
    if (::geteuid() != 0) return {::geteuid(), ::getegid()};
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? User{nobody->pw_uid, nobody->pw_gid} : User{65534, 65534};
}

// Runs `check` in a child process as `user` and returns its exit status
// (126 when the switch failed). `check` may make only calls that are safe
// between fork and exec.
template <typename Check>
int exitStatusAs(const User& user, Check check) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (user.uid != ::geteuid() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0))
            ::_exit(126);
        ::_exit(check());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// boardsim where another user may run it. The build tree may lie in a folder
// that only its owner may enter (root's home folder is 0700), where such a
// user's exec failed with 127; so the program is copied, once for the test
// program, into a folder of its own under the temporary folder.
class ProgramCopy {
public:
    static const ProgramCopy& get() {
        static const ProgramCopy copy;
        return copy;
    }

    // The copy's path when `user` may run it; empty, with the reason in
    // `whyNot`, when not.
    std::string pathFor(const User& user, std::string& whyNot) const {
        if (program_.empty()) {
            whyNot = "boardsim could not be copied under " + std::filesystem::temp_directory_path().string();
            return "";
        }
        const std::string path = program_.string();
        if (exitStatusAs(user, [&] { return ::access(path.c_str(), X_OK) == 0 ? 0 : 1; }) != 0) {
            whyNot = "user " + std::to_string(user.uid) + " may not run " + path +
                     ": a folder above it is closed to that user (TMPDIR names the temporary folder)";
            return "";
        }
        return path;
    }

private:
    ProgramCopy() {
        if (folder_.path.empty()) return;
        std::error_code failed;
        const std::filesystem::path copy = folder_.path / "boardsim";
        std::filesystem::copy_file(BOARDSIM_PROGRAM, copy, failed);
        if (failed || ::chmod(folder_.path.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) return;
        program_ = copy;
    }

    TempFolder folder_;
    std::filesystem::path program_;
};

// Why `user` may not run boardsim, or nothing when the user may: a test that
// runs it as another user skips with this reason rather than fail or pass
// without having run it.
inline std::optional<std::string> whyMayNotRunBoardsim(const User& user) {
    if (user.uid == ::geteuid()) return std::nullopt;
    std::string whyNot;
    if (!ProgramCopy::get().pathFor(user, whyNot).empty()) return std::nullopt;
    return whyNot;
}

inline std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// boardsim run as a child process, its standard output and error on pipes.
class Program {
public:
    explicit Program(const std::vector<std::string>& arguments, std::optional<User> user = std::nullopt) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        const bool switchUser = user && user->uid != ::geteuid();
        std::string whyNot;
        std::string program = switchUser ? ProgramCopy::get().pathFor(*user, whyNot) : BOARDSIM_PROGRAM;
        // A test that did not ask whyMayNotRunBoardsim first fails here, with exit status 127.
        if (program.empty()) program = BOARDSIM_PROGRAM;
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe between fork and exec.
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0))
                ::_exit(126);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        stdout_ = out[0];
        stderr_ = err[0];
    }

    ~Program() {
        if (pid_ > 0 && !exitStatus_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
        ::close(stderr_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The first line on standard output, once it is there.
    std::optional<std::string> firstLine(Clock::duration limit = 10s) {
        const auto first = lines(1, limit);
        return first ? std::optional(first->front()) : std::nullopt;
    }

    // The first `count` lines on standard output, once they are there.
    std::optional<std::vector<std::string>> lines(std::size_t count, Clock::duration limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (lineCount(out_) < count)
            if (Clock::now() > deadline || !readSome(stdout_, out_, deadline)) return std::nullopt;
        std::vector<std::string> found;
        for (std::size_t start = 0; found.size() < count; start = out_.find('\n', start) + 1)
            found.push_back(out_.substr(start, out_.find('\n', start) - start));
        return found;
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status, or -1 when it has not ended within the limit.
    int exitStatus(Clock::duration limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (!exitStatus_) {
            int status = 0;
            rusage usage{};
            if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
                peakKib_ = static_cast<std::size_t>(usage.ru_maxrss);
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (Clock::now() > deadline) {
                return -1;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return *exitStatus_;
    }

    // After exitStatus(): the most memory the program held at once, in KiB.
    std::size_t peakKib() const { return peakKib_; }

    // All of standard output or error, after the program has ended.
    std::string allOutput() { return drain(stdout_, out_); }
    std::string allErrors() { return drain(stderr_, err_); }

    // Whether standard error has said text within the limit.
    bool errorsSay(const std::string& text, Clock::duration limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (err_.find(text) == std::string::npos)
            if (Clock::now() > deadline || !readSome(stderr_, err_, deadline)) return false;
        return true;
    }

private:
    static bool readSome(int fd, std::string& into, Clock::time_point deadline) {
        pollfd ready{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    static std::string drain(int fd, std::string& into) {
        while (readSome(fd, into, Clock::now() + 5s)) {
        }
        return into;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string out_, err_;
    std::optional<int> exitStatus_;
    std::size_t peakKib_ = 0;
};

inline std::vector<std::uint16_t> portsOf(const std::string& readyLine, const std::string& host) {
    std::vector<std::uint16_t> ports;
    const std::regex entry(" " + std::regex_replace(host, std::regex("\\."), "\\.") + ":([0-9]+)");
    for (auto it = std::sregex_iterator(readyLine.begin(), readyLine.end(), entry); it != std::sregex_iterator(); ++it)
        ports.push_back(static_cast<std::uint16_t>(std::stoi((*it)[1])));
    return ports;
}

// A loopback socket that listens, so that its port is taken.
class Listener {
public:
    Listener() : socket_(net::listenOnLoopback(port, 1)) {}
    ~Listener() { net::closeSocket(socket_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port = 0;

private:
    net::Socket socket_;
};
}  // namespace boardtest
