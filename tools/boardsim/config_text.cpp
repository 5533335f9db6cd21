// The configuration file's text, read within its bounds of size, key parts
// and nesting before the TOML parser sees it.

#include "boardsim/config_reader.h"

#include <algorithm>

#include "bounded_file.h"

namespace boardsim::config {

// The file's text, checked against the bounds that the parser needs.
std::string Reader::text() const {
    std::string content;
    try {
        content = toolfiles::readRegularFile(name_, largestFile);
    } catch (const toolfiles::FileTooLarge&) {
        failWhole("it is larger than 1 MiB, more than any configuration needs");
    } catch (const toolfiles::FileError& error) {
        failWhole(error.what());
    }
    if (const auto problem = nestingProblem(content)) fail(problem->first, problem->second);
    return content;
}

namespace {

// Where the string that opens at i ends: the index of its last
// character, or of the one before the line end that leaves a string of one
// line unfinished (the parser names it). Counts the lines that a string of
// several lines spans; three quotes begin one.
std::size_t stringEnd(std::string_view text, std::size_t i, std::size_t& line) {
    const char c = text[i];
    const bool multiLine = text.substr(i, 3) == std::string(3, c);
    const std::string_view close = multiLine ? text.substr(i, 3) : text.substr(i, 1);
    std::size_t at = i + close.size();
    while (at < text.size() && text.substr(at, close.size()) != close) {
        if (text[at] == '\n') {
            if (!multiLine) break;
            ++line;
        }
        // An escape takes the next character too, unless it ends the line.
        const bool escape = c == '"' && text[at] == '\\' && at + 1 < text.size() && text[at + 1] != '\n';
        at += escape ? 2 : 1;
    }
    if (at < text.size() && text[at] == '\n') return at - 1;
    at += close.size();
    // Up to two quotes may end the text of a string of several lines.
    for (int extra = 0; multiLine && extra < 2 && at < text.size() && text[at] == c; ++extra) ++at;
    return std::min(at, text.size()) - 1;
}

}  // namespace

std::optional<std::pair<std::size_t, std::string>> nestingProblem(std::string_view text) {
    std::size_t line = 1;
    std::vector<char> open;   // the lists ('[') and inline tables ('{') open here
    bool atLineStart = true;  // nothing but blanks yet on this line
    bool inKey = true;        // before '=', or in a table header
    bool inHeader = false;
    std::size_t parts = 1;
    const auto startKey = [&] {
        inKey = true;
        parts = 1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            atLineStart = true;
            if (open.empty()) startKey();
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') continue;
        const bool lineStart = std::exchange(atLineStart, false);
        if (c == '#') {
            i = std::min(text.find('\n', i), text.size()) - 1;
        } else if (c == '"' || c == '\'') {
            i = stringEnd(text, i, line);
        } else if (inKey && c == '.') {
            if (++parts > mostKeyParts)
                return std::pair(line, "a key of more than " + std::to_string(mostKeyParts) +
                                           " parts (a.b.c has 3); boardsim's keys have one");
        } else if (inKey && c == '=' && !inHeader) {
            inKey = false;
        } else if (inHeader && c == ']') {
            inHeader = false;
            inKey = false;
            if (i + 1 < text.size() && text[i + 1] == ']') ++i;
        } else if (lineStart && open.empty() && c == '[') {
            inHeader = true;
            startKey();
            if (i + 1 < text.size() && text[i + 1] == '[') ++i;
        } else if (!inKey && (c == '[' || c == '{')) {
            open.push_back(c);
            if (open.size() > mostNesting)
                return std::pair(line, "lists and tables nested more than " + std::to_string(mostNesting) +
                                           " deep; boardsim's nest two deep");
            if (c == '{') startKey();
        } else if (!open.empty() && (c == ']' || c == '}')) {
            open.pop_back();
            inKey = false;
        } else if (!open.empty() && c == ',' && open.back() == '{') {
            startKey();
        }
    }
    return std::nullopt;
}

}  // namespace boardsim::config
