#include "monitors.h"

#include <boardlink.h>

namespace boardctl {

const std::array<Monitor, 9> monitors{
    Monitor{"VCC", 39, Get_VCC, true, "boardlink_vcc_volts", "Module supply voltage VCC (register 39), in volts."},
    Monitor{"VCCTX", 40, Get_VCCTX, true, "boardlink_vcctx_volts", "Supply voltage VCCTX (register 40), in volts."},
    Monitor{"VCCRX", 41, Get_VCCRX, true, "boardlink_vccrx_volts", "Supply voltage VCCRX (register 41), in volts."},
    Monitor{"VCC1", 64, Get_VCC1, true, "boardlink_vcc1_volts", "Supply voltage VCC1 (register 64), in volts."},
    Monitor{"Current_sens", 36, GetCurrent_sens, false, "boardlink_current_sens_raw",
            "Supply current sense (register 36), raw as the board gives it."},
    Monitor{"Current_sens_VCCTX", 37, GetCurrent_sens_VCCTX, false, "boardlink_current_sens_vcctx_raw",
            "VCCTX current sense (register 37), raw as the board gives it."},
    Monitor{"Current_sens_VCCRX", 38, GetCurrent_sens_VCCRX, false, "boardlink_current_sens_vccrx_raw",
            "VCCRX current sense (register 38), raw as the board gives it."},
    Monitor{"Current_sens_VCC1", 65, GetCurrent_sens_VCC1, false, "boardlink_current_sens_vcc1_raw",
            "VCC1 current sense (register 65), raw as the board gives it."},
    Monitor{"Temperature", 16, Get_temperature, false, "boardlink_temperature_raw",
            "Temperature (register 16), raw as the board gives it."},
};

Readings readAll(Board& board, std::uint8_t bank) {
    Readings readings{};
    for (std::size_t i = 0; i < monitors.size(); ++i)
        board.run(std::string("read ") + monitors[i].name,
                  [&](std::uint16_t link) { return monitors[i].read(link, bank, &readings[i]); });
    return readings;
}

std::vector<BoardReading> readFleet(Fleet& fleet, std::uint8_t bank) {
    std::vector<BoardReading> readings(fleet.size());
    fleet.forEach([&](std::size_t i) {
        BoardReading& reading = readings[i];
        reading.takenAt = std::chrono::system_clock::now();
        try {
            reading.readings = readAll(fleet.board(i), bank);
        } catch (const std::exception& error) {
            reading.failure = error.what();
        }
    });
    return readings;
}

nlohmann::json readingsDocument(std::uint8_t bank, const Readings& readings) {
    nlohmann::json volts = nlohmann::json::object();
    nlohmann::json raw = nlohmann::json::object();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].volts)
            volts[monitors[i].name] = readings[i];
        else  // a 16-bit register value, whole
            raw[monitors[i].name] = static_cast<std::uint16_t>(readings[i]);
    }
    return {{"bank", bank}, {"volts", volts}, {"raw", raw}};
}

}  // namespace boardctl
