// The module section of the configuration file: its type, identity,
// calibration, thresholds, faults of its memory and its image.

#include "boardsim/config_reader.h"

#include <algorithm>
#include <cstdio>

namespace boardsim::config {

// module = "sfp", "qsfp", "qsfp-dd", "osfp" or "none", or a table such as { type = "qsfp", serial = "Q1" }.
std::optional<ModuleSetup> Reader::module(const toml::node& node) const {
    // Used both when the value is neither a string nor a table and, through moduleType, when a
    // string names no known type, so either mistake gets the same full list of choices.
    const std::string wanted =
        "module must be \"sfp\", \"qsfp\", \"qsfp-dd\", \"osfp\", \"none\" or a table "
        "such as { type = \"sfp\", serial = \"S1\" }";
    ModuleSetup setup;
    if (const auto* text = node.as_string()) {
        // An empty optional means no module at all, which differs from a ModuleSetup left at its
        // defaults. The word is understood here alone; moduleType does not know it.
        if (text->get() == "none") return std::nullopt;
        setup.type = moduleType(node, wanted);
        return setup;
    }
    const auto* table = node.as_table();
    if (!table) fail(node, wanted);
    // This must come before the key check below: a module given by its memory has its own key list
    // and takes its type from the image rather than from a type key.
    if (table->get("memory")) return memoryModule(*table);
    onlyKeys(*table, moduleKeys, "a module");
    // The type is settled before any other key because the limits and permitted keys that follow
    // depend on it. Without a type key, the ModuleSetup default stands and sets those limits.
    if (const toml::node* type = table->get("type")) setup.type = moduleType(*type, wanted);
    const bool sfp = setup.type == ModuleType::sfp;
    if (const toml::node* field = table->get("vendor")) setup.vendor = moduleText(*field, "vendor", 16);
    if (const toml::node* field = table->get("part-number")) setup.partNumber = moduleText(*field, "part-number", 16);
    if (const toml::node* field = table->get("revision")) setup.revision = moduleText(*field, "revision", sfp ? 4 : 2);
    if (const toml::node* field = table->get("serial")) setup.serial = moduleText(*field, "serial", 16);
    if (const toml::node* field = table->get("date")) {
        setup.date = moduleText(*field, "date", 8);
        // The length is tested first so that begin() + 6 stays inside the string. "261225" and
        // "261225A1" pass; "2612" is refused for its length and "26122A" for its sixth character.
        const bool digits = setup.date.size() >= 6 && std::all_of(setup.date.begin(), setup.date.begin() + 6,
                                                                  [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) fail(*field, "date must be YYMMDD, such as \"261225\", and at most two lot characters");
    }
    if (const toml::node* field = table->get("oui")) setup.oui = moduleOui(*field);
    // Both upper bounds fit in 16 bits, so the cast loses nothing.
    if (const toml::node* field = table->get("wavelength"))
        setup.wavelengthNm = static_cast<std::uint16_t>(number(*field, "wavelength", 1, sfp ? 65535 : 3276));
    if (const toml::node* field = table->get("calibration"))
        setup.externalCalibration = externalCalibration(*field, sfp);
    if (const toml::node* field = table->get("rx-power"))
        setup.rxPowerMilliwatts = decimal(*field, "rx-power (mW)", 0, 6.5535);
    if (const toml::node* field = table->get("bad-checksum")) setup.badChecksum = badChecksum(*field, sfp);
    if (const toml::node* field = table->get("thresholds")) thresholds(*field, setup.thresholds);
    // Both helpers read setup.type to decide which keys are permitted, so they have to run after
    // the type is known.
    cmisSettings(*table, setup);
    supplySettings(*table, setup);
    // The label and size passed to image() follow the type: a CMIS module's pages, or 256 bytes of
    // identification memory for an SFP or QSFP.
    if (const toml::node* field = table->get("image"))
        setup.image = isCmis(setup.type) ? image(*field, "image", cmisImageSize,
                                                 "the module's memory (lower page, pages 00h, 01h, 02h, 10h, 11h)")
                                         : image(*field, "image", 256, "the module's identification memory");
    return setup;
}

// Reads the keys that only CMIS modules have. On another type a key that is present is refused
// rather than ignored, and an absent key leaves the default in setup.
void Reader::cmisSettings(const toml::table& table, ModuleSetup& setup) const {
    const char* keys[] = {"power-up-ms", "power-class"};
    for (const char* key : keys) {
        const toml::node* field = table.get(key);
        if (!field) continue;
        if (!isCmis(setup.type)) fail(*field, std::string(key) + " is for a CMIS module (qsfp-dd or osfp)");
        // Compares addresses, not text: key is copied out of keys, so it equals keys[0] exactly on
        // the first pass. Reordering the array would swap the two settings and their ranges.
        if (key == keys[0])
            setup.powerUpMilliseconds = static_cast<unsigned>(number(*field, key, 0, 60000));
        else
            setup.powerClass = static_cast<unsigned>(number(*field, key, 1, 8));
    }
}

// module = { memory = "qsfp.bin", diagnostics = "live" }: a module's memory
// image; its identifier says SFP or QSFP. Diagnostics "captured" (the
// default) serve the image's bytes; "live" follow the board.
ModuleSetup Reader::memoryModule(const toml::table& table) const {
    onlyKeys(table, memoryModuleKeys, "a module given by its memory");
    // Dereferenced without a test because module() calls this method only after finding the key.
    const toml::node& memory = *table.get("memory");
    ModuleSetup setup;
    setup.memory = image(memory, "memory", cmisImageSize, "a module's memory image");
    const std::vector<std::uint8_t>& bytes = *setup.memory;
    // The empty test guards bytes[0] here and in the next line. An empty image leaves both flags
    // false and is refused just below, so later code may read byte 0 freely.
    const bool qsfp = !bytes.empty() && isQsfpIdentifier(bytes[0]);
    const bool cmis = !bytes.empty() && isCmisIdentifier(bytes[0]);
    if (bytes.empty() || (bytes[0] != 0x03 && !qsfp && !cmis))
        fail(memory,
             "memory: the image's byte 0 must name an SFP (0x03), a QSFP (0x0c, 0x0d, 0x11) or a CMIS "
             "module (0x18, 0x19, 0x1e to 0x3f)");
    // Lower page plus two upper pages, 128 bytes each: 3 * 128 = 384.
    if (qsfp && bytes.size() > 3 * 128)
        fail(memory, "memory: a QSFP's image is its lower page and upper pages 00h and 03h, at most 384 bytes");
    // A QSFP over 384 bytes has already been refused, so what this catches is an SFP image longer
    // than its two 256-byte areas.
    if (!cmis && bytes.size() > 2 * 256) fail(memory, "memory: an SFP's image is its A0h and A2h, at most 512 bytes");
    // Identifier 0x19 gives OSFP, and every other CMIS identifier, such as 0x18 or 0x1e, is
    // treated as QSFP-DD. With neither flag set, byte 0 can only be 0x03, an SFP.
    setup.type = cmis   ? (bytes[0] == 0x19 ? ModuleType::osfp : ModuleType::qsfpDd)
                 : qsfp ? ModuleType::qsfp
                        : ModuleType::sfp;
    if (const toml::node* field = table.get("diagnostics")) {
        const std::string text = string(*field, "diagnostics", "\"captured\" or \"live\"");
        if (text != "captured" && text != "live") fail(*field, "diagnostics must be \"captured\" or \"live\"");
        setup.liveDiagnostics = text == "live";
        if (setup.liveDiagnostics && cmis)
            fail(*field, "diagnostics = \"live\" is for an SFP or a QSFP; a CMIS image is served as captured");
        // The size test keeps the read of byte 92 inside a short image. 0x68 has bit 4 clear and
        // passes; 0x58 has it set and is refused.
        if (setup.liveDiagnostics && !qsfp && bytes.size() > 92 && (bytes[92] & 0x10) != 0)
            fail(*field,
                 "diagnostics = \"live\" needs an internally calibrated module; this one calibrates "
                 "externally (A0h byte 92 bit 4)");
    }
    return setup;
}

// oui = "00:90:65": the vendor's IEEE company identifier.
std::array<std::uint8_t, 3> Reader::moduleOui(const toml::node& field) const {
    const std::string text = string(field, "oui", "three bytes such as \"00:90:65\"");
    unsigned a = 0, b = 0, c = 0;
    char end = 0;
    // The trailing %c makes leftover text count as a fourth conversion: "00:90:6g" yields 4, not
    // 3, and is refused. The length test turns away short groups such as "0:90:65". "00:90:65"
    // gives 0, 144 and 101.
    if (text.size() != 8 || std::sscanf(text.c_str(), "%2x:%2x:%2x%c", &a, &b, &c, &end) != 3)
        fail(field, "oui must be three bytes in hexadecimal such as \"00:90:65\"");
    return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)};
}

