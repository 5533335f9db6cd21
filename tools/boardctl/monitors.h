// The board's nine monitors: what monitor shows and metrics serves.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "fleet.h"
#include "module_memory.h"

namespace boardctl {

using MonitorReader = bool (*)(std::uint16_t, std::uint8_t, double*);

// One monitor of the library's register map (src/registers/register_map.h).
struct Monitor {
    const char* name;
    int registerNumber;
    MonitorReader read;
    bool volts;          // the four supply voltages; the rest are the board's raw values
    std::string metric;  // the Prometheus gauge's name: boardlink_vcc_volts
    std::string meaning;
};

extern const std::array<Monitor, 9> monitors;

using Readings = std::array<double, 9>;

// The nine readings in the table's order; throws BoardFailure for the first that fails.
Readings readAll(Board& board, std::uint8_t bank);

// What one board gave in one round of a fleet.
struct BoardReading {
    std::optional<Readings> readings;  // none when it failed
    std::string failure;
    std::chrono::system_clock::time_point takenAt;  // when its reads began
    // With the module's: what it gave, after the nine readings.
    std::optional<modulemap::ModuleDescription> module{};
};

// One round: the nine readings of every board, read at once (see Fleet),
// and with withModule the module of each board that answered them.
std::vector<BoardReading> readFleet(Fleet& fleet, std::uint8_t bank, bool withModule = false);

// {"bank": B, "volts": {"VCC": ...}, "raw": {"Current_sens": ...}}
nlohmann::json readingsDocument(std::uint8_t bank, const Readings& readings);

}  // namespace boardctl
