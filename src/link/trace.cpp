#include "link/trace.h"

#include <chrono>

#include "link/line_text.h"
#include "link/settings.h"
#include "platform/socket_layer.h"

namespace boardlink::trace {

namespace {

constinit platform::OutputHandle output = platform::noOutput;

// "2026-12-23T23:12:46.123456Z", from the civil calendar of the system clock.
void appendUtcTime(LineText& line) {
    using namespace std::chrono;
    const auto now = floor<microseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const auto micros = static_cast<std::uint64_t>((now - day).count());
    line.decimal(static_cast<std::uint64_t>(static_cast<int>(date.year())), 4) << '-';
    line.decimal(static_cast<unsigned>(date.month()), 2) << '-';
    line.decimal(static_cast<unsigned>(date.day()), 2) << 'T';
    line.decimal(micros / 3600000000U, 2) << ':';
    line.decimal(micros / 60000000U % 60, 2) << ':';
    line.decimal(micros / 1000000U % 60, 2) << '.';
    line.decimal(micros % 1000000U, 6) << 'Z';
}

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

void write(LineText& line) {
    line << '\n';
    const std::string_view text = line.text();
    platform::writeOnce(output, text.data(), text.size());
}

}  // namespace

void startWriting(platform::OutputHandle where) { output = where; }

void note(std::string_view text) {
    LineText line;
    appendUtcTime(line);
    line << " boardlink: " << text;
    write(line);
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
    write(line);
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
    line << " | ";
    describeTaken(line, record.sent, record.taken);
    appendOutcome(line, record.start, record.succeeded, record.cause);
    write(line);
}

void closedOutOfStep(std::uint16_t linkIndex, const LinkConnection& board) {
    LineText line;
    appendUtcTime(line);
    appendLink(line, linkIndex, &board);
    line << " closed: out of step, the next call connects again";
    write(line);
}

}  // namespace boardlink::trace