// calibration = "internal" or "external"; true for external.
bool Reader::externalCalibration(const toml::node& field, bool sfp) const {
    const std::string text = string(field, "calibration", "\"internal\" or \"external\"");
    if (text != "internal" && text != "external") fail(field, "calibration must be \"internal\" or \"external\"");
    if (text == "external" && !sfp) fail(field, "calibration = \"external\" is for an SFP; a QSFP calibrates itself");
    return text == "external";
}

// bad-checksum = "base", "extended" or (an SFP's) "diagnostics".
ModuleChecksum Reader::badChecksum(const toml::node& field, bool sfp) const {
    const std::string text = string(field, "bad-checksum", "\"base\", \"extended\" or \"diagnostics\"");
    if (text == "base") return ModuleChecksum::base;
    if (text == "extended") return ModuleChecksum::extended;
    // For other types "diagnostics" falls through to the failure below, whose message then leaves
    // that choice out.
    if (text == "diagnostics" && sfp) return ModuleChecksum::diagnostics;
    fail(field, sfp ? "bad-checksum must be \"base\", \"extended\" or \"diagnostics\""
                    : "bad-checksum must be \"base\" or \"extended\" (a QSFP has no CC_DMI)");
}

// Takes either the whole module value or its type key, and compares it with moduleTypeName so the
// spellings are not repeated here. The closing fail() must not return, as no value follows it.
ModuleType Reader::moduleType(const toml::node& node, const std::string& wanted) const {
    const auto* text = node.as_string();
    for (const ModuleType type : {ModuleType::sfp, ModuleType::qsfp, ModuleType::qsfpDd, ModuleType::osfp})
        if (text && text->get() == moduleTypeName(type)) return type;
    fail(node, node.is_string() ? wanted : "type must be \"sfp\", \"qsfp\", \"qsfp-dd\" or \"osfp\"");
}

