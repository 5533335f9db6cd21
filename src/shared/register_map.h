// The board registers that the named functions use.
#pragma once

#include <cstdint>

namespace boardlink {

// Each register once: its name and number.
#define BOARDLINK_REGISTER_MAP(REGISTER) \
  REGISTER(Port, 2)                      \
  REGISTER(EthIP_MSB, 3)                 \
  REGISTER(EthIP_LSB, 4)                 \
  REGISTER(EthIPMask_MSB, 5)             \
  REGISTER(EthIPMask_LSB, 6)             \
  REGISTER(EthIPGateway_MSB, 7)          \
  REGISTER(EthIPGateway_LSB, 8)          \
  REGISTER(EEPROM_Address, 10)           \
  REGISTER(EEPROM_Data, 11)              \
  REGISTER(Temperature, 16)              \
  REGISTER(Current_sens, 36)             \
  REGISTER(Current_sens_VCCTX, 37)       \
  REGISTER(Current_sens_VCCRX, 38)       \
  REGISTER(VCC, 39)                      \
  REGISTER(VCCTX, 40)                    \
  REGISTER(VCCRX, 41)                    \
  REGISTER(Module_VCC, 53)               \
  REGISTER(VCC_noise_amplitude, 57)      \
  REGISTER(VCC_noise_frequency_MSB, 58)  \
  REGISTER(VCC_noise_frequency_LSB, 59)  \
  REGISTER(VCC1, 64)                     \
  REGISTER(Current_sens_VCC1, 65)

// The registers that the board measures, each with the function that reads
// it, the unit of its value, what a register value is divided by to give it,
// and what it measures; in the order that boardctl shows them. The board
// gives voltages in 1/256 V, currents and the temperature in its own units.
#define BOARDLINK_MONITOR_MAP(MONITOR)                                                \
  MONITOR(VCC, Get_VCC, volts, 256.0, "Module supply voltage VCC")                    \
  MONITOR(VCCTX, Get_VCCTX, volts, 256.0, "Supply voltage VCCTX")                     \
  MONITOR(VCCRX, Get_VCCRX, volts, 256.0, "Supply voltage VCCRX")                     \
  MONITOR(VCC1, Get_VCC1, volts, 256.0, "Supply voltage VCC1")                        \
  MONITOR(Current_sens, GetCurrent_sens, raw, 1.0, "Supply current sense")            \
  MONITOR(Current_sens_VCCTX, GetCurrent_sens_VCCTX, raw, 1.0, "VCCTX current sense") \
  MONITOR(Current_sens_VCCRX, GetCurrent_sens_VCCRX, raw, 1.0, "VCCRX current sense") \
  MONITOR(Current_sens_VCC1, GetCurrent_sens_VCC1, raw, 1.0, "VCC1 current sense")    \
  MONITOR(Temperature, Get_temperature, raw, 1.0, "Temperature")

#define BOARDLINK_REGISTER_ENUMERATOR(name, number) name = number,
enum class BoardRegister : std::uint16_t { BOARDLINK_REGISTER_MAP(BOARDLINK_REGISTER_ENUMERATOR) };
#undef BOARDLINK_REGISTER_ENUMERATOR

enum class MonitorUnit { volts, raw };

// A monitor as the map gives it; the function is the library's that reads it.
struct MonitorFacts {
    const char* name;
    BoardRegister reg;
    MonitorUnit unit;
    double divisor;
    const char* meaning;
};

#define BOARDLINK_MONITOR_FACTS(name, function, unit, divisor, meaning) \
  MonitorFacts{#name, BoardRegister::name, MonitorUnit::unit, divisor, meaning},
inline constexpr MonitorFacts monitorMap[] = {BOARDLINK_MONITOR_MAP(BOARDLINK_MONITOR_FACTS)};
#undef BOARDLINK_MONITOR_FACTS

// The register's name in the map, or null for a register that has none.
constexpr const char* registerName(std::uint16_t number) {
#define BOARDLINK_REGISTER_CASE(name, number) \
  case number:                                \
    return #name;
    switch (number) { BOARDLINK_REGISTER_MAP(BOARDLINK_REGISTER_CASE) }
#undef BOARDLINK_REGISTER_CASE
    return nullptr;
}

}  // namespace boardlink
