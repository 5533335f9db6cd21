/*
 * Turns raw bytes and numbers into text for a terminal or a page, and draws a progress bar. One
 * UTF-8 check decides for both text cleaners how many bytes form a character; they differ in what
 * they refuse and in what they put in its place. The bar is shared by the working thread, which
 * reports how far it is, and a ticker thread that redraws while the worker is blocked, with a
 * mutex between them.
 */
#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace boardctl {

namespace {

constexpr std::uint32_t bytesPerRow = 16;

char printable(std::uint8_t byte) { return byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.'; }

// Texts are built by appending to one string: GCC 12 at -O3 takes
// "literal" + std::string for overlapping copies (-Werror=restrict).
void appendHexDigits(std::string& text, std::uint64_t value, int digits) {
    // The digit count is a minimum: 0x1f with 4 gives "001f", while 0x12345 with 4 keeps all five
    // digits. A 64-bit value needs 16 at most; snprintf would cut a width above 23.
    char digitsText[24];
    std::snprintf(digitsText, sizeof digitsText, "%0*llx", digits, static_cast<unsigned long long>(value));
    text += digitsText;
}

}  // namespace

namespace {

// The length of the UTF-8 sequence at text[at], any character, 0 when not UTF-8.
std::size_t sequenceAt(std::string_view text, std::size_t at) {
    // The caller must keep at below text.size(), as the lead byte is read before any length check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and
    // those from 0xF5 lie beyond Unicode, so none may lead.
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (lead == 0xED && byte(1) > 0x9F) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;
    return length;
}

}  // namespace

std::size_t printableCharacterAt(std::string_view text, std::size_t at) {
    const std::size_t length = sequenceAt(text, at);
    const auto lead = static_cast<unsigned char>(text[at]);
    if (length == 1 && (lead < 0x20 || lead == 0x7F)) return 0;
    // C2 80 to C2 9F encode U+0080 to U+009F; C2 A0, the no-break space, is let through.
    if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) return 0;  // C1
    return length;
}

std::string printable(std::string_view text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        // The backslash is escaped as well, so that an \x1b typed in the text cannot be mistaken
        // for an escaped byte.
        const std::size_t length = text[at] == '\\' ? 0 : printableCharacterAt(text, at);
        if (length > 0) {
            shown.append(text.substr(at, length));
            at += length;
            continue;
        }
        char escaped[8];
        // Moves on by one byte only, so the next is judged afresh: a cut-short E2 82 becomes
        // \xe2\x82. Without the unsigned cast a negative char would print as ffffffe2.
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at++]));
        shown += escaped;
    }
    return shown;
}

std::string validUtf8(std::string_view text) {
    std::string valid;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceAt(text, at);
        if (length == 0) {
            valid += "\xEF\xBF\xBD";
            // One byte only, so that in E2 41 the letter A survives after the replacement.
            ++at;
            continue;
        }
        valid.append(text.substr(at, length));
        at += length;
    }
    return valid;
}

std::string hex(std::uint64_t value, int digits) {
    std::string text = "0x";
    appendHexDigits(text, value, digits);
    return text;
}

void writeHexDump(std::ostream& out, std::uint32_t firstAddress, std::span<const std::uint8_t> bytes,
                  int addressDigits) {
    // Two more than the address for its ": ". Each column then takes three characters, in the
    // header as in the rows.
    const std::string indent(static_cast<std::size_t>(addressDigits) + 2, ' ');
    std::string header = indent;
    for (std::uint32_t column = 0; column < bytesPerRow; ++column) {
        header += ' ';
        appendHexDigits(header, column, 1);
        header += ' ';
    }
    out << header << "   0123456789abcdef\n";

    // Kept in 64 bits, so that a range reaching the top of the 32-bit address space does not wrap
    // to 0 and end the loop early.
    const std::uint64_t end = std::uint64_t{firstAddress} + bytes.size();
    // Ten bytes from 0x1a end at 0x24, so the rows are 0x10 and 0x20, the first with ten blank
    // cells in front.
    for (std::uint64_t row = firstAddress - firstAddress % bytesPerRow; row < end; row += bytesPerRow) {
        std::string line;
        appendHexDigits(line, row, addressDigits);
        line += ": ";
        std::string text;
        for (std::uint64_t address = row; address < row + bytesPerRow; ++address) {
            const bool inRange = address >= firstAddress && address < end;
            if (inRange) {
                const std::uint8_t byte = bytes[address - firstAddress];
                appendHexDigits(line, byte, 2);
                line += ' ';
                text += printable(byte);
            } else {
                line += "   ";
                // Blanks are needed only before the first byte, to keep the text under its header;
                // after the last one the row simply ends.
                if (address < firstAddress) text += ' ';
            }
        }
        out << line << "   " << text << '\n';
    }
}

namespace {

constexpr auto quietFor = std::chrono::seconds(1);
constexpr auto redrawEvery = std::chrono::milliseconds(250);

}  // namespace

Progress::Progress(std::string label, std::size_t total) : label_(std::move(label)), total_(total) {
    // Without a ticker thread the object does nothing: the other methods test joinable() first.
    // This also keeps a total of 0 from reaching their divisions.
    if (::isatty(STDERR_FILENO) != 1 || total_ == 0) return;
    ticker_ = std::thread([this] {
        // The wait gives up the mutex while it sleeps and holds it again for the drawing.
        std::unique_lock lock(mutex_);
        while (!stop_.wait_for(lock, redrawEvery, [this] { return stopping_; })) drawIfDue(lock);
    });
}

Progress::~Progress() {
    if (!ticker_.joinable()) return;
    {
        // The flag is set under the mutex so that the ticker cannot miss it between its test and
        // its sleep. The block ends before join, since the ticker needs the mutex to finish.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    ticker_.join();
    if (drawn_) std::cerr << '\n';
}

void Progress::update(std::size_t done) {
    if (!ticker_.joinable()) return;
    std::unique_lock lock(mutex_);
    // Redraws only when the whole percentage changes: with a total of 1000, going from 14 to 19
    // stays at 1%, and 20 draws 2%.
    const bool step = done * 100 / total_ != done_ * 100 / total_;
    done_ = done;
    if (step) drawIfDue(lock);
}

// The unnamed parameter is there to make callers show that they hold the lock.
void Progress::drawIfDue(std::unique_lock<std::mutex>&) {
    const auto elapsed = Clock::now() - start_;
    if (elapsed < quietFor) return;
    constexpr std::size_t width = 40;
    // The limit matters if done exceeds the total, as width - filled would otherwise wrap to a
    // huge count. With 300 of 400 bytes, 30 of the 40 places are filled.
    const std::size_t filled = std::min(width, done_ * width / total_);
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%.1f s", std::chrono::duration<double>(elapsed).count());
    std::cerr << '\r' << label_ << " [" << std::string(filled, '#') << std::string(width - filled, ' ') << "] "
              << done_ * 100 / total_ << "% " << done_ << "/" << total_ << " bytes, " << seconds << std::flush;
    drawn_ = true;
}

}  // namespace boardctl
