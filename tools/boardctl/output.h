// How boardctl shows what it read: hex dumps, tables and progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

namespace boardctl {

// "0x" and the value in at least digits lower-case hexadecimal digits.
std::string hex(std::uint64_t value, int digits);

// A dump like i2cdump's: rows of 16 bytes at 16-byte boundaries, the row's
// address in front, the bytes as text behind ('.' where not printable).
void writeHexDump(std::ostream& out, std::uint32_t firstAddress, std::span<const std::uint8_t> bytes,
                  int addressDigits);

// A bar on standard error, drawn only when standard error is a terminal.
class Progress {
public:
    Progress(std::string label, std::size_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(std::size_t done);

private:
    void draw(std::size_t done);

    std::string label_;
    std::size_t total_;
    bool shown_;
    int drawnPercent_ = -1;
};

}  // namespace boardctl
