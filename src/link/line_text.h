// A line of text built in a buffer of fixed size, so that the trace
// allocates nothing. What does not fit is cut off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace boardlink {

class LineText {
public:
    static constexpr std::size_t capacity = 640;

    LineText& operator<<(std::string_view text) {
        for (const char c : text) put(c);
        return *this;
    }
    LineText& operator<<(char c) {
        put(c);
        return *this;
    }

    // In decimal, with at least `digits` digits.
    LineText& decimal(std::uint64_t value, int digits = 1) {
        char reversed[24];
        int count = 0;
        do {
            reversed[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || count < digits);
        while (count > 0) put(reversed[--count]);
        return *this;
    }

    // In lower-case hexadecimal, exactly `digits` digits, without "0x".
    LineText& hex(std::uint32_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 0xF]);
        return *this;
    }

    std::string_view text() const { return {text_, length_}; }

private:
    void put(char c) {
        if (length_ < capacity) text_[length_++] = c;
    }

    char text_[capacity];
    std::size_t length_ = 0;
};

}  // namespace boardlink
