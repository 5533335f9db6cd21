// What a board can be told by name: its faults and what it measures. The
// command line (--fault delay=200), configuration files (faults = { delay =
// 200 }) and the control endpoint ({"delay": 200}) all read them through
// these tables, so each name, range and default lives here once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boardsim/board_model.h"
#include "boardsim/board_state.h"

namespace boardsim {

// A value as a format read it. A whole number from 0 up is `number`, true or
// false is `truth`; anything else (text, a fraction, a negative number) is
// neither, and is refused with the range the setting takes.
struct SettingValue {
    std::optional<std::uint64_t> number{};
    std::optional<bool> truth{};
};

using NamedValue = std::pair<std::string, SettingValue>;

// The fault names in the order they are applied: delay, split, split-pause,
// close-after, silent, oversize.
const std::vector<std::string_view>& faultNames();

// Sets the named faults on top of `faults`, in the order of faultNames()
// whatever the order given (split sets a pause of 10 ms that split-pause may
// then change). Returns what is wrong with the first bad one, for a person
// ("delay must be a whole number of ms from 0 to 3600000"), after which
// `faults` is as it was. split-pause is refused without split beside it.
std::optional<std::string> applyFaults(Faults& faults, const std::vector<NamedValue>& values);

// The faults that are on, by name, in the form applyFaults takes: applying
// them to Faults{} gives `faults` again.
std::vector<NamedValue> activeFaults(const Faults& faults);

// What a board measures, by name: "load" (mA) and "temperature" (degrees
// Celsius), each a whole number from 0 to 65535.
const std::vector<std::string_view>& measureNames();
std::optional<std::string> applyMeasures(ModelSettings& settings, const std::vector<NamedValue>& values);

// A whole number written in decimal, or in hexadecimal after 0x, from 0 to max.
std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t max);

// "0xa0", as messages name device addresses.
std::string byteText(std::uint8_t byte);

// "a, b and c", for messages that list what may be given.
std::string listOfNames(const std::vector<std::string_view>& names);

}  // namespace boardsim