// Checks text against the field width given by the caller. Bytes from 0x80 up fail whether char is
// signed (they are negative) or unsigned (they exceed 0x7E), so UTF-8 accents are refused. Empty
// text meets both conditions.
std::string Reader::moduleText(const toml::node& node, std::string_view key, std::size_t longest) const {
    const std::string text = string(node, key, "text");
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (!ascii || text.size() > longest)
        fail(node, std::string(key) + " must be printable ASCII of at most " + std::to_string(longest) + " characters");
    return text;
}

// Accepts a TOML integer as well as a float, so 2 and 2.0 mean the same. Both bounds are
// inclusive.
double Reader::decimal(const toml::node& node, std::string_view key, double low, double high) const {
    std::optional<double> value;
    if (const auto* real = node.as_floating_point()) value = real->get();
    if (const auto* integer = node.as_integer()) value = static_cast<double>(integer->get());
    // Written as a negated range test so that TOML's nan, for which every comparison is false, is
    // refused too.
    if (!value || !(*value >= low && *value <= high)) {
        char range[64];
        std::snprintf(range, sizeof range, " must be a number from %g to %g", low, high);
        fail(node, std::string(key) + range);
    }
    return *value;
}

// thresholds = { temperature = [80, -10, 75, -5], ... }: high alarm, low alarm, high warning, low warning.
void Reader::thresholds(const toml::node& node, ModuleThresholds& into) const {
    const auto* table = node.as_table();
    if (!table) fail(node, "thresholds must be a table such as { temperature = [80, -10, 75, -5] }");
    onlyKeys(*table, thresholdKeys, "thresholds");
    // places, ranges and units run parallel to thresholdKeys and are indexed together, so a new or
    // moved key needs the same change in all three. The ranges follow from the count size: 65535
    // counts of 0.0001 make 6.5535, and of 0.002 make 131.07.
    ThresholdLevels* places[] = {&into.temperature, &into.supply, &into.bias, &into.txPower, &into.rxPower};
    // In the units of one count at most 65535 counts (temperature signed).
    const double ranges[][2] = {{-128, 127.996}, {0, 6.5535}, {0, 131.07}, {0, 6.5535}, {0, 6.5535}};
    const char* units[] = {"degrees Celsius", "V", "mA", "mW", "mW"};
    for (std::size_t i = 0; i < thresholdKeys.size(); ++i) {
        const toml::node* levels = table->get(thresholdKeys[i]);
        // An omitted quantity keeps the levels already in into.
        if (!levels) continue;
        const std::string key(thresholdKeys[i]);
        const auto* list = levels->as_array();
        if (!list || list->size() != 4)
            fail(*levels,
                 key + " must be four numbers in " + units[i] + ": high alarm, low alarm, high warning, low warning");
        ThresholdLevels values{};
        for (std::size_t level = 0; level < 4; ++level)
            values[level] = decimal(*list->get(level), key + " (" + units[i] + ")", ranges[i][0], ranges[i][1]);
        // Indices follow the file's order: 0 high alarm, 1 low alarm, 2 high warning, 3 low
        // warning. [80, -10, 75, -5] passes as -10 <= -5 <= 75 <= 80; [75, -10, 80, -5] fails
        // because 80 exceeds 75. Equal levels are allowed.
        if (!(values[1] <= values[3] && values[3] <= values[2] && values[2] <= values[0]))
            fail(*levels, key + ": the levels must rise from low alarm to low warning, high warning, high alarm");
        *places[i] = values;
    }
}

