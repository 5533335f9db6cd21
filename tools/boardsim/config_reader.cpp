// The configuration file's values as boardsim takes them: numbers, text,
// paths and the images they name, and the keys that each table may hold.

#include "boardsim/config_reader.h"

#include <algorithm>
#include <system_error>

#include "bounded_file.h"

namespace boardsim::config {

SettingValue settingValue(const toml::node& node) {
    if (const auto* truth = node.as_boolean()) return {.truth = truth->get()};
    if (const auto* integer = node.as_integer(); integer && integer->get() >= 0)
        return {.number = static_cast<std::uint64_t>(integer->get())};
    return {};  // text, fractions and negative numbers are neither
}

std::uint64_t Reader::number(const toml::node& node, std::string_view key, std::uint64_t min, std::uint64_t max,
                             const std::string& what) const {
    const SettingValue value = settingValue(node);
    if (!value.number || *value.number < min || *value.number > max)
        fail(node,
             std::string(key) + " must be " +
                 (what.empty() ? "a whole number from " + std::to_string(min) + " to " + std::to_string(max) : what));
    return *value.number;
}

std::string Reader::string(const toml::node& node, std::string_view key, std::string_view what) const {
    const auto* text = node.as_string();
    if (!text) fail(node, std::string(key) + " must be " + std::string(what) + " in quotes");
    return text->get();
}

fs::path Reader::path(const toml::node& node, std::string_view key) const {
    const std::string text = string(node, key, "a path");
    // The system would end the name at the NUL, and open another file.
    if (text.find('\0') != std::string::npos) fail(node, std::string(key) + " holds a NUL character (\\u0000)");
    const fs::path given = text;
    return given.is_absolute() ? given : folder_ / given;
}

// Up to `largest` bytes of a regular file, each file read once however
// many entries name it: 34,952 entries naming one image once held a
// copy each.
std::shared_ptr<const std::vector<std::uint8_t>> Reader::image(const toml::node& node, std::string_view key,
                                                               std::size_t largest, std::string_view holder) const {
    const fs::path file = path(node, key);
    auto& known = images_[file.string()];
    if (!known) known = readImage(node, key, file, largest, holder);
    return known;
}

std::shared_ptr<const std::vector<std::uint8_t>> Reader::readImage(const toml::node& node, std::string_view key,
                                                                   const fs::path& file, std::size_t largest,
                                                                   std::string_view holder) const {
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (error) fail(node, std::string(key) + " " + file.string() + ": " + error.message());
    if (!fs::is_regular_file(status)) fail(node, std::string(key) + " " + file.string() + " is not a regular file");
    const std::uintmax_t size = fs::file_size(file, error);
    if (!error && size > largest)
        fail(node, std::string(key) + " " + file.string() + " has " + std::to_string(size) + " bytes, more than " +
                       std::string(holder) + "'s " + std::to_string(largest));
    std::string content;
    try {
        content = toolfiles::readRegularFile(file, largest);
    } catch (const toolfiles::FileError& problem) {
        fail(node, std::string(key) + " " + file.string() + ": " + problem.what());
    }
    // Exactly its size: a 1-byte image once kept a 64 KiB buffer.
    return std::make_shared<const std::vector<std::uint8_t>>(content.begin(), content.end());
}

void Reader::onlyKeys(const toml::table& table, const std::vector<std::string_view>& keys,
                      std::string_view owner) const {
    for (const auto& [key, node] : table)
        if (std::find(keys.begin(), keys.end(), key.str()) == keys.end())
            fail(key.source().begin.line ? key.source().begin.line : lineOf(node),
                 "unknown key '" + std::string(key.str()) + "'; " + std::string(owner) + " takes " + listOfNames(keys));
}

}  // namespace boardsim::config
