// How boardctl shows what it read: hex dumps, tables and progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace boardctl {

// "0x" and the value in at least digits lower-case hexadecimal digits.
std::string hex(std::uint64_t value, int digits);

// The length of the UTF-8 sequence of one printable character at text[at]
// (1 to 4 bytes), or 0 for a control character (C0, DEL or C1) or bytes
// that are not UTF-8 (overlong forms, surrogates, above U+10FFFF, cut short).
std::size_t printableCharacterAt(std::string_view text, std::size_t at);

// Text from a board or a file as a terminal may show it: every byte that
// printableCharacterAt does not take, and the backslash, as \xNN. A name
// holding an escape sequence once set the terminal's title.
std::string printable(std::string_view text);

// Text made valid UTF-8 for a page that must be: each byte that is not part
// of a sequence becomes U+FFFD. One such byte once made Prometheus drop the
// whole page, every board with it.
std::string validUtf8(std::string_view text);

// A dump like i2cdump's: rows of 16 bytes at 16-byte boundaries, the row's
// address in front, the bytes as text behind ('.' where not printable).
void writeHexDump(std::ostream& out, std::uint32_t firstAddress, std::span<const std::uint8_t> bytes,
                  int addressDigits);

// A bar on standard error, drawn only when standard error is a terminal,
// and only once the work has taken a second: a quick read stays quiet, a
// slow one shows how far it is and how long it has taken, redrawn from a
// thread of its own while one long call (an I2C read of a slow board) blocks.
class Progress {
public:
    Progress(std::string label, std::size_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(std::size_t done);

private:
    using Clock = std::chrono::steady_clock;
    void drawIfDue(std::unique_lock<std::mutex>& lock);

    std::string label_;
    std::size_t total_;
    Clock::time_point start_ = Clock::now();
    std::mutex mutex_;  // guards what follows
    std::condition_variable stop_;
    bool stopping_ = false;
    std::size_t done_ = 0;
    bool drawn_ = false;
    std::thread ticker_;
};

}  // namespace boardctl
