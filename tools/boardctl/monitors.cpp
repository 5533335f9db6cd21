#include "monitors.h"

#include <boardlink.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "module_reading.h"
#include "registers/register_map.h"

namespace boardctl {

namespace {

// The library's function for each monitor, in the map's order.
#define BOARDCTL_MONITOR_READER(name, function, unit, divisor, meaning) function,
constexpr MonitorReader readers[] = {BOARDLINK_MONITOR_MAP(BOARDCTL_MONITOR_READER)};
#undef BOARDCTL_MONITOR_READER

static_assert(std::size(readers) == std::tuple_size_v<Readings>, "nine monitors in the map");

std::array<Monitor, 9> monitorsOfTheMap() {
    std::array<Monitor, 9> table;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const boardlink::MonitorFacts& facts = boardlink::monitorMap[i];
        const bool volts = facts.unit == boardlink::MonitorUnit::volts;
        std::string metric = std::string("boardlink_") + facts.name + (volts ? "_volts" : "_raw");
        std::transform(metric.begin(), metric.end(), metric.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const int number = static_cast<int>(facts.reg);
        table[i] = Monitor{facts.name,
                           number,
                           readers[i],
                           volts,
                           metric,
                           std::string(facts.meaning) + " (register " + std::to_string(number) + "), " +
                               (volts ? "in volts." : "raw as the board gives it.")};
    }
    return table;
}

}  // namespace

const std::array<Monitor, 9> monitors = monitorsOfTheMap();

Readings readAll(Board& board, std::uint8_t bank) {
    Readings readings{};
    for (std::size_t i = 0; i < monitors.size(); ++i)
        board.run(std::string("read ") + monitors[i].name,
                  [&](std::uint16_t link) { return monitors[i].read(link, bank, &readings[i]); });
    return readings;
}

std::vector<BoardReading> readFleet(Fleet& fleet, std::uint8_t bank, bool withModule) {
    std::vector<BoardReading> readings(fleet.size());
    fleet.forEach([&](std::size_t i) {
        BoardReading& reading = readings[i];
        reading.takenAt = std::chrono::system_clock::now();
        try {
            reading.readings = readAll(fleet.board(i), bank);
            if (withModule) reading.module = readModule(fleet.board(i));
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
