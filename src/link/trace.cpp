#include "link/trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "link/line_text.h"
#include "link/settings.h"
#include "platform/lock.h"
#include "platform/socket_layer.h"

namespace boardlink::trace {

namespace {

constinit platform::OutputHandle output = platform::noOutput;
// Lines that the output could not take at once since the last that went out.
constinit std::atomic<std::uint64_t> droppedLines{0};

// "2026-12-23T23:12:46.", from the civil calendar.
constexpr std::size_t secondTextSize = 20;
void buildSecondText(std::int64_t second, char (&text)[secondTextSize]) {
    using namespace std::chrono;
    const sys_seconds at{seconds(second)};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const auto inDay = static_cast<unsigned>((at - day).count());
    LineText line;
    line.decimal(static_cast<std::uint64_t>(static_cast<int>(date.year())), 4) << '-';
    line.decimal(static_cast<unsigned>(date.month()), 2) << '-';
    line.decimal(static_cast<unsigned>(date.day()), 2) << 'T';
    line.decimal(inDay / 3600, 2) << ':';
    line.decimal(inDay / 60 % 60, 2) << ':';
    line.decimal(inDay % 60, 2) << '.';
    const std::string_view built = line.text();
    std::memset(text, '0', secondTextSize);
    std::memcpy(text, built.data(), std::min(built.size(), secondTextSize));
}

// The text of the last second that a line showed, so that the calendar is
// worked out at most once a second. A sequence lock: the number is odd
// while a thread writes, and a reader that sees it change, or the wrong
// second, builds the text itself. All fields are atomics, so that a reader
// never reads a half-written field.
class SecondCache {
public:
    void text(std::int64_t second, char (&text)[secondTextSize]) {
        const std::uint32_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1U) == 0 && second_.load(std::memory_order_relaxed) == second) {
            std::uint64_t words[wordCount];
            for (std::size_t i = 0; i < wordCount; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) {
                std::memcpy(text, words, secondTextSize);
                return;
            }
        }
        buildSecondText(second, text);
        publish(before, second, text);
    }

private:
    static constexpr std::size_t wordCount = 3;
    static_assert(wordCount * sizeof(std::uint64_t) >= secondTextSize);

    void publish(std::uint32_t before, std::int64_t second, const char (&text)[secondTextSize]) {
        std::uint32_t expected = before;
        if ((before & 1U) != 0 || !sequence_.compare_exchange_strong(expected, before + 1, std::memory_order_relaxed))
            return;  // another thread is writing: it will do
        std::atomic_thread_fence(std::memory_order_release);
        std::uint64_t words[wordCount] = {};
        std::memcpy(words, text, secondTextSize);
        second_.store(second, std::memory_order_relaxed);
        for (std::size_t i = 0; i < wordCount; ++i) words_[i].store(words[i], std::memory_order_relaxed);
        sequence_.store(before + 2, std::memory_order_release);
    }

    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<std::int64_t> second_{-1};
    std::atomic<std::uint64_t> words_[wordCount]{};
};

constinit SecondCache secondCache;

void appendUtcTime(LineText& line) { trace::appendUtcTime(line, std::chrono::system_clock::now()); }

// "link 7 127.0.0.1:40001"; "-" for a board that the link does not name.
void appendLink(LineText& line, std::uint16_t linkIndex, const LinkConnection* board) {
    line << " link ";
    line.decimal(linkIndex) << ' ';
    if (board == nullptr || board->state == SlotState::empty) {
        line << '-';
        return;
    }
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&board->address);  // network byte order
    for (int i = 0; i < 4; ++i) line.decimal(octets[i]) << (i < 3 ? "." : ":");
    line.decimal(board->port);
}

// " | 152 us | ok" or " | 3000120 us | failed: timed out".
void appendOutcome(LineText& line, Clock::time_point start, bool succeeded, int cause) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    line << " | ";
    line.decimal(static_cast<std::uint64_t>(micros)) << " us | ";
    if (succeeded) {
        line << "ok";
        return;
    }
    char text[24];
    line << "failed: " << platform::describeFailure(cause, text);
}

// "... boardlink: 3 trace lines dropped: the output could not take them at once".
LineText droppedNote(std::uint64_t dropped) {
    LineText note;
    appendUtcTime(note);
    note << " boardlink: ";
    note.decimal(dropped) << (dropped == 1 ? " trace line" : " trace lines")
                          << " dropped: the output could not take them at once\n";
    return note;
}

