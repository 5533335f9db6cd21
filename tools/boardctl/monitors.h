// The board's nine monitors: what monitor shows and metrics serves.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "board.h"

namespace boardctl {

using MonitorReader = bool (*)(std::uint16_t, std::uint8_t, double*);

struct Monitor {
    const char* name;
    int registerNumber;
    MonitorReader read;
    bool volts;          // the four supply voltages; the rest are the board's raw values
    const char* metric;  // the Prometheus gauge's name
    const char* meaning;
};

extern const std::array<Monitor, 9> monitors;

using Readings = std::array<double, 9>;

// The nine readings in the table's order; throws BoardFailure for the first that fails.
Readings readAll(Board& board, std::uint8_t bank);

// {"bank": B, "volts": {"VCC": ...}, "raw": {"Current_sens": ...}}
nlohmann::json readingsDocument(std::uint8_t bank, const Readings& readings);

}  // namespace boardctl