// What the module draws from the supply and how it copes with noise on it.
void Reader::supplySettings(const toml::table& table, ModuleSetup& setup) const {
    // The counterpart of power-class in cmisSettings: each family of modules states its
    // consumption through one key and is refused the other. The inrush and noise keys below apply
    // to every type.
    if (const toml::node* field = table.get("supply-power")) {
        if (isCmis(setup.type)) fail(*field, "supply-power is for an SFP or QSFP; a CMIS module's power-class says it");
        setup.supplyWatts = decimal(*field, "supply-power (W)", 0, 30);
    }
    if (const toml::node* field = table.get("inrush-ma"))
        setup.inrushMilliamps = decimal(*field, "inrush-ma", 0, 10000);
    // Unlike the current, the duration may not be zero; 0.01 ms is the shortest accepted.
    if (const toml::node* field = table.get("inrush-ms"))
        setup.inrushMilliseconds = decimal(*field, "inrush-ms", 0.01, 10000);
    if (const toml::node* field = table.get("noise")) noiseSensitivity(*field, setup.noise);
}

// noise = { above-mv = 60, band-hz = [1000, 200000], effect = "rx-los" }
void Reader::noiseSensitivity(const toml::node& node, NoiseSensitivity& into) const {
    const auto* table = node.as_table();
    if (!table) fail(node, "noise must be a table such as { above-mv = 60, band-hz = [1000, 200000] }");
    onlyKeys(*table, noiseKeys, "noise");
    const toml::node* above = table->get("above-mv");
    // The one compulsory key of the table; the others, when left out, keep the values into came
    // with.
    if (!above) fail(node, "noise needs above-mv, the amplitude in mV that the module tolerates");
    into.aboveMillivolts = decimal(*above, "above-mv", 0, 65535);
    if (const toml::node* band = table->get("band-hz")) {
        const auto* list = band->as_array();
        if (!list || list->size() != 2) fail(*band, "band-hz must be two frequencies in Hz, low and high");
        into.lowHertz = decimal(*list->get(0), "band-hz", 0, 4294967295.0);
        // The low frequency just read serves as the lower bound, so [200000, 1000] is refused
        // while two equal frequencies pass. The low one must therefore be read first.
        into.highHertz = decimal(*list->get(1), "band-hz", into.lowHertz, 4294967295.0);
    }
    if (const toml::node* effect = table->get("effect")) {
        const std::string text = string(*effect, "effect", "\"rx-los\", \"warning\" or \"rx-power\"");
        if (text == "rx-los")
            into.effect = NoiseEffect::rxLos;
        else if (text == "warning")
            into.effect = NoiseEffect::warning;
        else if (text == "rx-power")
            into.effect = NoiseEffect::rxPower;
        else
            fail(*effect, "effect must be \"rx-los\", \"warning\" or \"rx-power\"");
    }
    // Accepted whatever the effect is. The range 0 to 1 means the factor can reduce a value or
    // leave it unchanged, but not raise it.
    if (const toml::node* factor = table->get("rx-power-factor"))
        into.rxPowerFactor = decimal(*factor, "rx-power-factor", 0, 1);
}

}  // namespace boardsim::config