std::uint64_t linesIn(std::string_view text) {
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whole lines, written with one system call; a line that does not go out
// whole is dropped, never waited for or written again, and counted. When
// noted is not 0, the first line is the note of that many dropped before,
// which, not gone out, leaves them to count with the rest.
void writeLines(std::string_view text, std::uint64_t noted) {
    const std::size_t written = platform::writeOnce(output, text.data(), text.size());
    if (written == text.size()) return;
    std::uint64_t lost = linesIn(text) - linesIn(text.substr(0, written));
    if (noted != 0 && written < text.find('\n') + 1) lost = lost - 1 + noted;
    droppedLines.fetch_add(lost, std::memory_order_relaxed);
}

// The lines of a trace to a file, gathered and written together, rather
// than one system call per exchange. They go out when the buffer is full,
// at once after a line that must not wait (a failure, a change of state),
// and when the oldest is 100 ms old as the next comes; what is left goes
// out at exit. No thread runs for it.
class FileBuffer {
public:
    void add(std::string_view line, bool urgent) {
        const std::lock_guard hold(lock_);
        const auto now = Clock::now();
        if (used_ + line.size() + LineText::capacity > sizeof bytes_) flushHeld();
        if (used_ == 0) {
            oldest_ = now;
            noted_ = droppedLines.exchange(0, std::memory_order_relaxed);
            if (noted_ != 0) append(droppedNote(noted_).text());
        }
        append(line);
        if (urgent || now - oldest_ >= std::chrono::milliseconds(100)) flushHeld();
    }

    void flush() {
        const std::lock_guard hold(lock_);
        flushHeld();
    }

    // A child made by fork starts with the parent's gathered lines, which
    // the parent writes: written by the child too, they would show twice.
    // The lock is taken anew: the thread that held it is not in the child.
    void forgetInChild() {
        new (&lock_) platform::Lock();
        used_ = 0;
    }

private:
    void append(std::string_view text) {
        std::memcpy(bytes_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    void flushHeld() {
        if (used_ == 0) return;
        writeLines(std::string_view(bytes_, used_), noted_);
        used_ = 0;
    }

    platform::Lock lock_;
    std::size_t used_ = 0;
    std::uint64_t noted_ = 0;  // the dropped lines that the first line notes
    Clock::time_point oldest_{};
    char bytes_[64 * 1024]{};
};

constinit FileBuffer fileBuffer;
constinit bool buffered = false;

// What is still gathered goes out when the process exits (or the library is unloaded).
struct FlushAtExit {
    ~FlushAtExit() {
        if (buffered) fileBuffer.flush();
    }
} flushAtExit;

// Standard error takes each line at once, preceded, in the same write, by a
// note of the lines dropped before it; a file's lines are gathered.
void write(LineText& line, bool urgent) {
    line << '\n';
    const std::string_view text = line.text();
    if (buffered) return fileBuffer.add(text, urgent);
    const std::uint64_t dropped = droppedLines.exchange(0, std::memory_order_relaxed);
    if (dropped == 0) return writeLines(text, 0);
    const LineText note = droppedNote(dropped);
    char both[2 * LineText::capacity];
    const std::string_view first = note.text();
    std::memcpy(both, first.data(), first.size());
    std::memcpy(both + first.size(), text.data(), text.size());
    writeLines(std::string_view(both, first.size() + text.size()), dropped);
}

}  // namespace

void appendUtcTime(LineText& line, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(now).time_since_epoch().count();
    const std::int64_t second = micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0);
    char text[secondTextSize];
    secondCache.text(second, text);
    line << std::string_view(text, secondTextSize);
    line.decimal(static_cast<std::uint64_t>(micros - second * 1000000), 6) << 'Z';
}

void startWriting(platform::OutputHandle where, bool gathered) {
    output = where;
    buffered = gathered;
    if (gathered) platform::afterForkInChild([] { fileBuffer.forgetInChild(); });
}

void note(std::string_view text) {
    LineText line;
    appendUtcTime(line);
    line << " boardlink: " << text;
    write(line, true);
}

LinkEvent::LinkEvent(std::string_view name, std::uint16_t linkIndex)
    : name_(name), linkIndex_(linkIndex), on_(traceOn()), start_(on_ ? Clock::now() : Clock::time_point{}) {}

bool LinkEvent::end(bool succeeded, const LinkConnection* board) const {
    if (!on_) return succeeded;
    const int cause = platform::lastFailure();
    LineText line;
    appendUtcTime(line);
    appendLink(line, linkIndex_, board);
    line << ' ' << name_;
    appendOutcome(line, start_, succeeded, cause);
    write(line, true);
    platform::restoreFailure(cause);
    return succeeded;
}

void exchange(const Exchange& record) {
    LineText line;
    appendUtcTime(line);
    appendLink(line, record.linkIndex, &record.board);
    line << ' ';
    describeRequest(line, record.sent, record.registerNames);
    line << " | reply ";
    describeReply(line, record.received);
    if (record.dropped > 0) {
        line << ", ";
        line.decimal(static_cast<std::uint64_t>(record.dropped)) << " stale bytes dropped before the frame";
    }
    line << " | ";
    describeTaken(line, record.sent, record.taken);
    appendOutcome(line, record.start, record.succeeded, record.cause);
    write(line, !record.succeeded);
}

void timeLimits(std::uint16_t linkIndex, const LinkConnection& board, const LinkLimits& asked, bool succeeded,
                int cause) {
    LineText line;
    appendUtcTime(line);
    appendLink(line, linkIndex, &board);
    // "connect 200 ms, reply 3000 ms (default)": a 0 asks for the process's bound, shown as it is.
    const auto appendBound = [&line](std::string_view name, std::uint32_t askedMs, int defaultMs) {
        line << name;
        line.decimal(askedMs != 0 ? askedMs : static_cast<std::uint32_t>(defaultMs)) << " ms";
        if (askedMs == 0) line << " (default)";
    };
    appendBound(" time limits connect ", asked.connectMs, settingsRead().connectTimeoutMs);
    appendBound(", reply ", asked.replyMs, settingsRead().replyTimeoutMs);
    line << " | ";
    if (succeeded) {
        line << "ok";
    } else {
        char text[24];
        line << "failed: " << platform::describeFailure(cause, text);
    }
    write(line, true);
}

void closedOutOfStep(std::uint16_t linkIndex, const LinkConnection& board) {
    LineText line;
    appendUtcTime(line);
    appendLink(line, linkIndex, &board);
    line << " closed: out of step, the next call connects again";
    write(line, true);
}

}  // namespace boardlink::trace
