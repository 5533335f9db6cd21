#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace boardctl {

namespace {

constexpr std::uint32_t bytesPerRow = 16;

char printable(std::uint8_t byte) { return byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.'; }

std::string hexDigits(std::uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::string hex(std::uint64_t value, int digits) { return "0x" + hexDigits(value, digits); }

void writeHexDump(std::ostream& out, std::uint32_t firstAddress, std::span<const std::uint8_t> bytes,
                  int addressDigits) {
    const std::string indent(static_cast<std::size_t>(addressDigits) + 2, ' ');
    std::string header = indent;
    for (std::uint32_t column = 0; column < bytesPerRow; ++column) header += " " + hexDigits(column, 1) + " ";
    out << header << "   0123456789abcdef\n";

    const std::uint64_t end = std::uint64_t{firstAddress} + bytes.size();
    for (std::uint64_t row = firstAddress - firstAddress % bytesPerRow; row < end; row += bytesPerRow) {
        std::string line = hexDigits(row, addressDigits) + ": ";
        std::string text;
        for (std::uint64_t address = row; address < row + bytesPerRow; ++address) {
            const bool inRange = address >= firstAddress && address < end;
            const std::uint8_t byte = inRange ? bytes[address - firstAddress] : 0;
            line += inRange ? hexDigits(byte, 2) + " " : "   ";
            if (inRange)
                text += printable(byte);
            else if (address < firstAddress)
                text += ' ';
        }
        out << line << "   " << text << '\n';
    }
}

Progress::Progress(std::string label, std::size_t total)
    : label_(std::move(label)), total_(total), shown_(::isatty(STDERR_FILENO) == 1) {
    update(0);
}

Progress::~Progress() {
    if (shown_ && drawnPercent_ >= 0) std::cerr << '\n';
}

void Progress::update(std::size_t done) {
    if (!shown_ || total_ == 0) return;
    const int percent = static_cast<int>(done * 100 / total_);
    if (percent != drawnPercent_) draw(done);
    drawnPercent_ = percent;
}

void Progress::draw(std::size_t done) {
    constexpr std::size_t width = 40;
    const std::size_t filled = std::min(width, done * width / total_);
    std::cerr << '\r' << label_ << " [" << std::string(filled, '#') << std::string(width - filled, ' ') << "] "
              << done * 100 / total_ << "% " << done << "/" << total_ << " bytes" << std::flush;
}

}  // namespace boardctl
