// The module decoder on any bytes, as a memory image handed to
// libboardlink_module: the document must be JSON whatever the bytes, agree
// with the decoder's own values, and every reading's text (what boardctl
// prints) must read back as the value decoded, to the digits it shows.
#include <boardlink_module.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "module_document.h"
#include "module_memory.h"

namespace {

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Half the last digit shown: fixed decimals, or the exponent form's.
void checkText(modulemap::Quantity quantity, double value) {
    const std::string text = modulemap::valueText(quantity, value);
    if (!std::isfinite(value)) {
        if (text != "-") fault("a value that is not finite printed as " + text);
        return;
    }
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') fault("value text " + text + " is not a number");
    const int decimals = quantity == modulemap::Quantity::temperature ? 2
                         : quantity == modulemap::Quantity::bias      ? 3
                                                                      : 4;
    const double step = std::fabs(value) >= 1e9 ? std::fabs(value) * std::pow(10.0, -(decimals + 2)) * 1.0001
                                                : std::pow(10.0, -decimals) * 0.5001;
    if (std::fabs(back - value) > step) fault("value text " + text + " does not read back as " + std::to_string(value));
}

std::string document(const std::uint8_t* data, std::size_t size) {
    std::size_t needed = 0;
    if (boardlink_module_decode(data, size, BOARDLINK_MODULE_BOTH, nullptr, 0, &needed)) fault("no size asked for");
    std::string text(needed, '\0');
    if (!boardlink_module_decode(data, size, BOARDLINK_MODULE_BOTH, text.data(), text.size(), &needed))
        fault("a buffer of the size needed was refused");
    text.resize(needed - 1);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json parsed = nlohmann::json::parse(document(data, size));  // throws, and so fails, on bad JSON
    const modulemap::ModuleDescription module = modulemap::decode(modulemap::memoryOfImage({data, size}));
    const nlohmann::json& diagnostics = parsed.at("diagnostics");
    if (!module.diagnostics) {
        if (diagnostics.contains("readings")) fault("readings in the document of a module without diagnostics");
        return 0;
    }
    const nlohmann::json& readings = diagnostics.at("readings");
    if (readings.size() != module.diagnostics->readings.size()) fault("the document lost readings");
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const modulemap::Reading& reading = module.diagnostics->readings[i];
        const nlohmann::json& value = readings[i]["value"];
        if (std::isfinite(reading.value) ? value != reading.value : !value.is_null())
            fault("the document's value is not the decoder's");
        if (readings[i]["implausible"].is_null() != reading.plausible()) fault("plausibility lost in the document");
        if (modulemap::sound(module) && !reading.plausible()) fault("an implausible reading in a sound module");
        checkText(reading.quantity, reading.value);
    }
    return 0;
}
