// boardsim keeps its own table of the board's registers on purpose, so that
// the board and the library each check the other: the same names at the same
// numbers, and the library's monitors where the board measures.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "boardsim/board_model.h"
#include "register_map.h"

namespace {

using Names = std::map<int, std::string>;

#define BOARDTEST_BOARD_REGISTER(constant, number, name, kind) {number, name},
const Names boardNames{BOARDSIM_REGISTERS(BOARDTEST_BOARD_REGISTER)};
#undef BOARDTEST_BOARD_REGISTER

#define BOARDTEST_LIBRARY_REGISTER(name, number) {number, #name},
const Names libraryNames{BOARDLINK_REGISTER_MAP(BOARDTEST_LIBRARY_REGISTER)};
#undef BOARDTEST_LIBRARY_REGISTER

TEST(RegisterNames, TheBoardAndTheLibraryNameTheSameRegisters) { EXPECT_EQ(boardNames, libraryNames); }

TEST(RegisterNames, EachLibraryMonitorIsOneTheBoardMeasuresInItsUnit) {
    for (const boardlink::MonitorFacts& monitor : boardlink::monitorMap) {
        const auto number = static_cast<std::uint16_t>(monitor.reg);
        const boardsim::RegisterKind kind = boardsim::registerKind(number);
        EXPECT_TRUE(boardsim::isMonitorRegister(number)) << monitor.name;
        EXPECT_EQ(monitor.unit == boardlink::MonitorUnit::volts, kind == boardsim::RegisterKind::voltageMonitor)
            << monitor.name;
        EXPECT_EQ(monitor.divisor, monitor.unit == boardlink::MonitorUnit::volts ? 256.0 : 1.0) << monitor.name;
    }
}

}  // namespace
