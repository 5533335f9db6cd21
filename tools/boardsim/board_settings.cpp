/*
 * Holds the tables that tie a setting's name to its range and to a field of Faults or
 * ModelSettings, and the code that walks them. applyFaults and applyMeasures hand their table to
 * applyFields, which checks the names, then goes down the table and writes to a copy, so a refused
 * value changes nothing. activeFaults goes the other way and turns a Faults back into named
 * values. The rest turns text into numbers, and bytes and lists of names into text for messages.
 */
#include "boardsim/board_settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>

namespace boardsim {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t longestPause = 3'600'000;  // ms, an hour
constexpr auto defaultPiecePause = milliseconds(10);

// One named setting of a Target: its range, and how it is set and read back.
template <typename Target>
struct Field {
    std::string_view name;
    std::string_view unit;  // "ms"; empty for a truth value
    std::uint64_t min;
    std::uint64_t max;
    // Both hooks are plain function pointers, so the lambdas in the tables must capture nothing.
    // set doesn't check: applyFields has already held the value to min and max.
    void (*set)(Target&, std::uint64_t);
    // The value when it is other than the default, for activeFaults.
    std::optional<std::uint64_t> (*get)(const Target&);

    bool isTruth() const { return unit.empty(); }

    std::string range() const {
        if (isTruth()) return std::string(name) + " must be true or false";
        return std::string(name) + " must be a whole number of " + std::string(unit) + " from " + std::to_string(min) +
               " to " + std::to_string(max);
    }
};

std::optional<std::uint64_t> whenAbove(std::uint64_t value, std::uint64_t normal) {
    return value > normal ? std::optional(value) : std::nullopt;
}

// The order of the rows is the order of application. split writes a pause of 10 ms, so split-pause
// has to stand below it: with split = 3 and split-pause = 50 the pause ends at 50, and with the
// rows swapped it would end at 10.
const Field<Faults> faultFields[] = {
    {"delay", "ms", 0, longestPause, [](Faults& f, std::uint64_t v) { f.replyDelay = milliseconds(v); },
     [](const Faults& f) { return whenAbove(static_cast<std::uint64_t>(f.replyDelay.count()), 0); }},
    {"split", "pieces", 1, maxOversizeReply,
     [](Faults& f, std::uint64_t v) {
         f.replyPieces = v;
         f.piecePause = defaultPiecePause;
     },
     [](const Faults& f) { return whenAbove(f.replyPieces, 1); }},
    {"split-pause", "ms", 0, longestPause, [](Faults& f, std::uint64_t v) { f.piecePause = milliseconds(v); },
     [](const Faults& f) {
         return f.replyPieces > 1 ? std::optional(static_cast<std::uint64_t>(f.piecePause.count())) : std::nullopt;
     }},
    {"close-after", "frames", 0, 0xFFFFFFFF,
     [](Faults& f, std::uint64_t v) { f.closeAfterFrames = static_cast<std::uint32_t>(v); },
     [](const Faults& f) {
         // Tested for presence, not for a value above 0, because close-after = 0 is a fault too:
         // the board closes on accept.
         return f.closeAfterFrames ? std::optional<std::uint64_t>(*f.closeAfterFrames) : std::nullopt;
     }},
    {"silent", "", 0, 1, [](Faults& f, std::uint64_t v) { f.stopAnswering = v != 0; },
     [](const Faults& f) { return f.stopAnswering ? std::optional<std::uint64_t>(1) : std::nullopt; }},
    {"oversize", "bytes", 0, maxOversizeReply, [](Faults& f, std::uint64_t v) { f.oversizeReply = v; },
     [](const Faults& f) { return whenAbove(f.oversizeReply, 0); }},
};

// The null getters are never called, as activeFaults walks only faultFields. The casts to 16 bits
// lose nothing, since each maximum is 65535.
const Field<ModelSettings> measureFields[] = {
    {"load", "mA", 0, 65535, [](ModelSettings& s, std::uint64_t v) { s.loadMilliamps = static_cast<std::uint16_t>(v); },
     nullptr},
    {"temperature", "degrees Celsius", 0, 65535,
     [](ModelSettings& s, std::uint64_t v) { s.temperature = static_cast<std::uint16_t>(v); }, nullptr},
};

template <typename Target>
std::vector<std::string_view> namesOf(std::span<const Field<Target>> fields) {
    std::vector<std::string_view> names;
    for (const auto& field : fields) names.push_back(field.name);
    return names;
}

// Applies the values in the order of the fields, on a copy that replaces the
// target only when every value was good.
template <typename Target>
std::optional<std::string> applyFields(std::span<const Field<Target>> fields, std::string_view kind, Target& target,
                                       const std::vector<NamedValue>& values) {
    // A pass for the names alone: the loop below is led by the table and would skip a name it
    // lacks without a word. So an unknown name is reported before a value out of range.
    for (const auto& entry : values) {
        const std::string& name = entry.first;
        const bool known = std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.name == name; });
        if (!known)
            return "unknown " + std::string(kind) + " '" + name + "'; there are " + listOfNames(namesOf(fields));
    }
    Target changed = target;
    for (const auto& field : fields) {
        // A name given twice is set twice, and the later value wins.
        for (const auto& [name, value] : values) {
            if (name != field.name) continue;
            std::optional<std::uint64_t> number = value.number;
            // The two kinds don't mix: silent = 1 has no truth and is refused, and so is delay =
            // true, which has no number.
            if (field.isTruth()) number = value.truth ? std::optional<std::uint64_t>(*value.truth) : std::nullopt;
            if (!number || *number < field.min || *number > field.max) return field.range();
            field.set(changed, *number);
        }
    }
    target = changed;
    return std::nullopt;
}

}  // namespace

