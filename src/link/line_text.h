// A line of text built in a buffer of fixed size, so that the trace
// allocates nothing. What does not fit is cut off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace boardlink {

class LineText {
public:
    static constexpr std::size_t capacity = 640;

    LineText& operator<<(std::string_view text) {
        append(text.data(), text.size());
        return *this;
    }
    LineText& operator<<(char c) {
        if (length_ < capacity) text_[length_++] = c;
        return *this;
    }

    // In decimal, with at least `digits` digits (at most 20).
    LineText& decimal(std::uint64_t value, int digits = 1) {
        int count = 1;
        for (std::uint64_t rest = value / 10; rest != 0; rest /= 10) ++count;
        if (count < digits) count = digits;
        if (static_cast<std::size_t>(count) > capacity - length_) {
            LineText whole;  // then cut off: the leading digits that fit
            whole.decimal(value, digits);
            return *this << whole.text();
        }
        // Written in place from the last digit, two at a time from a table:
        // a trace line shows some twenty numbers.
        static constexpr char pairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        char* place = text_ + length_ + count;
        length_ += static_cast<std::size_t>(count);
        for (; count >= 2; count -= 2, value /= 100) {
            place -= 2;
            place[0] = pairs[value % 100 * 2];
            place[1] = pairs[value % 100 * 2 + 1];
        }
        if (count == 1) *--place = static_cast<char>('0' + value % 10);
        return *this;
    }

    // In lower-case hexadecimal, exactly `digits` digits, without "0x".
    LineText& hex(std::uint32_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *this << "0123456789abcdef"[(value >> shift) & 0xF];
        return *this;
    }

    std::string_view text() const { return {text_, length_}; }

private:
    void append(const char* bytes, std::size_t count) {
        // The common case keeps a literal's length known, so that the copy is inlined.
        const std::size_t room = capacity - length_;
        if (count <= room) {
            std::memcpy(text_ + length_, bytes, count);
            length_ += count;
        } else {
            std::memcpy(text_ + length_, bytes, room);
            length_ = capacity;
        }
    }

    char text_[capacity];
    std::size_t length_ = 0;
};

}  // namespace boardlink
