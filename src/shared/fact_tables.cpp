// Writes the shared facts for the languages that cannot include these
// headers: the Python package's module of them, and the Wireshark
// dissector's register names into its template. A row that a plain literal
// of either language cannot carry (a quote, a backslash, a byte outside
// printable ASCII, a name that is no identifier, a register beyond the
// 11-bit field) stops the build with the row named, rather than being
// written wrong.
//
//   fact_tables python OUTPUT
//   fact_tables lua TEMPLATE OUTPUT   (the template's line "@REGISTER_NAMES@"
//                                      becomes the table's rows)
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "failure_causes.h"
#include "register_map.h"
#include "time_limit_rule.h"

namespace {

struct Unwritable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool isIdentifier(std::string_view text) {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
    for (const char c : text)
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// A name, checked to be an identifier, in double quotes.
std::string name(std::string_view text, std::string_view row) {
    if (!isIdentifier(text))
        throw Unwritable("row " + std::string(row) + ": \"" + std::string(text) + "\" is no identifier");
    return "\"" + std::string(text) + "\"";
}

// Words as a double-quoted literal that means the same in Python and Lua.
std::string words(std::string_view text, std::string_view row) {
    for (const char c : text)
        if (c < ' ' || c > '~' || c == '"' || c == '\\')
            throw Unwritable("row " + std::string(row) + ": its words hold a character that a plain literal cannot");
    return "\"" + std::string(text) + "\"";
}

// A register number, checked to fit the frame's 11-bit register field.
int registerNumber(int number, std::string_view row) {
    if (number < 0 || number > 2047) throw Unwritable("row " + std::string(row) + ": beyond register 2047");
    return number;
}

std::string failureCauses() {
    std::ostringstream out;
    out << "#: (name, errno name, Windows Sockets name, words) of every failure cause.\n"
        << "FAILURE_CAUSES = (\n";
#define BOARDLINK_PYTHON_CAUSE(cause, posix, windows, text)                                                        \
  out << "    (" << name(#cause, #cause) << ", " << name(#posix, #cause) << ", " << name(#windows, #cause) << ", " \
      << words(text, #cause) << "),\n";
    BOARDLINK_FAILURE_CAUSES(BOARDLINK_PYTHON_CAUSE)
#undef BOARDLINK_PYTHON_CAUSE
    out << ")\n";
    return out.str();
}

std::string monitors() {
    std::ostringstream out;
    out << "#: (register name, library function, unit, divisor, meaning) of every monitor, in boardctl's order.\n"
        << "MONITORS = (\n";
#define BOARDLINK_PYTHON_MONITOR(monitor, function, unit, divisor, meaning)                                        \
  if (!std::isfinite(divisor) || divisor <= 0) throw Unwritable("row " #monitor ": its divisor is not positive");  \
  out << "    (" << name(#monitor, #monitor) << ", " << name(#function, #monitor) << ", " << name(#unit, #monitor) \
      << ", " << #divisor << ", " << words(meaning, #monitor) << "),\n";
    BOARDLINK_MONITOR_MAP(BOARDLINK_PYTHON_MONITOR)
#undef BOARDLINK_PYTHON_MONITOR
    out << ")\n";
    return out.str();
}

std::string registers() {
    std::ostringstream out;
    out << "#: (name, number) of every register that the library's functions use.\n"
        << "REGISTERS = (\n";
#define BOARDLINK_PYTHON_REGISTER(reg, number) \
  out << "    (" << name(#reg, #reg) << ", " << registerNumber(number, #reg) << "),\n";
    BOARDLINK_REGISTER_MAP(BOARDLINK_PYTHON_REGISTER)
#undef BOARDLINK_PYTHON_REGISTER
    out << ")\n";
    return out.str();
}

std::string timeLimits() {
    std::ostringstream out;
    out << "#: The time-limit variables, their default and longest values in ms, and how messages state the rule.\n"
        << "CONNECT_TIMEOUT_VARIABLE = " << name(boardlink::connectTimeoutVariable, "connect timeout") << "\n"
        << "REPLY_TIMEOUT_VARIABLE = " << name(boardlink::replyTimeoutVariable, "reply timeout") << "\n"
        << "DEFAULT_TIMEOUT_MS = " << boardlink::defaultTimeoutMs << "\n"
        << "LONGEST_TIMEOUT_MS = " << boardlink::longestTimeoutMs << "\n"
        << "TIMEOUT_RULE = " << words(boardlink::timeoutRule, "timeout rule") << "\n";
    return out.str();
}

std::string pythonModule() {
    return "\"\"\"The facts that the library shares with its tools (src/shared), written by the build.\"\"\"\n\n" +
           failureCauses() + "\n" + registers() + "\n" + monitors() + "\n" + timeLimits();
}

std::string luaRegisterNames() {
    std::ostringstream out;
#define BOARDLINK_LUA_REGISTER(reg, number) \
  out << "    [" << registerNumber(number, #reg) << "] = " << name(#reg, #reg) << ",\n";
    BOARDLINK_REGISTER_MAP(BOARDLINK_LUA_REGISTER)
#undef BOARDLINK_LUA_REGISTER
    return out.str();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string dissector(const std::string& templatePath) {
    std::string text = readFile(templatePath);
    const std::string marker = "@REGISTER_NAMES@\n";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos || text.find(marker, at + 1) != std::string::npos)
        throw std::runtime_error(templatePath + " must hold the line @REGISTER_NAMES@ once");
    return text.replace(at, marker.size(), luaRegisterNames());
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view kind = argc > 1 ? argv[1] : "";
    try {
        if (kind == "python" && argc == 3) {
            writeFile(argv[2], pythonModule());
        } else if (kind == "lua" && argc == 4) {
            writeFile(argv[3], dissector(argv[2]));
        } else {
            std::cerr << "usage: fact_tables python OUTPUT | fact_tables lua TEMPLATE OUTPUT\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "fact_tables: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