const std::vector<std::string_view>& faultNames() {
    // Built on the first call and kept. The views point at string literals in the table, so they
    // stay valid for the whole run.
    static const auto names = namesOf<Faults>(faultFields);
    return names;
}

std::optional<std::string> applyFaults(Faults& faults, const std::vector<NamedValue>& values) {
    // A pause between pieces alone would be dropped without a word: a board
    // that answers in one piece has no pause.
    const auto named = [&values](std::string_view name) {
        return std::any_of(values.begin(), values.end(),
                           [name](const NamedValue& value) { return value.first == name; });
    };
    if (named("split-pause") && !named("split"))
        return std::string("split-pause is the pause between the pieces of split, and needs split beside it");
    return applyFields<Faults>(faultFields, "fault", faults, values);
}

std::vector<NamedValue> activeFaults(const Faults& faults) {
    std::vector<NamedValue> active;
    for (const auto& field : faultFields) {
        const auto value = field.get(faults);
        if (!value) continue;
        active.emplace_back(field.name,
                            field.isTruth() ? SettingValue{.truth = *value != 0} : SettingValue{.number = value});
    }
    return active;
}

const std::vector<std::string_view>& measureNames() {
    static const auto names = namesOf<ModelSettings>(measureFields);
    return names;
}

std::optional<std::string> applyMeasures(ModelSettings& settings, const std::vector<NamedValue>& values) {
    return applyFields<ModelSettings>(measureFields, "setting", settings, values);
}

std::optional<std::uint64_t> parseWholeNumber(std::string_view text, std::uint64_t max) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        // from_chars takes no 0x prefix, so it is cut off here and becomes base 16: "0x1F" gives
        // 31. A bare "0x" leaves empty text, which is refused below.
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must have been read, or "12ms" would pass as 12. A number too large for 64
    // bits is an error of from_chars, and so is a sign, as value is unsigned.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::string byteText(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

std::string listOfNames(const std::vector<std::string_view>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names give "a and b", one stands alone, and none gives an empty text.
        if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
        list += names[i];
    }
    return list;
}

}  // namespace boardsim
