/*
 * Starts programs with posix_spawn over pipes and collects what they print, in two ways.
 * runProgram feeds the input and reads both output streams in one poll loop, and reaps the program
 * once both have ended. ChildProcess pipes standard output alone, buffers it between readLine
 * calls, and lets the program run until stop or the destructor reaps it. Both close their copy of
 * the program's pipe ends right after spawn, because a write end still open here would keep the
 * stream from ever ending.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace boardctltest {

namespace {

// Plain descriptors without ownership: copying a Pipe duplicates nothing, and each end is closed
// by hand.
struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe() {
    int ends[2];
    // Close-on-exec keeps the original ends out of started programs; the copies that dup2 makes
    // lack the flag and survive. A program that inherited the write end of its own input would
    // never see that input end.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return {ends[0], ends[1]};
}

// The pointers lead into the strings' own buffers, so texts must outlive them unchanged. The
// closing null is what posix_spawn needs to find the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts path with its standard output (and standard error and input, when
// given) on the pipes' ends.
pid_t spawn(const std::string& path, const std::vector<std::string>& arguments, std::vector<std::string> environment,
            const Pipe& out, const Pipe* err, const Pipe* in = nullptr) {
    // By convention argument zero is the program itself, so the caller's arguments start at index
    // 1.
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    if (err != nullptr) posix_spawn_file_actions_adddup2(&actions, err->write, STDERR_FILENO);
    if (in != nullptr) posix_spawn_file_actions_adddup2(&actions, in->read, STDIN_FILENO);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno. Both temporary pointer vectors
    // live until the end of this full expression, which covers the call.
    const int failed =
        ::posix_spawn(&pid, path.c_str(), &actions, nullptr, pointersTo(argv).data(), pointersTo(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + path);
    return pid;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    return environment;
}

// Without '=' find gives npos and substr keeps the whole text, so "NAME=value" and "NAME" both
// yield "NAME".
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// "NAME=value" sets NAME, "NAME" alone removes it.
void change(std::vector<std::string>& environment, const std::string& change) {
    const std::string name = nameOf(change);
    // Dropping the old entry first keeps one entry per changed name. Whole names are compared, so
    // changing "A" leaves "AB=1" alone.
    std::erase_if(environment, [&](const std::string& entry) { return nameOf(entry) == name; });
    if (change.find('=') != std::string::npos) environment.push_back(change);
}

int waitForExit(pid_t pid) {
    int status = 0;
    // A signal handled in the test can interrupt the wait, which then simply starts again.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Appends what is readable; false once the stream has ended.
bool drain(int descriptor, std::string& into) {
    std::array<char, 4096> buffer;
    const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
    if (count > 0) into.append(buffer.data(), static_cast<std::size_t>(count));
    // An interrupted read counts as still open; a count of zero or another error counts as the
    // end.
    return count > 0 || (count < 0 && errno == EINTR);
}

}  // namespace

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environmentChanges, const std::string& input) {
    std::vector<std::string> environment = currentEnvironment();
    // Changes apply in order and the last one wins, which lets boardctl() put its bare
    // "BOARDCTL_BOARD" first and a caller's own setting after it.
    for (const std::string& entry : environmentChanges) change(environment, entry);
    const Pipe out = makePipe();
    const Pipe err = makePipe();
    const Pipe in = makePipe();
    const pid_t pid = spawn(path, arguments, environment, out, &err, &in);
    ::close(out.write);
    ::close(err.write);
    ::close(in.read);

    ProgramResult result;
    // The input goes in as the program takes it, between reads of its output,
    // so that neither side waits for the other.
    std::size_t inputSent = 0;
    // Becomes -1 once feedInput has closed it; poll skips negative descriptors.
    int inputEnd = in.write;
    ::fcntl(inputEnd, F_SETFL, O_NONBLOCK);
    // Writes until the pipe is full, then returns with the end still open for the next round. Once
    // all is sent, or the program takes no more, it closes the end so that the program sees its
    // input finish; empty input closes at once.
    const auto feedInput = [&] {
        while (inputEnd >= 0 && inputSent < input.size()) {
            const ssize_t n = ::write(inputEnd, input.data() + inputSent, input.size() - inputSent);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
                break;  // the program closed its input
            }
            inputSent += static_cast<std::size_t>(n);
        }
        if (inputEnd >= 0) ::close(inputEnd);
        inputEnd = -1;
    };
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored by now, so writing to a program that has already exited fails with EPIPE
    // instead of killing the test.
    feedInput();
    std::array<pollfd, 3> streams{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0},
                                  pollfd{inputEnd, POLLOUT, 0}};
    // Same order as the first two entries of streams, since the loop below uses one index for
    // both.
    std::array<std::string*, 2> into{&result.out, &result.err};
    // Counts the output streams alone; unsent input does not keep the loop going.
    int open = 2;
    while (open > 0) {
        // feedInput may have closed the descriptor in the previous round.
        streams[2].fd = inputEnd;
        if (::poll(streams.data(), streams.size(), -1) < 0 && errno != EINTR) break;
        if (streams[2].revents != 0) feedInput();
        for (std::size_t i = 0; i < into.size(); ++i) {
            // Any event leads to a read, POLLHUP without POLLIN included, because that read is
            // what finds the end of the stream.
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            if (!drain(streams[i].fd, *into[i])) {
                ::close(streams[i].fd);
                streams[i].fd = -1;
                --open;
            }
        }
    }
    // Waiting comes after the reading: a program blocked on a full output pipe would never exit.
    result.exitStatus = waitForExit(pid);
    return result;
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& arguments) {
    const Pipe out = makePipe();
    // With null for standard error, that stream and standard input stay those of the test.
    pid_ = spawn(path, arguments, currentEnvironment(), out, nullptr);
    ::close(out.write);
    output_ = out.read;
}

ChildProcess::~ChildProcess() {
    // SIGKILL cannot be caught or ignored, so the wait inside stop comes to an end.
    if (pid_ > 0) stop(SIGKILL);
    if (output_ >= 0) ::close(output_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    // Fixed once, so output that trickles in without a newline cannot stretch the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One read may bring several lines: after "a\nb\nc" two calls return "a" and "b" without
        // reading again, and "c" stays pending until its newline arrives.
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd stream{output_, POLLIN, 0};
        const int ready = ::poll(&stream, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || !drain(output_, pending_)) return std::nullopt;
    }
}

int ChildProcess::stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    const int status = waitForExit(pid_);
    // Once reaped, the number may be given to another process, so a second stop must not signal it
    // and returns -1.
    pid_ = -1;
    return status;
}

}  // namespace boardctltest
