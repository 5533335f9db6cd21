#include "link/settings.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "link/line_text.h"
#include "link/trace.h"
#include "platform/environment.h"
#include "platform/lock.h"

namespace boardlink {

namespace settings_state {

constinit std::atomic<std::uint8_t> gate{unread};
constinit Settings current{};

namespace {

constinit platform::Lock readingLock;

constexpr std::size_t valueRoom = 4096;  // a path, as long as Linux takes one

// The value as a line may show it: printable ASCII, at most 40 characters.
void appendShown(LineText& line, std::string_view value) {
    constexpr std::size_t longestShown = 40;
    line << '"';
    for (std::size_t i = 0; i < value.size() && i < longestShown; ++i) {
        const char c = value[i];
        line << (c >= 0x20 && c < 0x7F ? c : '?');
    }
    line << (value.size() > longestShown ? "...\"" : "\"");
}

struct TimeoutVariable {
    const char* name;
    int Settings::*field;
};

constexpr TimeoutVariable timeoutVariables[] = {
    {connectTimeoutVariable, &Settings::connectTimeoutMs},
    {replyTimeoutVariable, &Settings::replyTimeoutMs},
};

}  // namespace

// Everything that may take time, the trace's open above all, is done before
// the lock is taken, so that no thread waits on the lock for a system call;
// threads that read at once each do the work, and the first to take the
// lock publishes what it found. The notes are written under the lock, so
// that they are the trace's first lines; a write never waits.
void read() {
    if (gate.load(std::memory_order_acquire) != unread) return;

    char value[valueRoom];
    Settings fresh{};
    // The lines about ignored values wait until the trace is open.
    LineText ignored[std::size(timeoutVariables)];
    bool anyIgnored[std::size(timeoutVariables)] = {};
    for (std::size_t i = 0; i < std::size(timeoutVariables); ++i) {
        const TimeoutVariable& variable = timeoutVariables[i];
        if (!platform::environmentValue(variable.name, value, sizeof value)) continue;
        if (parseMilliseconds(value, fresh.*variable.field)) continue;
        anyIgnored[i] = true;
        ignored[i] << variable.name << ' ';
        appendShown(ignored[i], value);
        ignored[i] << " ignored: not " << timeoutRule << "; ";
        ignored[i].decimal(defaultTimeoutMs) << " ms kept";
    }

    platform::OutputHandle output = platform::noOutput;
    bool toFile = false;
    if (platform::environmentValue("BOARDLINK_TRACE", value, sizeof value)) {
        toFile = std::strcmp(value, "stderr") != 0;
        output = toFile ? platform::openAppending(value) : platform::standardError();
    }

    const std::lock_guard hold(readingLock);
    if (gate.load(std::memory_order_relaxed) != unread) {
        platform::closeOutput(output);  // another thread published first
        return;
    }
    current = fresh;
    if (output == platform::noOutput) {
        gate.store(traceOff, std::memory_order_release);
        return;
    }

    trace::startWriting(output, toFile);
    LineText started;
    started << "trace on, process ";
    started.decimal(platform::processId()) << ", connect bound ";
    started.decimal(static_cast<std::uint64_t>(fresh.connectTimeoutMs)) << " ms, reply bound ";
    started.decimal(static_cast<std::uint64_t>(fresh.replyTimeoutMs)) << " ms";
    trace::note(started.text());
    for (std::size_t i = 0; i < std::size(timeoutVariables); ++i)
        if (anyIgnored[i]) trace::note(ignored[i].text());
    gate.store(traceOn, std::memory_order_release);
}

}  // namespace settings_state

}  // namespace boardlink
